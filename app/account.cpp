#include "account.h"

namespace kestro {

Account::Account() : Account(Deps{}) {}

Account::Account(Deps deps) : _d(deps) {}

Account& Account::I() {
  static Account* account = new Account;  // never freed
  return *account;
}

void Account::_set(std::optional<Json> me) {
  // Records are replaced, never changed in place: a new one always counts as a change.
  _me = std::move(me);
  emit meChanged();
}

QCoro::Task<> Account::refresh(qint64 timeoutMs) {
  Json record = co_await _d.api.me(timeoutMs);
  const QString text = toJsonText(record);
  _set(std::move(record));
  try {
    co_await _d.prefs.set(keys::meCache, text);
  } catch (...) {
    // The record is shown all the same; the next refresh writes the cache again.
  }
}

void Account::loadSaved() {
  if (_me) return;
  std::optional<Json> cached = tryParseJson(_d.prefs.get(keys::meCache).toUtf8());
  if (cached && cached->is_object()) _set(std::move(*cached));
}

QCoro::Task<> Account::clearSaved() {
  if (_me) _set(std::nullopt);
  try {
    co_await _d.prefs.remove(keys::meCache);
  } catch (...) {
  }
}

}  // namespace kestro
