/*
 * Sends HTTP requests with one connection pool per attempt and, when Net counts the host as ours,
 * goes through several routes until one answers. sendOn chooses the route: a plain send for other
 * hosts, otherwise the configured proxy if it listens, then the hosts directly, raced for a GET
 * and tried in turn for other methods. A direct pool resolves the host itself and, given several
 * addresses, races TCP connections to them. The client and its running coroutines share one State,
 * through which close reaches every listed pool, while the remembered host and the proxy's
 * back-off live in Net and steer later requests.
 */
#include "net.h"

#include <QPointer>
#include <QTcpSocket>
#include <algorithm>
#include <vector>

#include "kit/async.h"
#include "kit/log.h"
#include "kit/settings.h"

namespace kestro {

HttpStatusError::HttpStatusError(int status) : KestroError(QStringLiteral("gateway %1").arg(status)), _status(status) {}

namespace {

// Answers of a CDN gateway that could not reach the backend: another host may do better.
bool gatewayFailure(int status) { return status == 502 || status == 503 || status == 504; }

// Rethrows the stored exception to learn its type, the only way to look inside an exception_ptr.
// Rethrowing a null pointer is undefined, hence the check. Types without a short name here fall
// through to errorKindName.
QString kindOf(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const SocketError&) {
    return QStringLiteral("socket");
  } catch (const HttpStatusError&) {
    return QStringLiteral("http");
  } catch (...) {
  }
  return errorKindName(e);
}

std::exception_ptr socketError(const QString& text) { return std::make_exception_ptr(SocketError(text)); }

// The request as sent to one host: its URL's host replaced (scheme, port, path and query
// kept), everything else the same.
HttpRequest copyFor(const HttpRequest& request, const QString& host) {
  // The copy drops a proxy set on the request, so the pool's own choice applies, and turns
  // redirects on. sendPlain skips this step and sends the caller's settings unchanged.
  HttpRequest copy = request;
  copy.url.setHost(host);
  copy.proxy.reset();
  copy.followRedirects = true;
  copy.maxRedirects = NetClient::kMaxRedirects;
  return copy;
}

// Of the request's URL only the path is logged, not the query. who is the host tried, or "proxy".
void logAttempt(const HttpRequest& request, const QString& who, std::exception_ptr e, qint64 ms) {
  wlog(QStringLiteral("net %1 %2 %3: %4 %5 %6 ms")
           .arg(QString::fromLatin1(request.method), request.url.path(), who, kindOf(e),
                NetClient::logText(errorText(e)))
           .arg(ms));
}

// ---- address race ---------------------------------------------------------------------

// TCP connections to a host's addresses, started one by one at growing offsets; the first
// that connects names the address the pool's connection goes to. The probe connection is
// closed: curl (before 8.0) cannot take over a connected socket, so it connects again.
struct AddressRace : std::enable_shared_from_this<AddressRace> {
  AddressRace(Clock& c, QList<QHostAddress> a, int p) : clock(c), addresses(std::move(a)), port(p) {}
  ~AddressRace() { dropAll(); }

  Clock& clock;
  QList<QHostAddress> addresses;
  int port;
  Deferred<QHostAddress> done;
  bool decided = false;
  // Addresses that have not failed yet, including those not started. The race is lost only at
  // zero, so an early failure of the first address still leaves the others their turn.
  int left = 0;
  std::exception_ptr last;
  // Timers of addresses still waiting to start; dropAll cancels them once the race is decided.
  std::vector<Clock::TimerId> starts;
  struct Attempt {
    QPointer<QTcpSocket> socket;
    Clock::TimerId timeout = 0;
  };
  // Connections in progress. Each entry pairs a socket with its timeout so that drop ends both
  // together.
  std::vector<Attempt> attempts;

