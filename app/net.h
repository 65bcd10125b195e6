#pragma once
// The transport every outside request goes through. Hosts that are not the backend's own
// (subscription URLs, downloads) take the plain path: through the tunnel's in-app HTTP proxy
// when it accepts, else directly. The backend's racing path joins this class later.
#include <QHostAddress>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

#include "kit/http_client.h"

namespace kestro {

class NetClient {
 public:
  // The tunnel core's in-app HTTP inbound.
  static constexpr const char* kProxyHost = "127.0.0.1";
  static constexpr int kProxyPort = 10872;
  // Connect time-out of the plain connection pool.
  static constexpr qint64 kPlainConnectMs = 8'000;

  struct Deps {
    // Where the plain path looks for the in-app proxy (tests point it elsewhere).
    ProxyChoice plainProxy = ProxyChoice::thenDirect(QString::fromLatin1(kProxyHost), kProxyPort);
  };

  NetClient();
  explicit NetClient(Deps deps);
  // Pools of this client that are still open are force-closed.
  ~NetClient() = default;
  NetClient(const NetClient&) = delete;
  NetClient& operator=(const NetClient&) = delete;

  // Time-out of one attempt of a GET on the backend path.
  qint64 tryTimeout = 9'000;

  // Sends the request and returns once the answer's head has arrived; the body streams
  // behind it and must be read before this client goes away.
  QCoro::Task<HttpResponse> send(HttpRequest request);
  // GET, whole body of at most maxBytes (< 0: no limit).
  QCoro::Task<HttpReply> get(QUrl url, HttpHeaders headers = {}, qint64 maxBytes = -1);

  // Whether the address lies in the CDN's ranges (IPv4 only).
  static bool cloudflare(const QHostAddress& address);

  // No new requests; running ones may finish, then their connections close. With drop,
  // every connection ends at once and running requests fail.
  void close(bool drop = false);

 private:
  QCoro::Task<HttpResponse> _sendPlain(HttpRequest request);

  Deps _d;
  std::vector<std::unique_ptr<HttpClient>> _pools;
};

}  // namespace kestro
