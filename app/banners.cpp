/*
 * Remembers closed banners as a list of text keys that is read from the preferences once on first
 * use, or by load, and written back whole after each new key.
 */
#include "banners.h"

#include "kit/async.h"

namespace kestro {

Banners::Banners() : Banners(Deps{}) {}

Banners::Banners(Deps deps) : _d(deps) {}

Banners& Banners::I() {
  static Banners* banners = new Banners;  // never freed
  return *banners;
}

QCoro::Task<> Banners::load() {
  _closed = _d.prefs.get(keys::closedBanners);
  _loaded = true;
  co_return;
}

void Banners::_ensureLoaded() const {
  if (_loaded) return;
  _closed = _d.prefs.get(keys::closedBanners);
  _loaded = true;
}

// Service 7, finished, expiring "2030-01-01" with a total of 50 gives "7|f|2030-01-01|50"; a null
// total_gb counts as absent.
QString Banners::_key(const Json& service, bool finished) {
  const bool hasTotal = service.is_object() && service.contains("total_gb") && !service["total_gb"].is_null();
  return QString::number(jsonInt(service, "id")) + (finished ? QStringLiteral("|f|") : QStringLiteral("|l|")) +
         jsonFieldText(service, "expires_at") + QLatin1Char('|') + jsonFieldText(service, hasTotal ? "total_gb" : "gb");
}

bool Banners::closed(const Json& service, bool finished) const {
  _ensureLoaded();
  return _closed.contains(_key(service, finished));
}

void Banners::close(const Json& service, bool finished) {
  _ensureLoaded();
  const QString key = _key(service, finished);
  if (_closed.contains(key)) return;
  // Memory changes first, so closed() answers true before the background write ends.
  _closed << key;
  spawnQuiet(_d.prefs.set(keys::closedBanners, _closed));
}

}  // namespace kestro
