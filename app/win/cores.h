#pragma once
// The two tunnel cores the app drives as child processes: where they lie, how each use
// starts them, when they are ready, and the requests to sing-box's clash API.
#include <QString>
#include <QStringList>
#include <functional>
#include <qcoro/qcorotask.h>

#include "kit/json.h"

namespace kestro::cores {

// Local ports, all on 127.0.0.1.
constexpr quint16 kMixedPort = 10870;      // sing-box mixed proxy (proxy-only mode)
constexpr quint16 kXraySocksPort = 10871;  // Xray SOCKS inbound, fed by sing-box
constexpr quint16 kXrayHttpPort = 10872;   // Xray in-app HTTP inbound
constexpr quint16 kClashTunPort = 10874;   // clash API of the connection service's core
constexpr quint16 kClashProxyPort = 10875; // clash API of the app's own sing-box
constexpr quint16 kWgPingPort = 10876;     // clash API of the WireGuard latency test
constexpr quint16 kPingBasePort = 10900;   // Xray latency test: 10900 + i

// File name of a core executable on this platform ("kestro-xray.exe" on Windows).
QString exeName(const QString& base);
// The folder of the cores: KESTRO_CORE_DIR, else "core" beside the program.
QString coreDir();
QString xrayPath();
QString singboxPath();

// One way of starting a core: run `program` with `arguments` in `workDir` (the core
// folder); it is ready when 127.0.0.1 accepts on `readyPort`.
struct Launch {
  QString program;
  QStringList arguments;
  QString workDir;
  quint16 readyPort = 0;
};

Launch xrayTunnel(const QString& configFile);                  // D/xray.json
Launch xrayPing(const QString& configFile, int servers);       // D/ping.json, ready on 10899 + n
Launch singboxProxy(const QString& configFile, const QString& dataDir);  // D/proxy.json
Launch singboxWgPing(const QString& configFile);               // D/wgping.json

// One connection attempt to 127.0.0.1:port, bounded by timeoutMs.
QCoro::Task<bool> accepts(quint16 port, qint64 timeoutMs);

// Waits until 127.0.0.1 accepts on `port`: up to 80 attempts of 150 ms, 30 ms apart. Gives up
// at once when `running` says the core's process has gone.
QCoro::Task<bool> waitForPort(quint16 port, std::function<bool()> running = {});

// Clash API paths.
inline constexpr const char* kConnectionsPath = "/connections";
// "/proxies/proxy/delay?timeout=N&url=" + the percent-encoded URL.
QString delayPath(int timeoutMs, const QString& url);

// GET http://127.0.0.1:port + path with the bearer secret; 1 s to connect, then the response
// head and the body each within timeoutMs. The body is decoded as JSON. Fails on any status
// other than 200.
QCoro::Task<Json> clashGet(quint16 port, QString secret, QString path, qint64 timeoutMs = 2000);

// A delay test of the outbound "proxy" to the connectivity-check URL, as sing-box measures it
// (`testTimeoutMs` is 6000 through a running tunnel, 5000 for the WireGuard latency test).
// The answer's `delay` in ms; -1 when it is missing, on an HTTP error or after 7 s.
QCoro::Task<int> clashDelay(quint16 port, QString secret, int testTimeoutMs);

// What "/connections" reports.
struct Traffic {
  qint64 downloadTotal = 0;
  qint64 uploadTotal = 0;
  Json connections = Json::array();
};
Traffic parseTraffic(const Json& answer);

}  // namespace kestro::cores
