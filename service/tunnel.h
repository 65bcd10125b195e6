#pragma once
// The TUN core the service runs for the app: one sing-box at a time, started on the
// configuration a client sent, with the clash API on 127.0.0.1:10874 and the client's secret.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

#include "kit/async.h"
#include "kit/errors.h"
#include "kit/json.h"
#include "os/native.h"

namespace kestro {

// A request the service refuses or a core that would not start; the text goes back as `error`.
class ServiceError : public KestroError {
 public:
  using KestroError::KestroError;
};

// Where the service keeps what it runs.
struct Places {
  QString coreDir;   // holds kestro-singbox
  QString stateDir;  // the running configuration and the record of the core; administrators only
  QString logFile;   // sing-box's log
};

// The configuration sing-box runs: the received one, checked against what the app writes for
// a TUN (tuncheck::check), with the service's own log file and clash API.
Json tunnelConfig(Json config, const QString& secret, const QString& logFile, bool debug);

// Who a log is kept readable for: a uid on Linux, a SID on Windows; empty for nobody extra.
QString processUser(Pid pid);

class Tunnel {
 public:
  explicit Tunnel(Places places);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Ends a core that an earlier run of the service left behind and removes its files.
  void cleanupLeftovers();
  // Replaces whatever runs by sing-box on `config`. Fails with ServiceError saying why.
  QCoro::Task<> start(Json config, QString secret, bool keep, bool debug, QString user);
  // Ends the core, if any, and removes its configuration. The core is given kStopGraceMs to
  // take its routes down before it is killed; that wait is on the event loop, so other
  // clients are answered meanwhile. Returns once every core an earlier stop was ending is gone.
  QCoro::Task<> stop();

  bool running() const { return _pid > 0 && _ready; }
  bool keep() const { return _keep; }
  Pid pid() const { return _pid; }
  const Places& places() const { return _places; }

 private:
  QCoro::Task<> launch(int gen);
  QCoro::Task<> onExit(int gen);
  void forget();
  QString configFile() const;
  QString recordFile() const;

  Places _places;
  std::unique_ptr<QProcess> _proc;
  Deferred<> _ended;  // the latest stop has waited for its core (and for the stops before it)
  QByteArray _output;  // the core's last words, for the error of a failed start
  Pid _pid = 0;
  bool _ready = false;
  bool _keep = false;
  int _restarts = 0;
  int _gen = 0;
};

}  // namespace kestro
