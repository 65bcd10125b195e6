/*
 * Turns the service list into card rows and carries out what the cards ask for. Signals from the
 * services and the language lead to rebuild(), which computes the rows anew from the records and
 * hands them to the row model in one sync. Card actions carry an id, not a record. The link sheet
 * is a model of its own, built from one record and given functions that reach the API, the
 * services and the VPN controller without the screen. refresh(), loadQr() and rotateLink() hold a
 * weak pointer to a member token, so that after a co_await they can tell whether their object
 * still exists.
 */
#include "screens/services_model.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>
#include <algorithm>

#include "api_error.h"
#include "formats.h"
#include "kit/log.h"
#include "l10n/lang.h"
#include "widgets/qr_image.h"
#include "screens/configs_model.h"
#include "screens/servers_model.h"
#include "servers.h"
#include "widgets/feedback.h"

namespace kestro {

namespace {

// None when the field is missing or not a number, which keeps "unknown" apart from 0: a card
// without `used_gb` shows a dash, one with 0 shows an amount.
std::optional<double> number(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

void systemCopy(const QString& text) {
  // The clipboard needs a QGuiApplication; under a plain QCoreApplication, or with no application
  // at all, the copy is skipped.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  if (QClipboard* c = QGuiApplication::clipboard()) c->setText(text);
}

void feedbackToast(const QString& text) { Feedback::I().toast(text); }

}  // namespace

QString subscriptionLink(const Json& service) {
  if (jsonBool(service, "local")) return jsonText(service, "sub_url");
  return jsonText(service, "subscription");
}

// ---------------------------------------------------------------- the cards

QVariant ServiceCards::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= _rows.size()) return {};
  const ServiceCard& c = _rows[index.row()];
  switch (role) {
    case KindRole: return c.kind;
    case KeyRole: return c.key;
    case IdRole: return c.id;
    case NameRole: return c.name;
    case TypeRole: return c.type;
    case IconRole: return c.icon;
    case SubtitleRole: return c.subtitle;
    case RingRole: return c.ring;
    case RingValueRole: return c.ringValue;
    case RingCaptionRole: return c.ringCaption;
    case UsedRole: return c.used;
    case TimeRole: return c.time;
    case StatusRole: return c.status;
    case StatusToneRole: return c.statusTone;
    case SelectedRole: return c.selected;
    case TappableRole: return c.tappable;
    case FinishedRole: return c.finished;
    case RenewRole: return c.renew;
    case LinkRole: return c.link;
    case WireguardRole: return c.wireguard;
    default: return {};
  }
}

QHash<int, QByteArray> ServiceCards::roleNames() const {
  // Delegates must use these names, which differ from the fields in places: `id` is "serviceId"
  // because QML reserves `id`, `key` is "cardKey" and `link` is "hasLink".
  return {{KindRole, "kind"},         {KeyRole, "cardKey"},         {IdRole, "serviceId"},   {NameRole, "name"},
          {TypeRole, "type"},         {IconRole, "icon"},           {SubtitleRole, "subtitle"}, {RingRole, "ring"},
          {RingValueRole, "ringValue"}, {RingCaptionRole, "ringCaption"}, {UsedRole, "used"},   {TimeRole, "time"},
          {StatusRole, "status"},     {StatusToneRole, "statusTone"}, {SelectedRole, "selected"}, {TappableRole, "tappable"},
          {FinishedRole, "finished"}, {RenewRole, "renew"},         {LinkRole, "hasLink"},   {WireguardRole, "wireguard"}};
}

// ---------------------------------------------------------------- service details

ServiceDetailsModel::ServiceDetailsModel(const Json& service, Deps deps, QObject* parent)
    : QObject(parent),
      _d(std::move(deps)),
      _id(jsonInt(service, "id")),
      _name(jsonText(service, "name")),
      _link(subscriptionLink(service)),
      _local(jsonBool(service, "local")) {}

