/*
 * Fetches the backend's banner, filters it and keeps the result in _current, from which text,
 * button and link are read anew on each call. A refresh runs through _refresh, which drops a
 * banner that has no text or was closed before, and ends in _setCurrent, the one place that
 * changes _current and signals it. Closing writes the banner's id to the preferences, where the
 * next fetch finds it.
 */
#include "promo_banner.h"

#include <QDesktopServices>

#include "desktop.h"
#include "kit/async.h"
#include "kit/log.h"
#include "kit/settings.h"

namespace kestro {

namespace {
// Gives string and numeric ids one textual form, so 7 and "7" match the same entry of the closed
// list. A missing or null id becomes the empty string.
QString idText(const Json& banner) {
  const auto id = banner.find("id");
  if (id == banner.end() || id->is_null()) return QString();
  return id->is_string() ? fromStd(id->get<std::string>()) : fromStd(id->dump());
}
}  // namespace

PromoBanner::PromoBanner() : PromoBanner(Deps{}) {}

PromoBanner::PromoBanner(Deps deps) : _d(std::move(deps)), _timer(_d.clock) {
  if (!_d.sampleRun) _d.sampleRun = settings::uiTestRun();
}

PromoBanner& PromoBanner::I() {
  static PromoBanner* banner = new PromoBanner;  // never freed
  return *banner;
}

QString PromoBanner::text() const { return _current ? jsonText(*_current, "text").trimmed() : QString(); }

QString PromoBanner::_link() const {
  if (!_current) return QString();
  const QString url = jsonText(*_current, "url");
  return Links::openableOutside(url) ? url : QString();
}

// A label without an openable link is withheld, so no button appears that would do nothing.
QString PromoBanner::button() const {
  if (_link().isEmpty()) return QString();
  return jsonText(*_current, "button").trimmed();
}

bool PromoBanner::tappable() const { return !_link().isEmpty(); }

void PromoBanner::_setCurrent(std::optional<Json> banner) {
  if (!banner && !_current) return;
  _current = std::move(banner);
  emit currentChanged();
}

QCoro::Task<> PromoBanner::_refresh(bool force) {
  if (*_d.sampleRun) co_return;
  if (!_periodic) {
    _periodic = true;
    // The timer passes force, so its fetches skip the gap check below; they still update
    // _fetchedAt and so hold back placements that follow.
    _timer.start(kEveryMs, [this] { refresh(true); }, true);
  }
  const qint64 now = _d.clock.nowMs();
  if (!force && _fetchedAt && now - *_fetchedAt < kLeastGapMs) co_return;
  // Set before the request is awaited, so placements made meanwhile, or soon after a failure, do
  // not fetch again. With a fetch at 0 ms, a placement at 599,999 returns and one at 600,000
  // fetches.
  _fetchedAt = now;
  // The coroutine may outlive the object; the weak pointer is tested after the await, before any
  // member is touched.
  const std::weak_ptr<int> alive = _alive;
  std::optional<Json> banner;
  try {
    banner = co_await _d.api.banner();
  } catch (const BadAnswer&) {
    // An answer of another shape: no banner.
    banner.reset();
  }
  // A network failure or an error answer reached the caller above: the banner stays.
  if (alive.expired()) co_return;
  if (banner && jsonText(*banner, "text").trimmed().isEmpty()) banner.reset();
  if (banner && _d.prefs.get(keys::closedPromo).contains(idText(*banner))) banner.reset();
  if (banner) {
    const QString url = jsonText(*banner, "url");
    if (!url.isEmpty() && !Links::openableOutside(url))
      wlog(QStringLiteral("banner: link of banner %1 not opened (%2)").arg(idText(*banner), QUrl(url).scheme().left(16)));
  }
  _setCurrent(std::move(banner));
}

void PromoBanner::close() {
  if (!_current) return;
  // The id must be read before _setCurrent empties _current.
  const QString id = idText(*_current);
  _setCurrent(std::nullopt);
  QStringList closed = _d.prefs.get(keys::closedPromo);
  // Removing the id first keeps it once in the list and moves it to the newest end; past 30
  // entries the oldest are dropped from the front.
  closed.removeAll(id);
  closed << id;
  while (closed.size() > kClosedKept) closed.removeFirst();
  spawnQuiet(_d.prefs.set(keys::closedPromo, closed));
}

void PromoBanner::tap() {
  const QString url = _link();
  if (url.isEmpty()) return;
  try {
    if (_d.openUrl)
      _d.openUrl(QUrl(url));
    else
      QDesktopServices::openUrl(QUrl(url));
  } catch (...) {
  }
}

}  // namespace kestro
