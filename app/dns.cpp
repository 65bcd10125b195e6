/*
 * Turns a host name into addresses, moving on to the next source only when the one before gave
 * nothing usable. Dns::resolve tries an address literal, its cache, SystemResolver, fixedAddresses
 * and finally doh, and caches a non-empty answer from the last three for 20 minutes. doh starts
 * one askInto task per endpoint; the tasks report through a shared DohRace, and doh waits for them
 * to end before it returns. Failed lookups become empty lists, so an empty result is what callers
 * have to handle.
 */
#include "dns.h"

#include <QHostInfo>
#include <QUrl>
#include <memory>
#include <vector>

#include "kit/async.h"
#include "kit/http_client.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/settings.h"

namespace kestro {

namespace {

class QtResolver final : public SystemResolver {
 public:
  QCoro::Task<QList<QHostAddress>> lookup(QString host) override {
    // Context of the callback below. It lives in the coroutine frame, so if the frame is destroyed
    // before the lookup ends, Qt does not call back.
    QObject guard;
    Deferred<QList<QHostAddress>> done;
    QHostInfo::lookupHost(host, &guard, [done](const QHostInfo& info) mutable {
      QList<QHostAddress> out;
      for (const QHostAddress& a : info.addresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol) out << a;
      done.resolve(out);
    });
    co_return co_await done;
  }
};

// Unparsable entries are dropped and the rest keep their order; bogus() is not applied to them.
QList<QHostAddress> addresses(const QStringList& texts) {
  QList<QHostAddress> out;
  for (const QString& t : texts) {
    QHostAddress a;
    if (a.setAddress(t)) out << a;
  }
  return out;
}

// One DNS-over-HTTPS query; any failure gives an empty list.
QCoro::Task<QList<QHostAddress>> ask(std::shared_ptr<HttpClient> client, QUrl url, Clock& clock) {
  QList<QHostAddress> out;
  try {
    HttpRequest request(url);
    request.headers << qMakePair(QByteArray("Accept"), QByteArray("application/dns-json"));
    request.proxy = ProxyChoice::direct();
    const QString what = QStringLiteral("dns over https");
    // Head and body each get their own 6 s, so one query could take 12 s by itself; doh's 7 s
    // limit cuts that short.
    HttpResponse response = co_await withTimeout(client->send(std::move(request)), Dns::kDohStepMs, what, clock);
    const QByteArray body = co_await withTimeout(response.readAll(Dns::kDohMaxBody), Dns::kDohStepMs, what, clock);
    const std::optional<QString> text = decodeUtf8Strict(body);
    if (!text) co_return out;
    const Json j = parseJson(*text);
    if (!j.is_object()) co_return out;
    const auto answers = j.find("Answer");
    if (answers == j.end() || !answers->is_array()) co_return out;
    for (const Json& a : *answers) {
      if (!a.is_object()) continue;
      const auto type = a.find("type");
      const auto data = a.find("data");
      // Type 1 is an A record. The same list may hold the CNAME steps that led to it, which are
      // passed over.
      if (type == a.end() || !type->is_number_integer() || type->get<qint64>() != 1) continue;
      if (data == a.end() || !data->is_string()) continue;
      // An A record holds an IPv4 address in dotted form; Qt would also take "127.1" or IPv6.
      const QString t = fromStd(data->get<std::string>());
      QHostAddress addr;
      if (!addr.setAddress(t) || addr.protocol() != QAbstractSocket::IPv4Protocol || addr.toString() != t) continue;
      if (!Dns::bogus(addr) && !out.contains(addr)) out << addr;
    }
  } catch (...) {
    out.clear();
  }
  co_return out;
}

// State shared by doh and its askInto tasks, held by shared_ptr so that the last holder frees it.
// left goes down only for empty answers, running for every ended query.
struct DohRace {
  Deferred<QList<QHostAddress>> done;
  int left = 0;     // queries without an answer yet
  int running = 0;  // queries not wound down yet
  Deferred<> allEnded;
  std::vector<std::shared_ptr<HttpClient>> clients;
};

// With three endpoints, two empty answers take left from 3 to 1 and publish nothing; a third empty
// one brings it to 0 and ends the race with an empty list. A usable answer resolves done without
// waiting for the others.
QCoro::Task<> askInto(std::shared_ptr<DohRace> race, std::shared_ptr<HttpClient> client, QUrl url, Clock& clock) {
  const QList<QHostAddress> got = co_await ask(client, std::move(url), clock);
  client->forceClose();
  if (!got.isEmpty())
    race->done.resolve(got);
  else if (--race->left == 0)
    race->done.resolve(QList<QHostAddress>());
  if (--race->running == 0) race->allEnded.resolve();
}

bool inRange(quint32 ip, quint32 net, int bits) {
  const quint32 mask = bits == 0 ? 0 : ~quint32(0) << (32 - bits);
  return (ip & mask) == (net & mask);
}

}  // namespace

SystemResolver& SystemResolver::I() {
  static auto* r = new QtResolver;
  return *r;
}

Dns::Dns() : Dns(Deps{}) {}

// Deps holds references: the resolver and the clock must outlive this object.
Dns::Dns(Deps deps) : _d(deps) {}

Dns& Dns::I() {
  static auto* d = new Dns;
  return *d;
}

bool Dns::bogus(const QHostAddress& address) {
  bool mapped = false;
  // mapped also becomes true for a plain IPv4 address, so past the IPv6 branch a false value means
  // there is no IPv4 address to judge.
  const quint32 v4 = address.toIPv4Address(&mapped);
  // An IPv4-mapped IPv6 answer is judged as the IPv4 address it carries.
  if (address.protocol() == QAbstractSocket::IPv6Protocol && !mapped) {
    const QString text = address.toString().toLower();
    return address.isLoopback() || address.isLinkLocal() || text.startsWith(QLatin1String("fc")) ||
           text.startsWith(QLatin1String("fd"));
  }
  if (!mapped) return true;  // neither family: nothing to connect to
  const quint32 first = v4 >> 24;
  if (first == 0 || first == 10 || first == 127 || first >= 224) return true;
  return inRange(v4, 0x64400000, 10)      // 100.64.0.0/10
         || inRange(v4, 0xa9fe0000, 16)   // 169.254.0.0/16
         || inRange(v4, 0xac100000, 12)   // 172.16.0.0/12
         || inRange(v4, 0xc0a80000, 16);  // 192.168.0.0/16
}

QList<QHostAddress> Dns::fixedAddresses(const QString& host) {
  const QString h = host.toLower();
  const QString main = settings::mainDomain().toLower();
  const QString second = settings::fallback2Domain().toLower();
  const QString www = QStringLiteral("www.");
  if (h == main || h == www + main) return addresses(settings::mainDomainIps());
  if (h == second || h == www + second) return addresses(settings::fallback2DomainIps());
  if (h == settings::fallback1Domain().toLower()) return addresses(settings::fallback1DomainIps());
  return {};
}

QCoro::Task<QList<QHostAddress>> Dns::resolve(QString host) {
  QHostAddress literal;
  if (literal.setAddress(host)) co_return QList<QHostAddress>() << literal;

  const QString key = host.toLower();
  // A copy: QCoro's return_value moves from any non-const lvalue it is given, which would
  // empty the cached entry.
  if (auto it = _cache.find(key); it != _cache.end() && it->second.expiresMs > _d.clock.nowMs())
    co_return QList<QHostAddress>(it->second.addresses);

  QList<QHostAddress> result;
  try {
    const QList<QHostAddress> answer =
        co_await withTimeout(_d.system.lookup(host), kSystemTimeoutMs, QStringLiteral("dns"), _d.clock);
    for (const QHostAddress& a : answer)
      if (a.protocol() == QAbstractSocket::IPv4Protocol && !bogus(a) && !result.contains(a)) result << a;
  } catch (...) {
    result.clear();
  }

  if (result.isEmpty()) {
    const QList<QHostAddress> fixed = fixedAddresses(host);
    if (!fixed.isEmpty()) {
      wlog(QStringLiteral("dns ") + host + QStringLiteral(": system answer unusable, Cloudflare IPs"));
      result = fixed;
    }
  }
  // The slowest source comes last: an unknown host may wait 4 s above and about 7 s here.
  if (result.isEmpty()) result = co_await doh(host);

  // An empty result is not stored, so the next call tries again. Fixed addresses are stored too,
  // which spares the host another system lookup until they expire.
  if (!result.isEmpty()) _cache[key] = Entry{result, _d.clock.nowMs() + kCacheMs};
  co_return result;
}

QCoro::Task<QList<QHostAddress>> Dns::doh(QString host) {
  auto race = std::make_shared<DohRace>();
  const QStringList endpoints = settings::dohUrls();
  if (endpoints.isEmpty()) co_return QList<QHostAddress>();
  // Both counters are set before the first task starts: a query failing at once would otherwise
  // bring them to 0 while others are still to come.
  race->left = race->running = int(endpoints.size());
  // Appended as it is, so the endpoint URLs must have no query of their own: "example.com" gives
  // "?name=example.com&type=A".
  const QByteArray query = "?name=" + QUrl::toPercentEncoding(host) + "&type=A";
  Clock& clock = _d.clock;
  auto start = [&](QObject*, Deferred<QList<QHostAddress>> done) {
    race->done = done;
    for (const QString& endpoint : endpoints) {
      auto client = std::make_shared<HttpClient>(clock);
      client->setConnectTimeout(kDohStepMs);
      client->setProxy(ProxyChoice::direct());
      race->clients.push_back(client);
      spawnQuiet(askInto(race, client, QUrl::fromEncoded(endpoint.toUtf8() + query), clock));
    }
  };
  QList<QHostAddress> result;
  try {
    result = co_await withTimeout<QList<QHostAddress>>(kDohOverallMs, QStringLiteral("dns over https"), start, clock);
  } catch (...) {
    result.clear();
  }
  // The slower endpoints are of no more use. Their queries end at once when closed; waiting
  // for that keeps none of them running on a clock that may outlive this call by little.
  for (auto& c : race->clients) c->forceClose();
  if (race->running > 0) co_await race->allEnded;
  co_return result;
}

}  // namespace kestro
