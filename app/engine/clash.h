#pragma once
// Requests to sing-box's clash API on 127.0.0.1: connections, traffic totals and delay tests.
#include <QString>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"
#include "kit/json.h"

namespace kestro::cores {

// Clash API paths.
inline constexpr const char* kConnectionsPath = "/connections";
// "/proxies/proxy/delay?timeout=N&url=" + the percent-encoded URL.
QString delayPath(int timeoutMs, const QString& url);

// GET http://127.0.0.1:port + path with the bearer secret; 1 s to connect, then the response
// head and the body each within timeoutMs. The body is decoded as JSON. Fails on any status
// other than 200.
QCoro::Task<Json> clashGet(quint16 port, QString secret, QString path, qint64 timeoutMs = 2000, Clock& clock = Clock::I());

// A delay test of the outbound "proxy" to the connectivity-check URL, as sing-box measures it
// (`testTimeoutMs` is 6000 through a running tunnel, 5000 for the WireGuard latency test).
// The answer's `delay` in ms; -1 when it is missing, on an HTTP error or after 7 s.
QCoro::Task<int> clashDelay(quint16 port, QString secret, int testTimeoutMs, Clock& clock = Clock::I());

// What "/connections" reports.
struct Traffic {
  qint64 downloadTotal = 0;
  qint64 uploadTotal = 0;
  Json connections = Json::array();
};
Traffic parseTraffic(const Json& answer);

}  // namespace kestro::cores
