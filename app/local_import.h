#pragma once
// The importer's reading of what it is given, apart from the store and the network: files and
// ZIP archives, the Base64 attempt, link extraction and the server entries of links and of
// WireGuard configurations. Kept apart so that it can be fuzzed alone.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include "kit/errors.h"
#include "kit/json.h"

namespace kestro {

// An import failure whose message is meant for the user as it is (already localized where
// the failure has a text of its own).
class ImportError : public KestroError {
 public:
  using KestroError::KestroError;
};

namespace local_import {

// Bounds of what one import reads, so a hostile subscription or a ZIP bomb fails clearly
// instead of exhausting memory: one item (a subscription body, a file, one ZIP entry) and
// everything a ZIP archive unpacks to. Sizes are counted while reading; the sizes an
// archive declares are not trusted.
constexpr qint64 kMaxItemBytes = 16LL << 20;
constexpr qint64 kMaxZipBytes = 64LL << 20;
// Servers one import (or one subscription refresh) may bring, and the size of the whole list
// of local configs as stored: the list is one secret of the keychain, and every command reads
// it whole (a 60 MB secret made the keyring drop the connection).
constexpr qsizetype kMaxServers = 10'000;
constexpr qint64 kMaxStoredBytes = 16LL << 20;

// The share links in a text.
QStringList linksIn(const QString& text);
// The Base64 attempt: the decoded text, or the text unchanged.
QString base64Attempt(const QString& text);
// The text whose links a subscription body carries: the Base64 attempt on the body's bytes,
// decoded in place (a 16 MiB body is not copied), else the body as UTF-8 text. Base64 that
// does not decode to UTF-8 text gives an empty text (its letters hold no link either).
QString subscriptionText(QByteArray body);
// The server entries (name, link) of links; the parser's reason for each link it refused is
// added to `refused`. ImportError tooManyServers once they pass kMaxServers.
Json serverEntries(const QStringList& links, QStringList* refused = nullptr);
// The same for the links in a text, read one at a time: a text of many links never becomes
// a list of them, and the reading stops once they are too many.
Json serverEntriesIn(const QString& text, QStringList* refused = nullptr);
// The text whose links pasted text that is not a subscription URL carries: the text itself
// when it holds "://", else its Base64 attempt.
QString linkText(const QString& text);
// The links of that text.
QStringList textLinks(const QString& text);
// A subscription text's URL: up to its first whitespace character.
QString subscriptionUrl(const QString& text);
// The server entries of links; ImportError tuicUnsupported or noUsableConfig when none is
// usable.
Json usableServers(const QStringList& links, QStringList* refused = nullptr);
// The same for the links in a text, read one at a time.
Json usableServersIn(const QString& text, QStringList* refused = nullptr);
// Whether pasted text is a subscription URL (http or https, in any letter case).
bool isSubscription(const QString& text);
// The server entries of WireGuard entries (name, configuration text); ImportError
// badEndpoint, wgIncomplete, noWgFile or tooManyServers.
Json wgServers(const QList<QPair<QString, QString>>& entries);

// The WireGuard entries and text parts of a ZIP archive (ImportError when damaged or too large).
struct ZipParts {
  QList<QPair<QString, QString>> wg;  // entry name, configuration text
  QString text;                       // the text parts, joined by newlines as they were read
};
ZipParts readZip(const QByteArray& data);

// What a file holds.
struct FileParts {
  QString base;                       // the file name without its extension
  QList<QPair<QString, QString>> wg;  // WireGuard entries; when any, the text is ignored
  QString text;                       // the text parts joined (trimmed when it is a URL)
};
FileParts readFile(const QString& fileName, const QByteArray& data);

// Throws the ImportError of an item past kMaxItemBytes.
[[noreturn]] void throwTooLarge();
// Throws the ImportError of an import past kMaxServers.
[[noreturn]] void throwTooManyServers();

}  // namespace local_import

}  // namespace kestro
