/*
 * Builds the command lines of the two core executables, probes whether their local ports accept
 * connections, and queries the clash API over loopback HTTP. A Launch only describes a start; its
 * readyPort is the kind of port waitForPort() polls through repeated accepts() calls. Those rest
 * on waitFor(), which turns socket signals or a timer into one awaited outcome. clashGet() lets
 * its failures throw, while clashDelay() folds them into -1.
 */
#include "win/cores.h"

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>
#include <QUrl>

#include "kit/async.h"
#include "kit/http_client.h"
#include "kit/settings.h"

namespace kestro::cores {

namespace {

constexpr qint64 kConnectTimeoutMs = 1000;
constexpr qint64 kMaxAnswer = 16 * 1024 * 1024;
constexpr int kPortAttempts = 80;
constexpr qint64 kPortAttemptMs = 150;
constexpr qint64 kPortPauseMs = 30;
constexpr qint64 kDelayBoundMs = 7000;

// Waits for `settle` to resolve the Deferred it is given (through signals of objects that live
// at least as long as this call), or fails with TimeoutError after ms. Signal connections are
// made with `guard` as context, so nothing fires into a finished wait.
template <class Setup>
QCoro::Task<> waitFor(qint64 ms, QString what, Setup setup) {
  QObject guard;
  Deferred<> done;
  setup(&guard, done);
  const auto timer = Clock::I().schedule(ms, [done, what]() mutable {
    done.reject(std::make_exception_ptr(TimeoutError(what + QStringLiteral(" timed out"))));
  });
  // The exception is carried out of the handler so that the timer is cancelled on success and
  // failure alike before anything is rethrown.
  std::exception_ptr failure;
  try {
    co_await done;
  } catch (...) {
    failure = std::current_exception();
  }
  Clock::I().cancel(timer);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> connectLocal(QTcpSocket& socket, quint16 port, qint64 ms) {
  co_await waitFor(ms, QStringLiteral("connection"), [&socket, port](QObject* guard, Deferred<> done) {
    QObject::connect(&socket, &QTcpSocket::connected, guard, [done]() mutable { done.resolve(); });
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, guard, [done, &socket](QAbstractSocket::SocketError) mutable {
      done.reject(std::make_exception_ptr(KestroError(socket.errorString())));
    });
    // Started only after both signals are connected, so an immediate success or refusal is not
    // missed.
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
  });
}

}  // namespace

QString exeName(const QString& base) {
#ifdef Q_OS_WIN
  return base + QStringLiteral(".exe");
#else
  return base;
#endif
}

QString coreDir() {
  const QString dir = settings::coreDir();
  // The configured folder wins; the one beside the program is used only when that setting is
  // empty.
  if (!dir.isEmpty()) return QDir::cleanPath(dir);
  return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/core"));
}

QString xrayPath() { return coreDir() + QLatin1Char('/') + exeName(QStringLiteral("kestro-xray")); }
QString singboxPath() { return coreDir() + QLatin1Char('/') + exeName(QStringLiteral("kestro-singbox")); }

Launch xrayTunnel(const QString& configFile) {
  return {xrayPath(), {QStringLiteral("run"), QStringLiteral("-c"), configFile}, coreDir(), kXraySocksPort};
}

Launch xrayPing(const QString& configFile, int servers) {
  // The port of the last server under test: with 3 servers the ports are 10900 to 10902 and this
  // gives 10902. It takes at least one server, as 0 would give 10899, below the range.
  return {xrayPath(), {QStringLiteral("run"), QStringLiteral("-c"), configFile}, coreDir(),
          quint16(kPingBasePort - 1 + servers)};
}

Launch singboxProxy(const QString& configFile, const QString& dataDir) {
  return {singboxPath(),
          {QStringLiteral("run"), QStringLiteral("-c"), configFile, QStringLiteral("-D"), dataDir,
           QStringLiteral("--disable-color")},
          coreDir(), kMixedPort};
}

Launch singboxWgPing(const QString& configFile) {
  return {singboxPath(), {QStringLiteral("run"), QStringLiteral("-c"), configFile, QStringLiteral("--disable-color")},
          coreDir(), kWgPingPort};
}

QCoro::Task<bool> accepts(quint16 port, qint64 timeoutMs) {
  QTcpSocket socket;
  try {
    co_await connectLocal(socket, port, timeoutMs);
  } catch (...) {
    co_return false;
  }
  // The connection was only a probe, so it is dropped at once without waiting for a graceful
  // close.
  socket.abort();
  co_return true;
}

QCoro::Task<bool> waitForPort(quint16 port, std::function<bool()> running) {
  // The upper bound is about 80 * (150 + 30) ms = 14.4 s. Refused connections end their attempt
  // early, so with a closed port the pauses alone make up at least 2.4 s.
  for (int i = 0; i < kPortAttempts; ++i) {
    // Asked before every attempt, so a core that has exited ends the wait early. An empty function
    // skips the check.
    if (running && !running()) co_return false;
    if (co_await accepts(port, kPortAttemptMs)) co_return true;
    co_await sleepFor(kPortPauseMs);
  }
  co_return false;
}

QString delayPath(int timeoutMs, const QString& url) {
  return QStringLiteral("/proxies/proxy/delay?timeout=%1&url=").arg(timeoutMs) +
         QString::fromLatin1(QUrl::toPercentEncoding(url));
}

QCoro::Task<Json> clashGet(quint16 port, QString secret, QString path, qint64 timeoutMs) {
  HttpClient client;  // declared first: the response must not outlive it
  client.setConnectTimeout(kConnectTimeoutMs);
  HttpRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port) + path, QUrl::StrictMode));
  request.headers = {{"Authorization", "Bearer " + secret.toUtf8()}, {"Accept", "application/json"}};
  // The request goes straight to loopback, not through a proxy. With redirects off, a 3xx answer
  // reaches the status check below and fails there.
  request.proxy = ProxyChoice::direct();
  request.followRedirects = false;
  HttpResponse response = co_await withTimeout(client.send(std::move(request)), timeoutMs, QStringLiteral("clash answer"));
  const QByteArray body = co_await withTimeout(response.readAll(kMaxAnswer), timeoutMs, QStringLiteral("clash answer"));
  if (response.status() != 200)
    throw KestroError(QStringLiteral("clash %1 answered HTTP %2").arg(path.section(QLatin1Char('?'), 0, 0)).arg(response.status()));
  co_return parseJson(body);
}

QCoro::Task<int> clashDelay(quint16 port, QString secret, int testTimeoutMs) {
  try {
    const Json answer = co_await clashGet(port, secret, delayPath(testTimeoutMs, settings::checkHttpsUrl()), kDelayBoundMs);
    const auto it = answer.find("delay");
    if (it == answer.end() || !it->is_number()) co_return -1;
    // Any JSON number is accepted and its fraction dropped: 123.7 gives 123.
    co_return int(it->get<double>());
  } catch (...) {
    co_return -1;
  }
}

Traffic parseTraffic(const Json& answer) {
  Traffic t;
  t.downloadTotal = jsonInt(answer, "downloadTotal");
  t.uploadTotal = jsonInt(answer, "uploadTotal");
  if (answer.is_object()) {
    const auto it = answer.find("connections");
    // A missing, null or otherwise non-array value leaves the empty array in place, so callers can
    // iterate over it without a check.
    if (it != answer.end() && it->is_array()) t.connections = *it;
  }
  return t;
}

}  // namespace kestro::cores
