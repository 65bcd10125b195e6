#include "net_hosts.h"

#include <QRegularExpression>

#include "kit/async.h"
#include "kit/ed25519.h"
#include "kit/keys.h"
#include "kit/log.h"
#include "kit/settings.h"
#include "net.h"

namespace kestro {

namespace {

// The names of one array of the mirror list: well-formed ones only, capped.
QStringList names(const Json& list, const char* key) {
  static const QRegularExpression good(QStringLiteral("^[a-z0-9.-]{4,253}$"));
  QStringList out;
  if (!list.is_array()) return out;
  int dropped = 0;
  for (const Json& n : list) {
    if (!n.is_string()) continue;
    const QString name = fromStd(n.get<std::string>());
    if (!good.match(name).hasMatch()) continue;
    if (out.size() >= Net::kMaxNames) {
      ++dropped;
      continue;
    }
    out << name;
  }
  if (dropped > 0)
    wlog(QStringLiteral("net mirrors: %1 kept %2 names, dropped %3").arg(QString::fromLatin1(key)).arg(out.size()).arg(dropped));
  return out;
}

// The mirror fetch's request: the list's path on the host, with the header the backend
// expects on it.
HttpRequest mirrorsRequest(const QString& host) {
  HttpRequest request(QUrl(Net::origin(host) + settings::mirrorsPath()));
  request.headers << qMakePair(QByteArray("X-Kestro"), QByteArray("1"));
  return request;
}

// A body that is strict UTF-8 JSON holding an object, else nothing.
std::optional<Json> mirrorsDocument(const QByteArray& body) {
  if (!decodeUtf8Strict(body)) return std::nullopt;
  std::optional<Json> doc = tryParseJson(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

// The whole fetch owns its client and response, so that a time-out around it may leave it
// running without anything it uses going away.
QCoro::Task<HttpReply> fetchMirrors(std::shared_ptr<NetClient> client, HttpRequest request) {
  HttpResponse response = co_await client->send(std::move(request));
  HttpReply reply;
  reply.status = response.status();
  reply.body = co_await response.readAll(Net::kMirrorsMaxBody);
  co_return reply;
}

// The client rides along: the response's connection belongs to it.
QCoro::Task<QByteArray> readMirrors(std::shared_ptr<NetClient> /*client*/, HttpResponse response) {
  co_return co_await response.readAll(Net::kMirrorsMaxBody);
}

}  // namespace

Net::Net() : Net(Deps{}) {}

Net::Net(Deps deps) : _d(deps) {}

Net& Net::I() {
  static auto* n = new Net;
  return *n;
}

QString Net::origin(const QString& host) {
  const int port = settings::backendPort();
  return QStringLiteral("https://") + host + (port == 443 ? QString() : QLatin1Char(':') + QString::number(port));
}

QStringList Net::builtList() {
  QStringList out = settings::extraHosts();
  out << settings::fallback1Domain() << settings::fallback2Domain();
  return out;
}

void Net::load() {
  if (_loaded) return;
  _loaded = true;
  try {
    const QString host = _d.prefs.get(keys::netHost);
    if (!host.isEmpty()) _host = host;
    _mainAt = _d.prefs.get(keys::netMainAt);
    const QString doc = _d.prefs.get(keys::netMirrors);
    if (!doc.isEmpty())
      if (const std::optional<Json> j = tryParseJson(doc.toUtf8()); j && j->is_object()) _use(*j, false);
    _mirrorsAt = _d.prefs.get(keys::netMirrorsAt);
  } catch (...) {
  }
}

QString Net::primary() const {
  if (!_signed.isEmpty() && _signed.first() != settings::mainDomain()) return _signed.first();
  return settings::fallback1Domain();
}

QString Net::webHost() const { return _host ? *_host : primary(); }

QStringList Net::hosts() const {
  QStringList all;
  if (_host) all << *_host;
  all << settings::mainDomain() << primary() << settings::fallback1Domain() << _signed << builtList();
  all.removeDuplicates();  // keeps the first occurrence
  return all;
}

bool Net::ours(const QString& host) const {
  QString h = host.toLower();
  if (h.startsWith(QLatin1String("www."))) h = h.mid(4);
  return h == settings::mainDomain() || _signed.contains(h) || _all.contains(h) || builtList().contains(h);
}

void Net::_worked(const QString& host) {
  if (_host && *_host == host) return;
  _host = host;
  spawnQuiet(_d.prefs.set(keys::netHost, host));
}

bool Net::_mainDue() const { return _d.clock.nowMs() - _mainAt > kMainDueMs; }

void Net::_triedMain() {
  const qint64 now = _d.clock.nowMs();
  if (now - _mainAt < kMainRecordGapMs) return;
  _mainAt = now;
  spawnQuiet(_d.prefs.set(keys::netMainAt, now));
}

bool Net::_mirrorsDue() {
  const qint64 now = _d.clock.nowMs();
  if (now - _mirrorsAt < kMirrorsEveryMs) return false;
  // Set before the fetch: concurrent triggers make one fetch, and a failed one waits 6 hours.
  _mirrorsAt = now;
  return true;
}

bool Net::_use(const Json& doc, bool save) {
  try {
    if (!doc.is_object()) return false;
    const auto payload = doc.find("payload");
    const auto sig = doc.find("sig");
    if (payload == doc.end() || sig == doc.end() || !payload->is_string() || !sig->is_string()) return false;
    const std::string& text = payload->get_ref<const std::string&>();
    const QByteArray message(text.data(), qsizetype(text.size()));
    const auto key = QByteArray::fromBase64Encoding(settings::mirrorKey().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const auto signature =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(sig->get<std::string>()), QByteArray::AbortOnBase64DecodingErrors);
    if (!key || !signature || !Ed25519::verify(*key, message, *signature)) return false;
    // The signature covers the bytes; they must still be text to be read.
    const std::optional<QString> utf8 = decodeUtf8Strict(message);
    if (!utf8) return false;
    const std::optional<Json> list = tryParseJson(message);
    if (!list || !list->is_object()) return false;

    const auto field = [&](const char* k) { return list->contains(k) ? names((*list)[k], k) : QStringList(); };
    _signed = field("domains");
    _all = field("all");
    if (_host && *_host != settings::mainDomain() && !ours(*_host)) _host.reset();  // stored value stays until the next answer
    if (save) {
      const QString stored = toJsonText(Json{{"payload", text}, {"sig", sig->get<std::string>()}});
      // Both change in memory now, in this order, and reach the disk in one write.
      spawnQuiet(_d.prefs.set(keys::netMirrors, stored));
      spawnQuiet(_d.prefs.set(keys::netMirrorsAt, _d.clock.nowMs()));
    }
    return true;
  } catch (...) {
    return false;
  }
}

// A client of its own for this host list, with the caller's way out.
std::shared_ptr<NetClient> Net::_client(const NetDeps& via) {
  return std::make_shared<NetClient>(NetDeps{.net = *this,
                                             .dns = via.dns,
                                             .clock = via.clock,
                                             .proxyHost = via.proxyHost,
                                             .proxyPort = via.proxyPort,
                                             .plainProxy = via.plainProxy});
}

QCoro::Task<> Net::refreshMirrors(NetDeps via) {
  if (!_mirrorsDue()) co_return;
  Clock& clock = _d.clock;
  auto client = _client(via);
  bool timedOut = false;
  try {
    const QString host = _host ? *_host : settings::mainDomain();
    auto fetch = fetchMirrors(client, mirrorsRequest(host));
    const HttpReply reply = co_await withTimeout(std::move(fetch), kRefreshMs, QStringLiteral("mirror list"), clock);
    if (reply.status == 200)
      if (const std::optional<Json> doc = mirrorsDocument(reply.body)) _use(*doc, true);
  } catch (...) {
    timedOut = isTimeout(std::current_exception());
  }
  // A fetch cut off by the time-out is of no more use: its connection goes too.
  client->close(timedOut);
}

QCoro::Task<std::optional<QString>> Net::_pick(NetDeps via) {
  Clock& clock = _d.clock;
  auto client = _client(via);
  std::optional<HttpResponse> response;
  try {
    response.emplace(co_await client->_raceHosts(mirrorsRequest(settings::mainDomain()), hosts(), 0, kPickTryMs));
  } catch (...) {
    client->close();
    co_return std::nullopt;
  }
  bool timedOut = false;
  try {
    const int status = response->status();
    auto read = readMirrors(client, std::move(*response));
    const QByteArray body = co_await withTimeout(std::move(read), kPickBodyMs, QStringLiteral("mirror list"), clock);
    if (status == 200) {
      if (const std::optional<Json> doc = mirrorsDocument(body)) {
        _use(*doc, true);
        _mirrorsAt = clock.nowMs();
      }
    }
  } catch (...) {
    timedOut = isTimeout(std::current_exception());
  }
  client->close(timedOut);
  co_return std::optional<QString>(_host);  // a copy: QCoro moves from a non-const lvalue
}

}  // namespace kestro
