/*
 * Merges the account's services with the local configs into one list and keeps track of the chosen
 * one. `_remote` holds the account's records as fetched or cached, and _apply() derives `_list`
 * from it by dropping hidden records, expiring old ones and appending the local ones. Refreshing,
 * loading the cache, signing out and local changes all go through _apply() and settle the choice
 * afterwards, since active() reads `_list`. The hidden map has to be loaded before _apply() can
 * filter by it.
 */
#include "services.h"

#include <QDateTime>

#include "engine/wireguard.h"
#include "kit/log.h"

namespace kestro {

namespace {

// Strings come back without JSON quotes and null as an empty text; other values are written as
// JSON, so a numeric name 7 becomes "7".
QString plainText(const Json& v) {
  if (v.is_string()) return fromStd(v.get<std::string>());
  if (v.is_null()) return QString();
  return fromStd(v.dump());
}

bool isWireguard(const Json& r) { return jsonText(r, "protocol") == QLatin1String("wireguard"); }

}  // namespace

Services::Services() : Services(Deps{}) {}

Services::Services(Deps deps) : _d(deps) {}

Services& Services::I() {
  static Services* services = new Services;  // never freed
  return *services;
}

Services::Record Services::current() const {
  if (!_selected) return nullptr;
  for (const Record& r : _list)
    if (jsonInt(*r, "id") == *_selected) return r;
  return nullptr;
}

std::vector<Services::Record> Services::active() const {
  std::vector<Record> out;
  for (const Record& r : _list)
    if (jsonText(*r, "status") == QLatin1String("active")) out.push_back(r);
  return out;
}

// ---------------------------------------------------------------- records

Services::Record Services::expireLocally(const Record& record, qint64 nowMs) {
  if (jsonText(*record, "status") != QLatin1String("active")) return record;
  const QString text = jsonText(*record, "expires_at");
  if (text.isEmpty()) return record;
  QDateTime end = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!end.isValid()) end = QDateTime::fromString(text, Qt::ISODate);
  // A missing or unreadable date counts as no end, and a service ending exactly at `nowMs` is
  // still active.
  if (!end.isValid() || end.toMSecsSinceEpoch() >= nowMs) return record;
  // The record is shared with `_remote`, so the change goes into a copy and the original keeps its
  // status and servers.
  auto copy = std::make_shared<Json>(*record);
  (*copy)["status"] = "finished";
  (*copy)["servers"] = Json::array();
  return copy;
}

QString Services::signature(const Json& record) {
  return jsonFieldText(record, "status") + QLatin1Char('|') + jsonFieldText(record, "expires_at") + QLatin1Char('|') +
         jsonFieldText(record, "total_bytes");
}

Json Services::wireguardRecord(const Json& item) {
  Json r = item;
  const std::pair<const char*, const char*> sizes[] = {
      {"total_bytes", "total_gb"}, {"used_bytes", "used_gb"}, {"remaining_bytes", "left_gb"}};
  for (const auto& [bytes, gb] : sizes) {
    const auto it = item.find(bytes);
    // For example, 5368709120 bytes / 1073741824 = 5.0. A size that is missing or not a number
    // leaves the item's own field, if any, as it was.
    if (it != item.end() && it->is_number()) r[gb] = it->get<double>() / kGiB;
  }
  r["protocol"] = "wireguard";
  r["renew"] = false;
  r["subscription"] = nullptr;
  // A waiting service must not count as active: as "pending" it is left out of active(), and so
  // out of the automatic choice.
  if (jsonBool(item, "waiting") && jsonText(item, "status") == QLatin1String("active")) r["status"] = "pending";
  Json servers = Json::array();
  const auto configs = item.find("configs");
  if (configs != item.end() && configs->is_array()) {
    for (const Json& c : *configs) {
      // An entry without a text `conf` cannot become a link and is skipped; the other configs are
      // still used.
      if (!c.is_object() || !c.contains("conf") || !c["conf"].is_string()) continue;
      const QString name = plainText(c.value("name", Json()));
      servers.push_back(Json{{"name", toStd(name)}, {"link", toStd(WgConfig::toLink(fromStd(c["conf"].get<std::string>()), name))}});
    }
  }
  r["servers"] = std::move(servers);
  return r;
}

