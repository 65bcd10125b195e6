/*
 * Keeps the list of imported configs in step with the local store and drives connecting, renaming
 * and deleting from it. The actions run as coroutines: they change the store or the Vpn, then come
 * back through select() or sync(), which rebuilds the rows and lets ConfigList apply the
 * difference. _shown names the config on display, and select() passes its record to the Vpn as the
 * service to connect with. The screen can close while a coroutine waits, so a weak pointer to
 * _alive tells the resumed code whether its members still exist.
 */
#include "screens/configs_model.h"

#include <QHash>
#include <QSet>

#include "formats.h"
#include "kit/async.h"
#include "kit/log.h"
#include "l10n/lang.h"
#include "screens/apps_model.h"
#include "countries.h"
#include "servers.h"

namespace kestro {

// ---------------------------------------------------------------- the list

int ConfigList::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(_rows.size()); }

QVariant ConfigList::data(const QModelIndex& index, int role) const {
  // A row past the end gives an empty value, as does an unknown role below.
  if (!index.isValid() || index.row() >= _rows.size()) return {};
  const Row& r = _rows[index.row()];
  switch (role) {
    case IdRole: return r.id;
    case NameRole: return r.name;
    case SubtitleRole: return r.subtitle;
    case IconRole: return r.icon;
    case ShownRole: return r.shown;
    default: return {};
  }
}

QHash<int, QByteArray> ConfigList::roleNames() const {
  // QML reserves the word "id" for object ids, so that role goes by "configId".
  return {{IdRole, "configId"}, {NameRole, "name"}, {SubtitleRole, "subtitle"}, {IconRole, "icon"}, {ShownRole, "shown"}};
}

// Matches rows by id in two passes: drop what is gone, then walk the target order, updating or
// inserting. With [3, 1] shown and [4, 3] wanted, 1 is removed, 4 is inserted at 0, and 3 is found
// in place at 1. There is no move step, so ids must be unique and surviving rows must keep their
// relative order.
void ConfigList::sync(const QList<Row>& rows) {
  QSet<qint64> wanted;
  for (const Row& r : rows) wanted.insert(r.id);
  // Going from the back keeps the indexes still to be visited valid after a removal.
  for (int i = int(_rows.size()) - 1; i >= 0; --i) {
    if (wanted.contains(_rows[i].id)) continue;
    beginRemoveRows({}, i, i);
    _rows.removeAt(i);
    endRemoveRows();
  }
  for (int i = 0; i < rows.size(); ++i) {
    if (i < _rows.size() && _rows[i].id == rows[i].id) {
      // An unchanged row sends no signal, so its delegate is not refreshed for nothing.
      if (!(_rows[i] == rows[i])) {
        _rows[i] = rows[i];
        emit dataChanged(index(i), index(i));
      }
      continue;
    }
    beginInsertRows({}, i, i);
    _rows.insert(i, rows[i]);
    endInsertRows();
  }
}

// ---------------------------------------------------------------- the screen

ConfigsModel::ConfigsModel(QObject* parent) : ConfigsModel(Deps{}, parent) {}

// _addSheet is built from _d, which works because _d is declared before it in the class. The final
// sync() fills the list with what the store already holds, before load() has run.
ConfigsModel::ConfigsModel(Deps deps, QObject* parent)
    : QObject(parent), _d(std::move(deps)), _addSheet(AddSheetModel::Deps{.local = _d.local, .clipboard = _d.clipboard}) {
  connect(&_d.vpn, &Vpn::statusChanged, this, &ConfigsModel::statusChanged);
  connect(&_addSheet, &AddSheetModel::added, this, &ConfigsModel::added);
  connect(&_d.vpn, &Vpn::currentChanged, this, &ConfigsModel::statusChanged);
  connect(&_d.vpn, &Vpn::bypassRevChanged, this, &ConfigsModel::bypassChanged);
  // The subtitles and the connected line are texts of the language: a switch rewrites them.
  connect(&Lang::I(), &Lang::codeChanged, this, [this] {
    sync();
    emit statusChanged();
    emit bypassChanged();
  });
  sync();
}

QString ConfigsModel::bypassHelp() const { return appsSummary(_d.vpn.bypass().size()); }

bool ConfigsModel::connected() const { return _d.vpn.state() == ConnectionStatus::kConnected; }

// _busy covers the moments before the Vpn itself reports that it is connecting. A live connection
// wins over both.
bool ConfigsModel::connecting() const {
  return !connected() && (_busy || _d.vpn.state() == ConnectionStatus::kConnecting);
}

