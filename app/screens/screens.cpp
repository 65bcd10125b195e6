#include "screens/screens.h"

#include <QGuiApplication>
#include <QQmlEngine>

namespace kestro {

// Made without a parent: the view that asked holds it, and the engine frees it with the view.
SplashModel* Screens::splash() const { return new SplashModel; }
ConfigsModel* Screens::configs() const { return new ConfigsModel; }
AddSheetModel* Screens::addSheet() const { return new AddSheetModel; }

HomeShellModel* Screens::home() const {
  auto* shell = new HomeShellModel;
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, shell, [shell](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) shell->resumed();
  });
  return shell;
}

}  // namespace kestro
