#include "win/cores.h"

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>
#include <QUrl>

#include "kit/async.h"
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
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
  });
}

// Reads from the socket until `complete` holds for what arrived so far.
QCoro::Task<> readUntil(QTcpSocket& socket, QByteArray& data, bool& closed, qint64 ms,
                        std::function<bool()> complete) {
  if (complete()) co_return;
  co_await waitFor(ms, QStringLiteral("clash answer"), [&](QObject* guard, Deferred<> done) {
    auto check = [&, done]() mutable {
      data += socket.readAll();
      if (data.size() > kMaxAnswer) {
        done.reject(std::make_exception_ptr(KestroError(QStringLiteral("clash answer too large"))));
        return;
      }
      try {
        if (complete()) done.resolve();
        else if (closed) done.reject(std::make_exception_ptr(KestroError(QStringLiteral("connection closed early"))));
      } catch (...) {
        done.reject(std::current_exception());
      }
    };
    QObject::connect(&socket, &QIODevice::readyRead, guard, check);
    QObject::connect(&socket, &QAbstractSocket::disconnected, guard, [&closed, check]() mutable {
      closed = true;
      check();
    });
    check();
  });
}

qsizetype headEnd(const QByteArray& data) { return data.indexOf("\r\n\r\n"); }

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
  if (!dir.isEmpty()) return QDir::cleanPath(dir);
  return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/core"));
}

QString xrayPath() { return coreDir() + QLatin1Char('/') + exeName(QStringLiteral("kestro-xray")); }
QString singboxPath() { return coreDir() + QLatin1Char('/') + exeName(QStringLiteral("kestro-singbox")); }

Launch xrayTunnel(const QString& configFile) {
  return {xrayPath(), {QStringLiteral("run"), QStringLiteral("-c"), configFile}, coreDir(), kXraySocksPort};
}

Launch xrayPing(const QString& configFile, int servers) {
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
  socket.abort();
  co_return true;
}

QCoro::Task<bool> waitForPort(quint16 port, std::function<bool()> running) {
  for (int i = 0; i < kPortAttempts; ++i) {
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

bool hasHttpHead(const QByteArray& data) { return headEnd(data) >= 0; }

std::optional<HttpAnswer> parseHttpAnswer(const QByteArray& data, bool closed) {
  const qsizetype end = headEnd(data);
  if (end < 0) {
    if (closed) throw KestroError(QStringLiteral("incomplete HTTP answer"));
    return std::nullopt;
  }
  const QList<QByteArray> lines = data.left(end).split('\n');
  const QList<QByteArray> status = lines.first().trimmed().split(' ');
  bool ok = false;
  HttpAnswer answer;
  if (status.size() >= 2) answer.status = status[1].toInt(&ok);
  if (!ok || !status[0].startsWith("HTTP/1.")) throw KestroError(QStringLiteral("malformed HTTP answer"));
  qint64 length = -1;
  bool chunked = false;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) continue;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-length") {
      length = value.toLongLong(&ok);
      if (!ok || length < 0) throw KestroError(QStringLiteral("malformed HTTP answer"));
    } else if (name == "transfer-encoding" && value.toLower().contains("chunked")) {
      chunked = true;
    }
  }
  const QByteArray rest = data.mid(end + 4);
  if (chunked) {
    QByteArray body;
    qsizetype at = 0;
    for (;;) {
      const qsizetype eol = rest.indexOf("\r\n", at);
      if (eol < 0) break;
      QByteArray size = rest.mid(at, eol - at);
      if (const qsizetype semi = size.indexOf(';'); semi >= 0) size.truncate(semi);
      const qint64 n = size.trimmed().toLongLong(&ok, 16);
      if (!ok || n < 0) throw KestroError(QStringLiteral("malformed chunked answer"));
      if (n == 0) {
        answer.body = body;
        return answer;
      }
      if (rest.size() < eol + 2 + n + 2) break;
      body += rest.mid(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    if (closed) throw KestroError(QStringLiteral("incomplete HTTP answer"));
    return std::nullopt;
  }
  if (length >= 0) {
    if (rest.size() < length) {
      if (closed) throw KestroError(QStringLiteral("incomplete HTTP answer"));
      return std::nullopt;
    }
    answer.body = rest.left(length);
    return answer;
  }
  if (!closed) return std::nullopt;
  answer.body = rest;
  return answer;
}

QCoro::Task<Json> clashGet(quint16 port, QString secret, QString path, qint64 timeoutMs) {
  QTcpSocket socket;
  co_await connectLocal(socket, port, kConnectTimeoutMs);
  const QByteArray request = "GET " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                             "\r\nAuthorization: Bearer " + secret.toUtf8() +
                             "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  socket.write(request);
  QByteArray data;
  bool closed = false;
  co_await readUntil(socket, data, closed, timeoutMs, [&]() { return hasHttpHead(data); });
  std::optional<HttpAnswer> answer;
  co_await readUntil(socket, data, closed, timeoutMs, [&]() {
    answer = parseHttpAnswer(data, closed);
    return answer.has_value();
  });
  socket.abort();
  if (answer->status != 200)
    throw KestroError(QStringLiteral("clash %1 answered HTTP %2").arg(path.section(QLatin1Char('?'), 0, 0)).arg(answer->status));
  co_return parseJson(answer->body);
}

QCoro::Task<int> clashDelay(quint16 port, QString secret, int testTimeoutMs) {
  try {
    const Json answer = co_await clashGet(port, secret, delayPath(testTimeoutMs, settings::checkHttpsUrl()), kDelayBoundMs);
    const auto it = answer.find("delay");
    if (it == answer.end() || !it->is_number()) co_return -1;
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
    if (it != answer.end() && it->is_array()) t.connections = *it;
  }
  return t;
}

}  // namespace kestro::cores
