/*
 * Polls the account's stamp in a coroutine and turns the answers into refreshes and short
 * messages. start() spawns _loop(), which awaits round() again and again; round() weighs the
 * answer against the held stamp and calls _changed() when the account part differs. The running
 * flag, generation, stamp and support count are shared by all of them. A stop or the object's end
 * can come during a wait, so the code tests _alive, and where a restart matters the generation,
 * before it uses members again.
 */
#include "sync.h"

#include "kit/async.h"
#include "kit/http_client.h"
#include "kit/log.h"
#include "l10n/lang.h"
#include "net.h"

namespace kestro {

namespace {

// The kind of a failure for the log line: the transport's word, or what the answer was.
QString kindOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const BadAnswer& b) {
    return QStringLiteral("bad answer (") + b.detail() + QLatin1Char(')');
  } catch (const SocketError&) {
    return QStringLiteral("socket");
  } catch (const HttpStatusError& h) {
    return QStringLiteral("http %1").arg(h.status());
  } catch (...) {
  }
  return errorKindName(e);
}

// "7-m3" and "7-m4" both give "7", so a new support message alone is no account change; a stamp
// without "-m" counts whole.
QString accountPart(const QString& stamp) {
  const qsizetype at = stamp.indexOf(QLatin1String("-m"));
  return at < 0 ? stamp : stamp.left(at);
}

}  // namespace

AccountSync::AccountSync() : AccountSync(Deps{}) {}

AccountSync::AccountSync(Deps deps) : _d(deps) {}

AccountSync& AccountSync::I() {
  static AccountSync* sync = new AccountSync;  // never freed
  return *sync;
}

bool AccountSync::accountDiffers(const QString& before, const QString& after) {
  return accountPart(before) != accountPart(after);
}

void AccountSync::_setRunning(bool on) {
  if (_running == on) return;
  _running = on;
  emit runningChanged();
}

void AccountSync::start() {
  if (_running) return;
  // Set before the spawn, since _loop() tests the flag on entry.
  _setRunning(true);
  const int gen = ++_generation;
  spawn(_loop(gen));
}

void AccountSync::_halt() {
  // A round still waiting sees the moved generation and returns none, so its late answer changes
  // nothing.
  ++_generation;
  _stamp.reset();
  _support = 0;
  _setRunning(false);
}

void AccountSync::stop() {
  _halt();
  messageHook = nullptr;
}

void AccountSync::_tell(const QString& text) {
  if (messageHook) messageHook(text);
}

QCoro::Task<std::optional<AccountSync::Round>> AccountSync::round(int gen) {
  const std::weak_ptr<int> alive = _alive;
  const Api::Stamp answer = co_await _d.api.stamp(_stamp);
  if (alive.expired() || gen != _generation) co_return std::nullopt;
  const bool held = _stamp.has_value();
  Round r;
  r.stamp = answer.s;
  // Only a rise is announced, but the count follows the answer down too: 3, then 2, is silent, and
  // a following 3 is announced.
  r.supportMessage = _support < answer.support;
  _support = answer.support;
  // Must read the held stamp before it is replaced below. The first answer after a start has
  // nothing to compare with and only sets the baseline.
  r.accountChanged = answer.changed && held && accountDiffers(*_stamp, answer.s);
  if (answer.s.isEmpty())
    _stamp.reset();
  else
    _stamp = answer.s;
  if (r.supportMessage) {
    wlog(QStringLiteral("sync: support message"));
    _tell(t().syncSupport());
  }
  if (r.accountChanged) {
    QString text = co_await _changed();
    r.changeText = std::move(text);
  }
  co_return r;
}

std::map<qint64, QString> AccountSync::_snapshot() const {
  std::map<qint64, QString> out;
  for (const Services::Record& r : _d.services.list()) {
    if (!r || !r->is_object() || jsonBool(*r, "local")) continue;
    const auto id = r->find("id");
    if (id == r->end() || !id->is_number_integer()) continue;
    out[id->get<qint64>()] = jsonFieldText(*r, "expires_at") + QLatin1Char('|') + jsonFieldText(*r, "total_gb") +
                             QLatin1Char('|') + jsonFieldText(*r, "status");
  }
  return out;
}

QCoro::Task<QString> AccountSync::_changed() {
  const std::weak_ptr<int> alive = _alive;
  // Taken before the refreshes start, or the comparison below would find no difference.
  const std::map<qint64, QString> before = _snapshot();
  // Both at once; each keeps what it had when it fails.
  Deferred<> services = started(_d.services.refresh(kRefreshMs));
  Deferred<> account = started(_d.account.refresh(kRefreshMs));
  try {
    co_await services;
  } catch (...) {
  }
  try {
    co_await account;
  } catch (...) {
  }
  if (alive.expired()) co_return QString();
  // Services that vanished are not looked for, so a removal alone, or two failed refreshes, ends
  // in the general "changed" text.
  const std::map<qint64, QString> after = _snapshot();
  bool added = false, renewed = false;
  for (const auto& [id, value] : after) {
    const auto it = before.find(id);
    if (it == before.end())
      added = true;
    else if (it->second != value)
      renewed = true;
  }
  wlog(QStringLiteral("sync: changed") + (added ? QStringLiteral(" +new") : QString()) +
       (renewed ? QStringLiteral(" renewed") : QString()));
  // One text for the whole change: with one service added and another renewed, the new one wins.
  const QString text = added ? t().syncNew() : renewed ? t().syncRenewed() : t().syncChanged();
  _tell(text);
  co_return text;
}

QCoro::Task<> AccountSync::_loop(int gen) {
  const std::weak_ptr<int> alive = _alive;
  int errors = 0;
  while (_running && gen == _generation) {
    if (!_d.api.token()) break;
    // C++ allows no co_await inside a catch handler, so the handlers only set flags and the waits
    // come after them.
    bool ended = false, signedOut = false, notFound = false, logged = false;
    std::exception_ptr failure;
    try {
      const std::optional<Round> r = co_await round(gen);
      ended = !r;
    } catch (const ApiError& e) {
      signedOut = e.signedOut || e.status == 401;
      notFound = e.status == 404;
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
      // Only the first failure in a row is logged, which keeps a long outage from filling the log.
      logged = errors == 0;
    }
    if (ended || alive.expired()) co_return;  // a newer start (or nobody) owns the state now
    if (logged) wlog(QStringLiteral("sync: ") + kindOf(failure));
    if (!failure) {
      errors = 0;
      continue;
    }
    if (signedOut) {
      if (gen == _generation) _halt();
      co_return;
    }
    if (notFound) {
      co_await sleepFor(kNotFoundPauseMs, _d.clock);
      if (alive.expired() || gen != _generation) co_return;
    }
    ++errors;
    const qint64 wait = errors < kLongFrom ? kBackOffMs : kLongBackOffMs;
    co_await sleepFor(wait, _d.clock);
    // The loop condition reads members, so the object must be known to exist first; the condition
    // itself then checks the generation.
    if (alive.expired()) co_return;
  }
  // An older loop must not clear the running flag of a newer one.
  if (gen == _generation) _setRunning(false);
}

}  // namespace kestro