  // Needs an owner in a shared_ptr already, because of shared_from_this. The timers hold weak
  // references, so a pending start does not keep an abandoned race alive.
  void start() {
    left = int(addresses.size());
    const std::weak_ptr<AddressRace> weak = shared_from_this();
    // Address 0 starts at once, address 1 after two steps and address 2 after three, so the first
    // gets a double head start. A failure does not bring the next start forward.
    for (int i = 1; i < addresses.size(); ++i)
      starts.push_back(clock.schedule(NetClient::kAddressStepMs * (i + 1), [weak, i]() {
        if (auto r = weak.lock()) r->attempt(i);
      }));
    attempt(0);
  }

  void attempt(int i) {
    if (decided) return;  // came due after the race was decided
    auto* socket = new QTcpSocket;
    const QHostAddress address = addresses[i];
    const std::weak_ptr<AddressRace> weak = shared_from_this();
    // The raw socket pointer stays valid here because drop cancels this timer before it lets the
    // socket go.
    const Clock::TimerId timeout = clock.schedule(NetClient::kAddressConnectMs, [weak, socket, address, p = port]() {
      if (auto r = weak.lock())
        r->failed(socket, std::make_exception_ptr(HttpError(
                              HttpErrorKind::Timeout, QStringLiteral("connection to %1:%2 timed out after %3 ms")
                                                          .arg(address.toString())
                                                          .arg(p)
                                                          .arg(NetClient::kAddressConnectMs))));
    });
    // Listed before connectToHost, so that drop finds the entry and cancels its timer even if the
    // connection reports an error at once.
    attempts.push_back({socket, timeout});
    // The handlers hold a plain this. That works because the destructor runs dropAll, which
    // disconnects every socket still listed.
    QObject::connect(socket, &QTcpSocket::connected, socket, [this, socket, address]() { connected(socket, address); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [this, socket, address](QAbstractSocket::SocketError e) {
      const QString text = QStringLiteral("%1:%2: %3").arg(address.toString()).arg(port).arg(socket->errorString());
      failed(socket, e == QAbstractSocket::ConnectionRefusedError
                         ? std::make_exception_ptr(HttpError(HttpErrorKind::ConnectionRefused, text))
                         : socketError(text));
    });
    socket->connectToHost(address, quint16(port));
  }

  void connected(QTcpSocket* socket, const QHostAddress& address) {
    drop(socket);  // a connection made after the decision is closed at once, and so is the winner's probe
    if (decided) return;
    // Decided is set before the other attempts are dropped, and the result is given last: it may
    // resume directSetup, whose frame holds the race's lasting strong reference, so no member
    // should be touched afterwards.
    decided = true;
    dropAll();
    done.resolve(address);
  }

  void failed(QTcpSocket* socket, std::exception_ptr e) {
    drop(socket);
    if (decided) return;
    last = e;
    // With three addresses left goes 3, 2, 1, 0, and the third failure rejects with its own error.
    // Earlier errors are overwritten.
    if (--left == 0) {
      decided = true;
      done.reject(last ? last : socketError(QStringLiteral("connect")));
    }
  }

  // The pool was force-closed: nothing more starts, every connection in progress ends.
  void cancel() {
    if (decided) return;
    decided = true;
    dropAll();
    done.reject(std::make_exception_ptr(HttpError(HttpErrorKind::Closed, QStringLiteral("connection closed by the client"))));
  }

  // Ends one attempt: cancels its timeout, removes its entry and closes the socket. It does not
  // change left or decided; the callers do that.
  void drop(QTcpSocket* socket) {
    for (auto it = attempts.begin(); it != attempts.end(); ++it) {
      if (it->socket != socket) continue;
      clock.cancel(it->timeout);
      attempts.erase(it);
      break;
    }
    if (!socket) return;
    socket->disconnect();  // no more signals into this race
    socket->abort();
    socket->deleteLater();  // we may be inside one of its signals
  }

  void dropAll() {
    // The list is emptied before its timers are cancelled, so a second call, such as the
    // destructor's after a decision, finds nothing to do.
    for (Clock::TimerId id : std::exchange(starts, {})) clock.cancel(id);
    while (!attempts.empty()) {
      QPointer<QTcpSocket> s = attempts.front().socket;
      if (s) {
        drop(s);
      } else {
        // The socket was already deleted elsewhere, so only its timer and entry remain to be
        // cleared.
        clock.cancel(attempts.front().timeout);
        attempts.erase(attempts.begin());
      }
    }
  }
};

// What force-closing a pool must reach besides its HTTP connections: the address races of
// connections still being made.
struct PoolGuard {
  // Set once and never cleared; directSetup checks it after resolving, when there is no race yet
  // that could be cancelled.
  bool dead = false;
  // Weak, since each race belongs to the directSetup coroutine that waits for it.
  std::vector<std::weak_ptr<AddressRace>> races;
};

// One connection pool (one per attempt).
struct Pool {
  explicit Pool(Clock& clock) : http(clock) {}
  HttpClient http;
  std::shared_ptr<PoolGuard> guard = std::make_shared<PoolGuard>();

