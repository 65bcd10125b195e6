#include "engine/pinger.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <algorithm>

#include "kit/files.h"
#include "kit/http_client.h"
#include "kit/settings.h"
#include "engine/configs.h"
#include "engine/core_os.h"
#include "engine/process_runner.h"
#include "engine/clash.h"
#include "engine/cores.h"
#include "kit/log.h"

namespace kestro {

namespace {

// A file in the data folder, which is created when missing.
QString dataFile(const QString& name) { return dataDir() + QLatin1Char('/') + name; }

constexpr qint64 kConnectMs = 2000;
constexpr qint64 kExchangeMs = 5000;
constexpr qint64 kTlsMs = 5000;
constexpr qint64 kMaxHead = 64 * 1024;
constexpr int kGoneChecks = 50;  // 50 × 20 ms for an ended tester to let go of its ports
constexpr qint64 kGonePauseMs = 20;
constexpr qint64 kTestMs = 10'000;  // "xray run -test" of a configuration

class PingError : public KestroError {
 public:
  using KestroError::KestroError;
};

// Writes the request and collects bytes until the answer's head is complete.
QCoro::Task<QByteArray> exchange(QTcpSocket& socket, QByteArray request, Clock& clock) {
  QByteArray data;
  socket.write(request);
  co_await withTimeout(kExchangeMs, QStringLiteral("exchange"), [&](QObject* guard, Deferred<> done) {
    auto check = [&socket, &data, done]() mutable {
      data += socket.readAll();
      if (data.contains("\r\n\r\n")) done.resolve();
      else if (data.size() > kMaxHead) done.reject(std::make_exception_ptr(PingError(QStringLiteral("answer too large"))));
    };
    QObject::connect(&socket, &QIODevice::readyRead, guard, check);
    QObject::connect(&socket, &QAbstractSocket::disconnected, guard, [done]() mutable {
      done.reject(std::make_exception_ptr(PingError(QStringLiteral("closed"))));
    });
    check();
  }, clock);
  co_return data.left(data.indexOf("\r\n\r\n"));
}

// The connectivity-check host and the port its HTTPS side answers on.
std::pair<QString, int> checkTarget() {
  const QString setting = settings::checkHost();
  const qsizetype colon = setting.lastIndexOf(QLatin1Char(':'));
  if (colon > 0 && !setting.contains(QLatin1Char(']'), Qt::CaseSensitive) && setting.count(QLatin1Char(':')) == 1) {
    bool ok = false;
    const int port = setting.mid(colon + 1).toInt(&ok);
    if (ok) return {setting.left(colon), port};
  }
  return {setting, 443};
}

// One TLS context for every measurement, on the process's trust store (the system's
// certificates and the tests' extra CA), made again only when that store is. A QSslSocket
// would build a context and its trust store for each connection.
SSL_CTX* testerTls() {
  static SSL_CTX* ctx = nullptr;
  static X509_STORE* madeWith = nullptr;
  X509_STORE* store = tlsTrustStore();
  if (ctx && store == madeWith) return ctx;
  SSL_CTX_free(ctx);  // connections still open keep their reference
  ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set1_cert_store(ctx, store);
  madeWith = store;
  return ctx;
}

// TLS through memory buffers over the tester's connection: the socket stays Qt's, OpenSSL only
// turns bytes into records and back. The peer must prove `host` with a trusted certificate.
class TesterTls {
 public:
  TesterTls(QTcpSocket& socket, const QString& host)
      : _socket(socket), _ssl(SSL_new(testerTls())), _in(BIO_new(BIO_s_mem())), _out(BIO_new(BIO_s_mem())) {
    BIO_set_mem_eof_return(_in, -1);  // an empty buffer means "more to come", not the end
    SSL_set_bio(_ssl, _in, _out);
    const QByteArray name = host.toUtf8();
    if (QHostAddress(host).isNull()) {
      SSL_set_tlsext_host_name(_ssl, name.constData());
      SSL_set1_host(_ssl, name.constData());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(_ssl), name.constData());
    }
    SSL_set_connect_state(_ssl);
  }
  ~TesterTls() { SSL_free(_ssl); }
  TesterTls(const TesterTls&) = delete;
  TesterTls& operator=(const TesterTls&) = delete;

