#pragma once
// The transport every outside request goes through.
//
// Hosts that are not the backend's own (subscription URLs, downloads) take the plain path:
// through the tunnel's in-app HTTP proxy when it accepts, else directly.
//
// The backend's own hosts are reached for networks that block their names or poison their
// DNS answers: through the tunnel when its proxy listens, else by racing the backend's host
// names against each other over connections to addresses we resolved ourselves (Dns), the
// CDN's edge addresses joining for fronted hosts. TLS is always checked against the URL's
// host, whichever address the connection went to.
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <memory>
#include <qcoro/qcorotask.h>

#include "dns.h"
#include "kit/clock.h"
#include "kit/errors.h"
#include "kit/http_client.h"
#include "net_hosts.h"

namespace kestro {

// A failure of the transport's own making: no host or address left, every address failed.
class SocketError : public KestroError {
 public:
  using KestroError::KestroError;
};

// An answer that counts as a failed attempt (a gateway of the CDN that could not reach the
// backend): "gateway " + status.
class HttpStatusError : public KestroError {
 public:
  explicit HttpStatusError(int status);
  int status() const { return _status; }

 private:
  int _status;
};

struct NetDeps;

class NetClient {
 public:
  // Per-attempt time-out of a GET, unless the creator sets another.
  static constexpr qint64 kTryTimeoutMs = 9'000;
  // Per-attempt time-out of every other method.
  static constexpr qint64 kOtherTimeoutMs = 15'000;
  // A GET whose tryTimeout is at most this always races the hosts.
  static constexpr qint64 kAlwaysRaceUpToMs = 20'000;
  // The head start of the first host when the main domain is not due.
  static constexpr qint64 kHeadStartMs = 1'500;
  // The tunnel core's in-app HTTP inbound.
  static constexpr const char* kProxyHost = "127.0.0.1";
  static constexpr int kProxyPort = 10872;
  static constexpr qint64 kProbeConnectMs = 250;
  static constexpr qint64 kProbeListeningHeldMs = 30'000;
  static constexpr qint64 kProbeSilentHeldMs = 5'000;
  // The proxy path is skipped this long after a proxied attempt timed out.
  static constexpr qint64 kProxyBackOffMs = 60'000;
  // Connect time-outs of the connection pools.
  static constexpr qint64 kDirectConnectMs = 7'000;
  static constexpr qint64 kProxiedConnectMs = 6'000;
  static constexpr qint64 kPlainConnectMs = 8'000;
  // Address race: connect time-out of each address, and the step of the start offsets.
  static constexpr qint64 kAddressConnectMs = 6'000;
  static constexpr qint64 kAddressStepMs = 300;
  static constexpr int kMaxRedirects = 5;
  // Error texts in the attempt log are cut to this many characters.
  static constexpr int kLogTextMax = 120;

  using Deps = NetDeps;

  NetClient();
  explicit NetClient(Deps deps);
  // Connections of this client that are still open are force-closed.
  ~NetClient();
  NetClient(const NetClient&) = delete;
  NetClient& operator=(const NetClient&) = delete;

  // Time-out of one attempt of a GET on the backend path.
  qint64 tryTimeout = kTryTimeoutMs;

  // Sends the request and returns once the answer's head has arrived; the body streams
  // behind it and must be read before this client goes away. Fails with the error of the
  // last attempt.
  QCoro::Task<HttpResponse> send(HttpRequest request);
  // GET, whole body of at most maxBytes (< 0: no limit).
  QCoro::Task<HttpReply> get(QUrl url, HttpHeaders headers = {}, qint64 maxBytes = -1);
  // POST, whole body of at most maxBytes (< 0: no limit).
  QCoro::Task<HttpReply> post(QUrl url, QByteArray body, HttpHeaders headers = {}, qint64 maxBytes = -1);

  // The host race over the given hosts: the first gets the delay to itself (cut short when
  // it fails), the first answer wins and the others are force-closed. Each attempt is
  // bounded by timeoutMs.
  QCoro::Task<HttpResponse> _raceHosts(HttpRequest request, QStringList hosts, qint64 delayMs, qint64 timeoutMs);

  // Whether the address lies in the CDN's ranges (IPv4 only).
  static bool cloudflare(const QHostAddress& address);
  // The addresses a direct connection to the host tries: the resolved ones, then, for a
  // backend host served through the CDN, the CDN's edge addresses not already among them.
  static QList<QHostAddress> _withEdges(const Net& net, const QString& host, QList<QHostAddress> addresses);

  // No new requests; running ones may finish, then their connections close. With drop,
  // every connection ends at once and running requests fail.
  void close(bool drop = false);

  // The attempt log line's message: the first line of the text, whitespace runs made one
  // space, cut to kLogTextMax characters.
  static QString logText(const QString& text);

  struct State;

 private:
  std::shared_ptr<State> _s;
};

// What a transport client uses. Designated initializers set only what differs.
struct NetDeps {
  Net& net = Net::I();
  Dns& dns = Dns::I();
  Clock& clock = Clock::I();
  // The in-app proxy of the backend path (tests point it elsewhere).
  QString proxyHost = QString::fromLatin1(NetClient::kProxyHost);
  int proxyPort = NetClient::kProxyPort;
  // Where the plain path looks for the in-app proxy.
  ProxyChoice plainProxy = ProxyChoice::thenDirect(QString::fromLatin1(NetClient::kProxyHost), NetClient::kProxyPort);
};

}  // namespace kestro
