#include "tunnel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "kit/async.h"
#include "kit/files.h"
#include "service_log.h"
#include "engine/cores.h"
#include "engine/tun_config_check.h"
#include "os/platform.h"
#include "os/service_system.h"

namespace kestro {

namespace {

// A core that dies while the kill switch holds the tunnel is started again this many times.
constexpr int kMaxRestarts = 5;
constexpr qint64 kRestartPauseMs = 1000;
constexpr int kStopGraceMs = 3000;
constexpr qint64 kStartMs = 10'000;

// A folder of the service: the state folder for administrators only, the log folder also
// open to the users (who read their own log in it, and create nothing there).
void makeFolder(const QString& dir, bool usersMayList) {
  if (!QDir().mkpath(dir)) throw ServiceError(QStringLiteral("cannot create the folder ") + dir);
  try {
    svc::restrictServiceFolder(QDir::toNativeSeparators(dir).toStdString(), usersMayList);
  } catch (const NativeError& e) {
    slog(QStringLiteral("access list of %1: %2").arg(dir, QString::fromUtf8(e.what())));
  }
}

// A fresh, empty log: the previous connection's destinations are not shown to the next user,
// and a link planted in place of the file is removed rather than followed.
void freshLog(const QString& path, const QString& user) {
  QFile::remove(path);
  try {
    svc::createServiceLog(QDir::toNativeSeparators(path).toStdString(), user.toStdString());
  } catch (const NativeError& e) {
    throw ServiceError(QString::fromUtf8(e.what()));
  }
}

QString lastLogLine(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  if (f.size() > 4096) f.seek(f.size() - 4096);
  const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
  return lines.isEmpty() ? QString() : QString::fromUtf8(lines.last()).trimmed();
}

// What a later run needs to end this core if the service dies first.
void writeRecord(const QString& file, Pid pid) {
  Json record = Json::object();
  record["pid"] = pid;
  record["image"] = processPath(pid).value_or(std::string());
  try {
    writeFileAtomic(file, toJsonBytes(record));
  } catch (const FileError& e) {
    slog(QStringLiteral("core record: ") + e.message());
  }
}

// Whether the process has ended within ms (waited for on the event loop).
QCoro::Task<bool> ended(QProcess* proc, qint64 ms) {
  try {
    co_await withTimeout(ms, QStringLiteral("sing-box stop"), [proc](QObject* guard, Deferred<> done) {
      QObject::connect(proc, &QProcess::finished, guard, [done]() mutable { done.resolve(); });
      if (proc->state() == QProcess::NotRunning) done.resolve();
    });
  } catch (const TimeoutError&) {
    co_return false;
  }
  co_return true;
}

}  // namespace

Json tunnelConfig(Json config, const QString& secret, const QString& logFile, bool debug) {
  if (!config.is_object()) throw ServiceError(QStringLiteral("config: expected a sing-box configuration object"));
  if (secret.isEmpty()) throw ServiceError(QStringLiteral("secret: missing"));
  // Only what the app itself writes for a TUN runs as root.
  try {
    tuncheck::check(config);
  } catch (const tuncheck::Refused& e) {
    throw ServiceError(QStringLiteral("configuration refused: ") + e.message());
  }
  QString level = QStringLiteral("warn");
  if (const auto log = config.find("log"); log != config.end() && log->is_object())
    level = jsonText(*log, "level", level);
  // Diagnostics read the destinations from the log.
  if (debug && (level == QLatin1String("warn") || level == QLatin1String("error") || level == QLatin1String("fatal") ||
                level == QLatin1String("panic")))
    level = QStringLiteral("info");
  config.erase("log");
  config.erase("experimental");
  config["log"] = Json{{"level", level.toStdString()}, {"output", QDir::toNativeSeparators(logFile).toStdString()}, {"timestamp", true}};
  Json clash = Json::object();
  clash["external_controller"] = "127.0.0.1:" + std::to_string(cores::kClashTunPort);
  clash["secret"] = secret.toStdString();
  config["experimental"] = Json{{"clash_api", clash}};
  return config;
}

QString processUser(Pid pid) { return QString::fromStdString(svc::processUser(pid)); }

Tunnel::Tunnel(Places places) : _places(std::move(places)) { _ended.resolve(); }

QString Tunnel::configFile() const { return _places.stateDir + QStringLiteral("/tun.json"); }
QString Tunnel::recordFile() const { return _places.stateDir + QStringLiteral("/sing-box.pid"); }

void Tunnel::cleanupLeftovers() {
  QFile record(recordFile());
  if (record.open(QIODevice::ReadOnly)) {
    try {
      const Json r = parseJson(record.readAll());
      const Pid pid = jsonInt(r, "pid");
      const QString image = jsonText(r, "image");
      // Only our core under that id: a recycled id belongs to someone else.
      const auto path = processPath(pid);
      if (!image.isEmpty() && path && QString::fromStdString(*path) == image) {
        slog(QStringLiteral("ending sing-box %1 left by an earlier run").arg(pid));
        kestro::kill(pid);
      }
    } catch (const std::exception& e) {
      slog(QStringLiteral("unreadable core record: ") + QString::fromUtf8(e.what()));
    }
    record.close();
  }
  QFile::remove(recordFile());
  QFile::remove(configFile());
}

QCoro::Task<> Tunnel::start(Json config, QString secret, bool keep, bool debug, QString user) {
  // Refused requests leave a running core alone.
  const Json prepared = tunnelConfig(std::move(config), secret, _places.logFile, debug);
  co_await stop();
  const int gen = _gen;
  makeFolder(_places.stateDir, false);
  makeFolder(QFileInfo(_places.logFile).absolutePath(), true);
  try {
    writeFileAtomic(configFile(), toJsonBytes(prepared, 2));
  } catch (const FileError& e) {
    throw ServiceError(e.message());
  }
  freshLog(_places.logFile, user);
  _keep = keep;
  _restarts = 0;
  co_await launch(gen);
}

QCoro::Task<> Tunnel::launch(int gen) {
  // A foreign listener would answer the app's clash requests in sing-box's stead.
  if (co_await cores::accepts(cores::kClashTunPort, 300))
    throw ServiceError(QStringLiteral("127.0.0.1:%1 is taken by another program").arg(cores::kClashTunPort));
  if (gen != _gen) throw ServiceError(QStringLiteral("replaced by a newer request"));
  const QString exe = _places.coreDir + QLatin1Char('/') + cores::exeName(QStringLiteral("kestro-singbox"));
  _proc = std::make_unique<QProcess>();
  _proc->setProgram(exe);
  _proc->setArguments({QStringLiteral("run"), QStringLiteral("-c"), QDir::toNativeSeparators(configFile()),
                       QStringLiteral("-D"), QDir::toNativeSeparators(_places.stateDir), QStringLiteral("--disable-color")});
  _proc->setWorkingDirectory(_places.coreDir);
  _proc->setProcessChannelMode(QProcess::MergedChannels);
  QProcess* proc = _proc.get();
  QObject::connect(proc, &QProcess::readyRead, proc, [this, proc]() {
    _output += proc->readAll();
    if (_output.size() > 8192) _output = _output.right(8192);
  });
  QObject::connect(proc, &QProcess::finished, proc, [this, gen]() { spawn(onExit(gen)); });
  _output.clear();
  // Waited for on the event loop: other clients' requests are answered meanwhile.
  bool started = true;
  try {
    co_await withTimeout(kStartMs, QStringLiteral("sing-box start"), [proc](QObject* guard, Deferred<> done) {
      QObject::connect(proc, &QProcess::started, guard, [done]() mutable { done.resolve(); });
      QObject::connect(proc, &QProcess::errorOccurred, guard, [done](QProcess::ProcessError error) mutable {
        if (error == QProcess::FailedToStart) done.reject(std::make_exception_ptr(ServiceError(QStringLiteral("failed to start"))));
      });
      proc->start();
    });
  } catch (...) {
    started = false;
  }
  if (gen != _gen) throw ServiceError(QStringLiteral("replaced by a newer request"));
  if (!started) {
    _proc.reset();
    forget();
    throw ServiceError(QStringLiteral("sing-box could not be started: ") + exe);
  }
  _pid = _proc->processId();
  writeRecord(recordFile(), _pid);
  const Pid pid = _pid;
  const bool up = co_await cores::waitForPort(cores::kClashTunPort, [pid]() { return alive(pid); });
  if (gen != _gen) throw ServiceError(QStringLiteral("replaced by a newer request"));
  if (!up) {
    const bool exited = !alive(pid);
    QString why = QString::fromUtf8(_output).trimmed().section(QLatin1Char('\n'), -1);
    if (why.isEmpty()) why = lastLogLine(_places.logFile);
    co_await stop();
    throw ServiceError(exited ? QStringLiteral("sing-box exited: ") + why
                              : QStringLiteral("sing-box did not open 127.0.0.1:%1").arg(cores::kClashTunPort));
  }
  _ready = true;
  slog(QStringLiteral("sing-box %1 running%2").arg(_pid).arg(_keep ? QStringLiteral(" (kept by the kill switch)") : QString()));
}

QCoro::Task<> Tunnel::onExit(int gen) {
  if (gen != _gen || !_proc) co_return;
  const QString why = QString::fromUtf8(_output).trimmed().section(QLatin1Char('\n'), -1);
  slog(QStringLiteral("sing-box %1 exited (code %2)%3").arg(_pid).arg(_proc->exitCode()).arg(why.isEmpty() ? QString() : QStringLiteral(": ") + why));
  _proc.release()->deleteLater();
  _pid = 0;
  _ready = false;
  QFile::remove(recordFile());
  // With the kill switch on, the tunnel stays: a core that died is started again.
  if (!_keep || _restarts >= kMaxRestarts) {
    forget();
    co_return;
  }
  ++_restarts;
  co_await sleepFor(kRestartPauseMs);
  if (gen != _gen) co_return;
  try {
    co_await launch(gen);
  } catch (const std::exception& e) {
    slog(QStringLiteral("restart failed: ") + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<> Tunnel::stop() {
  const int gen = ++_gen;
  _ready = false;
  // Taken out at once: a start that follows makes its own process, and status no longer
  // counts this one as running while it ends.
  std::unique_ptr<QProcess> proc = std::move(_proc);
  Deferred<> mine;
  Deferred<> previous = std::exchange(_ended, mine);
  if (proc) {
    const Pid pid = _pid;
    QObject::disconnect(proc.get(), nullptr, nullptr, nullptr);
    bool gone = false;
    if (os::canAskChildToEnd()) {
      proc->terminate();  // sing-box takes its routes down on SIGTERM
      gone = co_await ended(proc.get(), kStopGraceMs);
    }
    if (!gone) {
      proc->kill();  // a console-less core has no window to close
      co_await ended(proc.get(), kStopGraceMs);
    }
    slog(QStringLiteral("sing-box %1 stopped").arg(pid));
  }
  // A core that an earlier stop is still ending is gone before anything new runs.
  co_await previous;
  mine.resolve();
  // A start that came meanwhile owns the record and the configuration now.
  if (gen == _gen) forget();
}

void Tunnel::forget() {
  _pid = 0;
  _ready = false;
  _keep = false;
  QFile::remove(recordFile());
  QFile::remove(configFile());
}

}  // namespace kestro