QCoro::Task<> ServiceDetailsModel::loadQr() {
  const std::weak_ptr<int> alive = _alive;
  // Numbers this load. If load 2 starts while load 1 waits, _loads is 2, so load 1 leaves without
  // touching the state, whichever ends first, and load 2 ends the loading. The check below tests
  // the token first, since _loads is itself a member.
  const int load = ++_loads;
  _qr = QImage();
  _error.clear();
  _loading = true;
  emit changed();
  QImage image;
  if (_local) {
    // A subscription of this device: the backend has no picture of it.
    image = qr::image(_link, 8);
  } else {
    try {
      const QByteArray bytes = co_await _d.qr(_id);
      // Bytes that are no picture give a null image and no exception, so they end in the same
      // error text as a failed request.
      image = QImage::fromData(bytes);
    } catch (...) {
      wlog(QStringLiteral("qr: ") + errorText(std::current_exception()));
    }
  }
  // A later load (a retry, a new link) has taken over.
  if (alive.expired() || load != _loads) co_return;
  _loading = false;
  _qr = image;
  if (image.isNull()) _error = t().qrFailed();
  emit changed();
}

void ServiceDetailsModel::copyLink() {
  if (_link.isEmpty()) return;
  // `copy` and `toast` may be unset in this model; the screen model fills both in its constructor
  // and calls them untested.
  if (_d.copy) _d.copy(_link);
  if (_d.toast) _d.toast(t().linkCopied());
}

QCoro::Task<> ServiceDetailsModel::rotateLink() {
  // One change at a time: a second call while busy ends without a message. Success and failure
  // both run on to the end of the method, where _busy is cleared.
  if (_busy || _local) co_return;
  const std::weak_ptr<int> alive = _alive;
  _busy = true;
  emit changed();
  QString message;
  try {
    const QString fresh = co_await _d.rotate(_id);
    if (alive.expired()) co_return;
    // Published before the refresh, so the sheet shows the new link even when fetching the list
    // fails.
    _link = fresh;
    emit changed();
    try {
      co_await _d.refresh();
    } catch (...) {
      // The new link holds; the list catches up with its next refresh.
      wlog(QStringLiteral("services: ") + errorText(std::current_exception()));
    }
    if (alive.expired()) co_return;
    co_await _d.linkRenewed(_id);
    if (alive.expired()) co_return;
    // Not awaited: the change counts as done without the new picture, which has its own loading
    // flag and error.
    spawnQuiet(loadQr());
    message = t().newLinkMade();
  } catch (const ApiError& e) {
    // The backend's own text is shown for an ApiError; other failures are logged and get a general
    // message.
    message = e.error;
  } catch (...) {
    wlog(QStringLiteral("rotate: ") + errorText(std::current_exception()));
    message = t().serverUnreachable();
  }
  if (alive.expired()) co_return;
  _busy = false;
  emit changed();
  if (_d.toast) _d.toast(message);
}

// ---------------------------------------------------------------- the screen

ServicesScreenModel::ServicesScreenModel(QObject* parent) : ServicesScreenModel(Deps{}, parent) {}

ServicesScreenModel::ServicesScreenModel(Deps deps, QObject* parent) : QObject(parent), _d(std::move(deps)) {
  if (!_d.copy) _d.copy = &systemCopy;
  if (!_d.toast) _d.toast = &feedbackToast;
  Api& api = _d.api;
  // These capture the Api and not `this`, because openDetails() copies them into the sheet's
  // model.
  if (!_d.qr) _d.qr = [&api](qint64 id) { return api.qr(id); };
  if (!_d.rotate) _d.rotate = [&api](qint64 id) { return api.rotate(id); };
  connect(&_d.services, &Services::changed, this, &ServicesScreenModel::rebuild);
  connect(&_d.services, &Services::loadingChanged, this, &ServicesScreenModel::rebuild);
  // Cards hold finished, translated text, so a new language means building them again.
  connect(&Lang::I(), &Lang::codeChanged, this, &ServicesScreenModel::rebuild);
  rebuild();
}

// False during the first load, when rebuild() shows placeholders instead.
bool ServicesScreenModel::empty() const { return _d.services.list().empty() && !_d.services.loading(); }

// Gives the first record with this id, or null when the list has none; callers test for that
// before reading it.
Services::Record ServicesScreenModel::_record(qint64 id) const {
  for (const Services::Record& r : _d.services.list())
    if (jsonInt(*r, "id") == id) return r;
  return nullptr;
}

