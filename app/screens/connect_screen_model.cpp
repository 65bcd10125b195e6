/*
 * Turns the state of the Vpn and the account's services into the texts, flags and warnings of the
 * connect screen, and carries out its button and switches. Getters compute their values when read,
 * and the signals of the Vpn, the language and WgGeo all end in changed(), so the view reads them
 * afresh. start() subscribes to the services, initialises the Vpn and may connect by itself;
 * hide() undoes the subscription and ends the work under way. A server carries the id of its
 * service, which is how the two are matched here. _busy and _tap let a second press cancel the
 * first.
 */
#include "screens/connect_screen_model.h"

#include <QDesktopServices>
#include <QPointer>
#include <QQmlEngine>
#include <QUrl>
#include <algorithm>
#include <map>

#include "banners.h"
#include "countries.h"
#include "formats.h"
#include "geo.h"
#include "kit/async.h"
#include "kit/keys.h"
#include "kit/settings.h"
#include "kit/log.h"
#include "l10n/lang.h"
#include "screens/apps_model.h"
#include "screens/configs_model.h"
#include "screens/service_dialog.h"
#include "services.h"
#include "servers.h"
#include "widgets/feedback.h"

namespace kestro {

namespace {

const QString kSep = QStringLiteral("  ·  ");

// The process services: the account's and the local ones, and the one chosen for connecting.
ScreenServices processServices() {
  ScreenServices s;
  // Each function looks up Services when it is called, so no record list is kept here.
  s.list = [] {
    QList<Json> out;
    for (const Services::Record& r : Services::I().list()) out << *r;
    return out;
  };
  s.current = []() -> std::optional<Json> {
    const Services::Record r = Services::I().current();
    return r ? std::optional<Json>(*r) : std::nullopt;
  };
  s.refresh = []() -> QCoro::Task<> { co_await Services::I().refresh(ConnectScreenModel::kRefreshLimitMs); };
  s.listen = [](std::function<void()> changed) -> std::function<void()> {
    // The connection has no context object, so it stays until the returned function is called;
    // hide() does that through _unlisten.
    const QMetaObject::Connection c = QObject::connect(&Services::I(), &Services::changed, std::move(changed));
    return [c] { QObject::disconnect(c); };
  };
  return s;
}

// None covers a non-object, a missing key and a value that is not a number, so a number sent as a
// string is not read.
std::optional<double> number(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// `total_gb`, or `gb` in older answers.
std::optional<double> totalGb(const Json& j) {
  // A null total_gb falls back to gb, but one of a wrong type gives none.
  if (j.is_object() && j.contains("total_gb") && !j["total_gb"].is_null()) return number(j, "total_gb");
  return number(j, "gb");
}

}  // namespace

// One flag for the whole process, handed out by reference, so a screen opened later finds that the
// automatic connect has had its turn.
bool& ConnectScreenModel::processAutoDone() {
  static bool done = false;
  return done;
}

ConnectScreenModel::ConnectScreenModel(QObject* parent) : ConnectScreenModel(Deps{}, parent) {}

ConnectScreenModel::ConnectScreenModel(Deps deps, QObject* parent) : QObject(parent), _d(std::move(deps)), _timer(_d.clock) {
  const ScreenServices process = processServices();
  // Each function is filled in separately, so a caller may replace one and keep the process's
  // others.
  if (!_d.services.list) _d.services.list = process.list;
  if (!_d.services.current) _d.services.current = process.current;
  if (!_d.services.refresh) _d.services.refresh = process.refresh;
  if (!_d.services.listen) _d.services.listen = process.listen;
  if (!_d.dialog) {
    _d.dialog = &ServiceDialog::I();
    // The process dialog's messages go to the app's toast, once for all screens.
    static const bool told = bool(QObject::connect(_d.dialog, &ServiceDialog::toast, &Feedback::I(), &Feedback::toast));
    Q_UNUSED(told);
  }
  // Without this the QML engine could take ownership of a parentless object that reaches it and
  // delete the dialog when collecting garbage.
  QQmlEngine::setObjectOwnership(_d.dialog, QQmlEngine::CppOwnership);
  if (!_d.helperMissing)
    _d.helperMissing = [dialog = _d.dialog](QObject* screen, bool stuck) { return dialog->helperMissing(screen, stuck); };
  if (!_d.autoDone) _d.autoDone = &processAutoDone();
  if (!_d.desktop) _d.desktop = &Desktop::I();
  if (!_d.banners) _d.banners = &Banners::I();

  Vpn* v = &_d.vpn;
  for (auto signal : {&Vpn::statusChanged, &Vpn::serversChanged, &Vpn::serverLinkChanged, &Vpn::testingChanged,
                      &Vpn::noticeChanged, &Vpn::stepChanged, &Vpn::killSwitchChanged, &Vpn::smartChanged,
                      &Vpn::autoConnectChanged, &Vpn::bypassRevChanged, &Vpn::readyChanged, &Vpn::currentChanged})
    connect(v, signal, this, &ConnectScreenModel::changed);
  connect(&Lang::I(), &Lang::codeChanged, this, &ConnectScreenModel::changed);
  connect(&WgGeo::I(), &WgGeo::revChanged, this, &ConnectScreenModel::changed);
}

// hide() returns at once when it has already run, so closing first and destroying later is fine.
ConnectScreenModel::~ConnectScreenModel() { hide(); }

// ---------------------------------------------------------------- opening and closing

void ConnectScreenModel::start() {
  // Runs once, and not after hide(), which has dropped the _alive token the tasks below rely on.
  if (_started || !_shown) return;
  _started = true;
  _unlisten = _d.services.listen([this] { useServices(); });
  // listen() reports changes only, so the services already known are taken in here.
  useServices();

  // The tray and the servers screen reach the button only while this screen lives.
  QPointer<ConnectScreenModel> guard(this);
  _d.desktop->onToggle = [guard] {
    if (guard) guard->press();
  };
  _d.desktop->connectIfIdle = [guard] {
    if (guard) guard->connectIfIdle();
  };

  // Automatic connecting waits for init() to finish. The Vpn comes in as its own parameter, so the
  // coroutine reaches the screen only after seeing that it still lives.
  spawnQuiet([](ConnectScreenModel* self, std::weak_ptr<int> alive, Vpn& vpn) -> QCoro::Task<> {
    co_await vpn.init();
    if (alive.expired()) co_return;
    emit self->changed();
    co_await self->autoConnect();
  }(this, _alive, _d.vpn));

  _timer.start(
      kRefreshEveryMs,
      [this] {
        // The periodic fetch matters only while there is nothing to connect to. It is quiet, so
        // being offline does not raise a toast each time round.
        if (_d.vpn.servers()->isEmpty()) spawnQuiet(refresh(true));
      },
      true);
}

void ConnectScreenModel::hide() {
  if (!_shown) return;
  _shown = false;
  _timer.stop();
  // The member is emptied before the call, so the unsubscribe function cannot run twice.
  if (_unlisten) std::exchange(_unlisten, nullptr)();
  // Expires the weak pointers held by waiting coroutines, which then stop instead of using the
  // screen.
  _alive.reset();
}

// ---------------------------------------------------------------- behaviour

std::optional<qint64> ConnectScreenModel::_firstId() const {
  const auto servers = _d.vpn.servers();
  // No servers gives none, which useServices() tells apart from a changed service.
  if (servers->isEmpty()) return std::nullopt;
  return servers->first()->id;
}

// Hands the chosen service to the Vpn and compares the first server's id before and after to see
// whether the service really changed. From 7 to 7, the view is refreshed and nothing else happens.
// From 7 to 9, a live connection is told through serviceChanged(), and otherwise the new servers
// are measured. From none to 9 before the Vpn is ready, init() comes first.
void ConnectScreenModel::useServices() {
  const std::optional<qint64> before = _firstId();
  _d.vpn.setService(_d.services.current());
  emit changed();
  const std::optional<qint64> now = _firstId();
  if (!now || now == before) return;
  Vpn& vpn = _d.vpn;
  if (vpn.connected()) {
    spawnQuiet(vpn.serviceChanged());
  } else if (!before && !vpn.ready()) {
    // Gets the Vpn alone, not the screen, so it may finish after the screen has closed.
    spawnQuiet([](Vpn& v) -> QCoro::Task<> {
      co_await v.init();
      // init() may leave the Vpn connected, in which case no test is started.
      if (!v.connected()) co_await v.testAll();
    }(vpn));
  } else {
    spawnQuiet(vpn.testAll());
  }
}

QCoro::Task<> ConnectScreenModel::autoConnect() {
  bool& done = *_d.autoDone;
  if (done) co_return;
  // Set before the first wait, so another screen starting meanwhile does not connect as well.
  done = true;
  const std::weak_ptr<int> alive = _alive;
  Vpn& vpn = _d.vpn;
  std::optional<AfterUpdate> update;
  if (_d.afterUpdate) {
    try {
      update = co_await _d.afterUpdate();
    } catch (...) {
      // A failed lookup counts as no update and must not stop the automatic connect.
      update.reset();
    }
  }
  if (alive.expired()) co_return;
  if (update) toast(t().updateDone(faDigits(update->version)));
  // After an update that interrupted a connection, it is restored even with automatic connecting
  // switched off.
  if (!vpn.autoConnect() && !(update && update->wasConnected)) co_return;
  // Checked after the wait above, since the user may have pressed the button in the meantime.
  if (vpn.connected() || vpn.state() == ConnectionStatus::kConnecting || vpn.servers()->isEmpty()) co_return;
  co_await toggle();
}

// Connects, disconnects or cancels, depending on the state at the press. Each accepted press takes
// a number from _tap. If press 1 is still waiting for the services, press 2 raises _tap to 2,
// clears _busy and cancels; press 1 then wakes, sees 1 against 2 and leaves without touching
// _busy.
QCoro::Task<> ConnectScreenModel::toggle() {
  const std::weak_ptr<int> alive = _alive;
  if (alive.expired()) co_return;
  Vpn& vpn = _d.vpn;
  if (_busy || vpn.state() == ConnectionStatus::kConnecting) {
    // A second press while busy cancels; a disconnect in progress is left to finish.
    if (!vpn.connected()) {
      ++_tap;
      _busy = false;
      emit changed();
      co_await vpn.cancel();
    }
    co_return;
  }
  const int tap = ++_tap;
  _busy = true;
  emit changed();

  if (vpn.connected()) {
    co_await vpn.disconnect();
  } else {
    // Copied out of the members, because the delayed fetch further down may run after the screen
    // is gone.
    const std::function<QCoro::Task<>()> refreshServices = _d.services.refresh;
    Clock& clock = _d.clock;
    // With servers at hand the refresh runs alongside and does not delay connecting. With none, it
    // has to be awaited, but no longer than the limit; if it fails, connect() still runs and its
    // result is what the user sees.
    if (!vpn.servers()->isEmpty()) {
      spawnQuiet(refreshServices());
    } else {
      try {
        QCoro::Task<> fetch = refreshServices();
        co_await withTimeout(std::move(fetch), kRefreshLimitMs, QStringLiteral("services refresh"), clock);
      } catch (...) {
      }
    }
    if (alive.expired() || _tap != tap) co_return;  // cancelled meanwhile

    std::optional<QString> m = co_await vpn.connect();
    // connect() answers with a message, or none on success, so the two helper problems are
    // recognised by comparing it with the titles of the current language.
    if (m && (*m == t().helperTitle() || *m == t().helperStuckTitle()) && !alive.expired()) {
      const bool stuck = *m == t().helperStuckTitle();
      QCoro::Task<bool> dialog = _d.helperMissing(this, stuck);
      const bool again = co_await std::move(dialog);
      // One more attempt at most, and its result replaces the first one for the steps below.
      if (again) m = co_await vpn.connect();
    }
    if (!m) {
      // Fetches the services again a while after a successful connect. The function is passed by
      // value because the coroutine does not belong to the screen.
      spawnQuiet([](std::function<QCoro::Task<>()> fetch, Clock& c) -> QCoro::Task<> {
        co_await sleepFor(kAfterConnectMs, c);
        co_await fetch();
      }(refreshServices, clock));
    } else if (!m->isEmpty() && !alive.expired()) {
      // An empty message is a failure with nothing to tell, so no toast appears.
      toast(*m);
    }
  }
  if (alive.expired()) co_return;
  _busy = false;
  emit changed();
}

// Looks at the state first, because a toggle would end a live connection or cancel one being made.
void ConnectScreenModel::connectIfIdle() {
  const QString state = _d.vpn.state();
  if (state != ConnectionStatus::kConnected && state != ConnectionStatus::kConnecting) press();
}

QCoro::Task<> ConnectScreenModel::refresh(bool quiet) {
  const std::weak_ptr<int> alive = _alive;
  try {
    co_await _d.services.refresh();
  } catch (...) {
    wlog(QStringLiteral("services: ") + errorText(std::current_exception()));
    // The failure is logged in either case; the toast is for a refresh that was not quiet, and
    // only while the screen is there.
    if (!quiet && !alive.expired()) toast(t().serverUnreachableShort());
  }
}

void ConnectScreenModel::toast(const QString& text) {
  if (_d.toast)
    _d.toast(text);
  else
    Feedback::I().toast(text);
}

// ---------------------------------------------------------------- quick toggles

void ConnectScreenModel::toggleKillSwitch() {
  // The new value is worked out before the setter starts, so the toast tells what was asked for
  // whatever the setter has stored by then. The other two switches work the same way.
  const bool on = !_d.vpn.killSwitch();
  spawn(_d.vpn.setKillSwitch(on));
  if (on) toast(t().killOnToastWin());
}

void ConnectScreenModel::toggleSmart() {
  const bool on = !_d.vpn.smart();
  spawn(_d.vpn.setSmart(on));
  toast(on ? t().smartOn() : t().smartOff());
}

void ConnectScreenModel::toggleAutoConnect() {
  const bool on = !_d.vpn.autoConnect();
  spawn(_d.vpn.setAutoConnect(on));
  toast(on ? t().autoOn() : t().autoOff());
}

void ConnectScreenModel::openApps() {
  if (_d.openApps) _d.openApps();
}

void ConnectScreenModel::openServers() {
  if (_d.openServers) _d.openServers();
}

QString ConnectScreenModel::website() const { return settings::mainDomain(); }

void ConnectScreenModel::openWebsite() { QDesktopServices::openUrl(QUrl(QStringLiteral("https://") + website())); }

QString ConnectScreenModel::bypassHelp() const { return appsSummary(_d.vpn.bypass().size()); }

// ---------------------------------------------------------------- services

QList<Json> ConnectScreenModel::_list() const { return _d.services.list(); }

QList<Json> ConnectScreenModel::_active() const {
  QList<Json> out;
  for (const Json& s : _list())
    if (jsonText(s, "status") == QLatin1String("active")) out << s;
  return out;
}

std::optional<Json> ConnectScreenModel::_current() const { return _d.services.current(); }

bool ConnectScreenModel::hasActive() const { return !_active().isEmpty(); }

// The kind goes along with the service, since a service can run low first and finish later, and
// those are two warnings.
bool ConnectScreenModel::_closed(const Warning& w) const { return _d.banners->closed(w.service, w.finished); }

void ConnectScreenModel::_close(const QList<Warning>& which) {
  for (const Warning& w : which) _d.banners->close(w.service, w.finished);
  // Warnings are filtered by the closed banners on each read, so the view has to be told to read
  // them again.
  emit changed();
}

// Finished services come first, then those running low. The order matters: warningAction() and
// dismissWarning() rebuild this list and take the view's index as a position in it.
QList<ConnectScreenModel::Warning> ConnectScreenModel::_warnings() const {
  QList<Warning> out;
  for (const Json& s : _list()) {
    const Warning w{s, true};
    if (jsonText(s, "status") == QLatin1String("finished") && !_closed(w)) out << w;
  }
  for (const Json& s : _active()) {
    const Warning w{s, false};
    const std::optional<double> left = number(s, "left_gb");
    // Low means at most 0.5 GB left of a total above 1 GB: 0.4 of 20 is listed, 0.4 of 1 is not.
    // An unknown amount left or an unknown total gives no warning.
    if (left && *left <= 0.5 && totalGb(s).value_or(0) > 1 && !_closed(w)) out << w;
  }
  return out;
}

QVariantList ConnectScreenModel::warnings() const {
  const QList<Warning> all = _warnings();
  QVariantList rows;
  // Three or more warnings fold into one row of counts: two finished and one low give a single row
  // with both numbers. The same limit of 3 stands in warningAction() and dismissWarning() and must
  // change together with this one.
  if (all.size() >= 3) {
    const auto finished = std::count_if(all.begin(), all.end(), [](const Warning& w) { return w.finished; });
    const auto low = all.size() - finished;
    QStringList parts;
    if (finished > 0) parts << t().nFinished(faDigits(finished));
    if (low > 0) parts << t().nLow(faDigits(low));
    rows << QVariantMap{{QStringLiteral("text"), parts.join(kSep)}, {QStringLiteral("action"), t().renewShort()}};
    return rows;
  }
  for (const Warning& w : all) {
    // Set apart, so that a Latin name keeps its place in a Persian sentence.
    const QString name = ConfigsModel::isolate(jsonText(w.service, "name"));
    rows << QVariantMap{{QStringLiteral("text"), w.finished ? t().finishedShort(name) : t().lowShort(name)},
                        {QStringLiteral("action"), jsonBool(w.service, "renew") ? t().renewShort() : t().buyService()}};
  }
  return rows;
}

void ConnectScreenModel::warningAction(int index) {
  const QList<Warning> all = _warnings();
  if (all.size() >= 3) {
    // The folded row stands for several services, so it leads to a tab instead of renewing one of
    // them.
    emit tabRequested(2);
    return;
  }
  // The list may have shrunk since the view drew it, so an index outside it is ignored.
  if (index < 0 || index >= all.size()) return;
  const Json& service = all[index].service;
  // Without a renew function even a renewable service leads to buying.
  if (jsonBool(service, "renew") && _d.renew)
    _d.renew(service);
  else
    emit buyRequested();
}

void ConnectScreenModel::dismissWarning(int index) {
  const QList<Warning> all = _warnings();
  if (all.size() >= 3) {
    // Closing the folded row closes the warnings it counted, not just one.
    _close(all);
    return;
  }
  if (index < 0 || index >= all.size()) return;
  _close({all[index]});
}

QString ConnectScreenModel::noServiceText() const {
  const QList<Json> list = _list();
  bool active = false, finished = false, pending = false;
  for (const Json& s : list) {
    const QString status = jsonText(s, "status");
    active = active || status == QLatin1String("active");
    finished = finished || status == QLatin1String("finished");
    pending = pending || status == QLatin1String("pending");
  }
  // A finished service also silences this text, as warnings() deals with it. Otherwise a pending
  // one gives the building text, and an empty list or other statuses give the text for no service.
  if (active || finished) return {};
  return pending ? t().serviceBuilding() : t().noActiveService();
}

// Tells the case from the text itself, so the building text and the empty one offer no purchase.
bool ConnectScreenModel::noServiceBuy() const { return noServiceText() == t().noActiveService(); }

// While connected, the data shown belongs to the service of the server in use, which may differ
// from the chosen one. If that service is not among the active ones, none is returned, so the
// chosen service's figures are not shown in its place.
std::optional<Json> ConnectScreenModel::_dataService() const {
  const ServerPtr current = _d.vpn.current();
  if (connected() && current) {
    for (const Json& s : _active())
      if (jsonInt(s, "id") == current->id) return s;
    return std::nullopt;
  }
  return _current();
}

bool ConnectScreenModel::hasData() const {
  const std::optional<Json> s = _dataService();
  return s && number(*s, "left_gb").has_value();
}

QString ConnectScreenModel::dataText() const {
  const std::optional<Json> s = _dataService();
  if (!s) return {};
  const std::optional<double> left = number(*s, "left_gb");
  return left ? t().gbLeft(gbText(*left)) : QString();
}

double ConnectScreenModel::dataFraction() const {
  const std::optional<Json> s = _dataService();
  if (!s) return -1;
  const std::optional<double> left = number(*s, "left_gb");
  const std::optional<double> total = totalGb(*s);
  // -1 means unknown, which keeps it apart from 0 for used up. A total of 0 ends here too, before
  // the division.
  if (!left || !total || *total <= 0) return -1;
  // 5 of 20 GB gives 0.25. More left than the total, say 22 of 20, is held at 1, and a negative
  // rest at 0.
  return std::clamp(*left / *total, 0.0, 1.0);
}

bool ConnectScreenModel::dataLow() const {
  const double f = dataFraction();
  // Unknown is not low, while 0 is. The limit itself is outside: 1.9 of 20 GB is low, 2 of 20 is
  // not.
  return f >= 0 && f < 0.1;
}

// ---------------------------------------------------------------- status

bool ConnectScreenModel::connected() const { return _d.vpn.connected(); }

// _busy is set during a disconnect too; testing connected() first keeps that from reading as
// connecting.
bool ConnectScreenModel::connecting() const {
  return !connected() && (_busy || _d.vpn.state() == ConnectionStatus::kConnecting);
}

QString ConnectScreenModel::statusText() const {
  if (connected()) return t().secureOn();
  if (connecting()) return t().connecting();
  return t().tapToConnect();
}

QString ConnectScreenModel::_displayName(const ServerPtr& server) const {
  return server ? serverName(servers::withoutFlag(server->name)) : QString();
}

QString ConnectScreenModel::detailText() const {
  if (connected()) return _d.vpn.duration();
  if (!connecting()) return QStringLiteral("--:--:--");
  // While connecting, the most telling text available wins: the step under way, then the server's
  // name, then the note that the fastest is being picked.
  if (_d.vpn.step() && !_d.vpn.step()->isEmpty()) return *_d.vpn.step();
  if (const ServerPtr current = _d.vpn.current()) return _displayName(current);
  return t().pickingFastest();
}

QString ConnectScreenModel::downText() const { return speed(_d.vpn.downSpeed()) + kSep + size(_d.vpn.download()); }

QString ConnectScreenModel::upText() const { return speed(_d.vpn.upSpeed()) + kSep + size(_d.vpn.upload()); }

bool ConnectScreenModel::showExit() const { return connected() && _d.vpn.current(); }

QString ConnectScreenModel::_serverFlag() const {
  const ServerPtr current = _d.vpn.current();
  return current ? servers::serverFlag(*current) : QString();
}

QString ConnectScreenModel::exitFlag() const {
  if (!showExit()) return {};
  const std::optional<ExitPlace> place = _d.exit ? _d.exit() : std::nullopt;
  if (place && !place->cc.isEmpty()) return servers::flag(place->cc);
  const QString flag = _serverFlag();
  // A globe says nothing about the country, so it is dropped while the exit place is unknown. Once
  // a place is known without a country, the globe stays.
  return flag == servers::kGlobe && !place ? QString() : flag;
}

QString ConnectScreenModel::exitText() const {
  if (!showExit()) return {};
  const std::optional<ExitPlace> place = _d.exit ? _d.exit() : std::nullopt;
  // Until the exit address is known, the server's name stands in for it.
  if (place && !place->ip.isEmpty()) return place->ip;
  return _displayName(_d.vpn.current());
}

QString ConnectScreenModel::globeCountry() const {
  // The exit place is asked for only while connected; otherwise the country comes from the current
  // server's flag, or is empty if that flag names none.
  const std::optional<ExitPlace> place = connected() && _d.exit ? _d.exit() : std::nullopt;
  if (place && !place->cc.isEmpty()) return place->cc;
  return servers::ccOfFlag(_serverFlag()).value_or(QString());
}

QString ConnectScreenModel::globeLabel() const {
  const ServerPtr current = _d.vpn.current();
  if (!current) return {};
  // Trimming removes the space left over when the flag or the name is empty.
  return (servers::serverFlag(*current) + QLatin1Char(' ') + _displayName(current)).trimmed();
}

// ---------------------------------------------------------------- the current-server row

ServerPtr ConnectScreenModel::_rowServer() const {
  // The server in use comes first, then the one picked by hand, then the fastest. A picked link
  // that matches no server of the list falls through to the fastest, which may be null.
  if (connected() && _d.vpn.current()) return _d.vpn.current();
  if (const std::optional<QString>& link = _d.vpn.serverLink()) {
    for (const ServerPtr& s : *_d.vpn.servers())
      if (s->link == *link) return s;
  }
  return _d.vpn.fastest();
}

// Searches services of every status, unlike _dataService(), so the row can still name the category
// of a finished one.
std::optional<Json> ConnectScreenModel::_rowService(const ServerPtr& server) const {
  if (!server) return _current();
  for (const Json& s : _list())
    if (jsonInt(s, "id") == server->id) return s;
  return std::nullopt;
}

QString ConnectScreenModel::rowCategory() const {
  const std::optional<Json> service = _rowService(_rowServer());
  if (!service) return {};
  if (servers::isWireguard(*service)) return QStringLiteral("🛡️ ") + t().wgCategory();
  const QString type = jsonText(*service, "type");
  const QString plain = servers::withoutEmoji(type);
  // A type made up of emoji alone leaves no words, so the service's name is shown.
  if (plain.isEmpty()) return jsonText(*service, "name");
  return servers::emojiOf(type) + QLatin1Char(' ') + plain;
}

QString ConnectScreenModel::rowFlag() const {
  const ServerPtr server = _rowServer();
  return server ? servers::serverFlag(*server) : QStringLiteral("⚡");
}

QString ConnectScreenModel::rowName() const {
  const ServerPtr server = _rowServer();
  return server ? _displayName(server) : t().autoFastest();
}

QString ConnectScreenModel::rowSub() const {
  // A WireGuard server of a known host says where it is.
  if (const ServerPtr server = _rowServer(); server && server->wg)
    if (const std::optional<QString> place = WgGeo::place(*server->wg, Lang::I().code())) return *place;
  return _d.vpn.serverLink() ? t().manualSub() : t().autoSub();
}

bool ConnectScreenModel::rowPingShown() const {
  const ServerPtr server = _rowServer();
  return server && !server->isWireguard();
}

QVariant ConnectScreenModel::rowPing() const {
  const ServerPtr server = _rowServer();
  // An unmeasured server gives an invalid QVariant, which QML sees as undefined and can tell from
  // a ping of 0.
  return server && server->ping ? QVariant(*server->ping) : QVariant();
}

}  // namespace kestro