  void forceClose() {
    // The mark comes first, so a set-up still resolving a name gives up when it resumes. Races
    // already running are cancelled next, and then the HTTP connections are closed.
    guard->dead = true;
    for (auto& weak : std::exchange(guard->races, {}))
      if (auto r = weak.lock()) r->cancel();
    http.forceClose();
  }
};

}  // namespace

// Held by shared_ptr from the client and from each coroutine it starts, so a request still running
// when the client is destroyed keeps valid state.
struct NetClient::State {
  explicit State(NetDeps d) : deps(std::move(d)) {}
  NetDeps deps;
  std::vector<std::shared_ptr<Pool>> pools;
  bool closed = false;

  // Every attempt gets its pool here, so after close no fallback can open a new connection: it
  // throws Closed instead. The pool is listed so that close can reach it.
  std::shared_ptr<Pool> newPool() {
    if (closed) throw HttpError(HttpErrorKind::Closed, QStringLiteral("the client is closed"));
    auto pool = std::make_shared<Pool>(deps.clock);
    pools.push_back(pool);
    return pool;
  }
};

namespace {

using State = NetClient::State;

// The host is served through the CDN: its edge addresses reach it too.
bool fronted(const QString& host, const QList<QHostAddress>& addresses) {
  const QString h = host.toLower();
  const QString main = settings::mainDomain().toLower();
  const QString second = settings::fallback2Domain().toLower();
  // The leading dot keeps the match to real subdomains: with example.com as the main domain,
  // a.example.com matches but notexample.com does not.
  if (h == main || h == second || h.endsWith(QLatin1Char('.') + main) || h.endsWith(QLatin1Char('.') + second)) return true;
  if (h == settings::fallback1Domain().toLower()) return false;
  // Any other host counts as fronted only if all its addresses lie in the CDN's ranges. An empty
  // list would pass all_of, so it is ruled out first, and one IPv6 address is enough for a no.
  return !addresses.isEmpty() &&
         std::all_of(addresses.begin(), addresses.end(), [](const QHostAddress& a) { return NetClient::cloudflare(a); });
}

// Connection set-up of the direct pool: our own resolution, the CDN's edges for fronted
// hosts of the backend, then the address race.
QCoro::Task<QHostAddress> directSetup(NetDeps d, std::shared_ptr<PoolGuard> guard, QString host, int port) {
  QList<QHostAddress> resolved = co_await d.dns.resolve(host);
  // The pool may have been force-closed during the resolution. From here to the registration of
  // the race nothing is awaited, so a close cannot slip in between.
  if (guard->dead) throw HttpError(HttpErrorKind::Closed, QStringLiteral("connection closed by the client"));
  const QList<QHostAddress> addresses = NetClient::_withEdges(d.net, host, std::move(resolved));
  if (addresses.isEmpty()) throw SocketError(QStringLiteral("no address for ") + host);
  // One address leaves nothing to race: curl connects to it itself.
  if (addresses.size() == 1) co_return addresses.first();
  auto race = std::make_shared<AddressRace>(d.clock, addresses, port);
  // Registered before it starts, so that forceClose can cancel it. This coroutine's frame keeps
  // the race alive until done is settled.
  guard->races.push_back(race);
  race->start();
  co_return co_await race->done;
}

std::shared_ptr<Pool> directPool(const std::shared_ptr<State>& s) {
  auto pool = s->newPool();
  pool->http.setConnectTimeout(NetClient::kDirectConnectMs);
  pool->http.setProxy(ProxyChoice::direct());
  // The callback gets a copy of the dependencies rather than the State, which owns the pools:
  // holding it from a pool's callback would form a cycle of references.
  const NetDeps deps = s->deps;
  const std::weak_ptr<PoolGuard> weak = pool->guard;
  pool->http.setConnectionSetup([deps, weak](QString host, int port) -> QCoro::Task<QHostAddress> {
    auto guard = weak.lock();
    // The pool is gone, so a guard already marked dead stands in and directSetup throws Closed
    // once the name is resolved.
    if (!guard) guard = std::make_shared<PoolGuard>(PoolGuard{true, {}});
    return directSetup(deps, guard, std::move(host), port);
  });
  return pool;
}

// Sends one attempt's request bounded by T; a gateway failure counts as a failed attempt.
QCoro::Task<HttpResponse> attemptOn(std::shared_ptr<Pool> pool, HttpRequest copy, qint64 timeoutMs, Clock& clock) {
  // The limit covers the send only; fetchOn reads the body later, outside it. Statuses other than
  // 502, 503 and 504 count as answers, so a 404 or a 500 ends the search for a host.
  HttpResponse response =
      co_await withTimeout(pool->http.send(std::move(copy)), timeoutMs, QStringLiteral("request"), clock);
  if (gatewayFailure(response.status())) throw HttpStatusError(response.status());
  co_return response;
}

// ---- proxy path -----------------------------------------------------------------------

QCoro::Task<bool> proxyListening(std::shared_ptr<State> s) {
  NetDeps& d = s->deps;
  Net& net = d.net;
  // The last probe's result is reused until its hold time ends, with separate times for a
  // listening and a silent proxy, so most bursts of requests need no new connection.
  if (d.clock.nowMs() < net._proxyProbeUntil) co_return net._proxyProbeListening;
  auto socket = std::make_unique<QTcpSocket>();
  Deferred<bool> done;
  QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [done]() mutable { done.resolve(true); });
  QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(), [done]() mutable { done.resolve(false); });
  // Connection, error and timer all settle the same result, so the wait ends by kProbeConnectMs
  // even if the proxy's host never replies.
  const Clock::TimerId timer = d.clock.schedule(NetClient::kProbeConnectMs, [done]() mutable { done.resolve(false); });
  socket->connectToHost(d.proxyHost, quint16(d.proxyPort));
  const bool listening = co_await done;
  d.clock.cancel(timer);
  socket->disconnect();
  socket->abort();
  net._proxyProbeListening = listening;
  net._proxyProbeUntil = d.clock.nowMs() + (listening ? NetClient::kProbeListeningHeldMs : NetClient::kProbeSilentHeldMs);
  co_return listening;
}

