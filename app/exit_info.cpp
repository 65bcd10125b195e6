/*
 * Turns status changes of the connection into one delayed geolocation question per newly connected
 * link. start() wires the signals, _changed() decides whether to ask or to clear, and _ask()
 * waits, queries and hands a valid place to setNow(). They share _lastLink, the link that the
 * shown or awaited answer belongs to: it stops repeated questions and lets _ask() drop an answer
 * that comes after a switch.
 */
#include "exit_info.h"

#include <QRegularExpression>
#include <QUrlQuery>

#include "kit/async.h"
#include "kit/settings.h"

namespace kestro {

ExitInfo::ExitInfo() : ExitInfo(Deps{}) {}
ExitInfo::ExitInfo(Deps deps) : _d(std::move(deps)) {}

ExitInfo& ExitInfo::I() {
  static ExitInfo* info = new ExitInfo;
  return *info;
}

void ExitInfo::start() {
  if (_started) return;
  _started = true;
  connect(&_d.vpn, &Vpn::statusChanged, this, &ExitInfo::_changed);
  // WireGuard servers learn their country on every connect.
  connect(&_d.vpn, &Vpn::wgConnected, this, [this](const QString& link) { spawnQuiet(_d.wgGeo.learn(link)); });
  // Learned flags replace the globe in the server list.
  connect(&_d.wgGeo, &WgGeo::revChanged, &_d.vpn, &Vpn::serversChanged);
  // Catches up with a connection that was already up before the signals were wired.
  _changed();
}

QVariantMap ExitInfo::nowMap() const {
  if (!_now) return {};
  return {{QStringLiteral("ip"), _now->ip},
          {QStringLiteral("cc"), _now->cc},
          {QStringLiteral("country"), _now->country},
          {QStringLiteral("city"), _now->city}};
}

void ExitInfo::setNow(std::optional<ExitPlace> place) {
  if (_now == place) return;
  _now = std::move(place);
  emit nowChanged();
}

void ExitInfo::_changed() {
  const QString state = _d.vpn.state();
  if (state == ConnectionStatus::kConnected) {
    const ServerPtr current = _d.vpn.current();
    if (!current) return;
    // The answer for this server stays until a disconnect.
    if (_lastLink == current->link) return;
    // Must be set before _ask() starts, which compares its own link with it after waiting.
    _lastLink = current->link;
    setNow(std::nullopt);
    spawnQuiet(_ask(current->link));
  } else if (state == ConnectionStatus::kDisconnected) {
    setNow(std::nullopt);
    // Without this, a reconnect to the same server would count as already asked.
    _lastLink.reset();
  }
}

QCoro::Task<> ExitInfo::_ask(QString link) {
  co_await sleepFor(kAskDelayMs, _d.clock);
  QUrl url(settings::geoBUrl());
  url.setQuery(QStringLiteral("fields=ip,country,country_code,city"));
  const std::optional<Json> j = co_await geo::askJson(std::move(url), _d.proxy, _d.clock);
  // The user switched servers meanwhile: the answer is not for this one.
  if (_lastLink != link) co_return;
  static const QRegularExpression twoLetters(QStringLiteral("^[A-Z]{2}$"));
  const QString cc = j ? geo::textOf(*j, "country_code").toUpper() : QString();
  // A failed request leaves cc empty, which does not match either, so the place stays unset while
  // asked() is still emitted.
  if (twoLetters.match(cc).hasMatch())
    setNow(ExitPlace{geo::textOf(*j, "ip"), cc, geo::textOf(*j, "country"), geo::textOf(*j, "city")});
  emit asked();
}

}  // namespace kestro