// Being connected or connecting is enough without a shown config, so the connection can still be
// ended after the list became empty.
bool ConfigsModel::canToggle() const { return _shown.has_value() || connected() || connecting(); }

QString ConfigsModel::connectedLine() const {
  if (!connected()) return {};
  // The current server may be missing even while connected; the name is then empty and the speeds
  // still show.
  const ServerPtr s = _d.vpn.current();
  const QString name = s ? serverName(servers::withoutFlag(s->name)) : QString();
  // Each speed stays one left-to-right piece, arrow and unit with it, in a Persian line too.
  return t().connectedChip() + QStringLiteral(" · ") + isolate(name) + QStringLiteral(" · ") +
         isolate(QStringLiteral("↓") + speed(_d.vpn.downSpeed())) + u' ' + isolate(QStringLiteral("↑") + speed(_d.vpn.upSpeed()));
}

// Null stands for no id as well as for an id the store no longer holds, so callers need a single
// check.
LocalServices::Record ConfigsModel::record(std::optional<qint64> id) const {
  if (!id) return nullptr;
  for (const LocalServices::Record& r : _d.local.items())
    if (jsonInt(*r, "id") == *id) return r;
  return nullptr;
}

bool ConfigsModel::currentIs(qint64 id) const {
  const ServerPtr s = _d.vpn.current();
  return s && s->id == id;
}

void ConfigsModel::sync() {
  QList<ConfigList::Row> rows;
  const auto& items = _d.local.items();
  // The store appends, so walking it backwards puts the newest config on top.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const Json& r = **it;
    ConfigList::Row row;
    row.id = jsonInt(r, "id");
    row.name = jsonText(r, "name");
    const bool sub = r.contains("sub_url");
    // A missing or malformed server list counts as 0 servers instead of throwing.
    const int servers = r.contains("servers") && r["servers"].is_array() ? int(r["servers"].size()) : 0;
    row.subtitle = t().localSub(isolate(jsonText(r, "type")), faDigits(servers));
    if (sub) row.subtitle += QStringLiteral(" · ") + t().autoUpdate();
    // WireGuard is tested first: such a config gets the lock even when it also has a subscription
    // address.
    row.icon = jsonText(r, "type") == QLatin1String("WireGuard") ? QStringLiteral("lock") : (sub ? QStringLiteral("feed") : QStringLiteral("link"));
    row.shown = _shown && *_shown == row.id;
    rows << row;
  }
  _list.sync(rows);
  emit changed();
}

void ConfigsModel::setBusy(bool on) {
  if (on == _busy) return;
  _busy = on;
  emit changed();
  // connecting and canToggle are computed from _busy but notify through statusChanged, so both
  // signals are needed.
  emit statusChanged();
}

void ConfigsModel::setError(const QString& text) {
  if (text == _error) return;
  _error = text;
  emit changed();
}

QCoro::Task<> ConfigsModel::load() {
  const std::weak_ptr<int> alive = _alive;
  co_await _d.local.load();
  if (alive.expired()) co_return;
  const auto& items = _d.local.items();
  // The newest config is shown and measured before the subscriptions are fetched, so a slow
  // refresh does not hold up the screen.
  select(items.empty() ? std::nullopt : std::optional(jsonInt(*items.back(), "id")), true);
  const int updated = co_await _d.local.refreshSubs();
  // Selecting the same id again hands the refreshed record to the Vpn, this time without a latency
  // test.
  if (updated > 0 && !alive.expired()) select(_shown);
}

void ConfigsModel::select(std::optional<qint64> id, bool ping) {
  const bool changed = _shown != id;
  // Taken before _shown changes, since canToggle() depends on it.
  const bool couldToggle = canToggle();
  _shown = id;
  sync();
  // The connect row follows the shown config: whether there is one to connect with, and which.
  if (changed || canToggle() != couldToggle) emit statusChanged();
  // The tunnel already runs on this config, so its service is not set again and no test is
  // started; only the display changed.
  if (id && connected() && currentIs(*id)) return;
  const LocalServices::Record r = record(id);
  _d.vpn.setService(r ? std::optional<Json>(*r) : std::nullopt);
  if (r && ping) spawn(_d.vpn.testAll());
}

