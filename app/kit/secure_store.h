#pragma once
// The secure store: per-user encrypted texts (login token, caches with credentials, server
// links, the running tunnel's record). Linux keeps them in the Secret Service; Windows in
// DPAPI-protected files. There is no fallback to keeping secrets in the clear.
#include <QHash>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/errors.h"
#include "kit/keys.h"

namespace kestro {

class Prefs;

class SecureStoreError : public KestroError {
 public:
  using KestroError::KestroError;
};

// No secret keeper could be reached; the text says how to start one.
class SecureStoreUnavailable : public SecureStoreError {
 public:
  using SecureStoreError::SecureStoreError;
};

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  virtual QCoro::Task<std::optional<QString>> read(const QString& key) = 0;
  virtual QCoro::Task<> write(const QString& key, const QString& value) = 0;
  virtual QCoro::Task<> remove(const QString& key) = 0;

  // The process store: the platform's backend, created on first use and never freed.
  static SecureStore& I();

  QCoro::Task<std::optional<QString>> read(const SecretKey& key) { return read(key.name); }
  QCoro::Task<> write(const SecretKey& key, const QString& value) { return write(key.name, value); }
  QCoro::Task<> remove(const SecretKey& key) { return remove(key.name); }
};

// Keeps values in memory only (unit tests).
class MemorySecureStore final : public SecureStore {
 public:
  using SecureStore::read;
  using SecureStore::remove;
  using SecureStore::write;
  QCoro::Task<std::optional<QString>> read(const QString& key) override;
  QCoro::Task<> write(const QString& key, const QString& value) override;
  QCoro::Task<> remove(const QString& key) override;
  const QHash<QString, QString>& values() const { return _values; }
  // While set, reads (or writes and removals) fail as an unreachable store does (tests).
  bool failReads = false;
  bool failWrites = false;

 private:
  QHash<QString, QString> _values;
};

// The platform backend, chosen at run time: DPAPI files where the system protects files for
// the user (Windows, kit/file_secure_store.h), else the Secret Service.
SecureStore* makePlatformSecureStore();

// The platform's secure store as it stands, looked at without storing, unlocking or starting
// anything (kestro-cli doctor).
struct SecureStoreState {
  bool reachable = false;
  std::optional<bool> locked;  // none when the keeper does not say
  QString keeper;              // what keeps the secrets: a bus name, or "protected files"
  QString detail;              // why it cannot be reached, or what else was seen
};
SecureStoreState secureStoreState();

// Reads a key: when the secure store lacks it but the preference store still holds a copy an
// earlier version left there (keys::isLegacySecret), the value moves to the secure store.
QCoro::Task<std::optional<QString>> readSecureMigrating(SecureStore& secure, Prefs& prefs, SecretKey key);
// Removes a key together with any copy an earlier version left in the preference store,
// which would otherwise be moved back on the next read.
QCoro::Task<> removeSecure(SecureStore& secure, Prefs& prefs, SecretKey key);

}  // namespace kestro
