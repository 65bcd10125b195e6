/*
 * Implements the in-memory store and the two helpers that span the secure and the preference
 * store. Both helpers change the secure store first and the preference copy second, so an error in
 * the first step leaves that copy in place.
 */
#include "kit/secure_store.h"

#include "kit/prefs.h"

namespace kestro {

QCoro::Task<std::optional<QString>> MemorySecureStore::read(const QString& key) {
  if (failReads) throw SecureStoreUnavailable(QStringLiteral("the secure store is unavailable (test)"));
  auto it = _values.constFind(key);
  if (it == _values.constEnd()) co_return std::nullopt;
  co_return *it;
}

QCoro::Task<> MemorySecureStore::write(const QString& key, const QString& value) {
  if (failWrites) throw SecureStoreUnavailable(QStringLiteral("the secure store is unavailable (test)"));
  _values.insert(key, value);
  co_return;
}

QCoro::Task<> MemorySecureStore::remove(const QString& key) {
  if (failWrites) throw SecureStoreUnavailable(QStringLiteral("the secure store is unavailable (test)"));
  _values.remove(key);
  co_return;
}

QCoro::Task<std::optional<QString>> readSecureMigrating(SecureStore& secure, Prefs& prefs, SecretKey key) {
  auto value = co_await secure.read(key);
  // A value in the secure store wins; a leftover preference copy is then neither read nor removed.
  if (value || !keys::isLegacySecret(key.name)) co_return value;
  const auto old = prefs.legacySecret(key);
  if (!old) co_return std::nullopt;
  // Written first, removed after: a failure leaves the old copy where it was.
  co_await secure.write(key, *old);
  co_await prefs.removeLegacySecret(key);
  co_return old;
}

QCoro::Task<> removeSecure(SecureStore& secure, Prefs& prefs, SecretKey key) {
  co_await secure.remove(key);
  // The check spares a rewrite of the preference file when there is no copy.
  if (prefs.legacySecret(key)) co_await prefs.removeLegacySecret(key);
}

}  // namespace kestro