ServiceCard ServicesScreenModel::_card(const Json& s, bool selected) const {
  ServiceCard c;
  c.kind = QStringLiteral("service");
  c.id = jsonInt(s, "id");
  // The prefix keeps keys apart across kinds: an account service 5 is "s:5", a local one "l:5".
  c.key = QStringLiteral("s:") + QString::number(c.id);
  c.name = jsonText(s, "name");
  c.type = jsonText(s, "type");
  c.wireguard = servers::isWireguard(s);
  const QString status = jsonText(s, "status");
  const bool active = status == QLatin1String("active");
  // A selected service that is no longer active loses its mark on the card; the selection kept in
  // the services stays as it is.
  c.selected = selected && active;
  c.tappable = active;
  c.finished = status == QLatin1String("finished");
  c.renew = jsonBool(s, "renew");
  c.link = !subscriptionLink(s).isEmpty();

  std::optional<double> total = number(s, "total_gb");
  if (!total) total = number(s, "gb");
  const std::optional<double> left = number(s, "left_gb");
  // The ring needs the rest and a total above 0, which also rules out a division by zero. 7.5 left
  // of 30 fills it to 0.25; 35 left of 30 is clamped to 1. Otherwise `ring` stays -1 and the total
  // alone is shown.
  if (left && total.value_or(0) > 0) {
    c.ring = std::clamp(*left / *total, 0.0, 1.0);
    c.ringValue = gbText(*left);
    c.ringCaption = t().gbLeftOf(gbText(*total));
  } else {
    c.ringValue = gbText(total.value_or(0));
    c.ringCaption = t().gb();
  }
  const std::optional<double> used = number(s, "used_gb");
  c.used = used ? t().gbValue(gbText(*used)) : QStringLiteral("—");
  const std::optional<double> days = number(s, "days_left");
  // A missing `days_left` means unlimited, while 0 is still shown as a number of days.
  c.time = days ? t().days(faDigits(QString::number(*days))) : t().unlimited();
  if (active) {
    c.status = t().stActive();
    c.statusTone = QStringLiteral("ok");
  } else if (c.finished) {
    c.status = t().stFinished();
    c.statusTone = QStringLiteral("err");
  } else if (status == QLatin1String("paused")) {
    c.status = t().stPaused();
    c.statusTone = QStringLiteral("warn");
  } else if (status == QLatin1String("pending")) {
    c.status = t().stPending();
    c.statusTone = QStringLiteral("warn");
  } else {
    // A status not known here is shown as the backend sent it, untranslated.
    c.status = status;
    c.statusTone = QStringLiteral("muted");
  }
  return c;
}

// Local configs show no traffic, time or status, so those fields keep their defaults, with the
// ring at -1, and a tap is accepted whatever the record says.
ServiceCard ServicesScreenModel::_localCard(const Json& s, bool selected) const {
  ServiceCard c;
  c.kind = QStringLiteral("local");
  c.id = jsonInt(s, "id");
  c.key = QStringLiteral("l:") + QString::number(c.id);
  c.name = jsonText(s, "name");
  c.type = jsonText(s, "type");
  c.icon = c.type == QLatin1String("WireGuard") ? QStringLiteral("lock") : QStringLiteral("link");
  // A missing `servers`, or one that is not an array, counts as 0.
  const int count = s.contains("servers") && s["servers"].is_array() ? int(s["servers"].size()) : 0;
  c.subtitle = t().localSub(ConfigsModel::isolate(c.type), faDigits(count));
  c.selected = selected;
  c.tappable = true;
  c.link = !subscriptionLink(s).isEmpty();
  return c;
}

void ServicesScreenModel::rebuild() {
  QList<ServiceCard> cards;
  const auto& list = _d.services.list();
  // Placeholders stand in only while there is nothing to show; a reload over an existing list
  // keeps its cards.
  if (list.empty() && _d.services.loading()) {
    for (int i = 0; i < 3; ++i) {
      ServiceCard placeholder;
      placeholder.kind = QStringLiteral("placeholder");
      placeholder.key = QStringLiteral("p:") + QString::number(i);
      cards << placeholder;
    }
  }
  const std::optional<qint64> selected = _d.services.selected();
  for (const Services::Record& r : list) {
    const bool isSelected = selected && jsonInt(*r, "id") == *selected;
    cards << (jsonBool(*r, "local") ? _localCard(*r, isSelected) : _card(*r, isSelected));
  }
  _cards.sync(cards);
  // Sent on each rebuild, since empty() is computed from the services and has no signal of its
  // own.
  emit changed();
}

