#pragma once
// Diagnostics of one connection attempt: a plain-text log per attempt in dataDir()/diag, and
// the traffic verification that decides whether a started tunnel really carries traffic. After
// the verification it collects what helps tell why a connection failed (sing-box's connections,
// DNS answers, an HTTPS request, interfaces, routes, the sing-box log) into the same file.
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/async.h"
#include "kit/clock.h"

namespace kestro {

class Server;

// What the diagnostics ask of the core runner.
class DiagRunner {
 public:
  virtual ~DiagRunner() = default;
  // Latency through the running connection in ms; -1 (or any value ≤ 0) on failure.
  virtual QCoro::Task<int> connectedDelay() = 0;
};

class Diag : public std::enable_shared_from_this<Diag> {
 public:
  // All addresses of a host as text; fails when the look-up fails.
  using Resolver = std::function<QCoro::Task<QStringList>(QString host)>;

  struct Deps {
    Resolver resolve;                // name look-ups of the details; none: the system's
    std::function<bool()> tunnelUp;  // whether the tunnel interface exists; none: the system's interfaces
    Clock& clock = Clock::I();
  };

  // Rotates the folder to at most 9 older files and opens a new log with its first line.
  static std::shared_ptr<Diag> start(const Server& server, bool tun, Deps deps);

  // Appends one time-stamped line and flushes it; never fails.
  void note(const QString& text);

  // Proves that traffic passes: HTTP probes (and DNS probes when `dnsServer`, "address[:port]",
  // is given) until one answers, the attempt is cancelled or `checkFor` runs out. Writes the
  // RESULT line and collects the details: awaited on failure (so that downloadTotal() is known),
  // in the background on success. A cancelled attempt returns false and writes nothing more.
  QCoro::Task<bool> verify(std::shared_ptr<DiagRunner> runner, quint16 clashPort, QString secret,
                           std::function<bool()> cancelled, std::optional<QString> dnsServer,
                           std::chrono::milliseconds checkFor);

  // Completes once the details of the last verification are written (at once when none run).
  QCoro::Task<> detailsWritten();

  const QString& file() const { return _file; }
  bool tun() const { return _tun; }
  // Bytes downloaded as sing-box reported them after the verification; -1 until known.
  qint64 downloadTotal() const { return _downloadTotal; }

  // The folder of the logs (dataDir()/diag) and the longest it grows.
  static QString folder();
  static constexpr int kMaxFiles = 10;
  // Where the sing-box log lies: the connection service's in TUN mode, else the app's own.
  static QString singboxLogPath(bool tun);
  // The rows of a route dump (route print on Windows, ip route on Linux) that show whether
  // the tunnel took the default route: the default or its two halves, and the tunnel's subnet.
  static QStringList keptRoutes(const QString& dump);

  Diag(QString file, bool tun, Deps deps);

 private:
  struct Verification;
  QCoro::Task<bool> _http(QString url, qint64 timeoutMs = 6000, std::shared_ptr<Verification> v = nullptr);
  QCoro::Task<bool> _dns(QString server, std::shared_ptr<Verification> v);
  QCoro::Task<> _details(std::shared_ptr<DiagRunner> runner, quint16 clashPort, QString secret);
  QCoro::Task<> _connections(quint16 clashPort, QString secret);
  QCoro::Task<> _lookup(QString host);
  QCoro::Task<> _network();
  void _singboxLog();

  const QString _file;
  const bool _tun;
  Deps _d;
  qint64 _downloadTotal = -1;
  Deferred<> _detailsDone;
};

}  // namespace kestro
