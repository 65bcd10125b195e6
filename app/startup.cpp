/*
 * Fills the unset dependencies with the process objects, then takes the program from launch to a
 * mounted view in one coroutine, run(). It boots first and leaves early when this process is not
 * the instance. Otherwise it shows the window, sets the error hooks and sends the loaders, then
 * the caches, through _together(), where a failing step is logged and the start goes on. The
 * subscription job is a member, so it lasts only as long as the Startup object.
 */
#include "startup.h"

#include <QQmlEngine>
#include <QQmlError>

#include "account.h"
#include "banners.h"
#include "api.h"
#include "exit_info.h"
#include "kit/async.h"
#include "kit/log.h"
#include "l10n/lang.h"
#include "net_hosts.h"
#include "services.h"
#include "theme.h"
#include "update.h"
#include "vpn.h"

namespace kestro {

namespace {

// Runs one step and settles `done` whatever happens: a failed loader keeps its defaults.
QCoro::Task<> settleAfter(QCoro::Task<> work, QString name, Deferred<> done) {
  try {
    co_await std::move(work);
  } catch (...) {
    wlog(QStringLiteral("start: ") + name + QStringLiteral(": ") + errorText(std::current_exception()));
  }
  // Reached on both paths: _together() awaits this, so an unresolved `done` would hang the start.
  done.resolve();
}

}  // namespace

Startup::Startup() : Startup(Deps{}) {}

Startup::Startup(Deps deps) : _d(std::move(deps)) {
  if (!_d.boot) _d.boot = [](QStringList args) { return Desktop::I().boot(std::move(args)); };
  if (!_d.present) _d.present = [](QWindow* w) { Desktop::I().present(w); };
  // An empty list that was passed in is kept; only a missing one gets the defaults.
  if (!_d.loaders) _d.loaders = standardLoaders();
  if (!_d.signedIn) _d.signedIn = [] { return Api::I().token().has_value(); };
  if (!_d.caches)
    _d.caches = QList<Step>{{QStringLiteral("services"), [] { return Services::I().loadSaved(); }},
                            {QStringLiteral("account"), []() -> QCoro::Task<> {
                               Account::I().loadSaved();
                               co_return;
                             }}};
  if (!_d.localChanged) _d.localChanged = [] { return Services::I().localChanged(); };
  if (!_d.vpnInit) _d.vpnInit = [] { return Vpn::I().init(); };
  if (!_d.exitInfo) _d.exitInfo = [] { ExitInfo::I().start(); };
  if (!_d.updater) _d.updater = [] { Updater::I().startWin(); };
}

QList<Startup::Step> Startup::standardLoaders() {
  return {
      {QStringLiteral("token"), []() -> QCoro::Task<> { co_await Api::I().load(); }},
      {QStringLiteral("theme"), [] { return Theme::I().load(); }},
      {QStringLiteral("language"), [] { return Lang::I().load(); }},
      {QStringLiteral("banners"), [] { return Banners::I().load(); }},
      {QStringLiteral("hosts"), []() -> QCoro::Task<> {
         Net::I().load();
         co_return;
       }},
      {QStringLiteral("identity"), [] { return Api::I().identify(); }},
  };
}

QCoro::Task<> Startup::_together(QList<Step> steps) {
  QList<Deferred<>> finished;
  for (const Step& step : steps) {
    Deferred<> done;
    finished << done;
    if (!step.run) {
      done.resolve();
      continue;
    }
    try {
      // A plain function may throw here before it returns a task; a throw inside the task ends in
      // settleAfter() instead.
      QCoro::Task<> work = step.run();
      settleAfter(std::move(work), step.name, done);
    } catch (...) {
      wlog(QStringLiteral("start: ") + step.name + QStringLiteral(": ") + errorText(std::current_exception()));
      done.resolve();
    }
  }
  // All steps are already under way, so awaiting them in turn takes as long as the slowest one.
  for (const Deferred<>& d : finished) co_await d;
}

QCoro::Task<Desktop::Boot> Startup::run(QStringList args) {
  const Desktop::Boot boot = co_await _d.boot(args);
  if (boot != Desktop::Boot::instance) co_return boot;  // nothing logged: the other one is the app
  QWindow* window = _d.window ? _d.window() : nullptr;
  _d.present(window);

  // Sign-in codes travel in kestro:// links: their values stay out of the log.
  wlog(scrubLinks(QStringLiteral("start ") + args.join(QLatin1Char(' '))));

  setUncaughtHook([](std::exception_ptr e) { wlog(uncaughtEntry(e)); });
  if (_d.engine) {
    QObject::connect(_d.engine, &QQmlEngine::warnings, _d.engine, [](const QList<QQmlError>& warnings) {
      for (const QQmlError& w : warnings) wlog(QStringLiteral("qml: ") + w.toString());
    });
  }

  co_await _together(*_d.loaders);
  // Asked only after the loaders, because the default answer needs the token that one of them
  // reads.
  if (_d.signedIn()) co_await _together(*_d.caches);

  try {
    spawnQuiet(_d.vpnInit());  // a failed init is tried again by its next caller
  } catch (...) {
  }
  if (_d.exitInfo) _d.exitInfo();
  // The loaders have settled by now, so the first view is built with the stored theme and
  // language.
  if (_d.mount) _d.mount(window);
  if (_d.updater) _d.updater();

  _subs.emplace(SubsJob::Deps{.local = _d.local, .clock = _d.clock, .signedIn = _d.signedIn, .localChanged = _d.localChanged});
  _subs->start();
  co_return boot;
}

}  // namespace kestro
