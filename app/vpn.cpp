/*
 * Chooses a server, starts the tunnel through the core, watches it and reconnects. connect goes
 * through _connect to _start; failed checks, drops and changed settings go through _reconnect,
 * which ends in the same _start. The coroutines interleave at each co_await and coordinate through
 * members: _attempt is raised by connect, disconnect and cancel so that older work can tell it was
 * overtaken, _want says a tunnel is wanted, and _switching marks a reconnect in progress. Server
 * objects are shared pointers, so a ping written by a worker shows in each list that holds the
 * server.
 */
#include "vpn.h"

#include <QVariantMap>
#include <algorithm>
#include <vector>

#include "countries.h"
#include "kit/observable.h"
#include "kit/prefs.h"
#include "kit/secure_store.h"
#include "l10n/lang.h"
#include "kit/log.h"

namespace kestro {

namespace {

constexpr int kWorkers = 6;
constexpr qint64 kCheckEveryMs = 30'000;
// Ten minutes: one ping younger than this can spare _pickFast the race.
constexpr qint64 kFreshPingMs = 600'000;
constexpr qint64 kRaceCapMs = 2'500;
constexpr qint64 kStalledEveryMs = 180'000;

// Servers whose name says "2.5x" bill more traffic; they are chosen only as a last resort.
bool isCostly(const Server& s) { return s.name.toLower().contains(QLatin1String("2.5x")); }

// Tells whether the stored exception is an E or derived from it. Rethrowing is the way to look
// inside an exception_ptr, which must not be null here.
template <class E>
bool holds(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<QString> coreMessage(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const CoreError& c) {
    return c.message();
  } catch (...) {
    return std::nullopt;
  }
}

// Turns a Deferred into the Task that withTimeout is given.
QCoro::Task<> awaitDeferred(Deferred<> d) { co_await d; }

}  // namespace

// A pending init shared by every caller.
struct Vpn::Once {
  // Set after a failure too; `error` tells the two outcomes apart.
  bool done = false;
  std::exception_ptr error;
  std::vector<Deferred<>> waiters;
};

// One automatic choice: the queue the workers share and the winner.
struct Vpn::Race {
  QList<ServerPtr> queue;
  Deferred<ServerPtr> won;
  bool over = false;
  // Workers that have not finished yet; the last one out settles a race nobody won.
  int running = 0;
  std::function<ServerPtr()> fallback;  // the pick when nobody wins

