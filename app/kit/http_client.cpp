/*
 * Runs HTTP/1.1 requests as coroutines on Qt's event loop by driving a curl multi handle from
 * socket notifiers and a timer. A request passes through the redirect loop, then the proxy choice,
 * then a single attempt that checks it and hands it to curl. From there curl's callbacks fill a
 * shared Transfer, and the waiting coroutines are woken through Deferred objects. The response
 * object reads the body piece by piece from that Transfer, and dropping it early aborts the
 * transfer. The client state is shared with the coroutines still running, so it can outlive the
 * client object, whose destructor force-closes it. Certificates come from the system plus an
 * optional extra CA file.
 */
#include "kit/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSocketNotifier>
#include <QTimer>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kit/async.h"
#include "kit/clock.h"
#ifndef _WIN32
#include "kit/curl_lazy.h"
#endif
#include "kit/files.h"
#include "kit/settings.h"
#include "kit/log.h"
#include "os/platform.h"

namespace kestro {

// ---- errors ---------------------------------------------------------------------------

HttpError::HttpError(HttpErrorKind kind, QString message) : KestroError(std::move(message)), _kind(kind) {}

QString HttpError::kindName() const {
  switch (_kind) {
    case HttpErrorKind::Timeout: return QStringLiteral("timeout");
    case HttpErrorKind::ConnectionRefused: return QStringLiteral("refused");
    case HttpErrorKind::Tls: return QStringLiteral("tls");
    case HttpErrorKind::NameResolution: return QStringLiteral("dns");
    case HttpErrorKind::Closed: return QStringLiteral("closed");
    case HttpErrorKind::Protocol: return QStringLiteral("protocol");
  }
  return QStringLiteral("error");
}

// Rethrows the stored exception to learn its type. A null pointer skips the throw and gives false,
// as does an exception of a type not caught by name.
bool isTimeout(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const TimeoutError&) {
    return true;
  } catch (const HttpError& h) {
    return h.kind() == HttpErrorKind::Timeout;
  } catch (...) {
  }
  return false;
}

// Works like isTimeout, but yields a short word. A null pointer and unknown exceptions both give
// "error", so this result does not prove that something was thrown.
QString errorKindName(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const HttpError& h) {
    return h.kindName();
  } catch (const TimeoutError&) {
    return QStringLiteral("timeout");
  } catch (...) {
  }
  return QStringLiteral("error");
}

// Takes an int so that callers need no curl types. A code not named here falls to Protocol, so a
// new curl code needs a case only if it belongs to another kind.
HttpErrorKind httpErrorKindOf(int code) {
  switch (CURLcode(code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::ConnectionRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::NameResolution;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    // The connection ended before the exchange was complete. A body shorter than its announced
    // length (CURLE_PARTIAL_FILE) counts here too.
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::Closed;
    default:
      return HttpErrorKind::Protocol;
  }
}

// ---- proxy choice ---------------------------------------------------------------------

std::optional<ProxyChoice> ProxyChoice::parse(const QString& text) {
  // Accepts "DIRECT", "PROXY host:port" or "PROXY host:port; DIRECT" in any letter case; other
  // text gives nullopt. Example: "PROXY [::1]:8080; DIRECT" splits into two items, the last colon
  // separates "[::1]" from 8080, the brackets go, and the result is thenDirect("::1", 8080).
  const QStringList parts = text.split(QLatin1Char(';'), Qt::SkipEmptyParts);
  QStringList items;
  for (const QString& p : parts) items << p.simplified();
  if (items.size() == 1 && items[0].compare(QLatin1String("DIRECT"), Qt::CaseInsensitive) == 0) return direct();
  if (items.isEmpty() || items.size() > 2) return std::nullopt;
  const QStringList words = items[0].split(QLatin1Char(' '));
  if (words.size() != 2 || words[0].compare(QLatin1String("PROXY"), Qt::CaseInsensitive) != 0) return std::nullopt;
  // The last colon is the one before the port, since an IPv6 host has colons of its own. A
  // position of 0 would mean an empty host, so it is refused together with a missing colon.
  const int colon = words[1].lastIndexOf(QLatin1Char(':'));
  if (colon <= 0) return std::nullopt;
  QString host = words[1].left(colon);
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
  bool ok = false;
  const int port = words[1].mid(colon + 1).toInt(&ok);
  // This also catches "[]:80", whose host becomes empty only once the brackets are removed.
  if (!ok || port < 1 || port > 65535 || host.isEmpty()) return std::nullopt;
  if (items.size() == 1) return only(host, port);
  if (items[1].compare(QLatin1String("DIRECT"), Qt::CaseInsensitive) != 0) return std::nullopt;
  return thenDirect(host, port);
}

QString ProxyChoice::toString() const {
  if (mode == Direct) return QStringLiteral("DIRECT");
  // The host is stored without brackets, so an IPv6 one gets them back here; that keeps the text
  // readable by parse().
  const QString h = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
  QString s = QStringLiteral("PROXY ") + h + QLatin1Char(':') + QString::number(port);
  if (mode == ProxyThenDirect) s += QStringLiteral("; DIRECT");
  return s;
}

// ---- redirects ------------------------------------------------------------------------

namespace {
int defaultPort(const QUrl& url) { return url.scheme() == QLatin1String("https") ? 443 : 80; }

bool sameOrigin(const QUrl& a, const QUrl& b) {
  // Ports are compared after filling in the default, so an https URL without a port equals the
  // same one with :443. A change from http to https is a different origin even on the same host.
  return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(defaultPort(a)) == b.port(defaultPort(b));
}

bool headerIs(const QByteArray& name, const char* want) { return qstricmp(name.constData(), want) == 0; }

void dropHeaders(HttpHeaders& headers, std::initializer_list<const char*> names) {
  headers.removeIf([&](const auto& h) {
    for (const char* n : names)
      if (headerIs(h.first, n)) return true;
    return false;
  });
}

// The first match wins when a header is repeated. A missing header gives an empty array, so
// isEmpty() cannot tell it from a header with an empty value.
QByteArray findHeader(const HttpHeaders& headers, const QByteArray& name) {
  for (const auto& h : headers)
    if (qstricmp(h.first.constData(), name.constData()) == 0) return h.second;
  return {};
}
}  // namespace

// Builds the request for the next hop, or nullopt when the answer is not a redirect to follow:
// another status, or a blank Location. The caller then treats the response as final.
std::optional<HttpRequest> redirectRequest(const HttpRequest& request, int status, const QByteArray& location) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  const QByteArray loc = location.trimmed();
  if (loc.isEmpty()) return std::nullopt;
  HttpRequest next = request;
  // Location may be relative, so it is resolved against the URL of this hop rather than the first
  // one. The fragment is never sent to a server and is dropped.
  next.url = request.url.resolved(QUrl::fromEncoded(loc)).adjusted(QUrl::RemoveFragment);
  // A POST answered with 302 becomes a GET without body, while a PUT answered with 302 is repeated
  // as it was. 303 turns everything but HEAD into GET; 307 and 308 keep method and body.
  const bool toGet = (status == 303 && request.method != "HEAD") ||
                     ((status == 301 || status == 302) && request.method == "POST");
  if (toGet) {
    next.method = "GET";
    next.body.clear();
    // These describe the body that was just removed.
    dropHeaders(next.headers, {"content-type", "content-length"});
  }
  // Credentials meant for one origin must not reach another. They stay gone for later hops as
  // well, because each hop is built from the previous request, even if the chain returns to the
  // first origin.
  if (!sameOrigin(request.url, next.url)) dropHeaders(next.headers, {"authorization", "cookie", "proxy-authorization"});
  return next;
}

