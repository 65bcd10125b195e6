#pragma once
// The start of the desktop program, in its fixed order: one instance (or hand over and end),
// the window and the tray, the start line of the log, the error hooks, the six loaders at
// once, the cached account when signed in, the controller's init (not awaited), the root
// view, and the subscription job (8 s after start, then every 6 hours).
//
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "desktop.h"
#include "kit/clock.h"
#include "local_services.h"
#include "subs_job.h"

class QQmlEngine;
class QWindow;

namespace kestro {

class Startup {
 public:
  // One named piece of start-up work; without `run` it is a place kept for work that comes
  // with a later part.
  struct Step {
    QString name;
    std::function<QCoro::Task<>()> run;
  };

  struct Deps {
    // none: Desktop::I().boot.
    std::function<QCoro::Task<Desktop::Boot>(QStringList)> boot;
    // Creates the main window, hidden (the host program's); none: no window.
    std::function<QWindow*()> window;
    // none: Desktop::I().present.
    std::function<void(QWindow*)> present;
    // Started together, in this order; none: standardLoaders().
    std::optional<QList<Step>> loaders;
    // Whether the user is signed in; none: whether the API client holds a token.
    std::function<bool()> signedIn;
    // Read together when signed in; none: the services and account caches.
    std::optional<QList<Step>> caches;
    // The controller's init, started without waiting; none: Vpn::I().init().
    std::function<QCoro::Task<>()> vpnInit;
    // The exit-country watcher; none: ExitInfo::I().start().
    std::function<void()> exitInfo;
    // Mounts the root view into the window.
    std::function<void(QWindow*)> mount;
    // Arms the self-update; none: the updater's startWin.
    std::function<void()> updater;
    // The subscription job's stores and its "services changed" step; none: Services'.
    LocalServices& local = LocalServices::I();
    std::function<QCoro::Task<>()> localChanged;
    Clock& clock = Clock::I();
    // Its warnings are the UI toolkit's errors.
    QQmlEngine* engine = nullptr;
  };

  Startup();
  explicit Startup(Deps deps);

  // The stored token, theme, language, closed banners, backend hosts and install id.
  static QList<Step> standardLoaders();

  // Runs the start; anything but Boot::instance means this process has nothing more to do.
  QCoro::Task<Desktop::Boot> run(QStringList args);

 private:
  QCoro::Task<> _together(QList<Step> steps);

  Deps _d;
  std::optional<SubsJob> _subs;
};

}  // namespace kestro
