#pragma once
// The configs imported on this device without an account: share links, Base64 blocks,
// subscription URLs, WireGuard files and ZIP archives, each kept as one local service record
// (the same shape as the account's services) in the secure store under `local_services`.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "kit/clock.h"
#include "kit/json.h"
#include "kit/secure_store.h"
#include "local_import.h"
#include "net.h"

namespace kestro {

// A change refused because the stored list could not be read: saving then would overwrite
// every stored config.
class LocalStoreUnreadable : public ImportError {
 public:
  using ImportError::ImportError;
};

class LocalServices {
 public:
  // One record; shared by reference with the services list, so a refresh changes the very
  // object the list holds.
  using Record = std::shared_ptr<Json>;

  static constexpr qint64 kMaxItemBytes = local_import::kMaxItemBytes;
  static constexpr qint64 kMaxZipBytes = local_import::kMaxZipBytes;
  static constexpr qsizetype kMaxServers = local_import::kMaxServers;
  static constexpr qint64 kMaxStoredBytes = local_import::kMaxStoredBytes;
  static constexpr qint64 kRefreshMs = 21'600'000;  // six hours
  static constexpr qint64 kFetchTimeoutMs = 20'000;
  static constexpr const char* kUserAgent = "v2rayNG/1.9";

  struct Deps {
    SecureStore& secure = SecureStore::I();
    Clock& clock = Clock::I();
    // The transport of subscription fetches.
    NetClient::Deps net;
  };

  LocalServices();
  explicit LocalServices(Deps deps);
  LocalServices(const LocalServices&) = delete;
  LocalServices& operator=(const LocalServices&) = delete;
  // The process list, created on first use and never freed.
  static LocalServices& I();

  // The records in import order; the record an import made or replaced is always last.
  const std::vector<Record>& items() const { return _items; }

  // Replaces items with the stored list; nothing stored is an empty list. A list that does
  // not decode is moved aside (keys::localServicesDamaged) and the list starts empty. When the
  // store cannot be read, items is empty and not loaded: every change fails with
  // LocalStoreUnreadable until a later load succeeds.
  QCoro::Task<> load();
  // Whether items holds the stored list (false before the first load and after a failed one).
  bool loaded() const { return _state == State::loaded; }
  // Why the last load failed; empty when it did not.
  QString loadError() const { return _state == State::failed ? _loadError : QString(); }
  // What the user is told while the list is not loaded: that no Secret Service runs and how to
  // start one, when that is why; otherwise that the list cannot be read right now.
  QString unreadableText() const;
  // The last load failed because no secret keeper could be reached.
  bool storeMissing() const { return _state == State::failed && _storeMissing; }
  // Pasted or typed text; returns the name of the record made.
  QCoro::Task<QString> importText(QString text);
  // A file's name (without folders) and bytes; returns the record's name and server count.
  QCoro::Task<QPair<QString, int>> importBytes(QString fileName, QByteArray data);
  // Reads the file at path and imports it under the path's last segment (split at "/" or
  // "\\"); returns the record's name and server count.
  QCoro::Task<QPair<QString, int>> importFile(QString path);
  // The name a file is imported under: the path's last segment, at "/" or "\\".
  static QString fileNameOf(const QString& path);
  // Fetches the subscriptions that are due; returns how many records changed.
  QCoro::Task<int> refreshSubs();
  QCoro::Task<> rename(qint64 id, QString name);
  QCoro::Task<> remove(qint64 id);
  // The links the last import left out because the connection core cannot use them, as the
  // parser's reason for each (read right after the import).
  const QStringList& skipped() const { return _skipped; }
  // The line that tells the user how many links the last import left out; empty when none.
  QString skippedNote() const;

 private:
  enum class State { never, loaded, failed };

  // bounded: refused with localConfigsFull when the list would pass kMaxStoredBytes (what
  // only shrinks the list, or refreshes it in place, is always saved).
  QCoro::Task<> _save(bool bounded = false);
  // Loads the list if it is not in memory; LocalStoreUnreadable when it cannot be.
  QCoro::Task<> _ready();
  // The text whose links the subscription at url serves.
  QCoro::Task<QString> _fetchSub(QString url);
  // The record made (its name is the given name).
  QCoro::Task<Record> _addWg(QString name, QList<QPair<QString, QString>> entries);
  // The text import; fileName is the base name of an imported file, which names a record
  // that would otherwise be called "Manual config".
  QCoro::Task<Record> _importText(QString text, std::optional<QString> fileName);
  Record _service(const QString& name, const QString& type, Json servers);
  qint64 _nextId() const;
  QString _nowText() const;
  // Appends a record in place of an old one (may be null), saves, and undoes both when the
  // save fails, so a failed import leaves everything as it was.
  QCoro::Task<> _commit(Record record, Record replaced);

  Deps _d;
  std::vector<Record> _items;
  State _state = State::never;
  QString _loadError;
  bool _storeMissing = false;
  QStringList _skipped;
};

}  // namespace kestro
