#pragma once
// The end-to-end harness: real proxy servers from Debian's packages, the stand-ins for the two
// tunnel cores, and a web target, all on 127.0.0.1. Every piece is owned by the test that made it
// and its process is killed when the piece goes away (and by the kernel if the test dies).
//
// The servers and stand-ins are separate processes, so a test may block on them. A client in the
// test (fetch) runs on the event loop: drive it with test::run.
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <qcoro/qcorotask.h>

#include "kit/json.h"

namespace kestro::test {

// A child process of a test.
class Child {
 public:
  Child(const QString& program, const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
        const QString& workDir = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  qint64 pid() const;
  bool running() const;
  // Kills the process and waits for it.
  void stop();
  // Waits up to ms for the process to end by itself; its exit code, or -1 while it runs.
  int waitExit(int ms);
  // What it printed (stdout and stderr) so far.
  QString output();

 private:
  std::unique_ptr<QProcess> _p;
  QByteArray _out;
};

// A loopback port nothing listens on right now.
quint16 freePort();
// Blocks until 127.0.0.1 accepts on port, the child ends, or ms pass.
bool waitForPort(quint16 port, Child* child = nullptr, int ms = 10'000);

// A test CA and a certificate for "localhost" and 127.0.0.1 signed by it, made once per test
// process with openssl.
struct TestCa {
  QString caFile, certFile, keyFile;
};
const TestCa& testCa();

// The environment of a core process: trusts the test CA (Go programs read SSL_CERT_FILE; so does
// the sing-box stand-in).
QProcessEnvironment coreEnvironment();
// The folder holding kestro-xray and kestro-singbox pointing at the stand-ins (for KESTRO_CORE_DIR).
QString standInCoreDir();

// The web as seen through a tunnel: "/generate_204", "/cdn-cgi/trace", "/page" (and "/"),
// "/bytes/N", over HTTP and HTTPS (certificate of testCa()).
class Target {
 public:
  Target();
  quint16 httpPort() const { return _http; }
  quint16 httpsPort() const { return _https; }
  // http(s)://HOST:PORT + path; the default host is a name, so that routing cannot send it
  // directly by address.
  QString url(const QString& path, bool https = false, const QString& host = QStringLiteral("localhost")) const;
  // "SCHEME METHOD HOST PATH" of every request served so far.
  QStringList requests() const;

 private:
  QTemporaryDir _dir;
  quint16 _http, _https;
  std::unique_ptr<Child> _p;
};

// A proxy server. outbound() is an Xray client outbound to it, tagged "proxy"; link() its share link.
class ProxyServer {
 public:
  virtual ~ProxyServer() = default;
  virtual QString kind() const = 0;
  virtual Json outbound() const = 0;
  virtual QString link() const = 0;
  quint16 port() const { return _port; }
  void stop() { _p->stop(); }
  bool running() const { return _p && _p->running(); }

 protected:
  void launch(const QString& program, const QStringList& args);
  QTemporaryDir _dir;
  quint16 _port = 0;
  std::unique_ptr<Child> _p;
};

// v2ray as a VMess (AEAD) or VLESS server over plain TCP.
class V2rayServer : public ProxyServer {
 public:
  enum Protocol { Vmess, Vless };
  // `host`: the address of the link; other than 127.0.0.1 (another loopback address such as
  // 127.0.0.2, for imports, which drop 127.0.0.1 entries) it gets a listener of its own too.
  // `names`: host names the server resolves to 127.0.0.1 itself, for sites a test makes up.
  explicit V2rayServer(Protocol protocol, const QString& host = QStringLiteral("127.0.0.1"), const QStringList& names = {});
  QString kind() const override { return _protocol == Vmess ? QStringLiteral("vmess") : QStringLiteral("vless"); }
  Json outbound() const override;
  QString link() const override;
  QString id() const { return _id; }
  // The destinations the server carried so far, one "tcp:HOST:PORT" per connection.
  QStringList carried() const;

 private:
  Protocol _protocol;
  QString _id;
  QString _host;
};

// shadowsocks-libev's ss-server with chacha20-ietf-poly1305.
class ShadowsocksServer : public ProxyServer {
 public:
  ShadowsocksServer();
  QString kind() const override { return QStringLiteral("shadowsocks"); }
  Json outbound() const override;
  QString link() const override;

 private:
  QString _password;
};

// trojan over TLS with the test certificate (server name "localhost").
class TrojanServer : public ProxyServer {
 public:
  TrojanServer();
  QString kind() const override { return QStringLiteral("trojan"); }
  Json outbound() const override;
  QString link() const override;

 private:
  QString _password;
};

// A hand-written Xray client configuration: SOCKS on socksPort (and HTTP on httpPort when given)
// into `outbound`.
Json xrayClientConfig(const Json& outbound, quint16 socksPort, quint16 httpPort = 0);

// The Xray stand-in (v2ray behind Xray's command line) running a configuration, ready when its
// first inbound accepts.
class StandInXray {
 public:
  explicit StandInXray(const Json& config);
  bool ready() const { return _ready; }
  Child& process() { return *_p; }
  QString configFile() const { return _dir.filePath(QStringLiteral("xray.json")); }

 private:
  QTemporaryDir _dir;
  std::unique_ptr<Child> _p;
  bool _ready = false;
};

// The sing-box stand-in running a configuration with "run -c FILE -D DIR --disable-color",
// ready when its mixed inbound (else its clash API) accepts. `env` adds variables.
class StandInSingbox {
 public:
  explicit StandInSingbox(const Json& config, const QStringList& env = {});
  bool ready() const { return _ready; }
  Child& process() { return *_p; }
  QString dataDir() const { return _dir.path(); }

 private:
  QTemporaryDir _dir;
  std::unique_ptr<Child> _p;
  bool _ready = false;
};

// A sing-box configuration in the shape the app writes for proxy-only mode: mixed inbound on
// mixedPort, the local Xray's SOCKS on socksPort as "proxy", private addresses direct, and the
// clash API on clashPort with `secret`.
Json singboxProxyConfig(quint16 mixedPort, quint16 socksPort, quint16 clashPort, const QString& secret);

// One request made by the test itself.
struct Fetched {
  int status = 0;  // 0 when it failed
  QByteArray body;
  QString error;
};
enum class Via { Direct, HttpProxy, Socks5 };
// GET url, through an HTTP proxy (plain requests, CONNECT for https) or SOCKS5 on 127.0.0.1:port
// (names resolved by the proxy); https trusts the test CA. Bounded by 10 s.
QCoro::Task<Fetched> fetch(QString url, Via via = Via::Direct, quint16 proxyPort = 0);

}  // namespace kestro::test