// ---- transfers ------------------------------------------------------------------------

namespace {
// Above this much unread body the transfer pauses until the reader catches up.
constexpr qint64 kPauseAt = 1 << 20;
// A redirect's body is read away (to keep its connection) up to this size.
constexpr qint64 kRedirectBodyMax = 64 * 1024;

QString firstLine(const QString& s) {
  const QString line = s.section(QLatin1Char('\n'), 0, 0).trimmed();
  return line;
}

void globalInit() {
  // The initialiser of a local static runs once per process, and C++ makes concurrent first
  // callers wait for it.
  static const bool once = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)once;
}

// Certificates of the extra CA file (KESTRO_CA_FILE, tests only); empty when unset or unreadable.
std::vector<X509*> readExtraCas(const QString& path) {
  // The caller owns the returned certificates and must free each one.
  std::vector<X509*> certs;
  if (path.isEmpty()) return certs;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    wlog(QStringLiteral("http: cannot read the extra CA file ") + path);
    return certs;
  }
  // At most 1 MiB is read. The memory BIO below reads from this array without copying it, so the
  // array has to live until BIO_free.
  const QByteArray pem = f.read(1 << 20);
  BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(c);
  // A leftover entry would stay in the thread's OpenSSL error queue and could be taken for the
  // failure of a later TLS call.
  ERR_clear_error();  // the end of the file reads as an error
  BIO_free(bio);
  return certs;
}

// Where the system keeps its certificates in a store of its own (Windows), curl brings that
// store (CURLSSLOPT_NATIVE_CA) and the extra CA joins it.
CURLcode addExtraCa(CURL*, void* sslctx, void*) {
  // The parsed certificates are cached between calls, because curl runs this callback for each TLS
  // context it sets up. They are read again only when the configured path changes, not when the
  // file's content does.
  static QString path;
  static std::vector<X509*> extra;
  if (settings::caFile() != path) {
    for (X509* c : extra) X509_free(c);
    path = settings::caFile();
    extra = readExtraCas(path);
  }
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  // The store takes its own reference, so the cached certificates stay owned by the static vector.
  for (X509* c : extra) X509_STORE_add_cert(store, c);
  return CURLE_OK;
}