  // One turn of the handshake with what has arrived: true once it is done; throws when it failed.
  bool handshake() {
    _take();
    ERR_clear_error();
    const int r = SSL_do_handshake(_ssl);
    const int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(_ssl, r);
    _send();
    if (r == 1) return true;
    if (error == SSL_ERROR_WANT_READ) return false;
    throw PingError(_failure());
  }
  void write(const QByteArray& plain) {
    ERR_clear_error();
    if (SSL_write(_ssl, plain.constData(), int(plain.size())) != int(plain.size())) throw PingError(_failure());
    _send();
  }
  // The plain bytes that arrived; throws when the records were bad.
  QByteArray read() {
    _take();
    QByteArray plain;
    char buf[16 * 1024];
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(_ssl, buf, int(sizeof buf));
      if (n > 0) {
        plain.append(buf, n);
        continue;
      }
      const int error = SSL_get_error(_ssl, n);
      _send();
      if (error == SSL_ERROR_WANT_READ) return plain;
      throw PingError(error == SSL_ERROR_ZERO_RETURN ? QStringLiteral("closed") : _failure());
    }
  }

 private:
  void _take() {
    const QByteArray bytes = _socket.readAll();
    if (!bytes.isEmpty()) BIO_write(_in, bytes.constData(), int(bytes.size()));
  }
  void _send() {
    char buf[16 * 1024];
    int n = 0;
    while ((n = BIO_read(_out, buf, int(sizeof buf))) > 0) _socket.write(buf, n);
  }
  QString _failure() {
    const long verify = SSL_get_verify_result(_ssl);
    if (verify != X509_V_OK) return QString::fromLatin1(X509_verify_cert_error_string(verify));
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    return reason ? QString::fromLatin1(reason) : QStringLiteral("TLS failed");
  }

  QTcpSocket& _socket;
  SSL* _ssl;
  BIO* _in;
  BIO* _out;
};

// Waits, up to ms, until `step` (run now and on each arrival) says it is done; a closed
// connection or a failed step fails the wait.
template <class Step>
QCoro::Task<> untilDone(QTcpSocket& socket, qint64 ms, const QString& what, Step& step, Clock& clock) {
  co_await withTimeout(ms, what, [&socket, &step](QObject* guard, Deferred<> done) {
    auto turn = [&step, done]() mutable {
      try {
        if (step()) done.resolve();
      } catch (...) {
        done.reject(std::current_exception());
      }
    };
    QObject::connect(&socket, &QIODevice::readyRead, guard, turn);
    QObject::connect(&socket, &QAbstractSocket::disconnected, guard, [done]() mutable {
      done.reject(std::make_exception_ptr(PingError(QStringLiteral("closed"))));
    });
    turn();
  }, clock);
}

// Writes the request through TLS and collects the answer until its head is complete.
QCoro::Task<QByteArray> exchangeTls(QTcpSocket& socket, TesterTls& tls, QByteArray request, Clock& clock) {
  QByteArray data;
  tls.write(request);
  auto step = [&tls, &data]() {
    data += tls.read();
    if (data.size() > kMaxHead && !data.contains("\r\n\r\n")) throw PingError(QStringLiteral("answer too large"));
    return data.contains("\r\n\r\n");
  };
  co_await untilDone(socket, kExchangeMs, QStringLiteral("exchange"), step, clock);
  co_return data.left(data.indexOf("\r\n\r\n"));
}