QCoro::Task<> ConfigsModel::toggle() {
  const std::weak_ptr<int> alive = _alive;
  // A press during the screen's own connect attempt is ignored until that attempt returns.
  if (_busy) co_return;
  if (connected() || _d.vpn.state() == ConnectionStatus::kConnecting) {
    co_await _d.vpn.disconnect();
    co_return;
  }
  const LocalServices::Record r = record(_shown);
  if (!r) co_return;
  setBusy(true);
  setError({});
  // Set again right before connecting, because the Vpn is shared and may have been given another
  // service since select() ran.
  _d.vpn.setService(*r);
  const std::optional<QString> failure = co_await _d.vpn.connect();
  if (alive.expired()) co_return;
  setBusy(false);
  setError(failure.value_or(QString()));
  // Without a signedIn function the user counts as signed out, so a successful connect brings the
  // reminder.
  if (!failure && !(_d.signedIn && _d.signedIn())) remind();
}

void ConfigsModel::remind() {
  if (_d.notify) {
    try {
      _d.notify(t().remindTitle(), t().remindBody(), QStringLiteral("kestro://show"));
    } catch (...) {
      // The dialog still shows.
    }
  }
  emit remindRequested();
}

// An unknown id, a blank name or the present name returns false without touching the store. Errors
// of the store pass through to the caller; renameTo() turns an ImportError into a toast.
QCoro::Task<bool> ConfigsModel::rename(qint64 id, QString name) {
  const LocalServices::Record r = record(id);
  const QString trimmed = name.trimmed();
  if (!r || trimmed.isEmpty() || trimmed == jsonText(*r, "name")) co_return false;
  const std::weak_ptr<int> alive = _alive;
  co_await _d.local.rename(id, trimmed);
  if (!alive.expired()) sync();
  co_return true;
}

QCoro::Task<> ConfigsModel::remove(qint64 id) {
  const std::weak_ptr<int> alive = _alive;
  // A connection that uses this config, or is being made with it, goes down before the config is
  // deleted.
  if (currentIs(id) && (connected() || _d.vpn.state() == ConnectionStatus::kConnecting)) co_await _d.vpn.disconnect();
  co_await _d.local.remove(id);
  if (alive.expired()) co_return;
  const auto& items = _d.local.items();
  // The newest remaining config takes its place without a latency test; with none left the Vpn
  // gets no service.
  select(items.empty() ? std::nullopt : std::optional(jsonInt(*items.back(), "id")));
}

void ConfigsModel::start() {
  // The pointer and the weak reference are parameters, not captures: parameters are copied into
  // the coroutine's frame, while captures would die with the temporary lambda at the first
  // suspension.
  spawn([](ConfigsModel* self, std::weak_ptr<int> alive) -> QCoro::Task<> {
    try {
      co_await self->load();
    } catch (const ImportError& e) {
      if (!alive.expired()) self->setError(e.message());
    }
  }(this, _alive));
}

void ConfigsModel::pressToggle() { spawn(toggle()); }

void ConfigsModel::renameTo(qint64 id, const QString& name) {
  spawn([](ConfigsModel* self, std::weak_ptr<int> alive, qint64 id, QString name) -> QCoro::Task<> {
    try {
      co_await self->rename(id, name);
    } catch (const ImportError& e) {
      if (!alive.expired()) self->_d.feedback.toast(e.message());
    }
  }(this, _alive, id, name));
}

void ConfigsModel::deleteConfig(qint64 id) {
  spawn([](ConfigsModel* self, std::weak_ptr<int> alive, qint64 id) -> QCoro::Task<> {
    try {
      co_await self->remove(id);
    } catch (const ImportError& e) {
      if (!alive.expired()) self->_d.feedback.toast(e.message());
    }
  }(this, _alive, id));
}

void ConfigsModel::added(const QString& name) {
  const auto& items = _d.local.items();
  // The config just added is the last one in the store.
  if (!items.empty()) select(jsonInt(*items.back(), "id"), true);
  const QString skipped = _d.local.skippedNote();
  _d.feedback.toast(t().importedSelected(isolate(name)) + (skipped.isEmpty() ? QString() : QLatin1Char('\n') + skipped));
}

void ConfigsModel::reminderAnswered(const QString& answer) {
  // Any other answer means later and leaves the screen open.
  if (answer == QLatin1String("tg") || answer == QLatin1String("google")) emit closed(answer);
}

QString ConfigsModel::isolate(const QString& text) {
  // Empty text stays empty, so tests for emptiness still work and no bare control characters are
  // left behind.
  if (text.isEmpty()) return text;
  return QChar(0x2068) + text + QChar(0x2069);  // first-strong isolate … pop directional isolate
}

QString ConfigsModel::nameOf(qint64 id) const {
  const LocalServices::Record r = record(id);
  return r ? jsonText(*r, "name") : QString();
}

}  // namespace kestro