// Elsewhere one trust store for the whole process: the system's certificates, read once, plus
// the extra CA. Loading the system bundle for every new connection would cost each TLS
// handshake tens of milliseconds of CPU and a megabyte of memory. (The latency tester uses
// it on every platform: where the system keeps a store of its own, Qt reads it in.)
X509_STORE* trustStore() {
  // The cached store is rebuilt only when the CA path differs from the one it was built with; the
  // null check makes the first call build it even with no path set.
  static X509_STORE* store = nullptr;
  static QString path;
  const QString want = settings::caFile();
  if (store && want == path) return store;
  if (store) X509_STORE_free(store);  // contexts still using it hold their own reference
  store = X509_STORE_new();
  if (os::usesNativeCaStore()) {
    for (const QSslCertificate& ca : QSslConfiguration::systemCaCertificates()) {
      const QByteArray der = ca.toDer();
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
      if (X509* x = d2i_X509(nullptr, &p, long(der.size()))) {
        X509_STORE_add_cert(store, x);
        // X509_STORE_add_cert took its own reference; this releases the one from d2i_X509.
        X509_free(x);
      }
    }
  } else {
    // The system's certificate folders, looked up as a chain needs them.
    X509_STORE_set_default_paths(store);
  }
  for (X509* c : readExtraCas(want)) {
    X509_STORE_add_cert(store, c);
    X509_free(c);
  }
  path = want;
  return store;
}

CURLcode useTrustStore(CURL*, void* sslctx, void*) {
  // The set1 form adds a reference for this context, so the shared store survives when the context
  // is freed and the context survives a rebuild of the store.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), trustStore());
  return CURLE_OK;
}

// Thrown by a proxied hop whose proxy could not be connected at all.
class ProxyUnreachable : public HttpError {
 public:
  using HttpError::HttpError;
};

std::exception_ptr closedError(const QString& why) {
  return std::make_exception_ptr(HttpError(HttpErrorKind::Closed, why));
}
}  // namespace

// The pointer is borrowed. A later call after the CA path has changed releases this store, so a
// caller that keeps it must take its own reference.
x509_store_st* tlsTrustStore() { return trustStore(); }

namespace detail {
// State of one exchange, shared by the running map, the coroutines and the HttpResponse. While it
// runs, curl holds raw pointers into it, so it must not be freed before the easy handle is
// removed.
struct Transfer {
  HttpClient::Impl* owner = nullptr;  // set while the transfer runs
  Clock* clock = nullptr;              // the client's, for the inactivity time-out
  CURL* easy = nullptr;
  // curl keeps a pointer to these two lists instead of copying them, so they are freed only after
  // the easy handle.
  curl_slist* requestHeaders = nullptr;
  curl_slist* connectTo = nullptr;
  // Also read in place by curl (CURLOPT_POSTFIELDS); it must not change while the transfer runs.
  QByteArray body;
  QUrl url;
  bool proxied = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  int status = 0;
  HttpHeaders headers;
  // Set at the blank line that ends the final head. From then on a failure reaches the reader
  // through error, no longer through headReady.
  bool headDone = false;
  Deferred<> headReady;

  QByteArray buffer;
  bool paused = false;
  // True once the transfer has ended in any way. Together with a null error it means the body is
  // complete; buffered bytes may still be waiting.
  bool finished = false;
  std::exception_ptr error;
  // Present only while next() waits for data, which allows one reader at a time.
  std::optional<Deferred<>> wake;
  // Zero means no limit.
  qint64 inactivityMs = 0;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(requestHeaders);
    curl_slist_free_all(connectTo);
  }
  void notify() {
    if (wake) {
      // The waiter is taken out before it is resolved, because the resumed reader may store a new
      // one, which a later reset would wipe out.
      Deferred<> w = *wake;
      wake.reset();
      w.resolve();
    }
  }
  // Last step of every transfer, for success (null error) and failure alike. The fields are set
  // before anyone is woken so that a resumed coroutine sees the final state. Ending without a head
  // is an error even when e is null.
  void settle(std::exception_ptr e) {
    finished = true;
    error = e;
    if (!headDone) headReady.reject(e ? e : std::make_exception_ptr(HttpError(HttpErrorKind::Protocol, QStringLiteral("no response"))));
    notify();
  }
};
}  // namespace detail

using detail::Transfer;

struct HttpClient::Impl {
  Clock& clock;
  CURLM* multi = nullptr;
  qint64 connectTimeoutMs = 15'000;
  ProxyChoice proxy;
  ConnectionSetup setup;
  bool closing = false;  // no new requests
  bool dead = false;     // force-closed: nothing at all
  // Read and write notifier for each socket curl uses; either is null until curl first asks for
  // that direction.
  std::unordered_map<curl_socket_t, std::pair<QSocketNotifier*, QSocketNotifier*>> sockets;
  // Keyed by the raw pointer that curl hands back; the shared_ptr keeps the transfer alive even if
  // no response object holds it yet.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> running;
  // Connection set-ups still awaited, kept so that forceClose() can reject them. Settled ones are
  // removed when the next set-up starts.
  std::vector<Deferred<QHostAddress>> setups;
  // curl measures its own deadlines against the real clock, so its wake-ups are real
  // timers; the time-outs that are ours (set-up, inactivity) go through the client's clock.
  QTimer curlTimer;

