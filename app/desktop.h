#pragma once
// The app on the user's desktop: one instance per user, to which later starts hand their
// files and kestro:// links over 127.0.0.1:48711; the main window's behaviour (closing only
// hides it); the tray icon and its menu; autostart and the kestro:// scheme; the orderly quit.
// FileOpen and Links carry what later starts (and this one) handed over to whoever listens.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWindow>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"
#include "kit/prefs.h"
#include "l10n/lang.h"
#include "vpn.h"

class QMenu;
class QSystemTrayIcon;
class QTcpServer;
class QTcpSocket;

namespace kestro {

// The configuration files handed to the app to import: the home shell takes the ones that
// waited, then listens to `opened`. A path goes to listeners when there are any at that
// moment, otherwise to the pending list.
class FileOpen : public QObject {
  Q_OBJECT

 public:
  // The process queue, created on first use and never freed.
  static FileOpen& I();

  void add(const QString& path);
  // The paths that waited, oldest first; the list is emptied.
  Q_INVOKABLE QStringList take();
  // A path the app imports: an absolute path with a ".conf" or ".zip" name (any letter case)
  // that names a regular file this user can read.
  Q_INVOKABLE static bool isWgPath(const QString& path);
  // The file's bytes, within the import's size limit; throws ImportError when the path is
  // not one to import or the file is too large, FileError when it cannot be read.
  static QByteArray read(const QString& path);

 signals:
  void opened(const QString& path);

 private:
  QStringList _pending;
};

// kestro:// links: the start link, and the ones later starts handed over while this instance
// runs (`received`; a listener that comes late misses the earlier ones).
class Links : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString initial READ initialText CONSTANT)

 public:
  static Links& I();

  // The first start argument that is a kestro:// link; none without one.
  const std::optional<QUrl>& initial() const { return _initial; }
  QString initialText() const { return _initial ? _initial->toString() : QString(); }
  // Whether a link from the backend (a notice's, a banner's) may be opened outside the app:
  // an https:// link with a host, or a tg:// link for the Telegram app.
  static bool openableOutside(const QString& link);
  // Kept once by the start; later calls change nothing.
  void keepInitial(const std::optional<QUrl>& link);

 signals:
  void received(const QUrl& link);

 private:
  std::optional<QUrl> _initial;
  bool _kept = false;
};

class Desktop : public QObject {
  Q_OBJECT

 public:
  static constexpr quint16 kPort = 48711;
  static constexpr qint64 kConnectMs = 2000;
  // How long a later start waits for the instance to have read its lines.
  static constexpr qint64 kReadMs = 5000;
  // Bounds of what one connection to the instance may send.
  static constexpr int kMaxLine = 32 * 1024;
  static constexpr int kMaxLines = 64;
  static constexpr qint64 kIdleMs = 10'000;

  enum class Boot {
    instance,    // this process is the app
    handedOver,  // the running instance got the work; end at once with code 0
    busy,        // another program (kestro-cli) holds the data folder
  };

  struct Deps {
    Prefs& prefs = Prefs::I();
    Vpn& vpn = Vpn::I();
    Clock& clock = Clock::I();
    FileOpen& files = FileOpen::I();
    Links& links = Links::I();
    // The tray's labels follow its language.
    Lang& lang = Lang::I();
    // Ends a latency test and the core it runs.
    std::function<void()> stopPinger;
    // The instance's port; 0 picks a free one (tests).
    quint16 port = kPort;
    // The running program; empty: this process's executable.
    QString program;
    // Whether a connection to the instance comes from this user running this program; none:
    // the native layer's look-up of the connection's owner.
    std::function<bool(const QTcpSocket&)> trusted;
    // Takes the per-user data lock; none: WriteLock::acquire.
    std::function<bool()> lock;
    // Ends the event loop with a code; none: QCoreApplication::exit.
    std::function<void(int)> exit;
    // Opens a web link in the browser; none: QDesktopServices::openUrl.
    std::function<void(const QUrl&)> openUrl;
  };

  Desktop();
  explicit Desktop(Deps deps);
  ~Desktop() override;

  // The process object, created on first use and never freed.
  static Desktop& I();

  // Steps of the start before the window: decides whether this process is the instance or
  // hands the start arguments (file paths, a kestro:// link) to the one that runs; as the
  // instance it keeps the start link, queues the files, applies the autostart default and
  // registers the URL scheme.
  QCoro::Task<Boot> boot(QStringList args);
  // The rest of the start: the window's behaviour (then it is shown and focused) and the tray
  // icon with its menu. Needs a QApplication.
  void present(QWindow* window);

  // Shows the window, restores it when minimized and gives it the focus.
  void show();
  // Disconnects (while connected or connecting), stops the latency tester, removes the tray,
  // closes the instance server and the window, and ends the event loop with code 0.
  QCoro::Task<> quit();
  // Writes or removes the autostart entry, then stores the choice.
  QCoro::Task<> setAutostart(bool on);
  // Rewrites an existing autostart entry with the current program path.
  void refreshAutostart();
  // A line as later starts send them: "file:" + path, a kestro:// link, or "show".
  void handleLine(const QString& line);
  // A toast's launch link, clicked: kestro:// links as if a later start sent them, https://
  // links in the browser.
  void openLaunch(const QString& link);

  Links& links() { return _d.links; }
  // The port the instance server listens on; 0 without one.
  quint16 port() const;
  const QString& program() const { return _program; }
  // The main window once present() got it; null before (and in tools without one).
  QWindow* window() const { return _window; }
  // Whether the main window is shown, not minimized, and has the focus.
  bool windowFocused() const;
  QSystemTrayIcon* tray() const { return _tray.get(); }
  QMenu* trayMenu() const { return _menu.get(); }

  // Hooks that other parts install (each one slot; empty until then).
  std::function<void()> onToggle;         // the connect screen's main button
  std::function<void()> connectIfIdle;    // the connect screen's connect, unless connected or connecting
  std::function<void()> onFocus;          // the home shell
  std::function<void()> updateFocusHook;  // the updater
  std::function<void(const QUrl&)> updateLinkHook;

  // The start arguments that are handed over: the kestro:// link, and the .conf/.zip paths of
  // existing files, made absolute, in argument order.
  static std::optional<QUrl> startLink(const QStringList& args);
  static QStringList handedFiles(const QStringList& args);

 signals:
  // The window was asked to come forward (also when there is none).
  void showRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Connection;

  bool _listen();
  QCoro::Task<bool> _handOver(QStringList files, std::optional<QUrl> link);
  void _accept();
  bool _fromUs(const QTcpSocket& socket) const;
  void _read(const std::shared_ptr<Connection>& c);
  void _menuFor(bool connected);
  void _trayUp();
  void _exit(int code);

  Deps _d;
  QString _program;
  std::unique_ptr<QTcpServer> _server;
  QPointer<QWindow> _window;
  bool _closing = false;
  bool _quitting = false;
  std::unique_ptr<QSystemTrayIcon> _tray;
  std::unique_ptr<QMenu> _menu;
  std::optional<bool> _menuConnected;
};

}  // namespace kestro
