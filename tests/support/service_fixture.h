#pragma once
// The connection service for tests: the real kestro-service started by hand on a private
// socket, stand-ins for anything else that might listen there, and clients that run as
// another user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kit/json.h"
#include "support/harness.h"
#include "engine/service_client.h"
#include "os/native.h"
#include "os/service_paths.h"

namespace kestro::test {

inline QString servicePath() { return QFileInfo(QStringLiteral(KESTRO_SERVICE_PATH)).canonicalFilePath(); }
inline QString selfPath() { return QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath(); }

// The user the attacks run as.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A temporary folder that other users may enter (the service's socket lies below it, and a
// client running as nobody must reach the socket to be refused by the service itself).
inline void openToAll(const QTemporaryDir& dir) { ::chmod(QFile::encodeName(dir.path()).constData(), 0755); }

// Whether a connection to the socket is accepted.
inline bool socketAccepts(const QString& path) {
  QLocalSocket s;
  s.connectToServer(path);
  const bool ok = s.waitForConnected(1000);
  s.abort();
  return ok;
}

// Blocks until something accepts on the socket, the child ends, or ms pass.
inline bool waitForSocket(const QString& path, Child* child = nullptr, int ms = 10'000) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    if (child && !child->running()) return false;
    if (QFile::exists(path) && socketAccepts(path)) return true;
    QThread::msleep(30);
  }
  return false;
}

// The service started by hand as this user (root), with the stand-in as its core, a private
// data folder and a private socket. It is stopped as the service manager stops it (SIGTERM),
// so it ends its core too; a core that outlives it anyway is ended here.
class Service {
 public:
  // `env`: NAME=VALUE settings for the service and the core it runs.
  explicit Service(QStringList extraArgs = {}, const QString& program = servicePath(), const QStringList& extraEnv = {}) {
    openToAll(_dir);
    QStringList args{QStringLiteral("--data-dir"), _dir.path(), QStringLiteral("--socket"), socketPath()};
    args << extraArgs;
    QProcessEnvironment env = coreEnvironment();
    env.insert(QStringLiteral("KESTRO_CORE_DIR"), standInCoreDir());
    for (const QString& e : extraEnv) env.insert(e.section(QLatin1Char('='), 0, 0), e.section(QLatin1Char('='), 1));
    _p = std::make_unique<Child>(program, args, env);
    _ready = waitForSocket(socketPath(), _p.get());
  }
  ~Service() { stop(); }

  bool ready() const { return _ready; }
  Child& process() { return *_p; }
  QString dataDir() const { return _dir.path(); }
  QString socketPath() const { return _dir.filePath(QStringLiteral("run/service.sock")); }
  QString logFile() const { return _dir.filePath(QStringLiteral("sing-box.log")); }
  QString stateFile(const QString& name) const { return _dir.filePath(QStringLiteral("state/") + name); }
  QString ownLog() { return readAll(stateFile(QStringLiteral("service.log"))); }
  // Cores this test saw, ended at the end whatever happens.
  void track(Pid pid) { _cores << pid; }