  explicit Impl(Clock& c) : clock(c) {
    curlTimer.setSingleShot(true);
    curlTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&curlTimer, &QTimer::timeout, &curlTimer, [this]() { action(CURL_SOCKET_TIMEOUT, 0); });
  }

  ~Impl() { forceClose(); }

  // Called at every start, so a client that never sends creates no multi handle, and one is made
  // again if an earlier one was shut down between two hops.
  void ensureMulti() {
    if (multi) return;
    globalInit();
    multi = curl_multi_init();
#ifndef _WIN32
    if (!multi) {
      const QString why = curlLoadError();
      throw HttpError(HttpErrorKind::Protocol, why.isEmpty() ? QStringLiteral("curl_multi_init failed") : why);
    }
#endif
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // No multiplexing: a connection carries one transfer at a time, so aborting one cannot disturb
    // another.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_NOTHING));
  }

  // Closes every connection: curl tells us of each socket it drops on the way.
  void shutdown() {
    // Expects no running transfers: the easy handles must leave the multi handle before it is
    // cleaned up. Both callers make sure of that, one by aborting them all, the other by testing
    // for an empty map.
    curlTimer.stop();
    if (multi) {
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    // onSocket normally removes the entries during the clean-up; this takes whatever is left.
    for (auto& [fd, n] : sockets) dropNotifiers(n);
    sockets.clear();
  }

  // Deleted later: we may be inside one of their own signals.
  static void dropNotifiers(std::pair<QSocketNotifier*, QSocketNotifier*>& n) {
    for (QSocketNotifier* s : {n.first, n.second}) {
      if (!s) continue;
      // Deletion waits for the event loop, so the notifier is silenced now; the socket may be
      // closed or its number reused before then.
      s->setEnabled(false);
      s->deleteLater();
    }
  }

  void forceClose() {
    // The flags come first so that a coroutine woken by the rejections below cannot start anything
    // new.
    dead = closing = true;
    const auto err = closedError(QStringLiteral("connection closed by the client"));
    // The list is emptied before the loop, as a woken coroutine might otherwise change it during
    // the iteration. In the next loop each abort() removes its entry, which is why it ends.
    for (auto& d : std::exchange(setups, {})) d.reject(err);
    while (!running.empty()) abort(running.begin()->first, err);
    shutdown();
  }

  void closeWhenIdle() {
    if (closing && running.empty()) shutdown();
  }

  // curl calls this when its interest in a socket changes. Notifiers are created on first need and
  // then only switched on or off: CURL_POLL_OUT while connecting creates the write one, and a
  // later CURL_POLL_IN creates the read one and disables the write one.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* d = static_cast<Impl*>(userp);
    auto it = d->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != d->sockets.end()) {
        dropNotifiers(it->second);
        d->sockets.erase(it);
      }
      return 0;
    }
    if (it == d->sockets.end()) it = d->sockets.emplace(fd, std::make_pair(nullptr, nullptr)).first;
    auto& [rd, wr] = it->second;
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    if (wantRead && !rd) {
      rd = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read);
      QObject::connect(rd, &QSocketNotifier::activated, rd, [d, fd]() { d->action(fd, CURL_CSELECT_IN); });
    }
    if (wantWrite && !wr) {
      wr = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write);
      QObject::connect(wr, &QSocketNotifier::activated, wr, [d, fd]() { d->action(fd, CURL_CSELECT_OUT); });
    }
    if (rd) rd->setEnabled(wantRead);
    if (wr) wr->setEnabled(wantWrite);
    return 0;
  }

  // A negative time means that curl wants no timer. Zero still goes through the event loop,
  // because curl must not be called again from inside its own callback.
  static int onTimer(CURLM*, long ms, void* userp) {
    auto* d = static_cast<Impl*>(userp);
    if (ms < 0)
      d->curlTimer.stop();
    else
      d->curlTimer.start(int(std::min<long>(ms, std::numeric_limits<int>::max())));
    return 0;
  }

  void action(curl_socket_t fd, int events) {
    // A notification already under way can arrive after shutdown().
    if (!multi) return;
    int stillRunning = 0;
    curl_multi_socket_action(multi, fd, events, &stillRunning);
    int left = 0;
    // Finished transfers are reported only here. The result is passed by value because the message
    // is no longer valid once complete() removes the handle.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      complete(t, msg->data.result);
    }
    closeWhenIdle();
  }

  // Ends a transfer that curl has finished. Leaving the map first makes a second complete() or
  // abort() for it return at once, and keep holds the object until the end of this method.
  void complete(Transfer* t, CURLcode rc) {
    auto it = running.find(t);
    if (it == running.end()) return;
    const std::shared_ptr<Transfer> keep = it->second;
    running.erase(it);
    std::exception_ptr err;
    if (rc != CURLE_OK) {
      QString text = firstLine(QString::fromUtf8(t->errbuf));
      if (text.isEmpty()) text = QString::fromUtf8(curl_easy_strerror(rc));
      HttpErrorKind kind = httpErrorKindOf(rc);
      // Both values must be read before the easy handle is cleaned up below.
      curl_off_t connectUs = 0;
      long proxyCode = 0;
      curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connectUs);
      curl_easy_getinfo(t->easy, CURLINFO_HTTP_CONNECTCODE, &proxyCode);
      // Example: a proxy that answers 407 gives "proxy answered 407 to CONNECT". After a 200 the
      // tunnel was open, so curl's own error stands.
      if (t->proxied && proxyCode >= 300) {
        // The proxy is there but would not open the tunnel (its answer, not a lost connection).
        kind = HttpErrorKind::Protocol;
        text = QStringLiteral("proxy answered %1 to CONNECT").arg(proxyCode);
      }
      // Only a proxy that never accepted the connection counts: no connect time, no CONNECT
      // answer, no head, and a matching curl error. A time-out after the proxy was connected is a
      // plain HttpError, so hop() does not retry it directly.
      const bool proxyUnreached = t->proxied && connectUs == 0 && proxyCode == 0 && !t->headDone &&
                                  (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT ||
                                   rc == CURLE_COULDNT_RESOLVE_PROXY);
      err = proxyUnreached ? std::make_exception_ptr(ProxyUnreachable(kind, text))
                           : std::make_exception_ptr(HttpError(kind, text));
    } else if (!t->headDone) {
      err = std::make_exception_ptr(HttpError(HttpErrorKind::Protocol, QStringLiteral("no response head")));
    }
    // The order matters: curl wants the handle removed before it is cleaned up. Clearing easy
    // stops next() from unpausing it, and clearing owner stops a dropped response from aborting
    // it. settle() comes last since it may wake code that looks at all of this.
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    t->owner = nullptr;
    t->settle(err);
  }

  // Ends a running transfer; an unfinished HTTP/1.1 exchange also closes its connection.
  void abort(Transfer* t, std::exception_ptr err) {
    // Does nothing for a transfer that has already ended. Bytes already in the buffer remain, so
    // the reader gets them before it sees the error.
    auto it = running.find(t);
    if (it == running.end()) return;
    const std::shared_ptr<Transfer> keep = it->second;
    running.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    t->owner = nullptr;
    t->settle(err);
    closeWhenIdle();
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    if (t->headDone) return len;  // trailers
    const QByteArray line = QByteArray(data, qsizetype(len)).trimmed();
    // A new status line starts a new head, so header lines of an interim answer such as 100 are
    // discarded.
    if (line.startsWith("HTTP/")) {
      t->headers.clear();
      return len;
    }
    if (line.isEmpty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return len;  // an interim answer; the real one follows
      // Later trailer lines and body data come through after this point; resolving headReady lets
      // attempt() hand out the response while the body is still arriving.
      t->status = int(code);
      t->headDone = true;
      t->headReady.resolve();
      return len;
    }
    const int colon = line.indexOf(':');
    // Only the first colon separates, so a value may contain more. Lines without a name are
    // ignored.
    if (colon > 0) t->headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    return len;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    // The test comes before the append, so the buffer may pass 1 MiB by one block. On a pause curl
    // keeps the refused block and delivers it again when next() resumes the transfer.
    if (t->buffer.size() >= kPauseAt) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buffer.append(data, qsizetype(size * n));
    t->notify();
    return size * n;
  }

  void start(const std::shared_ptr<Transfer>& t, const HttpRequest& req, const std::optional<ProxyChoice>& via,
             qint64 connectMs) {
    ensureMulti();
    CURL* e = curl_easy_init();
    t->easy = e;
    t->url = req.url;
    t->body = req.body;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    // curl copies string options, so temporaries are fine here; the exceptions are the request
    // body and the lists, which live in the Transfer.
    curl_easy_setopt(e, CURLOPT_URL, req.url.toEncoded(QUrl::RemoveFragment).constData());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // Redirects are followed by send(), which applies its own rules for credentials, hosts and
    // limits.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The set-up may have used up the whole budget, and curl reads 0 as its own default limit.
    // With 15000 ms allowed and 15000 spent, 1 is passed instead of 0.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<qint64>(connectMs, 1)));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    // Method and body.
    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // CURLOPT_CUSTOMREQUEST replaces just the method word. A POST sets its body even when empty,
      // so that a length of 0 is sent; other methods do so only when they have one.
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.constData());
      if (req.method == "POST" || !t->body.isEmpty()) {
        // With an explicit size, a body containing zero bytes is not cut at the first one.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.constData());
      }
    }
    // No "Expect: 100-continue" round trip before a body.
    t->requestHeaders = curl_slist_append(t->requestHeaders, "Expect:");
    for (const auto& [name, value] : req.headers) {
      // "Name;" is curl's way to send a header with an empty value.
      const QByteArray line = value.isEmpty() ? QByteArray(name + ';') : QByteArray(name + ": " + value);
      t->requestHeaders = curl_slist_append(t->requestHeaders, line.constData());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->requestHeaders);

    // Proxy: always set, so that proxy variables of the environment never apply.
    if (via) {
      const QString host = via->host.contains(QLatin1Char(':')) ? QLatin1Char('[') + via->host + QLatin1Char(']') : via->host;
      const QByteArray proxyUrl = "http://" + host.toUtf8() + ':' + QByteArray::number(via->port);
      curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl.constData());
      // Plain http goes through a CONNECT tunnel too, not only https.
      curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
      // Otherwise the proxy's answer to CONNECT would reach onHeader, where its blank line could
      // pass for the end of the server's head.
      curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // and never NO_PROXY of the environment
      t->proxied = true;
    } else {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    if (t->connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connectTo);

    // TLS: always verified against the URL's host.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (os::usesNativeCaStore()) {
      curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &addExtraCa);
    } else {
      // The store comes from useTrustStore; curl loads no bundle of its own.
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &useTrustStore);
    }

    // Both must be in place before curl knows the handle, as its callbacks and a dropped response
    // rely on them. Adding it makes curl ask for a timer through onTimer, and action() then drives
    // the transfer.
    t->owner = this;
    running.emplace(t.get(), t);
    curl_multi_add_handle(multi, e);
  }

  // The connection set-up for (host, port), bounded by the connect time-out and ended by a
  // force-close.
  static QCoro::Task<QHostAddress> runSetup(std::shared_ptr<Impl> d, QString host, int port, qint64 ms) {
    // Three sides can settle this: the set-up task, the timer and forceClose(), which finds it in
    // setups.
    Deferred<QHostAddress> result;
    std::erase_if(d->setups, [](const auto& s) { return s.settled(); });
    d->setups.push_back(result);
    const auto timer = d->clock.schedule(ms, [result, host, port, ms]() mutable {
      result.reject(std::make_exception_ptr(HttpError(
          HttpErrorKind::Timeout,
          QStringLiteral("connection to %1:%2 timed out after %3 ms").arg(host).arg(port).arg(ms))));
    });
    // Runs the task without being awaited, so the time-out can win while the task is still busy.
    // The lambda captures nothing on purpose: parameters live in the coroutine frame, while
    // captures would vanish with the temporary lambda.
    [](QCoro::Task<QHostAddress> task, Deferred<QHostAddress> out) -> QCoro::Task<> {
      try {
        out.resolve(co_await std::move(task));
      } catch (...) {
        out.reject(std::current_exception());
      }
    }(d->setup(host, port), result);
    std::exception_ptr failure;
    QHostAddress address;
    try {
      address = co_await result;
    } catch (...) {
      failure = std::current_exception();
    }
    // The error is held back until here so that the timer is cancelled on success and failure
    // alike.
    d->clock.cancel(timer);
    if (failure) std::rethrow_exception(failure);
    co_return address;
  }

  // One hop over one path (a proxy, or direct).
  static QCoro::Task<HttpResponse> attempt(std::shared_ptr<Impl> d, HttpRequest req, std::optional<ProxyChoice> via) {
    const QString scheme = req.url.scheme().toLower();
    // Checked before anything is allocated or connected; redirect targets pass through here as
    // well.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
      throw HttpError(HttpErrorKind::Protocol, QStringLiteral("unsupported URL: ") + req.url.toString());
    const QString host = req.url.host();
    if (host.isEmpty()) throw HttpError(HttpErrorKind::Protocol, QStringLiteral("URL without host: ") + req.url.toString());
    const int port = req.url.port(defaultPort(req.url));
    for (const auto& [name, value] : req.headers) {
      // A line break in a value would smuggle in headers (or a whole request) of its own.
      const auto bad = [](const QByteArray& b) { return b.contains('\r') || b.contains('\n') || b.contains('\0'); };
      if (name.isEmpty() || name.contains(':') || name.contains(' ') || bad(name) || bad(value))
        throw HttpError(HttpErrorKind::Protocol, QStringLiteral("invalid header: ") + QString::fromUtf8(name.left(40)));
    }
    auto t = std::make_shared<Transfer>();
    t->clock = &d->clock;
    qint64 connectMs = d->connectTimeoutMs;
    // The set-up supplies an address only for direct connections; with a proxy, the proxy resolves
    // the host.
    if (!via && d->setup) {
      const qint64 began = d->clock.nowMs();
      const QHostAddress address = co_await runSetup(d, host, port, connectMs);
      // Set-up and curl share one connect budget: of 15000 ms, a set-up lasting 4000 leaves 11000.
      connectMs -= d->clock.nowMs() - began;
      // Only the connection goes to this address. The Host header and the certificate check still
      // use the URL's host. An IPv6 address needs brackets, as in "::[::1]:443".
      QString target = address.toString();
      if (address.protocol() == QAbstractSocket::IPv6Protocol) target = QLatin1Char('[') + target + QLatin1Char(']');
      // Empty host and port match this hop's URL whatever its spelling.
      const QByteArray rule = "::" + target.toUtf8() + ':' + QByteArray::number(port);
      t->connectTo = curl_slist_append(nullptr, rule.constData());
    }
    // A force-close may have happened during the set-up, and start() would then create a new multi
    // handle for a dead client.
    if (d->dead) throw HttpError(HttpErrorKind::Closed, QStringLiteral("connection closed by the client"));
    d->start(t, req, via, connectMs);
    // Throws the transfer's error if it ends before the head; otherwise the response takes over
    // and the body is read through next().
    co_await t->headReady;
    co_return HttpResponse(t);
  }

  // One hop with the proxy choice applied.
  static QCoro::Task<HttpResponse> hop(std::shared_ptr<Impl> d, HttpRequest req) {
    // A proxy set on the request takes precedence over the client's.
    const ProxyChoice choice = req.proxy.value_or(d->proxy);
    if (choice.mode == ProxyChoice::Direct) co_return co_await attempt(d, req, std::nullopt);
    if (choice.mode == ProxyChoice::Proxy) co_return co_await attempt(d, req, choice);
    // The direct attempt stands after the handler because co_await is not allowed inside a catch
    // block. It gets a fresh connect budget, so with 15000 ms the two together can take up to
    // 30000 to connect.
    try {
      co_return co_await attempt(d, req, choice);
    } catch (const ProxyUnreachable&) {
      // Nothing was sent: go directly.
    }
    co_return co_await attempt(d, req, std::nullopt);
  }

  static QCoro::Task<HttpResponse> send(std::shared_ptr<Impl> d, HttpRequest req) {
    // Tested once, before the first hop: after close() a redirect chain under way may still
    // finish, while forceClose() stops it through dead.
    if (d->closing) throw HttpError(HttpErrorKind::Closed, QStringLiteral("the client is closed"));
    for (int hops = 0;; ++hops) {
      HttpResponse response = co_await hop(d, req);
      if (!req.followRedirects) co_return response;
      std::optional<HttpRequest> next = redirectRequest(req, response.status(), response.header("location"));
      if (!next) co_return response;
      // The scheme must match too, so even a step from http to https is refused. The port is not
      // compared here.
      if (req.sameHostRedirects && (next->url.scheme() != req.url.scheme() ||
                                    next->url.host().compare(req.url.host(), Qt::CaseInsensitive) != 0))
        throw HttpError(HttpErrorKind::Protocol, QStringLiteral("redirect to another host refused: ") + next->url.host().left(80));
      // With maxRedirects 2, the redirects at hops 0 and 1 are followed and a third one throws.
      if (hops >= req.maxRedirects)
        throw HttpError(HttpErrorKind::Protocol,
                        QStringLiteral("too many redirects (more than %1)").arg(req.maxRedirects));
      // A connection can be reused only after its body has been read to the end. Beyond the limit
      // readAll() drops the response instead, and the next hop needs a new connection.
      try {
        co_await response.readAll(kRedirectBodyMax);
      } catch (const HttpError&) {
        // A broken or long redirect body only costs its connection.
      }
      req = std::move(*next);
    }
  }
};

