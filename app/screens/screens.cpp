/*
 * Builds the models behind the views and wires them to the process-wide services, so that the
 * models know those only through their Deps. Shared objects are returned under C++ ownership,
 * while screen models are made anew on each call and belong to the view that asked. Callbacks that
 * need a model or shell hold it through a QPointer, and signal connections name it as their
 * context, so neither reaches one that has been deleted.
 */
#include "screens/screens.h"

#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>

#include "account.h"
#include "api.h"
#include "desktop.h"
#include "exit_info.h"
#include "kit/async.h"
#include "net_hosts.h"
#include "notices.h"
#include "promo_banner.h"
#include "renew.h"
#include "services.h"
#include "sync.h"
#include "update.h"

namespace kestro {

// Neither argument is used, which is why code in this file calls it with nulls to reach the same
// object the engine got.
Screens* Screens::create(QQmlEngine*, QJSEngine*) {
  static Screens* screens = new Screens;  // never freed
  QQmlEngine::setObjectOwnership(screens, QQmlEngine::CppOwnership);
  return screens;
}

namespace {
template <class T>
T* processObject(T& object) {
  // QML may take ownership of a parentless QObject that a method returns and collect it; marking
  // it first keeps the shared object alive.
  QQmlEngine::setObjectOwnership(&object, QQmlEngine::CppOwnership);
  return &object;
}
}  // namespace

PromoBanner* Screens::promoBanner() const { return processObject(PromoBanner::I()); }
Renew* Screens::renew() const { return processObject(Renew::I()); }
Updater* Screens::updater() const { return processObject(Updater::I()); }

// Made without a parent: the view that asked holds it, and the engine frees it with the view.
SplashModel* Screens::splash() const {
  SplashModel::Deps deps;
  deps.initialLink = []() -> QCoro::Task<std::optional<QUrl>> { co_return Links::I().initial(); };
  deps.signedIn = [] { return Api::I().token().has_value(); };
  // Codes found by the splash go into the login model's Start; the last argument is false, so
  // there is no Telegram link mode and no back button.
  deps.signInModel = [](QString c, QString code) { return Screens::create(nullptr, nullptr)->login(c, code, false); };
  return new SplashModel(std::move(deps));
}

ConfigsModel* Screens::configs() const {
  ConfigsModel::Deps deps;
  deps.signedIn = [] { return Api::I().token().has_value(); };
  return new ConfigsModel(std::move(deps));
}
AddSheetModel* Screens::addSheet() const { return new AddSheetModel; }
AppsScreenModel* Screens::apps() const { return new AppsScreenModel; }

ConnectScreenModel* Screens::connectScreen() const {
  ExitInfo& exit = ExitInfo::I();
  ConnectScreenModel::Deps deps;
  deps.exit = [&exit] { return exit.now(); };
  deps.afterUpdate = [] { return Updater::I().afterUpdate(); };
  deps.openApps = [] { create(nullptr, nullptr)->openApps(); };
  // A renewal asked for on this screen shows nothing once the screen is gone.
  auto screen = std::make_shared<QPointer<ConnectScreenModel>>();
  // The callback has to exist before the model it refers to, so it captures a shared, still empty
  // pointer that is filled once the model is made. The pointer turns null when the model is
  // deleted.
  deps.renew = [screen](const Json& service) { spawnQuiet(Renew::I().open(screen->data(), service)); };
  auto* model = new ConnectScreenModel(std::move(deps));
  *screen = model;
  // The exit is read through a callback, so the model has to be told when to read it again.
  QObject::connect(&exit, &ExitInfo::nowChanged, model, &ConnectScreenModel::changed);
  return model;
}

LoginModel* Screens::login(const QString& telegramCode, const QString& googleCode, bool linkTelegram) const {
  // Empty Deps make the model use the real backend, browser and banner.
  auto* model = new LoginModel({}, {.telegramCode = telegramCode, .googleCode = googleCode, .linkTelegram = linkTelegram});
  // With the model as context, the connection ends when the model does, so the raw pointer in the
  // lambda is never used after that.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, model, [model](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) model->resumed();
  });
  return model;
}

