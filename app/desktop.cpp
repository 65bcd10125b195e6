/*
 * Runs the desktop side of the app: a single instance, files and links passed to it, the window,
 * the tray and quitting. At start boot tries to listen on a loopback port; if that is taken, it
 * sends its arguments as text lines to the process there, otherwise it becomes the instance and
 * reads such lines through _accept, _read and handleLine. Files and links then reach the rest of
 * the app through FileOpen and Links, which hold what arrives early. The window and tray come up
 * in present, and quit takes everything down in a fixed order.
 */
#include "desktop.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QHostAddress>
#include <QIcon>
#include <QMenu>
#include <QMetaMethod>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWindow>

#include "engine/pinger.h"
#include "kit/async.h"
#include "kit/files.h"
#include "kit/log.h"
#include "kit/write_lock.h"
#include "l10n/lang.h"
#include "local_import.h"
#include "os/desktop_os.h"
#include "os/native.h"

namespace kestro {

namespace {

constexpr qint64 kQuitDisconnectMs = 20'000;
const QString kTrayIcon = QStringLiteral(":/qt/qml/Kestro/assets/kestro.svg");

bool hasImportName(const QString& path) {
  // Judged by name alone and without regard to case, so "HOME.CONF" passes; whether the file
  // exists is checked by the callers.
  const QString lower = path.toLower();
  return lower.endsWith(QLatin1String(".conf")) || lower.endsWith(QLatin1String(".zip"));
}

std::optional<QUrl> kestroLink(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("kestro")) return std::nullopt;
  return url;
}

}  // namespace

// ---- FileOpen

FileOpen& FileOpen::I() {
  static auto* f = new FileOpen;  // never freed
  return *f;
}

void FileOpen::add(const QString& path) {
  // A path is either emitted or kept, never both, and kept paths are not emitted later. A new
  // listener therefore has to call take() as well as connect.
  if (isSignalConnected(QMetaMethod::fromSignal(&FileOpen::opened)))
    emit opened(path);
  else
    _pending << path;
}

QStringList FileOpen::take() { return std::exchange(_pending, {}); }

bool FileOpen::isWgPath(const QString& path) {
  if (!hasImportName(path)) return false;
  const QFileInfo info(path);
  // A regular file only: a FIFO or a device would hang or flood the reader.
  return info.isAbsolute() && info.isFile() && info.isReadable();
}

QByteArray FileOpen::read(const QString& path) {
  if (!isWgPath(path)) throw ImportError(t().importFailed());
  // The size is checked first to give the specific error; the read below is limited again because
  // the file may grow in between.
  if (QFileInfo(path).size() > local_import::kMaxItemBytes) local_import::throwTooLarge();
  return readFileLimited(path, local_import::kMaxItemBytes);
}

// ---- Links

Links& Links::I() {
  static auto* l = new Links;  // never freed
  return *l;
}

void Links::keepInitial(const std::optional<QUrl>& link) {
  // The first call decides, even when it brings no link, which is why a flag is kept apart from
  // the optional.
  if (_kept) return;
  _kept = true;
  _initial = link;
}

// ---- Desktop

struct Desktop::Connection {
  // Not owned here: the disconnected handler in _accept hands it to deleteLater().
  QTcpSocket* socket = nullptr;
  QByteArray buffer;
  int lines = 0;
  // Once set, no further input is handled. Set it before aborting the socket, since the
  // disconnected handler treats leftover bytes as a last line while it is false.
  bool done = false;
  // Started once on accept and not restarted by data, so it bounds the whole exchange and not just
  // the pauses.
  std::unique_ptr<Timer> idle;
};

Desktop::Desktop() : Desktop(Deps{}) {}