// ---------------------------------------------------------------- list and choice

void Services::_apply(std::vector<Record> remote) {
  // localChanged() passes `_remote` itself. The by-value parameter has copied it by now, so this
  // move does not empty the source.
  _remote = std::move(remote);
  const qint64 now = _d.clock.nowMs();
  // Built aside and moved in whole before the signals, so a slot that reads list() sees the
  // finished list.
  std::vector<Record> list;
  list.reserve(_remote.size() + _d.local.items().size());
  for (const Record& r : _remote)
    if (!_isHidden(*r)) list.push_back(expireLocally(r, now));
  for (const Record& r : _d.local.items()) list.push_back(r);
  _list = std::move(list);
  emit listChanged();
  emit changed();
}

void Services::_setSelected(std::optional<qint64> id) {
  // Setting the same id again emits nothing, so a refresh that keeps the choice does not notify
  // listeners of a new one.
  if (id == _selected) return;
  _selected = id;
  emit selectedChanged();
  emit changed();
}

void Services::_setLoading(bool on) {
  if (on == _loading) return;
  _loading = on;
  emit loadingChanged();
}

void Services::_selectFromPreference() {
  const std::vector<Record> act = active();
  if (const std::optional<qint64> chosen = _d.prefs.find(keys::service)) {
    for (const Record& r : act)
      if (jsonInt(*r, "id") == *chosen) {
        _setSelected(chosen);
        return;
      }
  }
  // The fallback is not written to the preference, so the remembered service is chosen again once
  // it is active at a later call.
  _setSelected(act.empty() ? std::nullopt : std::optional(jsonInt(*act.front(), "id")));
}

QCoro::Task<> Services::choose(qint64 id) {
  // The choice takes effect before the write is awaited, so listeners hear of it without waiting
  // for the store.
  _setSelected(id);
  co_await _d.prefs.set(keys::service, id);
}

QCoro::Task<> Services::localChanged(std::optional<qint64> select) {
  _apply(_remote);
  if (select) {
    co_await choose(*select);
    co_return;
  }
  // Unlike _selectFromPreference(), this keeps the present choice while it is active and does not
  // consult the preference.
  const std::vector<Record> act = active();
  for (const Record& r : act)
    if (_selected && jsonInt(*r, "id") == *_selected) co_return;
  _setSelected(act.empty() ? std::nullopt : std::optional(jsonInt(*act.front(), "id")));
}

// ---------------------------------------------------------------- hidden WireGuard services

void Services::_loadHidden() {
  if (_hiddenLoaded) return;
  // Set before parsing, so unreadable stored text leaves the map empty and is not read again.
  _hiddenLoaded = true;
  const std::optional<Json> stored = tryParseJson(_d.prefs.get(keys::wgHidden).toUtf8());
  if (!stored || !stored->is_object()) return;
  for (auto it = stored->begin(); it != stored->end(); ++it)
    if (it.value().is_string()) _hidden[fromStd(it.key())] = fromStd(it.value().get<std::string>());
}

bool Services::_isHidden(const Json& record) const {
  if (!isWireguard(record)) return false;
  const auto it = _hidden.find(QString::number(jsonInt(record, "id")));
  return it != _hidden.end() && it->second == signature(record);
}

QCoro::Task<> Services::removeWireguard(Record record) {
  if (jsonBool(*record, "local")) {
    co_await _d.local.remove(jsonInt(*record, "id"));
  } else {
    // The whole map is written back below; without loading it first, entries stored earlier would
    // be lost.
    _loadHidden();
    _hidden[QString::number(jsonInt(*record, "id"))] = signature(*record);
    Json stored = Json::object();
    for (const auto& [id, sig] : _hidden) stored[toStd(id)] = toStd(sig);
    co_await _d.prefs.set(keys::wgHidden, toJsonText(stored));
  }
  // Filters `_remote` again and, if the removed service was the chosen one, moves the choice to
  // the first active service.
  co_await localChanged();
}

// ---------------------------------------------------------------- refresh

