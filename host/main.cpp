// kestro, the program with the window: the application object, the views' engine, the hidden
// main window, the title bar's theme and the channel that shows toasts. The app module's
// start sequence (app/startup.h) decides the rest, beginning with whether this process is
// the app or hands its arguments to the one that runs.
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include "stop_signal.h"
#include "desktop.h"
#include "desktop_notifications.h"
#include "kit/async.h"
#include "kit/log.h"
#include "kit/write_lock.h"
#include "l10n/lang.h"
#include "os/desktop_os.h"
#include "os/native.h"
#include "startup.h"
#include "toasts.h"
#include "ui.h"

using namespace kestro;

namespace {

const QString kIcon = QStringLiteral(":/qt/qml/Kestro/assets/kestro.svg");
const QUrl kMainWindow(QStringLiteral("qrc:/qt/qml/Kestro/screens/MainWindow.qml"));

// Follows the user's light or dark choice in the title bar while the program runs.
class TitleBarTheme : public QAbstractNativeEventFilter {
 public:
  QPointer<QWindow> window;
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (window && type == "windows_generic_MSG" && isThemeChangeMessage(message)) applyTitleBarTheme(window->winId());
    return false;
  }
};

// The host's answer on "kestro/toast": the desktop shows the document; a click that comes
// back to this process opens the launch link here.
const ToastShower kShowToast = [](const std::string& aumid, const std::string& xml, std::function<void(ToastResult)> done) {
  DesktopNotifications::I().show(aumid, xml, std::move(done),
                                 [](const std::string& launch) { Desktop::I().openLaunch(QString::fromStdString(launch)); });
};

QCoro::Task<> begin(Startup& startup, QStringList args) {
  const Desktop::Boot boot = co_await startup.run(std::move(args));
  if (boot == Desktop::Boot::handedOver) {
    QCoreApplication::exit(0);
  } else if (boot == Desktop::Boot::busy) {
    co_await Lang::I().load();
    QMessageBox::warning(nullptr, QStringLiteral("Kestro"), t().appBusy(WriteLock::holder()));
    QCoreApplication::exit(3);
  } else {
    // Logging out or `kill` ends the app as its tray does: disconnected first, so that no
    // system proxy is left pointing at a proxy that is gone.
    cli::catchStopSignals();
    co_await cli::stopRequested();
    co_await Desktop::I().quit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kestro"));
  QApplication::setDesktopFileName(QStringLiteral("kestro"));
  // Closing the window only hides it; the tray's "quit" ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(QIcon(kIcon));
  QStringList args = QApplication::arguments();
  args.removeFirst();

  QQmlApplicationEngine engine;
  TitleBarTheme titleBar;
  app.installNativeEventFilter(&titleBar);
  HostChannel::toast().handler = [](QString method, QVariant value) {
    return answerToastChannel(std::move(method), std::move(value), kShowToast);
  };

  Startup startup({
      .window = [&]() -> QWindow* {
        // Before the first window: the scene graph is fixed when it is made.
        const SceneGraphChoice sceneGraph = chooseSceneGraph();
        prepareUi(engine);
        engine.load(kMainWindow);
        auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        if (!window) {
          wlog(QStringLiteral("window: the main window did not load"));
          QCoreApplication::exit(1);
          return nullptr;
        }
        titleBar.window = window;
        applyTitleBarTheme(window->winId());
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [reason = sceneGraph.reason]() {
              const auto age = processAgeMs(Pid(QCoreApplication::applicationPid()));
              wlog(QStringLiteral("window: first frame %1 ms after start, scene graph %2").arg(age ? *age : -1).arg(reason));
            },
            Qt::SingleShotConnection);
        return window;
      },
      .mount = [](QWindow* window) {
        if (window) QMetaObject::invokeMethod(window, "mount");
      },
      .engine = &engine,
  });
  QMetaObject::invokeMethod(&app, [&]() { spawn(begin(startup, args)); }, Qt::QueuedConnection);
  return QApplication::exec();
}