// ---- response -------------------------------------------------------------------------

HttpResponse::HttpResponse(std::shared_ptr<detail::Transfer> t) : _t(std::move(t)) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    // The transfer held so far would otherwise run on with nobody reading it.
    abandon();
    _t = std::move(other._t);
  }
  return *this;
}

HttpResponse::~HttpResponse() { abandon(); }

// The owner is set only while the transfer runs, so a finished one is simply released. Dropping a
// response early closes its connection.
void HttpResponse::abandon() {
  if (_t && _t->owner) _t->owner->abort(_t.get(), closedError(QStringLiteral("response dropped")));
  _t.reset();
}

int HttpResponse::status() const { return _t ? _t->status : 0; }

const HttpHeaders& HttpResponse::headers() const {
  // A moved-from or abandoned response still has to return a reference to something that lives on.
  static const HttpHeaders none;
  return _t ? _t->headers : none;
}

QByteArray HttpResponse::header(const QByteArray& name) const { return _t ? findHeader(_t->headers, name) : QByteArray(); }

QUrl HttpResponse::url() const { return _t ? _t->url : QUrl(); }

void HttpResponse::setInactivityTimeout(qint64 ms) {
  if (_t) _t->inactivityMs = ms;
}

// Gives the next piece of body, nullopt at its end, or throws the transfer's error. The local
// shared_ptr keeps the transfer valid even if the response object goes away during a wait.
QCoro::Task<std::optional<QByteArray>> HttpResponse::next() {
  const std::shared_ptr<Transfer> t = _t;
  if (!t) throw HttpError(HttpErrorKind::Closed, QStringLiteral("no response"));
  for (;;) {
    if (!t->buffer.isEmpty()) {
      QByteArray out = std::exchange(t->buffer, {});
      // paused is cleared before the call, because curl may run onWrite inside it and pause again.
      // The bytes were moved out first, so new data cannot mix with them.
      if (t->paused && t->easy) {
        t->paused = false;
        curl_easy_pause(t->easy, CURLPAUSE_CONT);  // may deliver more right away
      }
      co_return out;
    }
    // Checked after the buffer, so data received before a failure is still delivered.
    if (t->error) std::rethrow_exception(t->error);
    if (t->finished) co_return std::nullopt;
    Deferred<> woken;
    t->wake = woken;
    Clock::TimerId timer = 0;
    Clock& clock = t->clock ? *t->clock : Clock::I();
    // The clock runs only while the reader waits, and anew for each wait, so time the caller
    // spends on a piece does not count.
    if (t->inactivityMs > 0) {
      // A weak pointer, so that the pending timer does not keep a finished transfer alive.
      const std::weak_ptr<Transfer> weak = t;
      const qint64 ms = t->inactivityMs;
      timer = clock.schedule(ms, [weak, ms]() {
        const auto s = weak.lock();
        if (!s || !s->owner) return;
        s->owner->abort(s.get(), std::make_exception_ptr(HttpError(
                                      HttpErrorKind::Timeout, QStringLiteral("no data for %1 ms").arg(ms))));
      });
    }
    co_await woken;
    if (timer) clock.cancel(timer);
  }
}

