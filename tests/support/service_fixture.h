#pragma once
// The connection service for tests: the real kestro-service started by hand for this test
// program, and a stand-in for anything else that might listen on its port.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>

#include "kit/json.h"
#include "support/harness.h"
#include "engine/service_client.h"
#include "os/native.h"
#include "os/service_paths.h"

namespace kestro::test {

inline QString servicePath() { return QFileInfo(QStringLiteral(KESTRO_SERVICE_PATH)).canonicalFilePath(); }
inline QString selfPath() { return QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath(); }

// The service started by hand as this user, with the stand-in as its core and a private data
// folder. It is stopped as the service manager stops it (SIGTERM), so it ends its core too;
// a core that outlives it anyway is ended here.
class Service {
 public:
  explicit Service(QStringList clients = {selfPath()}, const QString& program = servicePath()) {
    QStringList args{QStringLiteral("--data-dir"), _dir.path()};
    for (const QString& c : clients) args << QStringLiteral("--allow-client") << c;
    QProcessEnvironment env = coreEnvironment();
    env.insert(QStringLiteral("KESTRO_CORE_DIR"), standInCoreDir());
    _p = std::make_unique<Child>(program, args, env);
    // Ready when this child is the one listening (not one left over by someone else).
    _ready = waitForPort(kServicePort, _p.get());
    const auto owner = tcpListener("127.0.0.1", kServicePort);
    _ready = _ready && owner && owner->pid == _p->pid();
  }
  ~Service() { stop(); }

  bool ready() const { return _ready; }
  Child& process() { return *_p; }
  QString dataDir() const { return _dir.path(); }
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

// A client of the service binary of this build (or of another program) instead of the
// installed one.
struct ExpectService {
  explicit ExpectService(const QString& path = servicePath()) : client({.program = path}) {}
  ServiceClient client;
};

// A stand-in for whatever else might listen on the service's port: it records what it got and
// answers each line with `answer` (nothing when empty).
class FakeService {
 public:
  explicit FakeService(QByteArray answer) : _answer(std::move(answer)) {
    _server.listen(QHostAddress(QHostAddress::LocalHost), kServicePort);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this]() {
      while (QTcpSocket* s = _server.nextPendingConnection()) {
        ++_connections;
        QObject::connect(s, &QIODevice::readyRead, s, [this, s]() {
          _received += s->readAll();
          if (!_answer.isEmpty() && _received.contains('\n')) s->write(_answer);
        });
        QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  bool listening() const { return _server.isListening(); }
  int connections() const { return _connections; }
  const QByteArray& received() const { return _received; }

 private:
  QTcpServer _server;
  QByteArray _answer;
  QByteArray _received;
  int _connections = 0;
};

}  // namespace kestro::test
