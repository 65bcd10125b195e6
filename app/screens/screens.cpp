#include "screens/screens.h"

#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>

#include "desktop.h"
#include "exit_info.h"

namespace kestro {

Screens* Screens::create(QQmlEngine*, QJSEngine*) {
  static Screens* screens = new Screens;  // never freed
  QQmlEngine::setObjectOwnership(screens, QQmlEngine::CppOwnership);
  return screens;
}

// Made without a parent: the view that asked holds it, and the engine frees it with the view.
SplashModel* Screens::splash() const { return new SplashModel; }
ConfigsModel* Screens::configs() const { return new ConfigsModel; }
AddSheetModel* Screens::addSheet() const { return new AddSheetModel; }
AppsScreenModel* Screens::apps() const { return new AppsScreenModel; }

ConnectScreenModel* Screens::connectScreen() const {
  ExitInfo& exit = ExitInfo::I();
  ConnectScreenModel::Deps deps;
  deps.exit = [&exit] { return exit.now(); };
  deps.openApps = [] { create(nullptr, nullptr)->openApps(); };
  auto* model = new ConnectScreenModel(std::move(deps));
  QObject::connect(&exit, &ExitInfo::nowChanged, model, &ConnectScreenModel::changed);
  return model;
}

HomeShellModel* Screens::home() const {
  HomeShellModel::Deps deps;
  deps.takeFiles = [] { return FileOpen::I().take(); };
  auto* shell = new HomeShellModel(std::move(deps));
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, shell, [shell](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) shell->resumed();
  });
  QObject::connect(&FileOpen::I(), &FileOpen::opened, shell, &HomeShellModel::importFile);
  // The focus hook stays after the shell: it only ever reaches a live one.
  Desktop::I().onFocus = [guard = QPointer<HomeShellModel>(shell)] {
    if (guard) guard->focused();
  };
  return shell;
}

}  // namespace kestro