// A negative maxBytes means no limit. A body of exactly maxBytes passes; one byte more aborts the
// transfer and throws, and the bytes read so far are lost.
QCoro::Task<QByteArray> HttpResponse::readAll(qint64 maxBytes) {
  QByteArray all;
  while (std::optional<QByteArray> piece = co_await next()) {
    all += *piece;
    if (maxBytes >= 0 && all.size() > maxBytes) {
      abandon();
      throw HttpError(HttpErrorKind::Protocol, QStringLiteral("response body larger than %1 bytes").arg(maxBytes));
    }
  }
  co_return all;
}

// Returns the number of bytes written. An existing file is truncated on opening and removed on
// failure, so its old content is lost either way.
QCoro::Task<qint64> HttpResponse::writeTo(const QString& path, qint64 inactivityMs) {
  setInactivityTimeout(inactivityMs);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw FileError(QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file.errorString());
  // Done while the file is still empty, before any of the body is in it.
  makePrivate(path);
  qint64 total = 0;
  std::exception_ptr failure;
  try {
    while (std::optional<QByteArray> piece = co_await next()) {
      if (file.write(*piece) != piece->size())
        throw FileError(QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file.errorString());
      total += piece->size();
    }
    // QFile buffers its writes, so a full disk may show only here.
    if (!file.flush()) throw FileError(QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file.errorString());
  } catch (...) {
    failure = std::current_exception();
  }
  file.close();
  // The file is closed before it is removed, since Windows does not delete an open one. After a
  // disk error the transfer may still be running, and abandon() stops it.
  if (failure) {
    abandon();
    QFile::remove(path);
    std::rethrow_exception(failure);
  }
  co_return total;
}