  // The first call wins. Later calls from the cap timer or from workers still inside a ping do
  // nothing.
  void finish(ServerPtr s) {
    if (over) return;
    over = true;
    won.resolve(std::move(s));
  }
};

Vpn::Vpn() : Vpn(Deps{}) {}

Vpn::Vpn(Deps deps, QObject* parent) : QObject(parent), _d(deps) {
  _d.core.attach({
      [this](StatusPtr s) { _onStatus(std::move(s)); },
      [this](std::optional<QString> text) { setStep(std::move(text)); },
      [this]() { return *_servers; },
  });
  _d.core.setCheckFor(15'000);
}

Vpn::~Vpn() = default;

Vpn& Vpn::I() {
  static Vpn* vpn = new Vpn;  // never freed
  return *vpn;
}

// ---------------------------------------------------------------- observables

void Vpn::setStatus(StatusPtr s) {
  if (assignChanged(_status, std::move(s))) emit statusChanged();
}

// Emits even for an unchanged list: pings are written into the shared Server objects, so callers
// republish the same list to make the rows refresh.
void Vpn::publishServers(QList<ServerPtr> list) {
  _servers = std::make_shared<const QList<ServerPtr>>(std::move(list));
  emit serversChanged();
}

void Vpn::setServerLink(std::optional<QString> link) {
  if (assignChanged(_serverLink, std::move(link))) emit serverLinkChanged();
}

void Vpn::setTesting(bool on) {
  if (assignChanged(_testing, on)) emit testingChanged();
}

void Vpn::setNotice(std::optional<QString> text) {
  // A newer notice outlives the clearing planned for the one before it.
  _noticeTimer.stop();
  if (assignChanged(_notice, std::move(text))) emit noticeChanged();
}

// Call this after setNotice, which stops the timer.
void Vpn::clearNoticeAfter(qint64 ms) {
  _noticeTimer.start(ms, [this]() { setNotice(std::nullopt); });
}

void Vpn::setStep(std::optional<QString> text) {
  if (assignChanged(_step, std::move(text))) emit stepChanged();
}

void Vpn::setCurrent(ServerPtr s) {
  if (assignChanged(_current, std::move(s))) emit currentChanged();
}

QVariantList Vpn::serverRows() const {
  QVariantList rows;
  for (const ServerPtr& s : *_servers) {
    QVariantMap row;
    row[QStringLiteral("id")] = s->id;
    row[QStringLiteral("link")] = s->link;
    row[QStringLiteral("name")] = serverName(servers::withoutFlag(s->name));
    row[QStringLiteral("flag")] = servers::serverFlag(*s);
    row[QStringLiteral("wireguard")] = s->isWireguard();
    // An invalid QVariant means not measured yet; the failure codes -1 and -2 from _ping are
    // passed on as numbers.
    row[QStringLiteral("ping")] = s->ping ? QVariant(*s->ping) : QVariant();
    rows << row;
  }
  return rows;
}

ServerPtr Vpn::findLink(const std::optional<QString>& link) const {
  if (!link) return nullptr;
  for (const ServerPtr& s : *_servers)
    if (s->link == *link) return s;
  return nullptr;
}

// Also true for an empty list, so testAll returns at once without servers, and _pickFast has to
// test for emptiness first.
bool Vpn::allWireguard() const {
  return std::all_of(_servers->begin(), _servers->end(), [](const ServerPtr& s) { return s->isWireguard(); });
}

// ---------------------------------------------------------------- init

QCoro::Task<> Vpn::init() {
  // The local pointer keeps this attempt's outcome readable after a failure has cleared _initOnce.
  std::shared_ptr<Once> once = _initOnce;
  if (!once) {
    once = std::make_shared<Once>();
    _initOnce = once;
    // The lambda takes its values as parameters, not captures: the closure is gone after this
    // statement, while parameters live in the coroutine's frame across suspensions.
    [](Vpn* self, std::shared_ptr<Once> o) -> QCoro::Task<> {
      try {
        co_await self->_init();
      } catch (...) {
        o->error = std::current_exception();
        if (self->_initOnce == o) self->_initOnce.reset();  // the next call tries again
      }
      o->done = true;
      for (Deferred<>& d : o->waiters) {
        if (o->error)
          d.reject(o->error);
        else
          d.resolve();
      }
      o->waiters.clear();
    }(this, once);
  }
  // _init may have finished without suspending. The waiters were served by then, so a Deferred
  // added now would never settle.
  if (once->done) {
    if (once->error) std::rethrow_exception(once->error);
    co_return;
  }
  Deferred<> mine;
  once->waiters.push_back(mine);
  co_await mine;
}

QCoro::Task<> Vpn::_init() {
  if (_ready) co_return;
  Prefs& prefs = _d.prefs;

  // Browser helper processes once listed here broke the browsers' own proxy handling.
  QStringList stored = prefs.get(keys::bypass);
  const QStringList broken{QStringLiteral("chrome_proxy.exe"), QStringLiteral("msedge_proxy.exe"),
                           QStringLiteral("brave_proxy.exe")};
  const qsizetype before = stored.size();
  stored.removeIf([&broken](const QString& e) { return broken.contains(e.toLower()); });
  _bypass = QSet<QString>(stored.begin(), stored.end());
  // Written back only when an entry was removed.
  if (stored.size() != before) spawnQuiet(prefs.set(keys::bypass, stored));

  setServerLink(co_await readSecureMigrating(_d.secure, prefs, keys::serverLink));
  if (assignChanged(_killSwitch, prefs.get(keys::killSwitch))) emit killSwitchChanged();
  if (assignChanged(_smart, prefs.get(keys::smart))) emit smartChanged();
  if (assignChanged(_autoConnect, prefs.get(keys::autoConnect))) emit autoConnectChanged();
  // Both links are read before the core is initialized, because a status reported from then on can
  // lead to _adopt, which looks the running server up by them.
  _liveLink = co_await readSecureMigrating(_d.secure, prefs, keys::liveLink);

  Deferred<> first;
  // Stored before initialize, so that a status arriving during that call already settles it.
  _firstStatus = first;
  co_await _d.core.initialize();
  _ready = true;
  try {
    co_await withTimeout(awaitDeferred(first), 1500, QStringLiteral("first status"), _d.clock);
  } catch (const TimeoutError&) {
    // The runner may report later; the controller is ready either way.
  }
  if (assignChanged(_readyShown, true)) emit readyChanged();
}

// ---------------------------------------------------------------- connect

QCoro::Task<std::optional<QString>> Vpn::connect() {
  // No value means connected, a text is the error, and an empty text means that a newer connect, a
  // disconnect or a cancel took over.
  if (_servers->isEmpty()) co_return t().noServers();
  bool allowed = false;
  try {
    allowed = co_await _d.core.requestPermission();
  } catch (...) {
    wlog(QStringLiteral("connect failed: ") + errorText(std::current_exception()));
  }
  if (!allowed) co_return t().allowVpn();
  // Later steps compare this number with _attempt after their awaits; a difference means this call
  // has been overtaken.
  const int a = ++_attempt;
  setStatus(ConnectionStatus::fresh(ConnectionStatus::kConnecting));
  std::exception_ptr failure;
  try {
    co_return co_await _connect(a);
  } catch (...) {
    failure = std::current_exception();
  }
  // connect never fails: whatever escaped becomes the general text.
  wlog(QStringLiteral("connect failed: ") + errorText(failure));
  // An overtaken attempt must not write its own end over the status of the newer one.
  if (_attempt != a) co_return QString();
  setStatus(ConnectionStatus::fresh(ConnectionStatus::kDisconnected));
  co_return t().connectFailed();
}

QCoro::Task<std::optional<QString>> Vpn::_connect(int a) {
  // Without a choice, or when the chosen link is no longer in the list, the automatic choice
  // decides.
  ServerPtr s = findLink(_serverLink);
  if (!s) s = co_await _pickFast();
  if (_attempt != a) co_return QString();
  if (!s) {
    // The servers went away while the choice ran.
    setStatus(ConnectionStatus::fresh(ConnectionStatus::kDisconnected));
    co_return t().noServers();
  }
  // Set before the start: otherwise _onStatus would take the new tunnel for one found running and
  // adopt it.
  _want = true;
  _stopped = false;
  // WireGuard gets the shorter limit, as _failOver may add two more tries of 8 s each.
  std::optional<QString> r = co_await _start(s, s->isWireguard() ? 10'000 : 15'000);
  if (_noTraffic && s->isWireguard() && _attempt == a) r = co_await _failOver(a, s, r);
  if (_attempt == a) co_return r;
  co_return QString();
}

// Tries other WireGuard servers after `first` connected without passing traffic. Returns no value
// once one works, else the latest text; `r` comes in as the first server's error and stays when
// there is no candidate.
QCoro::Task<std::optional<QString>> Vpn::_failOver(int a, ServerPtr first, std::optional<QString> r) {
  std::optional<QString> good;
  try {
    good = co_await readSecureMigrating(_d.secure, _d.prefs, keys::wgGood);
  } catch (...) {
  }
  // The server that last carried traffic first, the others in list order; two at most.
  QList<ServerPtr> candidates;
  for (const ServerPtr& c : *_servers)
    if (c->isWireguard() && c->link != first->link) candidates << c;
  // Stable, so the rest keep their order: with servers A, B, C, D, A failing and D remembered, the
  // list becomes D, B, C and is then cut to D, B.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&good](const ServerPtr& c) { return good && c->link == *good; });
  if (candidates.size() > 2) candidates.resize(2);

  const QString sep = (Lang::I().code() == u"fa" || Lang::I().code() == u"ar") ? QStringLiteral("، ")
                                                                               : QStringLiteral(", ");
  QStringList tried{first->name};
  for (const ServerPtr& c : candidates) {
    // Leaves through the notice clearing below; _connect then sees the changed number and returns
    // the empty text.
    if (_attempt != a) break;
    setStatus(ConnectionStatus::fresh(ConnectionStatus::kConnecting));
    setNotice(t().wgTryingOther(first->name, c->name));
    const std::optional<QString> r2 = co_await _start(c, 8'000);
    if (!r2) {
      // Makes the working server the stored choice, so the next connect begins with it instead of
      // the silent one.
      co_await choose(c->link);
      setNotice(t().wgSwitchedTo(first->name, c->name));
      clearNoticeAfter(6'000);
      co_return std::nullopt;
    }
    // Another server is worth trying only after a lack of traffic. Any other failure ends the
    // round and keeps the text from before it.
    if (!_noTraffic) break;
    tried << c->name;
    // The plain no-answer text for this server is rebuilt with all names tried so far, such as "A,
    // B"; a different text passes unchanged.
    r = (*r2 == t().wgNoAnswer(c->name)) ? t().wgNoAnswer(tried.join(sep)) : r2;
  }
  setNotice(std::nullopt);
  co_return r;
}

QCoro::Task<std::optional<QString>> Vpn::_start(ServerPtr server, qint64 checkForMs) {
  setCurrent(server);
  // Kept in memory and in the store, so that a later run that finds the tunnel up can tell which
  // server it uses.
  _liveLink = server->link;
  _noTraffic = false;
  // Background writes: failures only cost the memory of a choice.
  spawnQuiet(_d.secure.write(keys::liveLink, server->link));
  setStatus(ConnectionStatus::fresh(ConnectionStatus::kConnecting));
  const int a = _attempt;
  _d.core.setCheckFor(checkForMs);

  std::exception_ptr failure;
  try {
    co_await _d.core.start(server, _bypass, _killSwitch);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    wlog(QStringLiteral("connect failed: ") + errorText(failure));
    // Read by _connect and _failOver after the return to decide on another server; each start
    // resets it.
    _noTraffic = holds<NoTrafficError>(failure);
    // After a cancellation, or when a newer attempt runs, the status belongs to whoever took over.
    if (!holds<Cancelled>(failure) && _attempt == a)
      setStatus(ConnectionStatus::fresh(ConnectionStatus::kDisconnected));
    co_return coreMessage(failure).value_or(t().connectFailed());
  }
  // Remembered only after a successful start; _failOver tries this server first.
  if (server->isWireguard()) spawnQuiet(_d.secure.write(keys::wgGood, server->link));
  startCheckTimer();
  co_return std::nullopt;
}

void Vpn::startCheckTimer() {
  _checkTimer.start(kCheckEveryMs, [this]() { spawn(_check()); }, true);
}

// ---------------------------------------------------------------- the automatic choice

QCoro::Task<ServerPtr> Vpn::_pickFast() {
  co_await init();
  // A copy, since setService may publish another list while this coroutine is suspended.
  const QList<ServerPtr> list = *_servers;
  if (list.isEmpty()) co_return ServerPtr();
  // WireGuard servers are not pinged, so there is nothing to compare and the first one is taken.
  if (allWireguard()) co_return list.first();
  const qint64 now = _d.clock.nowMs();
  const bool fresh = std::any_of(list.begin(), list.end(),
                                 [now](const ServerPtr& s) { return s->pingAt && now - *s->pingAt < kFreshPingMs; });
  // If the pings on record are all failures, fastest finds nobody and the race runs after all.
  if (fresh) {
    if (ServerPtr f = fastest()) co_return f;
  }

  // Shared, because workers still inside a ping outlive this function when another server has won.
  auto race = std::make_shared<Race>();
  for (const ServerPtr& s : list)
    if (!s->isWireguard()) race->queue << s;
  // Nobody under 600 ms in time: the best answer so far, else a server that costs normal traffic.
  race->fallback = [this, list]() -> ServerPtr {
    if (ServerPtr f = fastest()) return f;
    for (const ServerPtr& s : list)
      if (!isCostly(*s)) return s;
    return list.first();
  };
  // The cap of 2.5 s is shorter than a single ping's 3 s limit, so silent servers cannot hold up
  // the choice.
  Timer cap(_d.clock);
  cap.start(kRaceCapMs, [race]() { race->finish(race->fallback()); });
  for (int i = 0; i < kWorkers; ++i) spawn(_raceWorker(race));
  const ServerPtr winner = co_await race->won;
  cap.stop();
  publishServers(*_servers);
  co_return winner;
}

QCoro::Task<> Vpn::_raceWorker(std::shared_ptr<Race> race) {
  // Counted before the first suspension. With one server and six workers, the first holds the
  // count at 1 or more while the others leave, so they cannot end the race early.
  ++race->running;
  while (!race->over && !race->queue.isEmpty()) {
    const ServerPtr s = race->queue.takeFirst();
    co_await _ping(s, 3'000);
    // From 1 to 599 ms wins at once; a server at 600 ms or more, or a costly one, can still be
    // picked by the fallback.
    if (!isCostly(*s) && s->ping && *s->ping >= 1 && *s->ping < 600) race->finish(s);
  }
  // Every server measured and nobody won: no reason to wait for the cap.
  if (--race->running == 0 && race->queue.isEmpty()) race->finish(race->fallback());
}

// Stores the delay, -1 when the core answers with less than 1, or -2 on an error or timeout.
// Failures of the measurement stay inside, so a worker goes on with its queue. The copy in _pings
// lets buildServers restore the value when the list is rebuilt.
QCoro::Task<> Vpn::_ping(ServerPtr server, qint64 timeoutMs) {
  int ping = -2;
  try {
    const int d = co_await withTimeout(_d.core.delay(server, *_servers), timeoutMs, QStringLiteral("ping"), _d.clock);
    ping = d >= 1 ? d : -1;
  } catch (...) {
    ping = -2;
  }
  const qint64 now = _d.clock.nowMs();
  server->ping = ping;
  server->pingAt = now;
  _pings.insert(server->link, {ping, now});
}

ServerPtr Vpn::fastest() const {
  // The strict comparison keeps the earlier server on a tie. The costly group is asked second, so
  // a normal server at 900 ms beats a costly one at 100 ms.
  auto best = [this](bool costly) -> ServerPtr {
    ServerPtr pick;
    for (const ServerPtr& s : *_servers)
      if (isCostly(*s) == costly && s->ping && *s->ping >= 1 && (!pick || *s->ping < *pick->ping)) pick = s;
    return pick;
  };
  if (ServerPtr f = best(false)) return f;
  return best(true);
}

QCoro::Task<> Vpn::testAll() {
  if (_testing || allWireguard()) co_return;
  setTesting(true);
  try {
    co_await init();
    // The second pass, with a longer limit, runs only when no server answered the first.
    for (int pass = 0; pass < 2; ++pass) {
      auto queue = std::make_shared<QList<ServerPtr>>();
      for (const ServerPtr& s : *_servers)
        if (!s->isWireguard()) *queue << s;
      // The tasks start as they are created, so six run side by side; awaiting them in turn waits
      // for the slowest. The race, by contrast, stops waiting at the first good answer.
      std::vector<QCoro::Task<>> workers;
      for (int i = 0; i < kWorkers; ++i) workers.push_back(_testWorker(queue, pass == 0 ? 5'000 : 6'000));
      for (auto& w : workers) co_await std::move(w);
      const bool answered = std::any_of(_servers->begin(), _servers->end(),
                                        [](const ServerPtr& s) { return s->ping && *s->ping >= 1; });
      if (answered || pass == 1) break;
      co_await sleepFor(1'500, _d.clock);
    }
  } catch (...) {
    wlog(QStringLiteral("ping error: ") + errorText(std::current_exception()));
  }
  // Placed after the try, so an error cannot leave the test marked as running and block later
  // ones.
  setTesting(false);
  const auto answered = std::count_if(_servers->begin(), _servers->end(),
                                      [](const ServerPtr& s) { return s->ping && *s->ping >= 1; });
  wlog(QStringLiteral("ping: %1/%2 answer").arg(answered).arg(_servers->size()));
}

QCoro::Task<> Vpn::_testWorker(std::shared_ptr<QList<ServerPtr>> queue, qint64 timeoutMs) {
  while (!queue->isEmpty()) {
    const ServerPtr s = queue->takeFirst();
    co_await _ping(s, timeoutMs);
    // Published after each ping, so the results appear one by one.
    publishServers(*_servers);
  }
}

// ---------------------------------------------------------------- health check and status

QCoro::Task<> Vpn::_check() {
  // A check that outlasts the period (a test and a switch) is not run twice at once.
  if (_checking) co_return;
  _checking = true;
  std::exception_ptr failure;
  try {
    co_await _runCheck();
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared before the rethrow; otherwise one failed check would switch off all later ones.
  _checking = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> Vpn::_runCheck() {
  if (!_want || _switching || !connected() || (_current && _current->isWireguard())) co_return;
  int d = -2;
  try {
    d = co_await withTimeout(_d.core.connectedDelay(), 7'000, QStringLiteral("tunnel check"), _d.clock);
  } catch (...) {
    d = -2;
  }
  const bool failed = d <= 0;
  // Counts failures in a row. At one check per 30 s the second comes about a minute into an
  // outage, and onStalled is then called again only after more than three minutes.
  _fails = failed ? _fails + 1 : 0;
  const qint64 now = _d.clock.nowMs();
  if (_fails >= 2 && (!_refreshedAt || now - *_refreshedAt > kStalledEveryMs)) {
    _refreshedAt = now;
    wlog(QStringLiteral("tunnel passes nothing (%1 checks): services refreshed").arg(_fails));
    if (onStalled) onStalled();
  }
  if (_smart && _servers->size() >= 2 && (failed || d >= 700)) {
    co_await testAll();
    const ServerPtr f = fastest();
    // A slow tunnel is left only for a server more than twice as fast: at 900 ms the other needs
    // 449 ms or less. A dead one is left for any other server that answered.
    if (f && (!_current || f->link != _current->link) && (failed || 2 * *f->ping < d)) {
      const QString reason = failed ? t().down() : faDigits(d) + QStringLiteral(" ms");
      const QString message = t().slowSwitch(reason, f->name, faDigits(*f->ping));
      co_await _reconnect(message, f);
    }
  }
}

void Vpn::_onStatus(StatusPtr s) {
  // Taken before setStatus, because the steps below act on the change and not on the state.
  const bool wasConnected = connected();
  const QString before = _status->state;
  if (s->state != before) wlog(QStringLiteral("status ") + s->state);
  setStatus(s);
  if (_firstStatus && !_firstStatus->settled()) _firstStatus->resolve();
  const bool nowConnected = s->state == ConnectionStatus::kConnected;
  if (nowConnected && !wasConnected && _current && _current->isWireguard()) emit wgConnected(_current->link);
  // A tunnel this run did not ask for, such as one still up from before. _stopped keeps a late
  // "connected" after the user's disconnect from being adopted.
  if (nowConnected && !_want && !_stopped && !_switching) _adopt();
  // _switching excludes the disconnects that _reconnect causes itself; no server means the
  // automatic choice.
  if (wasConnected && s->state == ConnectionStatus::kDisconnected && _want && _killSwitch && !_switching)
    spawn(_reconnect(t().droppedReconnecting(), nullptr));
}

void Vpn::_adopt() {
  _want = true;
  // The list may still be empty here, which leaves no current server; setService looks _liveLink
  // up again once servers arrive.
  if (!_current) {
    ServerPtr s = findLink(_liveLink);
    if (!s) s = findLink(_serverLink);
    setCurrent(s);
  }
  startCheckTimer();
}

QCoro::Task<> Vpn::_reconnect(QString message, ServerPtr server) {
  // Set before the core stops, or _onStatus would take that stop for a drop and begin a second
  // reconnect.
  _switching = true;
  setNotice(message);
  std::exception_ptr failure;
  try {
    co_await _d.core.stop(true);
    co_await sleepFor(500, _d.clock);
    if (!server) server = co_await _pickFast();
    // Checked again, as the user may have disconnected during the stop, the pause or the choice.
    if (_want && server) co_await _start(server);
  } catch (...) {
    failure = std::current_exception();
  }
  _switching = false;
  clearNoticeAfter(4'000);
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- user actions

QCoro::Task<> Vpn::disconnect() {
  // Also covers a connect still in progress, which has to be cancelled and not stopped.
  if (!connected()) {
    co_await cancel();
    co_return;
  }
  // The number and both flags change before the stop, so a running connect gives up and the coming
  // "disconnected" starts no reconnect.
  ++_attempt;
  _want = false;
  _stopped = true;
  _checkTimer.stop();
  setNotice(std::nullopt);
  co_await _d.core.stop(false);
}

QCoro::Task<> Vpn::cancel() {
  ++_attempt;
  _want = false;
  _stopped = true;
  _checkTimer.stop();
  setNotice(std::nullopt);
  setStep(std::nullopt);
  setStatus(ConnectionStatus::fresh(ConnectionStatus::kDisconnected));
  co_await _d.core.cancel();
  // Set a second time, as a status from the core may have replaced the first one during the await.
  setStatus(ConnectionStatus::fresh(ConnectionStatus::kDisconnected));
}

QCoro::Task<> Vpn::choose(std::optional<QString> link) {
  setServerLink(link);
  try {
    if (link)
      co_await _d.secure.write(keys::serverLink, *link);
    else
      co_await removeSecure(_d.secure, _d.prefs, keys::serverLink);
  } catch (...) {
    // The choice holds for this run; only its memory across runs is lost.
    wlog(QStringLiteral("server_link: ") + errorText(std::current_exception()));
  }
}

QCoro::Task<> Vpn::switchTo(std::optional<QString> link) {
  // Nothing to do when the choice is unchanged and already in use. A chosen server the tunnel has
  // since moved away from still passes, so choosing it again goes back to it.
  if (link == _serverLink && (!link || (_current && *link == _current->link))) co_return;
  co_await choose(link);
  if (!_want || _switching) co_return;
  const ServerPtr target = findLink(link);
  // The tunnel already uses this server, so storing the choice was enough.
  if (target && _current && target->link == _current->link) co_return;
  // Messages are made before the await: g++ 12 destroys temporaries of a conditional inside
  // a co_await expression twice.
  QString message = t().goingFastest();
  if (target) message = t().goingTo(target->name);
  co_await _reconnect(message, target);
}

QList<ServerPtr> Vpn::buildServers(const Json& service) const {
  QList<ServerPtr> list;
  if (!service.is_object()) return list;
  const qint64 id = jsonInt(service, "id");
  Json entries = Json::array();
  // A "servers" key takes precedence even when it is not an array; "links" is then ignored and the
  // list stays empty.
  if (service.contains("servers")) {
    if (service["servers"].is_array()) entries = service["servers"];
  } else if (service.contains("links") && service["links"].is_array()) {
    // Bare links are wrapped as entries without a name, so they get the general server name below.
    for (const Json& l : service["links"]) entries.push_back(Json{{"link", l}});
  }
  for (const Json& e : entries) {
    if (!e.is_object() || !e.contains("link") || !e["link"].is_string()) continue;
    QString name = jsonText(e, "name");
    if (name.isEmpty()) name = t().server();
    ServerPtr s;
    try {
      s = Server::fromLink(id, name, jsonText(e, "link"));
    } catch (...) {
      continue;  // an entry we cannot read is left out
    }
    if (const auto it = _pings.constFind(s->link); it != _pings.constEnd()) {
      s->ping = it->ms;
      s->pingAt = it->at;
    }
    list << s;
  }
  return list;
}

void Vpn::setService(const std::optional<Json>& service) {
  QList<ServerPtr> list = service ? buildServers(*service) : QList<ServerPtr>();
  // Published first, because findLink searches the published list.
  publishServers(list);
  // Drops a choice the new list lacks from memory only; the stored link stays.
  if (_serverLink && !findLink(_serverLink)) setServerLink(std::nullopt);
  if (_want && !_current) setCurrent(findLink(_liveLink));
  if (!service || !_current || !_want || _switching || list.isEmpty()) return;
  // Goes on only when the service is the same and the current link has vanished from it; a change
  // of service is handled by serviceChanged.
  if (_current->id != jsonInt(*service, "id") || findLink(_current->link)) return;
  // Same service, but its links were renewed: the server of the same name, else the fastest.
  ServerPtr target;
  for (const ServerPtr& s : list)
    if (s->name == _current->name) {
      target = s;
      break;
    }
  setCurrent(nullptr);
  spawn(_reconnect(t().linkRenewedReconnect(), target));
}

QCoro::Task<> Vpn::linkRenewed(qint64 serviceId) {
  if (!_want || _switching || !_current || _current->id != serviceId || _servers->isEmpty()) co_return;
  const QString message = t().linkRenewedReconnect();
  co_await _reconnect(message, nullptr);
}

QCoro::Task<> Vpn::serviceChanged() {
  if (!_want || _switching || _servers->isEmpty()) co_return;
  // buildServers gives each server of a list the same service id, so the first one speaks for all.
  if (_current && _servers->first()->id == _current->id) co_return;
  const QString message = t().goingToService();
  co_await _reconnect(message, nullptr);
}

QCoro::Task<> Vpn::bypassChanged() {
  if (!_want || _switching || !_current) co_return;
  const QString message = t().applyingBypass();
  // The same server again: the bypass entries reach the core only as an argument of its start.
  co_await _reconnect(message, _current);
}

QCoro::Task<> Vpn::modeChanged() {
  if (!_want || _switching || !_current) co_return;
  const QString message = t().changingMode();
  co_await _reconnect(message, _current);
}

QCoro::Task<> Vpn::saveBypass(QSet<QString> entries) {
  _bypass = std::move(entries);
  ++_bypassRev;
  emit bypassRevChanged();
  QStringList list(_bypass.begin(), _bypass.end());
  // A QSet has no fixed order; sorting makes equal sets store equal lists.
  list.sort();
  co_await _d.prefs.set(keys::bypass, list);
}

QCoro::Task<> Vpn::setKillSwitch(bool on) {
  // A drop is judged by the new value at once, while the core receives it with the next start.
  if (assignChanged(_killSwitch, on)) emit killSwitchChanged();
  co_await _d.prefs.set(keys::killSwitch, on);
}

QCoro::Task<> Vpn::setSmart(bool on) {
  if (assignChanged(_smart, on)) emit smartChanged();
  co_await _d.prefs.set(keys::smart, on);
}

QCoro::Task<> Vpn::setAutoConnect(bool on) {
  if (assignChanged(_autoConnect, on)) emit autoConnectChanged();
  co_await _d.prefs.set(keys::autoConnect, on);
}

QCoro::Task<> Vpn::signOut() {
  _refreshedAt.reset();
  _fails = 0;
  // Servers, links and pings are emptied before the first await, so work that resumes meanwhile
  // finds an empty list.
  setCurrent(nullptr);
  _liveLink.reset();
  publishServers({});
  _pings.clear();
  co_await choose(std::nullopt);
  // Not awaited, and failures are swallowed, so a store that fails here cannot keep the tunnel
  // from being stopped.
  spawnQuiet(removeSecure(_d.secure, _d.prefs, keys::liveLink));
  spawnQuiet(removeSecure(_d.secure, _d.prefs, keys::wgGood));
  if (connected())
    co_await disconnect();
  else
    co_await cancel();
}

}  // namespace kestro
