#pragma once
// The app's one HTTP/1.1 client: libcurl's multi-socket interface driven by the Qt event
// loop (socket notifiers and a timer), so every request is an awaited step on the one
// thread and many run at once. Our own time-outs (connection set-up, body inactivity) go
// through the process clock. Redirects are followed here, not by curl, so that every
// hop goes through the client's connection set-up.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"
#include "kit/errors.h"

struct x509_store_st;

namespace kestro {

// The process's TLS trust in OpenSSL's form, for TLS that does not go through curl (the
// latency tester): the system's certificates and the extra CA of the tests, kept for the
// process and made again when that setting changes. Callers take their own reference.
x509_store_st* tlsTrustStore();

enum class HttpErrorKind { Timeout, ConnectionRefused, Tls, NameResolution, Closed, Protocol };

// A failed request: a kind and a one-line text.
class HttpError : public KestroError {
 public:
  HttpError(HttpErrorKind kind, QString message);
  HttpErrorKind kind() const { return _kind; }
  // "timeout", "refused", "tls", "dns", "closed" or "protocol" (for log lines).
  QString kindName() const;

 private:
  HttpErrorKind _kind;
};

// True for a TimeoutError (an overall bound ran out) and for an HttpError of kind Timeout.
bool isTimeout(std::exception_ptr e);
// The kind word of an HttpError, else "timeout" for a TimeoutError, else "error".
QString errorKindName(std::exception_ptr e);

// Where a request's connection goes: directly, only through a local HTTP proxy, or through
// the proxy first and directly when the proxy cannot be connected.
struct ProxyChoice {
  enum Mode { Direct, Proxy, ProxyThenDirect };
  Mode mode = Direct;
  QString host;  // of the proxy
  int port = 0;

  static ProxyChoice direct() { return {}; }
  static ProxyChoice only(QString host, int port) { return {Proxy, std::move(host), port}; }
  static ProxyChoice thenDirect(QString host, int port) { return {ProxyThenDirect, std::move(host), port}; }
  // "DIRECT", "PROXY host:port" or "PROXY host:port; DIRECT"; nullopt for anything else.
  static std::optional<ProxyChoice> parse(const QString& text);
  QString toString() const;
  bool operator==(const ProxyChoice&) const = default;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Not an aggregate on purpose: g++ 12 destroys a braced aggregate temporary twice when it
// appears inside a co_await expression.
struct HttpRequest {
  HttpRequest() = default;
  explicit HttpRequest(QUrl u, QByteArray m = "GET") : method(std::move(m)), url(std::move(u)) {}

  QByteArray method = "GET";
  QUrl url;
  HttpHeaders headers;
  QByteArray body;
  std::optional<ProxyChoice> proxy;  // unset: the client's proxy choice
  bool followRedirects = true;
  int maxRedirects = 5;  // hops followed at most; one more redirect fails the request
  // A redirect to another scheme or host fails the request instead of being followed.
  bool sameHostRedirects = false;
};

// The request of the next hop for a redirect answer, or nullopt when the answer is not a
// redirect to follow (not 301/302/303/307/308, or no Location). 303, and 301/302 after a
// POST, become a GET without body; credentials are not carried to another origin.
std::optional<HttpRequest> redirectRequest(const HttpRequest& request, int status, const QByteArray& location);

// Kind of a libcurl result code (exposed for tests).
HttpErrorKind httpErrorKindOf(int curlCode);

namespace detail {
struct Transfer;
}

// A response whose status and headers have arrived; the body streams behind them.
// Dropping a response before its end aborts the transfer (its connection is closed); so
// does force-closing or destroying its client, which the body therefore must outlive.
class HttpResponse {
 public:
  HttpResponse() = default;
  explicit HttpResponse(std::shared_ptr<detail::Transfer> t);
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  const HttpHeaders& headers() const;
  // First value of a header, names compared without case; empty when absent.
  QByteArray header(const QByteArray& name) const;
  // The URL that gave this answer (after redirects).
  QUrl url() const;

  // Fails the body stream with a time-out when no data arrives for ms while it is awaited
  // (0: no such limit).
  void setInactivityTimeout(qint64 ms);
  // The next piece of the body (everything received since the last call), or nullopt at
  // its end. Fails with HttpError.
  QCoro::Task<std::optional<QByteArray>> next();
  // The whole (rest of the) body; fails with a protocol error past maxBytes (< 0: no limit).
  QCoro::Task<QByteArray> readAll(qint64 maxBytes = -1);
  // Writes the body to a file piece by piece and returns its length. The stream fails when
  // no data arrives for inactivityMs; on any failure the incomplete file is removed.
  QCoro::Task<qint64> writeTo(const QString& path, qint64 inactivityMs);

 private:
  void abandon();
  std::shared_ptr<detail::Transfer> _t;
};

// A fully read answer.
struct HttpReply {
  int status = 0;
  HttpHeaders headers;
  QByteArray body;
  QUrl url;
  QByteArray header(const QByteArray& name) const;
};

class HttpClient {
 public:
  // Decides the address to connect to for (host, port). It may connect itself (a race over
  // several addresses) to find it; curl then connects to the winner while TLS still uses the
  // URL's host for SNI and certificate checks. Called for every direct hop.
  using ConnectionSetup = std::function<QCoro::Task<QHostAddress>(QString host, int port)>;

  HttpClient();
  // A client whose own time-outs (connection set-up, inactivity) run on the clock.
  explicit HttpClient(Clock& clock);
  // Force-closes whatever is still open.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Connect time-out of every hop (TCP, proxy tunnel and TLS handshake; with a connection
  // set-up, the set-up's time counts too).
  void setConnectTimeout(qint64 ms);
  qint64 connectTimeout() const;
  // The proxy choice of requests that carry none.
  void setProxy(ProxyChoice proxy);
  void setConnectionSetup(ConnectionSetup setup);

  // Sends the request and returns once the final answer's status and headers have arrived.
  QCoro::Task<HttpResponse> send(HttpRequest request);
  // send() and read the whole body.
  QCoro::Task<HttpReply> fetch(HttpRequest request);
  QCoro::Task<HttpReply> get(QUrl url, HttpHeaders headers = {});
  QCoro::Task<HttpReply> post(QUrl url, QByteArray body, HttpHeaders headers = {});

  // No new requests; requests still running may finish, then every connection is closed.
  void close();
  // Ends every connection of this client at once; requests in flight fail as closed.
  void forceClose();
  bool closed() const;
  // Transfers running now (for tests and diagnostics).
  int running() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> _d;
};

}  // namespace kestro