Desktop::Desktop(Deps deps) : _d(std::move(deps)) {
  _program = _d.program.isEmpty() ? QCoreApplication::applicationFilePath() : _d.program;
  if (!_d.stopPinger) _d.stopPinger = [] { CorePinger::I().stop(); };
  // The hooks left empty get the real implementations, so the rest of the code calls them without
  // a test. The exit hook is the exception: _exit tests it.
  if (!_d.trusted) _d.trusted = [this](const QTcpSocket& s) { return _fromUs(s); };
  if (!_d.lock) _d.lock = [] { return WriteLock::acquire(); };
  if (!_d.openUrl) _d.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

Desktop::~Desktop() = default;

Desktop& Desktop::I() {
  static auto* d = new Desktop;  // never freed
  return *d;
}

std::optional<QUrl> Desktop::startLink(const QStringList& args) {
  for (const QString& a : args)
    if (auto link = kestroLink(a)) return link;
  return std::nullopt;
}

QStringList Desktop::handedFiles(const QStringList& args) {
  QStringList out;
  for (const QString& a : args) {
    if (!hasImportName(a)) continue;
    const QFileInfo info(a);
    // Made absolute in the process that received the arguments, since the instance that will open
    // the file may have another working directory: "a.conf" started in C:/x becomes "C:/x/a.conf".
    if (info.isFile()) out << info.absoluteFilePath();
  }
  return out;
}

quint16 Desktop::port() const { return _server ? _server->serverPort() : 0; }

QCoro::Task<Desktop::Boot> Desktop::boot(QStringList args) {
  const std::optional<QUrl> link = startLink(args);
  const QStringList files = handedFiles(args);
  // The port decides who is the instance, and the lock is a second condition. A process that gets
  // the port but not the lock gives the port up again and reports busy.
  if (!_listen()) {
    if (co_await _handOver(files, link)) co_return Boot::handedOver;
    // Nobody answered in time: this process becomes the app, without an instance server.
  }
  if (!_d.lock()) {
    _server.reset();
    co_return Boot::busy;
  }
  _d.links.keepInitial(link);
  for (const QString& f : files) _d.files.add(f);
  try {
    // Autostart is switched on only while no choice is stored. After that the stored choice
    // stands, and a start merely refreshes an existing entry.
    if (!_d.prefs.contains(keys::winAutostart))
      co_await setAutostart(true);
    else
      refreshAutostart();
  } catch (const std::exception& e) {
    // The app starts all the same; the next start tries again.
    wlog(QStringLiteral("autostart: ") + QString::fromUtf8(e.what()));
  }
  try {
    registerUrlScheme(_program.toStdString());
  } catch (...) {
  }
  co_return Boot::instance;
}

bool Desktop::_listen() {
  auto server = std::make_unique<QTcpServer>();
  // The server is kept only when listening succeeded, so a null _server means this process cannot
  // be reached by later starts.
  if (!server->listen(QHostAddress(QHostAddress::LocalHost), _d.port)) return false;
  _server = std::move(server);
  connect(_server.get(), &QTcpServer::newConnection, this, &Desktop::_accept);
  return true;
}

QCoro::Task<bool> Desktop::_handOver(QStringList files, std::optional<QUrl> link) {
  allowForegroundHandOver();
  // The socket lives in the coroutine's frame, so the handlers below may refer to it across the
  // waits.
  QTcpSocket socket;
  try {
    co_await withTimeout(kConnectMs, QStringLiteral("instance"), [&socket, this](QObject* guard, Deferred<> done) {
      QObject::connect(&socket, &QTcpSocket::connected, guard, [done]() mutable { done.resolve(); });
      QObject::connect(&socket, &QAbstractSocket::errorOccurred, guard, [done, &socket](QAbstractSocket::SocketError) mutable {
        done.reject(std::make_exception_ptr(KestroError(socket.errorString())));
      });
      socket.connectToHost(QHostAddress(QHostAddress::LocalHost), _d.port);
    }, _d.clock);
  } catch (...) {
    socket.abort();
    co_return false;
  }
  QByteArray lines;
  for (const QString& f : files) lines += "file:" + f.toUtf8() + '\n';
  // The last line is the link or "show", never a file, which is how _read finds the end of the
  // message. One file and no link gives "file:C:/x/a.conf", a line feed, "show" and a line feed.
  lines += (link ? link->toString(QUrl::FullyEncoded).toUtf8() : QByteArray("show")) + '\n';
  // A full count means the bytes were accepted, perhaps only into the socket's buffer; the wait
  // below also gives the event loop time to send them.
  if (socket.write(lines) != lines.size()) {
    socket.abort();
    co_return false;
  }
  // The instance closes once it has read the last line; until then this process must exist,
  // since the instance checks who sent them.
  try {
    co_await withTimeout(kReadMs, QStringLiteral("instance"), [&socket](QObject* guard, Deferred<> done) {
      QObject::connect(&socket, &QTcpSocket::disconnected, guard, [done]() mutable { done.resolve(); });
      QObject::connect(&socket, &QAbstractSocket::errorOccurred, guard, [done](QAbstractSocket::SocketError) mutable {
        done.resolve();  // the instance went away: nothing more to wait for
      });
      // A disconnect from before the handlers were connected sends no further signal, so the state
      // is checked once by hand.
      if (socket.state() == QAbstractSocket::UnconnectedState) done.resolve();
    }, _d.clock);
  } catch (const TimeoutError&) {
    // Sent all the same; an instance that hangs this long is not ours to wait for.
  }
  socket.abort();
  co_return true;
}

void Desktop::_accept() {
  // One newConnection signal may stand for several waiting sockets, so the queue is emptied each
  // time.
  while (QTcpSocket* socket = _server->nextPendingConnection()) {
    // Only this user's own app may hand over files and links: another local user could
    // otherwise make this one import a file or follow a sign-in link of theirs.
    if (!_d.trusted(*socket)) {
      wlog(QStringLiteral("instance: refused a connection from another program"));
      socket->abort();
      socket->deleteLater();
      continue;
    }
    // Shared by the socket's handlers, which keep it alive as long as they are connected.
    auto c = std::make_shared<Connection>();
    c->socket = socket;
    c->idle = std::make_unique<Timer>(_d.clock);
    c->idle->start(kIdleMs, [socket]() { socket->abort(); });
    connect(socket, &QTcpSocket::readyRead, this, [this, c]() { _read(c); });
    connect(socket, &QTcpSocket::disconnected, this, [this, c]() {
      // The timer's callback holds the bare socket pointer, so it must be stopped before the
      // socket is deleted.
      c->idle->stop();
      // A last line without its line feed still counts.
      if (!c->done && !c->buffer.isEmpty() && c->buffer.size() <= kMaxLine) {
        c->done = true;
        const QString line = QString::fromUtf8(c->buffer).trimmed();
        wlog(QStringLiteral("instance: ") + scrubLinks(line));
        handleLine(line);
      }
      c->socket->deleteLater();
    });
    // Bytes may have arrived before readyRead was connected and would then raise no signal of
    // their own.
    _read(c);
  }
}

void Desktop::_read(const std::shared_ptr<Connection>& c) {
  if (c->done) return;
  c->buffer += c->socket->readAll();
  // Takes complete lines and leaves the rest for the next call: after "file:a", a line feed and
  // "sho", the buffer keeps "sho".
  for (;;) {
    const qsizetype end = c->buffer.indexOf('\n');
    if (end < 0) break;
    QByteArray raw = c->buffer.left(end);
    c->buffer.remove(0, end + 1);
    if (raw.endsWith('\r')) raw.chop(1);
    // The line numbered kMaxLines and a line of exactly kMaxLine bytes still pass. Lines handled
    // before the limit was crossed stay handled.
    if (++c->lines > kMaxLines || raw.size() > kMaxLine) {
      c->done = true;
      c->socket->abort();
      return;
    }
    const QString line = QString::fromUtf8(raw).trimmed();
    wlog(QStringLiteral("instance: ") + scrubLinks(line));
    handleLine(line);
    // Every message ends with one line that is not a file: then the sender may go.
    if (!line.startsWith(QLatin1String("file:"))) {
      c->done = true;
      c->idle->stop();
      c->socket->disconnectFromHost();
      return;
    }
  }
  // What is left has no line feed yet; without this limit a sender that never ends its line could
  // grow the buffer until the timer fires.
  if (c->buffer.size() > kMaxLine) {
    c->done = true;
    c->socket->abort();
  }
}

bool Desktop::_fromUs(const QTcpSocket& socket) const {
  // The ends are given as the sender sees them: the peer port of our socket is the sender's own
  // port. If it connects from 50123, the owner of 50123 towards our port is looked up. An unknown
  // owner is refused.
  const auto pid = tcpConnectionOwner("127.0.0.1", socket.peerPort(), "127.0.0.1", socket.localPort());
  return pid && processOfThisUser(*pid) && processIsProgram(*pid, _program.toStdString());
}

void Desktop::handleLine(const QString& line) {
  show();
  if (line.startsWith(QLatin1String("file:"))) {
    const QString path = line.mid(5).trimmed();
    // The path is checked again on this side, because it comes from another process; one that
    // fails is dropped, though the window has already come up.
    if (FileOpen::isWgPath(path)) _d.files.add(path);
    return;
  }
  const auto link = kestroLink(line);
  if (!link) return;  // "show", or anything else
  // Update links go to their hook alone and are not announced through received, even when no hook
  // is set.
  if (link->host() == QLatin1String("update")) {
    if (updateLinkHook) updateLinkHook(*link);
    return;
  }
  emit _d.links.received(*link);
}

void Desktop::openLaunch(const QString& link) {
  const QUrl url(link, QUrl::StrictMode);
  if (url.scheme() == QLatin1String("kestro"))
    handleLine(link);
  else if (Links::openableOutside(link))
    _d.openUrl(url);
}

bool Links::openableOutside(const QString& link) {
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid()) return false;
  if (url.scheme() == QLatin1String("https")) return link.startsWith(QLatin1String("https://")) && !url.host().isEmpty();
  return url.scheme() == QLatin1String("tg") && link.startsWith(QLatin1String("tg://"));
}

