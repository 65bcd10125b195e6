#pragma once
// The preference store: plain settings and small caches of four kinds (text, flag, 64-bit
// integer, text list), loaded whole into memory on first use and persisted atomically as
// one JSON file in the data directory.
#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "kit/async.h"
#include "kit/json.h"
#include "kit/keys.h"

namespace kestro {

class Prefs {
 public:
  // A store backed by the file at path, loaded now. A file that cannot be decoded is moved
  // aside (kept as path + ".bad-" + time) and the store starts empty. Throws FileError, and
  // leaves the file alone, when it is not a regular file (a FIFO never blocks the load), cannot
  // be read, or nests deeper than kMaxJsonDepth.
  explicit Prefs(QString path);
  // Pending writes are persisted before the store goes away.
  ~Prefs();
  Prefs(const Prefs&) = delete;
  Prefs& operator=(const Prefs&) = delete;

  // The process store (data directory, "prefs.json"), loaded on first use and never freed.
  static Prefs& I();
  // Asynchronous form of the first access, as callers that only await use it.
  static QCoro::Task<Prefs*> handle();

  // A key's value, or its fallback when unset (or stored with another type).
  template <class T>
  T get(const PrefKey<T>& key) const {
    return find(key).value_or(key.fallback);
  }
  // A key's value; none when unset or stored with another type.
  template <class T>
  std::optional<T> find(const PrefKey<T>& key) const;
  template <class T>
  bool contains(const PrefKey<T>& key) const {
    return contains(key.name);
  }

  // Each write changes memory at once; the task completes when the change is on disk.
  // Writes made in one turn of the event loop are persisted together.
  template <class T>
  QCoro::Task<> set(const PrefKey<T>& key, T value);
  template <class T>
  QCoro::Task<> remove(const PrefKey<T>& key) {
    return remove(key.name);
  }

  // A secret that an earlier version kept here (keys::isLegacySecret), and its removal.
  std::optional<QString> legacySecret(const SecretKey& key) const;
  QCoro::Task<> removeLegacySecret(const SecretKey& key) { return remove(key.name); }

  const QString& path() const { return _path; }
  // Where a broken file was moved at load, if it was.
  const QString& movedAside() const { return _movedAside; }

 private:
  bool contains(const QString& name) const;
  QCoro::Task<> remove(const QString& name);
  QCoro::Task<> commit();
  void flush();

  QString _path;
  QString _movedAside;
  Json _values = Json::object();
  bool _flushQueued = false;
  std::vector<Deferred<>> _waiting;
  std::shared_ptr<int> _life = std::make_shared<int>(0);
};

// The four kinds a preference can have.
template <>
std::optional<QString> Prefs::find(const PrefKey<QString>& key) const;
template <>
std::optional<bool> Prefs::find(const PrefKey<bool>& key) const;
template <>
std::optional<qint64> Prefs::find(const PrefKey<qint64>& key) const;
template <>
std::optional<QStringList> Prefs::find(const PrefKey<QStringList>& key) const;
template <>
QCoro::Task<> Prefs::set(const PrefKey<QString>& key, QString value);
template <>
QCoro::Task<> Prefs::set(const PrefKey<bool>& key, bool value);
template <>
QCoro::Task<> Prefs::set(const PrefKey<qint64>& key, qint64 value);
template <>
QCoro::Task<> Prefs::set(const PrefKey<QStringList>& key, QStringList value);

}  // namespace kestro
