#pragma once
// The secure store: per-user encrypted texts (login token, caches with credentials, server
// links, the running tunnel's record). Linux keeps them in the Secret Service; Windows in
// DPAPI-protected files. There is no fallback to keeping secrets in the clear.
#include <QHash>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/errors.h"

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

  // The process store: the platform's backend unless a test installed another.
  static SecureStore& I();
  static void install(SecureStore* store);
};

// Keeps values in memory only (unit tests).
class MemorySecureStore final : public SecureStore {
 public:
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

// The four keys that earlier versions kept in the preference store: server_link,
// live_link, wg_good and win_live.
bool isLegacySecureKey(const QString& key);

// Reads a legacy key: when the secure store lacks it but the preference store still holds
// it, the value moves to the secure store and leaves the preference store.
QCoro::Task<std::optional<QString>> readSecureMigrating(SecureStore& secure, Prefs& prefs, QString key);

}  // namespace kestro