QCoro::Task<HttpResponse> sendProxied(std::shared_ptr<State> s, HttpRequest request, qint64 timeoutMs) {
  auto pool = s->newPool();
  pool->http.setConnectTimeout(NetClient::kProxiedConnectMs);
  pool->http.setProxy(ProxyChoice::only(s->deps.proxyHost, s->deps.proxyPort));
  // The host stays the same; the copy is made for its proxy and redirect settings. Gateway
  // statuses are not turned into failures here, so a 503 received this way is returned to the
  // caller.
  HttpRequest copy = copyFor(request, request.url.host());
  co_return co_await withTimeout(pool->http.send(std::move(copy)), timeoutMs, QStringLiteral("request"), s->deps.clock);
}

QCoro::Task<HttpResponse> sendPlain(std::shared_ptr<State> s, HttpRequest request) {
  auto pool = s->newPool();
  pool->http.setConnectTimeout(NetClient::kPlainConnectMs);
  pool->http.setProxy(s->deps.plainProxy);
  co_return co_await pool->http.send(std::move(request));
}

// ---- single host and host race --------------------------------------------------------

QCoro::Task<HttpResponse> one(std::shared_ptr<State> s, HttpRequest request, QString host, qint64 timeoutMs) {
  NetDeps& d = s->deps;
  auto pool = directPool(s);
  const qint64 began = d.clock.nowMs();
  std::exception_ptr failure;
  try {
    HttpResponse response = co_await attemptOn(pool, copyFor(request, host), timeoutMs, d.clock);
    // Success is recorded before the response is returned, so later requests can start with this
    // host. The mirror refresh runs in the background and does not delay the answer.
    d.net._worked(host);
    spawnQuiet(d.net.refreshMirrors(d));
    co_return response;
  } catch (...) {
    failure = std::current_exception();
  }
  logAttempt(request, host, failure, d.clock.nowMs() - began);
  // Ends whatever the failed attempt still has open, including an address race, before the error
  // goes on to the caller.
  pool->forceClose();
  std::rethrow_exception(failure);
}

