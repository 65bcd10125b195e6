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

#include "kit/errors.h"
#include "kit/json.h"

namespace kestro {

// An import failure whose message is meant for the user as it is (already localized where
// the failure has a text of its own).
class ImportError : public KestroError {
 public:
  using KestroError::KestroError;
};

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

  // Bounds of what one import reads, so a hostile subscription or a ZIP bomb fails clearly
  // instead of exhausting memory: one item (a subscription body, a file, one ZIP entry) and
  // everything a ZIP archive unpacks to. Sizes are counted while reading; the sizes an
  // archive declares are not trusted.
  static constexpr qint64 kMaxItemBytes = 16LL << 20;
  static constexpr qint64 kMaxZipBytes = 64LL << 20;

  static constexpr qint64 kRefreshMs = 21'600'000;  // six hours
  static constexpr qint64 kFetchTimeoutMs = 20'000;
  static constexpr const char* kUserAgent = "v2rayNG/1.9";
  static constexpr const char* kStoreKey = "local_services";
  // A stored list that cannot be decoded is kept under this prefix and a time stamp.
  static constexpr const char* kDamagedKeyPrefix = "local_services_damaged_";

  // The records in import order; the record an import made or replaced is always last.
  static std::vector<Record>& items();

  // Replaces items with the stored list; nothing stored is an empty list. A list that does
  // not decode is moved aside (kDamagedKeyPrefix) and the list starts empty. When the store
  // cannot be read, items is empty and not loaded: every change fails with
  // LocalStoreUnreadable until a later load succeeds.
  static QCoro::Task<> load();
  // Whether items holds the stored list (false before the first load and after a failed one).
  static bool loaded();
  // Why the last load failed; empty when it did not.
  static QString loadError();
  // Back to the state before any load (tests).
  static void _forget();
  // Pasted or typed text; returns the name of the record made.
  static QCoro::Task<QString> importText(QString text);
  // A file's name (without folders) and bytes; returns the record's name and server count.
  static QCoro::Task<QPair<QString, int>> importBytes(QString fileName, QByteArray data);
  // Reads the file at path and imports it; returns the record's name.
  static QCoro::Task<QString> importFile(QString path);
  // Fetches the subscriptions that are due; returns how many records changed.
  static QCoro::Task<int> refreshSubs();
  static QCoro::Task<> rename(qint64 id, QString name);
  static QCoro::Task<> remove(qint64 id);

  // The steps below are public for the tests and the benchmark.
  static QStringList _linksIn(const QString& text);
  // The Base64 attempt: the decoded text, or the text unchanged.
  static QString _base64Attempt(const QString& text);
  static Json _servers(const QStringList& links);
  // The links of pasted text that is not a subscription URL (with the Base64 attempt when it
  // holds no "://").
  static QStringList _textLinks(const QString& text);
  // A subscription text's URL: up to its first whitespace character.
  static QString _subUrl(const QString& text);
  // The server entries of links; ImportError tuicUnsupported or noUsableConfig when none is
  // usable.
  static Json _usableServers(const QStringList& links);
  // The server entries of WireGuard entries (name, configuration text); ImportError
  // badEndpoint, wgIncomplete or noWgFile.
  static Json _wgServers(const QList<QPair<QString, QString>>& entries);
  static qint64 _nextId();
  // Reads the WireGuard entries and text parts of a ZIP archive (ImportError when damaged
  // or too large).
  struct ZipParts {
    QList<QPair<QString, QString>> wg;  // entry name, configuration text
    QStringList texts;
  };
  static ZipParts _readZip(const QByteArray& data);
  // What a file holds, read without the store or the network: the first half of importBytes.
  struct FileParts {
    QString base;                           // the file name without its extension
    QList<QPair<QString, QString>> wg;      // WireGuard entries; when any, the text is ignored
    QString text;                           // the text parts joined (trimmed when it is a URL)
  };
  static FileParts _readFile(const QString& fileName, const QByteArray& data);
  // Throws the ImportError of an item past kMaxItemBytes.
  [[noreturn]] static void _tooLarge();

 private:
  static QCoro::Task<> _save();
  // Loads the list if it is not in memory; LocalStoreUnreadable when it cannot be.
  static QCoro::Task<> _ready();
  static QCoro::Task<QStringList> _fetchSub(QString url);
  // The record made (its name is the given name).
  static QCoro::Task<Record> _addWg(QString name, QList<QPair<QString, QString>> entries);
  // The text import; fileName is the base name of an imported file, which names a record
  // that would otherwise be called "Manual config".
  static QCoro::Task<Record> _importText(QString text, std::optional<QString> fileName);
  static Record _service(const QString& name, const QString& type, Json servers);
  // Appends a record in place of an old one (may be null), saves, and undoes both when the
  // save fails, so a failed import leaves everything as it was.
  static QCoro::Task<> _commit(Record record, Record replaced);
};

}  // namespace kestro