  void stop() {
    // What the service said, for a failed test.
    if (::testing::Test::HasFailure() && !_dumped) {
      _dumped = true;
      std::fprintf(stderr, "--- service log\n%s--- output\n%s\n", qPrintable(ownLog()), qPrintable(_p ? _p->output() : QString()));
    }
    if (_p && _p->running()) {
      ::kill(pid_t(_p->pid()), SIGTERM);
      _p->waitExit(10'000);
    }
    if (_p) _p->stop();
    for (Pid pid : _cores) kestro::kill(pid);
    // A core the service recorded but this test never saw (a service that died mid-start).
    QFile record(stateFile(QStringLiteral("sing-box.pid")));
    if (record.open(QIODevice::ReadOnly)) {
      const Pid pid = jsonInt(parseJson(record.readAll()), "pid");
      const auto path = processPath(pid);
      if (path && QString::fromStdString(*path).endsWith(QStringLiteral("kestro-standin-singbox"))) kestro::kill(pid);
    }
  }

  static QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

 private:
  QTemporaryDir _dir;
  std::unique_ptr<Child> _p;
  bool _ready = false;
  bool _dumped = false;
  QList<Pid> _cores;
};

// A client of the service on that socket instead of the installed one.
struct ExpectService {
  explicit ExpectService(const QString& socket) : client({.socket = socket}) {}
  ServiceClient client;
};

// A stand-in for another program of root on a service socket (at `path`, or one of its own):
// it records what it got and answers each line with `answer` (nothing when empty).
class FakeService {
 public:
  explicit FakeService(QByteArray answer, const QString& path = {})
      : _path(path.isEmpty() ? _dir.filePath(QStringLiteral("service.sock")) : path), _answer(std::move(answer)) {
    _server.listen(_path);
    QObject::connect(&_server, &QLocalServer::newConnection, &_server, [this]() {
      while (QLocalSocket* s = _server.nextPendingConnection()) {
        ++_connections;
        QObject::connect(s, &QIODevice::readyRead, s, [this, s]() {
          _received += s->readAll();
          if (!_answer.isEmpty() && _received.contains('\n')) s->write(_answer);
        });
        QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString path() const { return _path; }
  bool listening() const { return _server.isListening(); }
  int connections() const { return _connections; }
  const QByteArray& received() const { return _received; }

 private:
  QTemporaryDir _dir;
  QString _path;
  QLocalServer _server;
  QByteArray _answer;
  QByteArray _received;
  int _connections = 0;
};

// A process of another user (nobody) listening on a socket where the app might look for the
// service: it answers every connection with `answer` and keeps what it was sent in a file.
class StrangerService {
 public:
  explicit StrangerService(const QByteArray& answer) {
    ::chmod(QFile::encodeName(_dir.path()).constData(), 0777);
    const QByteArray sock = QFile::encodeName(path()), got = QFile::encodeName(receivedFile());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.constData(), sizeof addr.sun_path - 1);
    _pid = ::fork();
    if (_pid == 0) {  // only async-signal-safe calls from here
      if (::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) ::_exit(4);
      for (;;) {
        const int c = ::accept(s, nullptr, nullptr);
        if (c < 0) continue;
        // A client that has already gone must not end the stranger by SIGPIPE.
        if (!answer.isEmpty()) (void)!::send(c, answer.constData(), std::size_t(answer.size()), MSG_NOSIGNAL);
        const int out = ::open(got.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        char buf[4096];
        struct timeval tv{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) (void)!::write(out, buf, std::size_t(n));
        ::close(out);
        ::close(c);
      }
    }
    _ready = _pid > 0 && waitForSocket(path());
  }
  ~StrangerService() {
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }
  bool ready() const { return _ready; }
  QString path() const { return _dir.filePath(QStringLiteral("service.sock")); }
  QString receivedFile() const { return _dir.filePath(QStringLiteral("received")); }
  QByteArray received() const {
    QFile f(receivedFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

 private:
  QTemporaryDir _dir;
  pid_t _pid = -1;
  bool _ready = false;
};

// One request to the service's socket from a process of another user: the answer line, or
// "" when the service closed the connection without one (or it could not connect).
inline QByteArray requestAs(uid_t uid, gid_t gid, const QString& socket, const QByteArray& line, int ms = 5000) {
  const QByteArray sock = QFile::encodeName(socket);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.constData(), sizeof addr.sun_path - 1);
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {  // only async-signal-safe calls from here
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    (void)!::send(s, line.constData(), std::size_t(line.size()), MSG_NOSIGNAL);
    struct timeval tv{ms / 1000, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) (void)!::write(out[1], buf, std::size_t(n));
    ::_exit(0);
  }
  ::close(out[1]);
  QByteArray answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, n);
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return answer;
}

}  // namespace kestro::test
