/*
 * Talks to sing-box's local HTTP interface with a short-lived client per request. clashGet does
 * the request and throws on failure; clashDelay takes its path from delayPath and turns failures
 * into -1; parseTraffic reads an answer already fetched and fills in defaults.
 */
#include "engine/clash.h"

#include <QUrl>

#include "kit/async.h"
#include "kit/http_client.h"
#include "kit/settings.h"

namespace kestro::cores {

namespace {
constexpr qint64 kConnectTimeoutMs = 1000;
constexpr qint64 kMaxAnswer = 16 * 1024 * 1024;
// Longer than the 5 or 6 s test timeouts in use, so sing-box can report its own timeout before
// this bound.
constexpr qint64 kDelayBoundMs = 7000;
}  // namespace

QString delayPath(int timeoutMs, const QString& url) {
  // Encoded, the URL stays a single value even if it contains "?" or "&".
  return QStringLiteral("/proxies/proxy/delay?timeout=%1&url=").arg(timeoutMs) +
         QString::fromLatin1(QUrl::toPercentEncoding(url));
}

QCoro::Task<Json> clashGet(quint16 port, QString secret, QString path, qint64 timeoutMs, Clock& clock) {
  HttpClient client(clock);  // declared first: the response must not outlive it
  client.setConnectTimeout(kConnectTimeoutMs);
  HttpRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port) + path, QUrl::StrictMode));
  request.headers = {{"Authorization", "Bearer " + secret.toUtf8()}, {"Accept", "application/json"}};
  request.proxy = ProxyChoice::direct();
  request.followRedirects = false;
  HttpResponse response = co_await withTimeout(client.send(std::move(request)), timeoutMs, QStringLiteral("clash answer"), clock);
  const QByteArray body = co_await withTimeout(response.readAll(kMaxAnswer), timeoutMs, QStringLiteral("clash answer"), clock);
  // Only the part before "?" goes into the message, which leaves out the tested URL.
  if (response.status() != 200)
    throw KestroError(QStringLiteral("clash %1 answered HTTP %2").arg(path.section(QLatin1Char('?'), 0, 0)).arg(response.status()));
  co_return parseJson(body);
}

QCoro::Task<int> clashDelay(quint16 port, QString secret, int testTimeoutMs, Clock& clock) {
  try {
    const Json answer = co_await clashGet(port, secret, delayPath(testTimeoutMs, settings::checkHttpsUrl()), kDelayBoundMs, clock);
    const auto it = answer.find("delay");
    if (it == answer.end() || !it->is_number()) co_return -1;
    // Integers and fractions both pass; 87.9 becomes 87.
    co_return int(it->get<double>());
  } catch (...) {
    co_return -1;
  }
}

Traffic parseTraffic(const Json& answer) {
  Traffic t;
  t.downloadTotal = jsonInt(answer, "downloadTotal");
  t.uploadTotal = jsonInt(answer, "uploadTotal");
  // A missing or null "connections" leaves the empty array, so callers can iterate without a
  // check.
  if (answer.is_object()) {
    const auto it = answer.find("connections");
    if (it != answer.end() && it->is_array()) t.connections = *it;
  }
  return t;
}

}  // namespace kestro::cores