bool Desktop::windowFocused() const {
  if (!_window) return false;
  return _window->isVisible() && !(_window->windowStates() & Qt::WindowMinimized) && _window->isActive();
}

QCoro::Task<> Desktop::setAutostart(bool on) {
  // The system entry changes before the preference, so if that step throws, the stored choice
  // stays as it was.
  if (on)
    setAutostartCommand(_program.toStdString());
  else
    removeAutostart();
  co_await _d.prefs.set(keys::winAutostart, on);
}

void Desktop::refreshAutostart() {
  // Rewrites the command with the current program path, but only where an entry exists; one that
  // was removed is not brought back.
  if (autostartCommand()) setAutostartCommand(_program.toStdString());
}

void Desktop::present(QWindow* window) {
  // Without a window only the tray comes up. The flags are set before show(), so the window first
  // appears with them.
  if (window) {
    _window = window;
    window->installEventFilter(this);
    // No maximizing; the user still resizes freely.
    window->setFlags((window->flags() & ~Qt::WindowMaximizeButtonHint) | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                     Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    connect(window, &QWindow::activeChanged, this, [this]() {
      if (!_window || !_window->isActive()) return;
      if (onFocus) onFocus();
      if (updateFocusHook) updateFocusHook();
    });
    show();
  }
  _trayUp();
}

void Desktop::show() {
  emit showRequested();
  if (!_window) return;
  // Only the minimized bit is cleared; other window states are kept.
  if (_window->windowStates() & Qt::WindowMinimized) _window->setWindowStates(_window->windowStates() & ~Qt::WindowMinimized);
  _window->show();
  _window->raise();
  _window->requestActivate();
}

bool Desktop::eventFilter(QObject* watched, QEvent* event) {
  // quit() sets _closing so that its own close is not turned into hiding.
  if (watched == _window && event->type() == QEvent::Close && !_closing) {
    // Closing only hides: the app and its connection run on, reachable from the tray. Where
    // the desktop shows no tray icons, the window goes to the task bar instead.
    event->ignore();
    if (_tray && QSystemTrayIcon::isSystemTrayAvailable())
      _window->hide();
    else
      _window->showMinimized();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void Desktop::_trayUp() {
  if (_tray) return;
  _tray = std::make_unique<QSystemTrayIcon>(QIcon(kTrayIcon));
  _tray->setToolTip(QStringLiteral("Kestro"));
  _menuFor(_d.vpn.connected());
  connect(_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) show();  // the menu comes up by itself on the other button
  });
  connect(&_d.vpn, &Vpn::statusChanged, this, [this]() { _menuFor(_d.vpn.connected()); });
  // The tray goes up before the stored language is read: its labels follow a change of
  // language at once rather than waiting for the next connect or disconnect.
  connect(&_d.lang, &Lang::codeChanged, this, [this]() {
    // _menuFor does nothing while the connection state is the same, so the remembered state is
    // cleared to force new labels.
    _menuConnected.reset();
    _menuFor(_d.vpn.connected());
  });
  _tray->show();
}

void Desktop::_menuFor(bool connected) {
  // An empty _menuConnected equals neither true nor false, so the first call always builds the
  // menu.
  if (!_tray || _menuConnected == connected) return;
  _menuConnected = connected;
  _tray->setToolTip(connected ? t().trayConnected() : QStringLiteral("Kestro"));
  auto menu = std::make_unique<QMenu>();
  auto add = [&](const QString& key, const QString& label, std::function<void()> fn) {
    QAction* action = menu->addAction(label);
    action->setData(key);
    connect(action, &QAction::triggered, this, [fn = std::move(fn)]() { fn(); });
  };
  add(QStringLiteral("show"), t().trayShow(), [this]() { show(); });
  add(QStringLiteral("toggle"), connected ? t().disconnect() : t().connect(), [this]() {
    // Before the connect screen was ever built there is nothing to toggle with: just show.
    if (onToggle)
      onToggle();
    else
      show();
  });
  menu->addSeparator()->setEnabled(false);
  add(QStringLiteral("quit"), t().trayQuit(), [this]() { spawn(quit()); });
  // The tray does not own its menu. The new one is set before the assignment below deletes the old
  // one, so the tray never points at a deleted menu.
  _tray->setContextMenu(menu.get());
  _menu = std::move(menu);
}

QCoro::Task<> Desktop::quit() {
  // A second request, such as another click while the disconnect is awaited, returns at once.
  if (_quitting) co_return;
  _quitting = true;
  const QString state = _d.vpn.state();
  if (state == ConnectionStatus::kConnected || state == ConnectionStatus::kConnecting) {
    try {
      QCoro::Task<> disconnecting = _d.vpn.disconnect();
      co_await withTimeout(std::move(disconnecting), kQuitDisconnectMs, QStringLiteral("disconnect"), _d.clock);
    } catch (...) {
      // Quitting goes on whatever the tunnel did.
    }
  }
  try {
    _d.stopPinger();
  } catch (...) {
  }
  if (_tray) _tray->hide();
  // The tray goes before the menu it refers to; from here on _menuFor returns early if the status
  // changes.
  _tray.reset();
  _menu.reset();
  if (_server) _server->close();
  if (_window) {
    _closing = true;
    _window->removeEventFilter(this);
    _window->close();
    _window->destroy();
  }
  _exit(0);
}

void Desktop::_exit(int code) {
  // Without a hook this asks the event loop to end and then returns, so the code that runs the
  // loop still finishes normally.
  if (_d.exit)
    _d.exit(code);
  else
    QCoreApplication::exit(code);
}

}  // namespace kestro