QCoro::Task<> ServicesScreenModel::refresh() {
  const std::weak_ptr<int> alive = _alive;
  _refreshing = true;
  emit changed();
  // Collected in a local, because members may be touched only after the token check below. An
  // empty text then clears the error of an earlier refresh.
  QString error;
  try {
    co_await _d.services.refresh();
  } catch (const ApiError& e) {
    error = e.error;
  } catch (...) {
    wlog(QStringLiteral("services: ") + errorText(std::current_exception()));
    error = t().serverUnreachableShort();
  }
  if (alive.expired()) co_return;
  _refreshing = false;
  _error = error;
  emit changed();
  // Over a list the error has no place of its own: it is said once.
  if (!error.isEmpty() && !_d.services.list().empty()) toast(error);
}

void ServicesScreenModel::tapCard(qint64 id) {
  const Services::Record r = _record(id);
  if (!r) return;
  // The same rule as `tappable` on the cards: an account service must be active, a local one need
  // not be. Change both together.
  if (!jsonBool(*r, "local") && jsonText(*r, "status") != QLatin1String("active")) return;
  spawnQuiet(_d.services.choose(id));
}

void ServicesScreenModel::copyLink(qint64 id) {
  const Services::Record r = _record(id);
  // An id that is gone and a service without a link both give an empty text and end here.
  const QString link = r ? subscriptionLink(*r) : QString();
  if (link.isEmpty()) return;
  copy(link);
  toast(t().linkCopied());
}

// The sheet works on what the record held at this moment: later changes in the list do not reach
// it, and its link changes only through its own rotateLink().
void ServicesScreenModel::openDetails(qint64 id) {
  const Services::Record r = _record(id);
  if (!r || subscriptionLink(*r).isEmpty()) return;
  // Local references for the lambdas below, which therefore do not capture the screen.
  Services& services = _d.services;
  Vpn& vpn = _d.vpn;
  ServiceDetailsModel::Deps d;
  d.qr = _d.qr;
  d.rotate = _d.rotate;
  d.refresh = [&services]() { return services.refresh(); };
  d.linkRenewed = [&vpn](qint64 id) { return vpn.linkRenewed(id); };
  d.copy = _d.copy;
  d.toast = _d.toast;
  ServiceDetailsModel* old = std::exchange(_details, new ServiceDetailsModel(*r, std::move(d), this));
  // Keeps the QML engine from deleting the model; it belongs to the screen, its parent.
  QQmlEngine::setObjectOwnership(_details, QQmlEngine::CppOwnership);
  emit detailsChanged();
  // Released after detailsChanged, so bindings can move to the new model first; deleteLater() puts
  // the deletion off to the event loop.
  if (old) old->deleteLater();
  _details->load();
}

void ServicesScreenModel::renew(qint64 id) {
  const Services::Record r = _record(id);
  if (!r) return;
  if (_d.renew)
    _d.renew(*r);
  else
    emit buyRequested();
}

void ServicesScreenModel::askDelete(qint64 id) {
  if (const Services::Record r = _record(id)) emit deleteAsked(id, jsonText(*r, "name"));
}

QCoro::Task<> ServicesScreenModel::remove(qint64 id) {
  // Looked up again, as the service may have left the list while the confirmation was open.
  const Services::Record r = _record(id);
  if (!r) co_return;
  co_await deleteWireguard(_d.vpn, _d.services, r);
}

void ServicesScreenModel::askRename(qint64 id) {
  if (const Services::Record r = _record(id); r && jsonBool(*r, "local")) emit renameAsked(id, jsonText(*r, "name"));
}

QCoro::Task<bool> ServicesScreenModel::rename(qint64 id, QString name) {
  // Taken before the first co_await, so that nothing after it reads a member of the screen.
  Services& services = _d.services;
  const bool changed = co_await renameConfig(_d.local, id, std::move(name));
  if (changed) co_await services.localChanged();
  co_return changed;
}

void ServicesScreenModel::renameTo(qint64 id, const QString& name) {
  // The lambda captures nothing and takes its values as parameters: a coroutine copies those into
  // its frame, while captures would go with the temporary lambda. An ImportError becomes a toast
  // if the screen still exists; other exceptions pass on to spawn().
  spawn([](ServicesScreenModel* self, std::weak_ptr<int> alive, qint64 id, QString name) -> QCoro::Task<> {
    try {
      co_await self->rename(id, name);
    } catch (const ImportError& e) {
      if (!alive.expired()) self->toast(e.message());
    }
  }(this, _alive, id, name));
}

void ServicesScreenModel::copy(const QString& text) { _d.copy(text); }

void ServicesScreenModel::toast(const QString& text) { _d.toast(text); }

}  // namespace kestro