QCoro::Task<std::optional<QList<Json>>> Services::_wireguard(qint64 timeoutMs) {
  // The two outcomes differ for _refresh(): an empty list replaces the known WireGuard services,
  // while nullopt keeps them. No exception leaves this method, so the caller can await the result
  // without a handler.
  try {
    const QList<Json> items = co_await _d.api.wireguard(timeoutMs);
    QList<Json> out;
    out.reserve(items.size());
    for (const Json& item : items) out << wireguardRecord(item);
    co_return out;
  } catch (const ApiError& e) {
    // The account has no WireGuard services.
    if (e.status == 404) co_return QList<Json>();
    co_return std::nullopt;
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<> Services::refresh(qint64 timeoutMs) {
  // A joining call gets the outcome of the running refresh, failure included; its own timeoutMs is
  // not used.
  if (_refreshing) {
    Deferred<> mine;
    _joined.push_back(mine);
    co_await mine;
    co_return;
  }
  _refreshing = true;
  std::exception_ptr failure;
  try {
    co_await _refresh(timeoutMs);
  } catch (...) {
    failure = std::current_exception();
  }
  // The flag is cleared and the waiters are moved out before any is resumed, so a resumed caller
  // that refreshes again starts a new fetch instead of joining the one that ended.
  _refreshing = false;
  for (Deferred<>& d : std::exchange(_joined, {})) {
    if (failure)
      d.reject(failure);
    else
      d.resolve();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> Services::_refresh(qint64 timeoutMs) {
  _setLoading(true);
  // Started before the services call is awaited, so the two fetches overlap and the timeouts do
  // not add up.
  Deferred<std::optional<QList<Json>>> wireguard = started(_wireguard(timeoutMs));
  QList<Json> items;
  try {
    items = co_await _d.api.services(timeoutMs);
  } catch (...) {
    _setLoading(false);
    throw;
  }
  std::vector<Record> remote;
  remote.reserve(size_t(items.size()));
  for (Json& item : items) remote.push_back(std::make_shared<Json>(std::move(item)));
  if (const std::optional<QList<Json>> wg = co_await wireguard) {
    for (const Json& r : *wg) remote.push_back(std::make_shared<Json>(r));
  } else {
    // The last known WireGuard services stay.
    for (const Record& r : _remote)
      if (isWireguard(*r) && !jsonBool(*r, "local")) remote.push_back(r);
  }
  _loadHidden();
  _apply(remote);

  // The cache takes the records from before hiding and expiry, so both are judged afresh when
  // loadSaved() hands them to _apply(). It is written in the background; saved() waits for it.
  Json cache = Json::array();
  for (const Record& r : remote) cache.push_back(*r);
  _writes.start(_d.secure.write(keys::servicesCache, toJsonText(cache)));

  _selectFromPreference();
  _setLoading(false);
}

// ---------------------------------------------------------------- caches

QCoro::Task<> Services::loadSaved() {
  try {
    co_await _d.local.load();
  } catch (...) {
  }
  _loadHidden();
  std::optional<QString> cached;
  try {
    // The account's list is read only while a token is held (kestro-cli calls this signed out).
    if (_d.api.token()) cached = co_await _d.secure.read(keys::servicesCache);
  } catch (...) {
  }
  if (!_list.empty()) co_return;  // a refresh got there first
  std::vector<Record> remote;
  if (cached) {
    if (const std::optional<Json> list = tryParseJson(cached->toUtf8()); list && list->is_array()) {
      for (const Json& r : *list)
        if (r.is_object()) remote.push_back(std::make_shared<Json>(r));
    }
  }
  // Runs even without a cached list, because this is also what brings the loaded local configs
  // into `_list`.
  _apply(std::move(remote));
  _selectFromPreference();
}

QCoro::Task<> Services::clearSaved() {
  // Emptied and announced before the first wait, so the old account's services are not listed
  // while the stores are still working.
  _remote.clear();
  _list.clear();
  emit listChanged();
  emit changed();
  try {
    co_await _d.secure.remove(keys::servicesCache);
  } catch (...) {
  }
  try {
    co_await _d.local.load();
  } catch (...) {
  }
  // The local configs stay usable after a sign-out.
  _apply({});
  // The account's services are gone by now, so only an active local config can be chosen; without
  // one the choice becomes empty.
  _selectFromPreference();
}

}  // namespace kestro