QByteArray HttpReply::header(const QByteArray& name) const { return findHeader(headers, name); }

// ---- client ---------------------------------------------------------------------------

HttpClient::HttpClient() : HttpClient(Clock::I()) {}
// The clock is kept by reference and must outlive the client and the requests still under way.
HttpClient::HttpClient(Clock& clock) : _d(std::make_shared<Impl>(clock)) {}
// Running coroutines share _d and can outlive this object, so they are ended here instead of when
// the last reference goes.
HttpClient::~HttpClient() { _d->forceClose(); }

// This limit and the two settings below are read when a hop starts: they do not touch a transfer
// already running, but do apply to the next hop of a redirect chain.
void HttpClient::setConnectTimeout(qint64 ms) { _d->connectTimeoutMs = ms; }
qint64 HttpClient::connectTimeout() const { return _d->connectTimeoutMs; }
void HttpClient::setProxy(ProxyChoice proxy) { _d->proxy = std::move(proxy); }
void HttpClient::setConnectionSetup(ConnectionSetup setup) { _d->setup = std::move(setup); }

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) { return Impl::send(_d, std::move(request)); }

// Any HTTP status comes back as a reply, so a 404 does not throw; exceptions mean that no complete
// answer arrived. The URL is that of the last hop.
QCoro::Task<HttpReply> HttpClient::fetch(HttpRequest request) {
  HttpResponse response = co_await Impl::send(_d, std::move(request));
  HttpReply reply;
  reply.body = co_await response.readAll();
  reply.status = response.status();
  reply.headers = response.headers();
  reply.url = response.url();
  co_return reply;
}

QCoro::Task<HttpReply> HttpClient::get(QUrl url, HttpHeaders headers) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return fetch(std::move(r));
}

QCoro::Task<HttpReply> HttpClient::post(QUrl url, QByteArray body, HttpHeaders headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return fetch(std::move(r));
}

// Refuses new requests but lets running transfers finish. With none running, the open connections
// are closed at once; otherwise the end of the last transfer does it.
void HttpClient::close() {
  _d->closing = true;
  _d->closeWhenIdle();
}

void HttpClient::forceClose() { _d->forceClose(); }
// True as soon as closing has begun, even while transfers are still running.
bool HttpClient::closed() const { return _d->closing; }
// Counts transfers handed to curl; a request still in its connection set-up is not included.
int HttpClient::running() const { return int(_d->running.size()); }

}  // namespace kestro