struct HostRace {
  Deferred<HttpResponse> won;
  bool decided = false;
  // Attempts not finished yet. raceHosts sets it to the full number of hosts up front, so the race
  // cannot be lost while later hosts have still to start.
  int running = 0;
  std::exception_ptr last;
  Deferred<> release;  // the later hosts may start
  Clock::TimerId delayTimer = 0;
  // Pools of the attempts started so far, kept so that the winner can close the others.
  std::vector<std::shared_ptr<Pool>> pools;
  qint64 began = 0;
};

QCoro::Task<> raceAttempt(std::shared_ptr<State> s, std::shared_ptr<HostRace> race, HttpRequest request, QString host,
                          bool first, qint64 timeoutMs) {
  NetDeps& d = s->deps;
  std::exception_ptr failure;
  std::shared_ptr<Pool> pool;
  const qint64 began = d.clock.nowMs();
  // A host released after the race was won comes here: it opens no pool and sends nothing, but is
  // still counted off below.
  if (race->decided) {
    failure = socketError(QStringLiteral("lost the race"));
  } else {
    try {
      pool = directPool(s);
      race->pools.push_back(pool);
      HttpResponse response = co_await attemptOn(pool, copyFor(request, host), timeoutMs, d.clock);
      if (race->decided) {
        pool->forceClose();  // a late answer: dropped with its connection
      } else {
        race->decided = true;
        wlog(QStringLiteral("net %1 %2: %3 won in %4 ms")
                 .arg(QString::fromLatin1(request.method), request.url.path(), host)
                 .arg(d.clock.nowMs() - race->began));
        d.net._worked(host);
        // The winner's pool stays open because the response body is still to be read from it. The
        // losers' sends fail from the close, and since the race is decided those errors are not
        // logged.
        for (auto& p : race->pools)
          if (p != pool) p->forceClose();
        d.clock.cancel(race->delayTimer);
        // Also needed on a win: joinLater may still be waiting, and without this its coroutine
        // would never end.
        race->release.resolve();
        race->won.resolve(std::move(response));
        spawnQuiet(d.net.refreshMirrors(d));
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    if (!race->decided) {
      race->last = failure;
      logAttempt(request, host, failure, d.clock.nowMs() - began);
    }
    if (pool) pool->forceClose();
    // A failed first host gives up the rest of its head start, so the later hosts need not wait
    // for the timer.
    if (first) race->release.resolve();
  }
  // Each attempt counts off once, whatever its outcome. With three hosts that all fail, running
  // goes 3, 2, 1, 0 and the caller gets the error of the last one to fail.
  if (--race->running == 0 && !race->decided) {
    race->decided = true;
    race->won.reject(race->last ? race->last : socketError(QStringLiteral("unreachable")));
  }
}

// Hosts 2..n start together once the first host's head start is over or it failed.
QCoro::Task<> joinLater(std::shared_ptr<State> s, std::shared_ptr<HostRace> race, HttpRequest request, QStringList hosts,
                        qint64 timeoutMs) {
  co_await race->release;
  // If the first host's failure released the wait, the timer is still pending and no longer
  // needed.
  s->deps.clock.cancel(race->delayTimer);
  for (const QString& h : hosts) spawnQuiet(raceAttempt(s, race, request, h, false, timeoutMs));
}

QCoro::Task<HttpResponse> raceHosts(std::shared_ptr<State> s, HttpRequest request, QStringList hosts, qint64 delayMs,
                                    qint64 timeoutMs) {
  // first() below needs a non-empty list. sendOn can pass an empty one when the remembered host
  // was the only host and has just failed.
  if (hosts.isEmpty()) throw SocketError(QStringLiteral("unreachable"));
  auto race = std::make_shared<HostRace>();
  race->running = int(hosts.size());
  race->began = s->deps.clock.nowMs();
  spawnQuiet(raceAttempt(s, race, request, hosts.first(), true, timeoutMs));
  const QStringList later = hosts.mid(1);
  if (!later.isEmpty()) {
    if (delayMs <= 0) {
      for (const QString& h : later) spawnQuiet(raceAttempt(s, race, request, h, false, timeoutMs));
    } else {
      // The timer holds the race weakly, so it does not prolong the life of a finished one.
      race->delayTimer = s->deps.clock.schedule(delayMs, [weak = std::weak_ptr<HostRace>(race)]() {
        if (auto r = weak.lock()) r->release.resolve();
      });
      spawnQuiet(joinLater(s, race, request, later, timeoutMs));
    }
  }
  co_return co_await race->won;
}

// ---- send -----------------------------------------------------------------------------

QCoro::Task<HttpResponse> sendOn(std::shared_ptr<State> s, HttpRequest request, qint64 tryTimeout) {
  NetDeps& d = s->deps;
  Net& net = d.net;
  // Comes before any question to net, since the choice of route below depends on what it holds.
  net.load();
  if (!net.ours(request.url.host())) co_return co_await sendPlain(s, std::move(request));

  const bool isGet = request.method == "GET";
  const qint64 timeoutMs = isGet ? tryTimeout : NetClient::kOtherTimeoutMs;
  std::exception_ptr last;

  // The back-off is checked first, so during it the proxy is not even probed. Only a timeout
  // starts a back-off; after any other failure the next request tries the proxy again.
  if (d.clock.nowMs() > net._proxyBadUntil && co_await proxyListening(s)) {
    const qint64 began = d.clock.nowMs();
    try {
      HttpResponse response = co_await sendProxied(s, request, timeoutMs);
      spawnQuiet(net.refreshMirrors(d));
      co_return response;
    } catch (...) {
      last = std::current_exception();
    }
    logAttempt(request, QStringLiteral("proxy"), last, d.clock.nowMs() - began);
    if (isTimeout(last)) net._proxyBadUntil = d.clock.nowMs() + NetClient::kProxyBackOffMs;
  }

  const std::optional<QString> remembered = net.remembered();
  // True also when no host is remembered, so beyond the GET branch's first test remembered always
  // has a value.
  const bool mainDue = !remembered || net._mainDue();
  if (mainDue) net._triedMain();
  QStringList hosts = net.hosts();

  if (isGet) {
    if (!remembered || tryTimeout <= NetClient::kAlwaysRaceUpToMs || mainDue) {
      // When the main host is due, all hosts start together; otherwise the first in the list gets
      // kHeadStartMs alone.
      const qint64 delay = mainDue ? 0 : NetClient::kHeadStartMs;
      co_return co_await raceHosts(s, std::move(request), std::move(hosts), delay, timeoutMs);
    }
    try {
      co_return co_await one(s, request, *remembered, timeoutMs);
    } catch (...) {
    }
    // Reached only after the remembered host failed, so it is left out and the others start
    // without delay. The wait can thus reach two timeouts, one for each stage. The race stands
    // after the handler because co_await is not allowed inside a catch block.
    hosts.removeAll(*remembered);
    co_return co_await raceHosts(s, std::move(request), std::move(hosts), 0, timeoutMs);
  }

  // Other methods go to one host at a time: a POST must not reach the backend twice.
  if (mainDue) {
    const std::optional<QString> picked = co_await net._pick(d);
    if (picked) {
      // Removing before prepending puts the picked host first without trying it twice.
      hosts.removeAll(*picked);
      hosts.prepend(*picked);
    }
  }
  for (const QString& host : hosts) {
    try {
      co_return co_await one(s, request, host, timeoutMs);
    } catch (...) {
      last = std::current_exception();
    }
  }
  // With no hosts at all, last may still hold the proxy's error, which is then the one reported.
  if (last) std::rethrow_exception(last);
  throw SocketError(QStringLiteral("unreachable"));
}

QCoro::Task<HttpReply> fetchOn(std::shared_ptr<State> s, HttpRequest request, qint64 tryTimeout, qint64 maxBytes) {
  HttpResponse response = co_await sendOn(s, std::move(request), tryTimeout);
  HttpReply reply;
  reply.status = response.status();
  reply.headers = response.headers();
  reply.url = response.url();
  reply.body = co_await response.readAll(maxBytes);
  co_return reply;
}

}  // namespace

// ---- NetClient ------------------------------------------------------------------------

NetClient::NetClient() : NetClient(NetDeps{}) {}

NetClient::NetClient(Deps deps) : _s(std::make_shared<State>(std::move(deps))) {}

// Running requests share the State, so destroying the client would not stop them by itself; the
// forced close does.
NetClient::~NetClient() { close(true); }

// tryTimeout is read at the call, so a later change affects only later requests.
QCoro::Task<HttpResponse> NetClient::send(HttpRequest request) { return sendOn(_s, std::move(request), tryTimeout); }

QCoro::Task<HttpReply> NetClient::get(QUrl url, HttpHeaders headers, qint64 maxBytes) {
  HttpRequest request(std::move(url));
  request.headers = std::move(headers);
  return fetchOn(_s, std::move(request), tryTimeout, maxBytes);
}

QCoro::Task<HttpReply> NetClient::post(QUrl url, QByteArray body, HttpHeaders headers, qint64 maxBytes) {
  HttpRequest request(std::move(url), "POST");
  request.body = std::move(body);
  request.headers = std::move(headers);
  return fetchOn(_s, std::move(request), tryTimeout, maxBytes);
}

// Goes straight to the host race, without the proxy or the remembered host that sendOn would try.
QCoro::Task<HttpResponse> NetClient::_raceHosts(HttpRequest request, QStringList hosts, qint64 delayMs, qint64 timeoutMs) {
  return raceHosts(_s, std::move(request), std::move(hosts), delayMs, timeoutMs);
}

bool NetClient::cloudflare(const QHostAddress& address) {
  if (address.protocol() != QAbstractSocket::IPv4Protocol) return false;
  for (const QString& range : settings::cdnRanges())
    if (address.isInSubnet(QHostAddress::parseSubnet(range))) return true;
  return false;
}

QList<QHostAddress> NetClient::_withEdges(const Net& net, const QString& host, QList<QHostAddress> addresses) {
  // Both tests must pass: the host is served through the CDN and is one of ours. Edges are
  // appended after the resolved addresses, so those start first in the race, and an edge already
  // listed is not added again.
  if (!fronted(host, addresses) || !net.ours(host)) return addresses;
  for (const QString& edge : settings::cdnEdges()) {
    const QHostAddress a(edge);
    if (!a.isNull() && !addresses.contains(a)) addresses << a;
  }
  return addresses;
}

void NetClient::close(bool drop) {
  // Set before any pool is closed: a request that resumes because of the close and tries another
  // host then gets Closed from newPool, and the list being walked does not grow.
  _s->closed = true;
  for (auto& pool : _s->pools) {
    pool->http.close();
    if (drop) pool->forceClose();
  }
  // Without drop the pools stay listed, so a later forced close, such as the destructor's, can
  // still end them.
  if (drop) _s->pools.clear();
}

QString NetClient::logText(const QString& text) {
  // Keeps the first line, squeezes runs of whitespace to one space and then cuts to kLogTextMax. "
  // a   b" followed by more lines becomes "a b", and a text that begins with a line break becomes
  // empty.
  return text.section(QLatin1Char('\n'), 0, 0).simplified().left(kLogTextMax);
}

}  // namespace kestro