AccountModel* Screens::account(HomeShellModel* shell) const {
  // The account model can outlive the shell; its three actions then do nothing.
  const QPointer<HomeShellModel> guard(shell);
  AccountModel::Deps deps;
  deps.openBuy = [guard] {
    if (guard) guard->openBuy();
  };
  deps.openBot = [guard] {
    if (guard) guard->openBot();
  };
  deps.openSite = [guard](QString page, std::optional<qint64> amount) -> QCoro::Task<> {
    if (!guard) co_return;
    // The guard is checked before the flow starts, and nothing here touches the shell after the
    // co_await.
    QCoro::Task<> opening = guard->openSiteFlow(std::move(page), amount);
    co_await std::move(opening);
  };
  return new AccountModel(std::move(deps));
}

HomeShellModel* Screens::home() const {
  HomeShellModel::Deps deps;
  deps.takeFiles = [] { return FileOpen::I().take(); };
  deps.refreshServices = []() -> QCoro::Task<int> {
    co_await Services::I().refresh();
    // Counted after the refresh has ended, so the number belongs to the new list.
    co_return int(Services::I().list().size());
  };
  deps.refreshAccount = [] { return Account::I().refresh(); };
  deps.clearServices = [] { return Services::I().clearSaved(); };
  deps.clearAccount = [] { return Account::I().clearSaved(); };
  deps.localChanged = [](qint64 select) { spawnQuiet(Services::I().localChanged(select)); };
  deps.tokenHeld = [] { return Api::I().token().has_value(); };
  deps.clearToken = [] { Api::I().endSignIn(); };
  deps.webLink = [](QString page, std::optional<qint64> amount) -> QCoro::Task<QString> {
    const std::optional<QString> url = co_await Api::I().webLink(std::move(page), amount);
    // Deps expects a failure when there is no link, so an empty answer is turned into an exception
    // here.
    if (!url) throw BadAnswer(QStringLiteral("web-link: no address"));
    co_return *url;
  };
  deps.webHost = [] { return Net::I().webHost(); };
  deps.syncStart = [] { AccountSync::I().start(); };
  deps.syncReset = [] { AccountSync::I().stop(); };
  deps.updaterCheck = [] { spawnQuiet(Updater::I().check()); };
  deps.noticesCheck = [] { spawnQuiet(Notices::I().check()); };
  deps.setSyncMessageHook = [](std::function<void(QString)> hook) {
    // An empty hook has to clear messageHook. Wrapped in the lambda it would look set, and calling
    // it would throw std::bad_function_call.
    if (hook)
      AccountSync::I().messageHook = [hook](const QString& text) { hook(text); };
    else
      AccountSync::I().messageHook = nullptr;
  };
  // The notices are shown while this shell is: it is their context.
  auto shown = std::make_shared<QPointer<HomeShellModel>>();
  // Uses the same late-filled pointer as connectScreen(): it is null until the shell is built, so
  // notices must not be started from the shell's constructor.
  deps.noticesStart = [shown] { Notices::I().start(shown->data()); };
  auto* shell = new HomeShellModel(std::move(deps));
  *shown = shell;
  // The backend ending the sign-in, wherever its answer came, ends the shell's session.
  QObject::connect(&Api::I(), &Api::signOutChanged, shell, &HomeShellModel::signedOut);
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, shell, [shell](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) shell->resumed();
  });
  // Covers files that arrive from now on; those handed over earlier are fetched through takeFiles.
  QObject::connect(&FileOpen::I(), &FileOpen::opened, shell, &HomeShellModel::importFile);
  // The focus hook stays after the shell: it only ever reaches a live one.
  Desktop::I().onFocus = [guard = QPointer<HomeShellModel>(shell)] {
    // onFocus is a plain function, not a connection, so it is not removed with the shell. A later
    // home() replaces it, and until then the guard makes it do nothing.
    if (guard) guard->focused();
  };
  return shell;
}

}  // namespace kestro