QString errorType(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const TimeoutError&) {
    return QStringLiteral("TimeoutError");
  } catch (const PingError&) {
    return QStringLiteral("PingError");
  } catch (const KestroError&) {
    return QStringLiteral("KestroError");
  } catch (...) {
    return QStringLiteral("Error");
  }
}

}  // namespace

CorePinger::CorePinger() : CorePinger(Deps{}) {}

CorePinger::CorePinger(Deps deps) : _d(std::move(deps)) {}

CorePinger::~CorePinger() { stop(); }

namespace {
CorePinger* g_made = nullptr;
}  // namespace

CorePinger& CorePinger::I() {
  static CorePinger* pinger = g_made = new CorePinger;  // never freed
  return *pinger;
}

void CorePinger::stopIfMade() {
  if (g_made) g_made->stop();
}

QCoro::Task<int> CorePinger::measurePort(quint16 port) {
  const auto [host, hostPort] = checkTarget();
  const QByteArray authority = host.toLatin1() + ':' + QByteArray::number(hostPort);
  QTcpSocket socket;
  int result = -1;
  try {
    co_await withTimeout(kConnectMs, QStringLiteral("connection"), [&](QObject* guard, Deferred<> done) {
      QObject::connect(&socket, &QTcpSocket::connected, guard, [done]() mutable { done.resolve(); });
      QObject::connect(&socket, &QAbstractSocket::errorOccurred, guard, [&socket, done](QAbstractSocket::SocketError) mutable {
        done.reject(std::make_exception_ptr(PingError(socket.errorString())));
      });
      socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    }, _d.clock);
    const QByteArray connectHead =
        co_await exchange(socket, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n", _d.clock);
    if (!connectHead.startsWith("HTTP/1.1 200") && !connectHead.startsWith("HTTP/1.0 200"))
      throw PingError(QStringLiteral("proxy answered ") + QString::fromLatin1(connectHead.left(connectHead.indexOf('\r'))));
    TesterTls tls(socket, host);
    auto handshake = [&tls]() { return tls.handshake(); };
    co_await untilDone(socket, kTlsMs, QStringLiteral("TLS"), handshake, _d.clock);
    // The Host header names the port only when it is not the default one.
    const QByteArray hostHeader = hostPort == 443 ? host.toLatin1() : authority;
    const QByteArray get = "GET /generate_204 HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: keep-alive\r\n\r\n";
    const QByteArray warm = co_await exchangeTls(socket, tls, get, _d.clock);
    if (!warm.startsWith("HTTP/1.1 2")) throw PingError(QStringLiteral("warm-up answered ") + QString::fromLatin1(warm.left(warm.indexOf('\r'))));
    QElapsedTimer stopwatch;
    stopwatch.start();
    const QByteArray timed = co_await exchangeTls(socket, tls, get, _d.clock);
    if (!timed.startsWith("HTTP/1.1 2")) throw PingError(QStringLiteral("request answered ") + QString::fromLatin1(timed.left(timed.indexOf('\r'))));
    result = int(std::max<qint64>(1, stopwatch.elapsed()));
  } catch (...) {
    const auto e = std::current_exception();
    wlog(QStringLiteral("ping %1: %2 %3").arg(port).arg(errorType(e), errorText(e).section(QLatin1Char('\n'), 0, 0)));
    result = -1;
  }
  socket.abort();
  co_return result;
}

QCoro::Task<int> CorePinger::measure() { return measurePort(cores::kXrayHttpPort); }

QCoro::Task<int> CorePinger::xray(ServerPtr server, QList<ServerPtr> servers) {
  _idleTimer.start(kIdleMs, [this]() { stop(); });
  if (!server || server->isWireguard()) co_return -1;
  // Refused by the tester core: measuring it again would only restart the tester.
  if (_refused.contains(server->link)) co_return -1;
  qsizetype i = _links.indexOf(server->link);
  // While a start is pending its ports may not be open yet: wait for it below.
  if (i >= 0 && !_starting && _d.os.alive(_pid)) co_return co_await measurePort(quint16(cores::kPingBasePort + i));
  std::shared_ptr<Pending> pending = _starting;
  if (!pending) {
    QList<ServerPtr> list;
    bool has = false;
    for (const ServerPtr& s : servers) {
      if (!s || s->isWireguard() || _refused.contains(s->link)) continue;
      has = has || s->link == server->link;
      list.append(s);
    }
    if (!has) list.append(server);
    // Held here too: a start that finishes at once clears _starting before we look.
    pending = _starting = std::make_shared<Pending>();
    spawn(_runStart(list, pending));
  }
  if (!pending->done) {
    Deferred<> waiter;
    pending->waiters.push_back(waiter);
    co_await waiter;
  }
  i = _links.indexOf(server->link);
  if (i < 0) co_return -1;
  co_return co_await measurePort(quint16(cores::kPingBasePort + i));
}

QCoro::Task<> CorePinger::_runStart(QList<ServerPtr> servers, std::shared_ptr<Pending> pending) {
  try {
    co_await _start(servers);
  } catch (...) {
    wlog(QStringLiteral("ping: tester did not start: ") + errorText(std::current_exception()));
  }
  pending->done = true;
  if (_starting == pending) _starting.reset();
  for (Deferred<>& w : pending->waiters) w.resolve();
}

QCoro::Task<> CorePinger::_start(QList<ServerPtr> servers) {
  const qint64 previous = _pid;
  _end();
  // Windows' kill does not wait: the ports are free only once the old tester is gone.
  co_await _waitGone(previous);
  co_await _endLeftover();
  QList<ParsedLink> links;
  QStringList ids;
  QStringList names;
  for (const ServerPtr& s : servers) {
    links.append(*s->url);
    ids.append(s->link);
    names.append(s->name);
  }
  const QString file = dataFile(QStringLiteral("ping.json"));
  // A second round runs without the outbounds the core refused in the first.
  for (int round = 0; round < 2 && !links.isEmpty(); ++round) {
    if (!co_await _portsFree(int(links.size()))) break;
    writeFileAtomic(file, configs::pingConfig(links).toUtf8());
    const cores::Launch launch = cores::xrayPing(file, int(links.size()));
    const qint64 pid = _d.os.start(launch.program, launch.arguments, launch.workDir);
    _pid = pid;
    _links = ids;
    // A port that never opens while the core runs is not treated specially: the measurements fail.
    const bool ready = co_await cores::waitForPort(launch.readyPort, [this, pid]() { return _d.os.alive(pid); }, _d.clock);
    QFile::remove(file);  // read by now (or never will be): every server's credentials leave the disk
    if (_pid != pid) co_return;  // stopped meanwhile
    if (ready) {
      if (!_portsOurs(int(links.size()))) {
        wlog(QStringLiteral("ping: the tester's ports answer for another program; nothing is measured"));
        _end();
        co_return;
      }
      // Recorded once it runs as itself: a crash of the app must not leave it holding the ports.
      Json record = Json::object();
      record["pid"] = pid;
      record["image"] = toStd(_d.os.imagePath(pid).value_or(QString()));
      spawnQuiet(_d.prefs.set(keys::pingCore, QString::fromUtf8(toJsonBytes(record))));
      co_return;
    }
    if (_d.os.alive(pid) || round > 0) co_return;
    // The core ended at once: it refused its configuration. One refused server must not cost
    // the others their figures.
    _end();
    const QHash<int, QString> refused = co_await _refusals(links);
    if (refused.isEmpty()) co_return;
    for (qsizetype i = links.size() - 1; i >= 0; --i) {
      if (!refused.contains(int(i))) continue;
      wlog(QStringLiteral("ping: %1 left out, the core refuses it: %2").arg(names[i], refused[int(i)]));
      _refused.insert(ids[i], refused[int(i)]);
      links.removeAt(i);
      ids.removeAt(i);
      names.removeAt(i);
    }
  }
}

void CorePinger::_end() {
  if (_pid > 0) {
    _d.os.end(_pid);
    spawnQuiet(_d.prefs.remove(keys::pingCore));
  }
  _pid = 0;
  _links.clear();
  QFile::remove(dataFile(QStringLiteral("ping.json")));
}

void CorePinger::stop() {
  _idleTimer.stop();
  _end();
  _refused.clear();
}

QCoro::Task<> CorePinger::_waitGone(qint64 pid) {
  for (int i = 0; pid > 0 && i < kGoneChecks && _d.os.alive(pid); ++i) co_await sleepFor(kGonePauseMs, _d.clock);
}

QCoro::Task<> CorePinger::_endLeftover() {
  const std::optional<QString> raw = _d.prefs.find(keys::pingCore);
  if (!raw) co_return;
  const std::optional<Json> record = tryParseJson(raw->toUtf8());
  const qint64 pid = record && record->is_object() ? jsonInt(*record, "pid") : 0;
  const QString image = record && record->is_object() ? jsonText(*record, "image") : QString();
  // Only our tester under that id: ids are reused.
  const std::optional<QString> path = pid > 0 ? _d.os.imagePath(pid) : std::nullopt;
  if (pid != _pid && !image.isEmpty() && path && *path == image) {
    wlog(QStringLiteral("ping: ending tester %1 left by an earlier run").arg(pid));
    _d.os.end(pid);
    co_await _waitGone(pid);
  }
  co_await _d.prefs.remove(keys::pingCore);
}

namespace {
QList<quint16> testerPorts(int n) {
  QList<quint16> ports;
  for (int p = 0; p < n; ++p) ports.append(quint16(cores::kPingBasePort + p));
  return ports;
}
}  // namespace

QCoro::Task<bool> CorePinger::_portsFree(int n) {
  // One look at the system's tables for all of them; a held port is then watched alone.
  const QHash<quint16, qint64> held = _d.os.listenerPids(testerPorts(n));
  for (const quint16 port : testerPorts(n)) {
    std::optional<qint64> owner;
    if (held.contains(port)) owner = held.value(port);
    for (int i = 0; owner && i < kGoneChecks; ++i) {
      co_await sleepFor(kGonePauseMs, _d.clock);
      owner = _d.os.listenerPid(port);
    }
    if (owner) {
      // Its answers would be taken for our servers'.
      wlog(QStringLiteral("ping: 127.0.0.1:%1 is held by process %2; nothing is measured").arg(port).arg(*owner));
      co_return false;
    }
  }
  co_return true;
}

bool CorePinger::_portsOurs(int n) {
  const QHash<quint16, qint64> owners = _d.os.listenerPids(testerPorts(n));
  return std::all_of(owners.begin(), owners.end(), [this](qint64 owner) { return owner == _pid; });
}

QCoro::Task<QHash<int, QString>> CorePinger::_refusals(QList<ParsedLink> links) {
  const QString file = dataFile(QStringLiteral("ping-test.json"));
  const QString program = cores::xrayPath();
  CoreOs& os = _d.os;
  Clock& clock = _d.clock;
  const SubsetTest test = [&](QList<int> subset) -> QCoro::Task<std::optional<QString>> {
    QList<ParsedLink> part;
    for (int i : subset) part.append(links[i]);
    writeFileAtomic(file, configs::pingConfig(part).toUtf8());
    const QStringList args{QStringLiteral("run"), QStringLiteral("-test"), QStringLiteral("-c"), file};
    const std::optional<QByteArray> out = co_await os.output(program, args, kTestMs, clock);
    // A core that cannot even check tells nothing: nothing is left out on its word.
    if (!out || out->contains("Configuration OK.")) co_return std::nullopt;
    co_return QString::fromUtf8(*out);
  };
  const QHash<int, QString> refused = co_await findRefused(int(links.size()), test);
  QFile::remove(file);
  co_return refused;
}

QCoro::Task<QHash<int, QString>> CorePinger::findRefused(int n, const SubsetTest& test) {
  static const QRegularExpression tag(QStringLiteral("outbound config with tag o(\\d+)\\b"));
  QHash<int, QString> refused;
  QList<int> all;
  for (int i = 0; i < n; ++i) all.append(i);
  QList<QList<int>> pending{all};
  // Each round leaves one out or halves a set: 3n rounds find every refused one.
  for (int budget = 3 * n + 3; !pending.isEmpty() && budget > 0; --budget) {
    QList<int> set = pending.takeLast();
    if (set.isEmpty()) continue;
    const std::optional<QString> error = co_await test(set);
    if (!error) continue;
    // The core's own words: the last link of its chain, else its first line with text.
    QString reason = error->trimmed();
    if (reason.contains(QStringLiteral(" > "))) reason = reason.section(QStringLiteral(" > "), -1);
    reason = reason.section(QLatin1Char('\n'), -1).trimmed();
    const QRegularExpressionMatch m = tag.match(*error);
    const int j = m.hasMatch() ? m.captured(1).toInt() : -1;
    if (j >= 0 && j < set.size()) {
      refused.insert(set[j], reason);
      set.removeAt(j);
      pending.append(set);
    } else if (set.size() == 1) {
      refused.insert(set[0], reason);
    } else {
      pending.append(set.mid(set.size() / 2));
      pending.append(set.first(set.size() / 2));
    }
  }
  co_return refused;
}

QCoro::Task<int> CorePinger::wireguard(WgConfig config) {
  // Fixed ports: one measurement at a time, in the order asked.
  if (_wgBusy) {
    Deferred<> turn;
    _wgWaiting.push_back(turn);
    co_await turn;
  }
  _wgBusy = true;
  int result = -1;
  try {
    result = co_await _wgOnce(config);
  } catch (...) {
    wlog(QStringLiteral("ping WG: ") + errorText(std::current_exception()));
  }
  if (_wgWaiting.empty()) {
    _wgBusy = false;
  } else {
    Deferred<> next = _wgWaiting.front();
    _wgWaiting.erase(_wgWaiting.begin());
    next.resolve();  // the turn passes on; _wgBusy stays set
  }
  co_return result;
}

QCoro::Task<int> CorePinger::_wgOnce(WgConfig config) {
  const QString program = cores::singboxPath();
  if (const auto old = co_await cores::singboxTooOld(_d.os, program, _d.clock)) {
    wlog(QStringLiteral("ping WG: sing-box %1 is older than %2").arg(*old, cores::singboxNeededText()));
    co_return -1;
  }
  const QString secret = coreSecret();
  configs::SingboxOptions options;
  options.secret = secret;
  options.clashPort = cores::kWgPingPort;
  Json conf = configs::singboxConfig(false, config, options);
  conf["inbounds"][0]["listen_port"] = 10877;  // never the proxy-only port
  const QString file = dataFile(QStringLiteral("wgping.json"));
  writeFileAtomic(file, toJsonBytes(conf, 2));
  const cores::Launch launch = cores::singboxWgPing(file);
  qint64 pid = 0;
  int result = -1;
  try {
    pid = _d.os.start(launch.program, launch.arguments, launch.workDir);
    const bool ready = co_await cores::waitForPort(launch.readyPort, [this, pid]() { return _d.os.alive(pid); }, _d.clock);
    QFile::remove(file);  // read by now: the private key leaves the disk
    if (ready)
      result = co_await cores::clashDelay(launch.readyPort, secret, 5000, _d.clock);
  } catch (...) {
    wlog(QStringLiteral("ping WG: ") + errorText(std::current_exception()));
  }
  if (pid > 0) _d.os.end(pid);
  QFile::remove(file);
  co_return result > 0 ? result : -1;
}

}  // namespace kestro
