/*
 * Finds the country where a WireGuard server leaves the internet and turns it into a flag or a
 * place name. Hosts in the built-in table are answered from there; for others learn() asks two
 * services through askJson() and keeps a code only when both agree. Learned codes live in _cc
 * under the key from idOf(); load() fills it from the preference and learn() writes it back.
 * flag() draws on both sources, place() on the table alone. Changes to _cc are followed by bump(),
 * which tells the views to look again.
 */
#include "geo.h"

#include <QRegularExpression>

#include "kit/async.h"
#include "kit/settings.h"
#include "l10n/lang.h"
#include "net.h"
#include "servers.h"
#include "settings_defaults.h"

namespace kestro {

namespace geo {

ProxyChoice defaultProxy() { return ProxyChoice::thenDirect(QString::fromLatin1(NetClient::kProxyHost), NetClient::kProxyPort); }

QString userAgent() { return QStringLiteral("Kestro/" KESTRO_VERSION); }

namespace {
QCoro::Task<HttpReply> fetchOnce(HttpClient& client, QUrl url) {
  HttpRequest request(std::move(url));
  request.headers = {{QByteArrayLiteral("User-Agent"), userAgent().toUtf8()}};
  co_return co_await client.fetch(std::move(request));
}
}  // namespace

QCoro::Task<std::optional<Json>> askJson(QUrl url, ProxyChoice proxy, Clock& clock) {
  HttpClient client(clock);
  client.setConnectTimeout(8'000);
  client.setProxy(std::move(proxy));
  std::optional<Json> out;
  try {
    HttpReply reply = co_await withTimeout(fetchOnce(client, std::move(url)), 12'000, QStringLiteral("geolocation"), clock);
    if (reply.status == 200) {
      std::optional<Json> j = tryParseJson(reply.body);
      if (j && j->is_object()) out = std::move(*j);
    }
  } catch (...) {
    // Unreachable, slow or broken services change nothing.
  }
  // Reached on success and failure alike, since the catch swallows everything. withTimeout only
  // stops waiting when time runs out and does not end the fetch itself.
  client.forceClose();
  co_return out;
}

QString textOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return fromStd(it->get<std::string>());
  // dump() gives the JSON spelling, so the number 42 becomes "42" and a boolean becomes "true" or
  // "false".
  if (it->is_number() || it->is_boolean()) return fromStd(it->dump());
  return {};
}

}  // namespace geo

namespace {

// The maker's own WireGuard hosts: label → country.
const QHash<QString, QString>& knownHosts() {
  // Labels are in lower case because knownCc() lowers the host before it searches here. A country
  // added here also needs a row in places(), or its servers show a flag but no place.
  static const QHash<QString, QString> table = {
      {"vs2", "DE"},  {"vs3", "TR"},  {"vs4", "AT"},  {"vs5", "US"},  {"vs6", "GB"},  {"vs7", "FR"},  {"vs8", "SE"},
      {"vs9", "NL"},  {"vs10", "AE"}, {"vs11", "DE"}, {"vs12", "FI"}, {"vs13", "TR"}, {"vs14", "UA"}, {"vs15", "US"},
      {"vs16", "GB"}, {"vs17", "FR"}, {"vs18", "NL"}, {"vs19", "NL"}, {"vs20", "DE"}, {"vs21", "DE"}, {"vs22", "TR"},
      {"vs23", "TR"}, {"vs24", "US"}, {"vs25", "US"}, {"ir", "IR"},
  };
  return table;
}

// Country · city of the known hosts' codes, in the order fa, en, tr, ar, ru.
const QHash<QString, QStringList>& places() {
  // place() indexes these lists by language, so a new row needs all five texts in this order.
  static const QHash<QString, QStringList> table = {
      {"DE", {"آلمان · نورنبرگ", "Germany · Nuremberg", "Almanya · Nürnberg", "ألمانيا · نورنبرغ", "Германия · Нюрнберг"}},
      {"TR", {"ترکیه · استانبول", "Türkiye · Istanbul", "Türkiye · İstanbul", "تركيا · إسطنبول", "Турция · Стамбул"}},
      {"AT", {"اتریش · وین", "Austria · Vienna", "Avusturya · Viyana", "النمسا · فيينا", "Австрия · Вена"}},
      {"US", {"آمریکا · نیوجرسی", "United States · New Jersey", "ABD · New Jersey", "الولايات المتحدة · نيوجيرسي", "США · Нью-Джерси"}},
      {"GB", {"انگلستان · لندن", "United Kingdom · London", "Birleşik Krallık · Londra", "المملكة المتحدة · لندن", "Великобритания · Лондон"}},
      {"FR", {"فرانسه · گراولین", "France · Gravelines", "Fransa · Gravelines", "فرنسا · غرافلين", "Франция · Гравлин"}},
      {"SE", {"سوئد · استکهلم", "Sweden · Stockholm", "İsveç · Stockholm", "السويد · ستوكهولم", "Швеция · Стокгольм"}},
      {"NL", {"هلند · آمستردام", "Netherlands · Amsterdam", "Hollanda · Amsterdam", "هولندا · أمستردام", "Нидерланды · Амстердам"}},
      {"AE", {"امارات · دبی", "UAE · Dubai", "BAE · Dubai", "الإمارات · دبي", "ОАЭ · Дубай"}},
      {"FI", {"فنلاند · هلسینکی", "Finland · Helsinki", "Finlandiya · Helsinki", "فنلندا · هلسنكي", "Финляндия · Хельсинки"}},
      // Kyiv in Persian keeps its zero-width non-joiner (U+200C) between the two ی.
      {"UA", {"اوکراین · کی\u200Cیف", "Ukraine · Kyiv", "Ukrayna · Kiev", "أوكرانيا · كييف", "Украина · Киев"}},
      {"IR", {"ایران · تهران", "Iran · Tehran", "İran · Tahran", "إيران · طهران", "Иран · Тегеран"}},
  };
  return table;
}

const QRegularExpression& twoUpper() {
  static const QRegularExpression re(QStringLiteral("^[A-Z]{2}$"));
  return re;
}

}  // namespace

WgGeo::WgGeo() : WgGeo(Deps{}) {}
WgGeo::WgGeo(Deps deps) : _d(std::move(deps)) {}

WgGeo& WgGeo::I() {
  static WgGeo* geo = new WgGeo;
  return *geo;
}

Prefs& WgGeo::prefs() const { return _d.prefs ? *_d.prefs : Prefs::I(); }

void WgGeo::bump() {
  ++_rev;
  emit revChanged();
}

// The same text is the key in the stored preference, so another format would leave the countries
// already saved without a match.
QString WgGeo::idOf(const WgConfig& config) { return config.host + QLatin1Char(':') + QString::number(config.port); }

// Compares without regard to case: the suffix is cut off and the whole rest looked up as a label.
// With the suffix ".test", "VS3.test" leaves "vs3" and gives "TR", while "a.vs3.test" leaves
// "a.vs3" and gives none. An empty suffix makes no host known.
std::optional<QString> WgGeo::knownCc(const WgConfig& config) {
  const QString host = config.host.toLower();
  const QString suffix = settings::wgHostSuffix().toLower();
  if (suffix.isEmpty() || !host.endsWith(suffix)) return std::nullopt;
  const auto it = knownHosts().constFind(host.chopped(suffix.size()));
  if (it == knownHosts().cend()) return std::nullopt;
  return *it;
}

std::optional<QString> WgGeo::learned(const QString& id) const {
  const auto it = _cc.constFind(id);
  if (it == _cc.cend()) return std::nullopt;
  return *it;
}

QCoro::Task<> WgGeo::load() {
  if (_loaded) co_return;
  _loaded = true;
  try {
    if (const std::optional<QString> stored = prefs().find(keys::wgExitCc)) {
      const std::optional<Json> j = tryParseJson(stored->toUtf8());
      // Entries that are not strings are skipped one by one, so a bad entry does not cost the
      // others. The codes themselves are not checked here but in flag().
      if (j && j->is_object())
        for (const auto& [id, cc] : j->items())
          if (cc.is_string()) _cc.insert(fromStd(id), fromStd(cc.get<std::string>()));
    }
  } catch (...) {
  }
  bump();
}

std::optional<QString> WgGeo::flag(const WgConfig& config) {
  // QCoro tasks start at once and load() has no suspension point, so _cc is already filled for the
  // lookup below. The first call therefore emits revChanged before it returns.
  if (!_loaded) spawnQuiet(load());
  std::optional<QString> cc = knownCc(config);
  if (!cc) cc = learned(idOf(config));
  // A learned code may come straight from the preference, where load() accepts any string, so its
  // form is checked before a flag is made of it.
  if (!cc || !twoUpper().match(*cc).hasMatch()) return std::nullopt;
  return servers::flag(*cc);
}

std::optional<QString> WgGeo::place(const WgConfig& config, const QString& language) {
  const std::optional<QString> cc = knownCc(config);
  if (!cc) return std::nullopt;
  const auto it = places().constFind(*cc);
  if (it == places().cend()) return std::nullopt;
  static const QStringList order = {"fa", "en", "tr", "ar", "ru"};
  const qsizetype column = order.indexOf(language);
  // indexOf gives -1 for a language outside the list, which falls back to column 1, English.
  return it->at(column < 0 ? 1 : column);
}

std::optional<QString> WgGeo::place(const WgConfig& config) const { return place(config, Lang::I().code()); }

QCoro::Task<std::optional<QString>> WgGeo::_code(QUrl url, const char* field) {
  static const QRegularExpression letters(QStringLiteral("^[A-Za-z]{2}$"));
  const std::optional<Json> j = co_await geo::askJson(std::move(url), _d.proxy, _d.clock);
  if (!j) co_return std::nullopt;
  const auto it = j->find(field);
  if (it == j->end() || !it->is_string()) co_return std::nullopt;
  const QString code = fromStd(it->get<std::string>());
  if (!letters.match(code).hasMatch()) co_return std::nullopt;
  // Raised to upper case so that "de" from one service equals "DE" from the other in learn(), and
  // so that flag() accepts the code.
  co_return code.toUpper();
}

QCoro::Task<> WgGeo::learn(QString link) {
  // The flag spans all the waits below, so two runs cannot interleave their questions and writes.
  if (_learning) co_return;
  _learning = true;
  try {
    // The stored codes must be in _cc first: the save below writes the whole table and would
    // otherwise erase the countries learned in earlier runs.
    co_await load();
    const WgConfig config = WgConfig::parseLink(link);
    if (!knownCc(config)) {
      co_await sleepFor(2'000, _d.clock);
      const std::optional<QString> a = co_await _code(QUrl(settings::geoAUrl()), "country");
      const std::optional<QString> b = co_await _code(QUrl(settings::geoBUrl()), "country_code");
      // Both must agree; an Iranian answer means the question did not leave through the tunnel.
      if (a && b && *a == *b && *a != QLatin1String("IR") && learned(idOf(config)) != a) {
        // Reached only for a new or changed country, so a reconnect with the same answer neither
        // rebuilds views nor writes. The views are told before the save, so they do not depend on
        // its success.
        _cc.insert(idOf(config), *a);
        bump();
        Json all = Json::object();
        for (auto it = _cc.cbegin(); it != _cc.cend(); ++it) all[toStd(it.key())] = toStd(it.value());
        co_await prefs().set(keys::wgExitCc, toJsonText(all));
      }
    }
  } catch (...) {
  }
  // Also reached after a failure, such as a link that does not parse; otherwise no later server
  // could be learned.
  _learning = false;
}

}  // namespace kestro
