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

namespace kestro {

class Prefs {
 public:
  // A store backed by the file at path, loaded now. A file that cannot be decoded is moved
  // aside (kept as path + ".bad-" + time) and the store starts empty.
  explicit Prefs(QString path);
  // Pending writes are persisted before the store goes away.
  ~Prefs();
  Prefs(const Prefs&) = delete;
  Prefs& operator=(const Prefs&) = delete;

  // The process store (data directory, "prefs.json"), loaded on first use.
  static Prefs& I();
  // Asynchronous form of the first access, as callers that only await use it.
  static QCoro::Task<Prefs*> handle();
  // Replaces the process store (tests); nullptr returns to the default on next use.
  static void install(Prefs* prefs);

  std::optional<QString> text(const QString& key) const;
  std::optional<bool> flag(const QString& key) const;
  std::optional<qint64> integer(const QString& key) const;
  std::optional<QStringList> textList(const QString& key) const;
  bool contains(const QString& key) const;

  // Each write changes memory at once; the task completes when the change is on disk.
  // Writes made in one turn of the event loop are persisted together.
  QCoro::Task<> setText(const QString& key, const QString& value);
  QCoro::Task<> setFlag(const QString& key, bool value);
  QCoro::Task<> setInteger(const QString& key, qint64 value);
  QCoro::Task<> setTextList(const QString& key, const QStringList& value);
  QCoro::Task<> remove(const QString& key);

  const QString& path() const { return _path; }
  // Where a broken file was moved at load, if it was.
  const QString& movedAside() const { return _movedAside; }

 private:
  QCoro::Task<> commit();
  void flush();

  QString _path;
  QString _movedAside;
  Json _values = Json::object();
  bool _flushQueued = false;
  std::vector<Deferred<>> _waiting;
  std::shared_ptr<int> _life = std::make_shared<int>(0);
};

}  // namespace kestro
