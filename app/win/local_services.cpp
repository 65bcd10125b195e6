/*
 * Imports server configurations from pasted text, subscription URLs, files and zip archives, and
 * keeps them as JSON records in the secure store. Input is narrowed down to WireGuard texts for
 * _addWg() or share links for _importText(); both build a record with _service() and pass it to
 * _commit(), which changes the shared list and saves it whole. Imports, renames and removals first
 * await _ready(), because saving a list that was never read would overwrite the stored one.
 * refreshSubs() instead works on the records already in memory and saves once at the end.
 */
#include "win/local_services.h"

#include <zip.h>

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>

#include "kit/async.h"
#include "kit/clock.h"
#include "kit/files.h"
#include "kit/secure_store.h"
#include "lang.h"
#include "links.h"
#include "net.h"
#include "win/log.h"
#include "win/wireguard.h"

namespace kestro {

namespace {

// JavaScript's \s, written out: PCRE's \s without Unicode properties misses most of it.
#define KESTRO_WS "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}"

[[noreturn]] void tooLarge() {
  throw ImportError(t().importTooLarge(QString::number(LocalServices::kMaxItemBytes >> 20)));
}

// A URI component's percent-escapes undone ("+" stays "+"); nullopt for a malformed escape
// or bytes that are not UTF-8.
std::optional<QString> decodeComponent(const QString& text) {
  if (!text.contains(QLatin1Char('%'))) return text;
  const QByteArray in = text.toUtf8();
  // Escapes are undone into bytes and checked as UTF-8 only at the end, since one character can
  // span several escapes: "%C3%A9" is a single "é". A cut-off escape such as "%2" at the end of
  // the text gives nullopt.
  QByteArray out;
  out.reserve(in.size());
  for (qsizetype i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size() || !isxdigit(uchar(in[i + 1])) || !isxdigit(uchar(in[i + 2]))) return std::nullopt;
    out += char(QByteArray::fromHex(in.mid(i + 1, 2)).at(0));
    i += 2;
  }
  return decodeUtf8Strict(out);
}

// The text carries no UTC offset, so parseTime() reads it back as local time.
QString nowText() { return Clock::I().now().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")); }

std::optional<qint64> parseTime(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!at.isValid()) at = QDateTime::fromString(text, Qt::ISODate);
  // refreshSubs() takes nullopt as "due now", so an unreadable time leads to a fetch instead of
  // blocking one.
  if (!at.isValid()) return std::nullopt;
  return at.toMSecsSinceEpoch();
}

Json linksOf(const Json& servers) {
  Json links = Json::array();
  // at() throws when an entry has no "link", so every server entry must be built with one, as
  // _servers() and _addWg() do.
  for (const Json& s : servers) links.push_back(s.at("link"));
  return links;
}

qint64 idOf(const LocalServices::Record& r) { return jsonInt(*r, "id"); }

// The whole body of an answer, refused past the item bound.
QCoro::Task<QByteArray> readBounded(HttpResponse& response) {
  QByteArray body;
  while (std::optional<QByteArray> piece = co_await response.next()) {
    // Checked before the piece is appended, so the collected body does not grow past the bound.
    if (body.size() + piece->size() > LocalServices::kMaxItemBytes) tooLarge();
    body += *piece;
  }
  co_return body;
}

// The client is taken by value, so the coroutine holds its own share of it for as long as it runs.
QCoro::Task<QByteArray> fetchBody(std::shared_ptr<NetClient> client, QString url) {
  HttpRequest request{QUrl(url)};
  request.headers = {{QByteArrayLiteral("User-Agent"), QByteArray(LocalServices::kUserAgent)}};
  HttpResponse response = co_await client->send(std::move(request));
  if (response.status() != 200) throw ImportError(t().subNoAnswer(QString::number(response.status())));
  co_return co_await readBounded(response);
}

struct ZipCloser {
  // Discarding closes the archive without writing anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};

}  // namespace

std::vector<LocalServices::Record>& LocalServices::items() {
  // Records are shared pointers: a copy of this list still refers to the same JSON objects, which
  // refreshSubs() relies on.
  static std::vector<Record> list;
  return list;
}

namespace {

enum class LoadState { never, loaded, failed };
LoadState g_loadState = LoadState::never;
QString g_loadError;

// The stored text as records; nullopt when it is not a JSON array of objects.
std::optional<std::vector<LocalServices::Record>> decodeList(const QString& text) {
  const std::optional<Json> j = tryParseJson(text.toUtf8());
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<LocalServices::Record> list;
  for (const Json& e : *j) {
    // One element that is not an object rejects the whole list. Dropping just that element would
    // lose it at the next save, whereas load() keeps a rejected text aside.
    if (!e.is_object()) return std::nullopt;
    list.push_back(std::make_shared<Json>(e));
  }
  return list;
}

}  // namespace

bool LocalServices::loaded() { return g_loadState == LoadState::loaded; }

QString LocalServices::loadError() { return g_loadState == LoadState::failed ? g_loadError : QString(); }

void LocalServices::_forget() {
  items().clear();
  g_loadState = LoadState::never;
  g_loadError.clear();
}

// Ends in one of three ways: a store error leaves the state failed with an empty list; an absent
// or readable text leaves it loaded; a text that does not decode is moved aside first and the list
// then starts empty.
QCoro::Task<> LocalServices::load() {
  const QString key = QString::fromLatin1(kStoreKey);
  const auto fail = [](const QString& why) {
    // An empty list here must never be saved over the stored one, so changes are refused.
    items().clear();
    g_loadState = LoadState::failed;
    g_loadError = why;
    wlog(QStringLiteral("local configs: the stored list cannot be read: ") + why);
  };
  std::optional<QString> text;
  try {
    text = co_await SecureStore::I().read(key);
  } catch (...) {
    fail(errorText(std::current_exception()));
    co_return;
  }
  std::vector<Record> list;
  if (text) {
    std::optional<std::vector<Record>> decoded = decodeList(*text);
    if (decoded) {
      list = std::move(*decoded);
    } else {
      // Kept where nothing overwrites it, then the list starts afresh: the user can go on
      // importing, and the old text is still there to recover.
      const QString aside = QString::fromLatin1(kDamagedKeyPrefix) + Clock::I().now().toString(QStringLiteral("yyyyMMddTHHmmsszzz"));
      try {
        // The copy is written before the original is removed, so if either step fails, the text
        // still exists under at least one key.
        co_await SecureStore::I().write(aside, *text);
        co_await SecureStore::I().remove(key);
      } catch (...) {
        fail(errorText(std::current_exception()));
        co_return;
      }
      wlog(QStringLiteral("local configs: the stored list does not decode; kept as %1, starting with none").arg(aside));
    }
  }
  items() = std::move(list);
  g_loadState = LoadState::loaded;
  g_loadError.clear();
}

QCoro::Task<> LocalServices::_ready() {
  // A change before any load would otherwise save a list that lacks every stored config.
  if (g_loadState != LoadState::loaded) co_await load();
  if (g_loadState != LoadState::loaded) throw LocalStoreUnreadable(t().localStoreUnreadable());
}

QCoro::Task<> LocalServices::_save() {
  if (g_loadState != LoadState::loaded) throw LocalStoreUnreadable(t().localStoreUnreadable());
  // The text is put together before the write is awaited, so changes made during the write are not
  // part of it.
  Json all = Json::array();
  for (const Record& r : items()) all.push_back(*r);
  co_await SecureStore::I().write(QString::fromLatin1(kStoreKey), toJsonText(all));
}

// Swaps in the new record and saves, undoing both list changes if the save fails. The new record
// goes to the end of the list, even when it replaces one further up.
QCoro::Task<> LocalServices::_commit(Record record, Record replaced) {
  auto& list = items();
  qsizetype at = -1;
  if (replaced) {
    // Compares pointers, not contents, so only the very record the caller picked is removed.
    const auto it = std::find(list.begin(), list.end(), replaced);
    if (it != list.end()) {
      at = it - list.begin();
      list.erase(it);
    }
  }
  list.push_back(record);
  try {
    co_await _save();
  } catch (...) {
    // Nothing of a failed import stays, not even in memory.
    auto& now = items();
    std::erase(now, record);
    if (at >= 0 && std::find(now.begin(), now.end(), replaced) == now.end())
      now.insert(now.begin() + std::min<qsizetype>(at, qsizetype(now.size())), replaced);
    throw;
  }
}

// Local ids count down from -1001: an empty list gives -1001, and a lowest id of -1004 gives
// -1005. Ids above -1000 have no influence.
qint64 LocalServices::_nextId() {
  qint64 low = -1000;
  for (const Record& r : items()) low = std::min(low, idOf(r));
  return low - 1;
}

LocalServices::Record LocalServices::_service(const QString& name, const QString& type, const Json& servers) {
  auto r = std::make_shared<Json>(Json::object());
  Json& j = *r;
  // The id is not reserved until the record is in the list, so a caller must not wait between this
  // call and _commit(). Callers that replace a record overwrite it with the old id.
  j["id"] = _nextId();
  j["name"] = toStd(name);
  j["type"] = toStd(type);
  j["kind"] = toStd(type.toLower());
  j["status"] = "active";
  j["local"] = true;
  j["protocol"] = type == QLatin1String("WireGuard") ? "wireguard" : "v2ray";
  j["renew"] = false;
  j["subscription"] = nullptr;
  j["servers"] = servers;
  j["links"] = linksOf(servers);
  return r;
}

QStringList LocalServices::_linksIn(const QString& text) {
  static const QRegularExpression re(QStringLiteral("(?:vless|vmess|trojan|ss|hysteria2|hy2|hysteria|tuic|socks)://"
                                                    "[^" KESTRO_WS "\"'<>,\\]]+"),
                                     QRegularExpression::CaseInsensitiveOption);
  QStringList links;
  for (auto it = re.globalMatch(text); it.hasNext();) links << it.next().captured(0);
  return links;
}

QString LocalServices::_base64Attempt(const QString& text) {
  QByteArray norm;
  norm.reserve(text.size());
  int pad = 0;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    QChar c = text[i];
    if (c.isSpace()) continue;
    if (c == QLatin1Char('%')) {
      if (i + 2 >= n || !isxdigit(text[i + 1].toLatin1()) || !isxdigit(text[i + 2].toLatin1()) ||
          text[i + 1].unicode() > 127 || text[i + 2].unicode() > 127)
        return text;
      // The decoded character goes through the same checks as a literal one, so "%3D" counts as
      // padding.
      c = QChar::fromLatin1(QByteArray::fromHex(text.mid(i + 1, 2).toLatin1()).at(0));
      i += 2;
    }
    const char16_t u = c.unicode();
    if (u == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return text;  // data after padding
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' || u == '/')
      norm += char(u);
    else if (u == '-')
      norm += '+';
    else if (u == '_')
      norm += '/';
    else
      return text;
  }
  // Padding that is present must complete a group of four: "YWI=" has 3 + 1 characters and passes.
  // Without padding, a remainder of 1 is refused because a lone character holds just 6 bits, less
  // than a byte; "YWI" gets its "=" added and decodes to "ab".
  if (pad > 0) {
    if (pad > 2 || (norm.size() + pad) % 4 != 0) return text;
  } else {
    if (norm.size() % 4 == 1) return text;
  }
  while (norm.size() % 4 != 0) norm += '=';  // the padding given, or the missing one
  const auto decoded = QByteArray::fromBase64Encoding(norm, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return text;
  // This catches ordinary words that happen to be valid base64: "test" decodes to the bytes B5 EB
  // 2D, which are not UTF-8, so "test" itself is returned.
  const std::optional<QString> utf8 = decodeUtf8Strict(*decoded);
  return utf8 ? *utf8 : text;
}

// Turns links into name and link entries, leaving out those that do not parse or name no real
// server. The result can be shorter than the input or empty, and callers must handle the empty
// case.
Json LocalServices::_servers(const QStringList& links) {
  // The product's per-user tag in server names.
  static const QRegularExpression tag(QStringLiteral("[" KESTRO_WS "]*👤?[" KESTRO_WS "]*ks_[0-9a-f]+"));
  static const QString chart = QStringLiteral("📊");
  static const QString hourglass = QStringLiteral("⏳");
  Json out = Json::array();
  for (const QString& link : links) {
    try {
      const ParsedLink parsed = parseLink(link);
      const qsizetype hash = link.lastIndexOf(QLatin1Char('#'));
      // The name is what follows the last "#". It is decoded before the tag is removed, because
      // the tag's spaces and emoji may be percent-encoded. Without a "#" the name is empty and the
      // generic server name is used below.
      std::optional<QString> name = decodeComponent(hash < 0 ? QString() : link.mid(hash + 1));
      if (!name) continue;
      name->remove(tag);
      *name = name->trimmed();
      // Loopback and unspecified addresses cannot be a remote server, so such entries are dropped.
      if (parsed.address.isEmpty() || parsed.address == QLatin1String("127.0.0.1") ||
          parsed.address == QLatin1String("0.0.0.0"))
        continue;
      if (name->contains(chart) || name->contains(hourglass)) continue;  // a status line, not a server
      Json entry = Json::object();
      entry["name"] = toStd(name->isEmpty() ? t().server() : *name);
      entry["link"] = toStd(link);
      out.push_back(std::move(entry));
    } catch (const std::exception&) {
      // This link only.
    }
  }
  return out;
}

QCoro::Task<QStringList> LocalServices::_fetchSub(QString url) {
  auto client = std::make_shared<NetClient>();
  std::exception_ptr failure;
  QByteArray body;
  try {
    body = co_await withTimeout(fetchBody(client, url), kFetchTimeoutMs, QStringLiteral("subscription"));
  } catch (...) {
    // Held back so that the client is closed after success and failure alike.
    failure = std::current_exception();
  }
  client->close(true);
  if (failure) std::rethrow_exception(failure);
  // The body may be a plain list or a base64 one; _base64Attempt() leaves the plain form as it is.
  co_return _linksIn(_base64Attempt(QString::fromUtf8(body).trimmed()));
}

QCoro::Task<QString> LocalServices::importText(QString text) {
  co_await _ready();
  const Record r = co_await _importText(std::move(text), std::nullopt);
  co_return jsonText(*r, "name");
}

// Builds one record out of all the given WireGuard texts. An entry that does not look like a
// configuration is skipped, but one that does and fails to parse aborts the whole import.
QCoro::Task<LocalServices::Record> LocalServices::_addWg(QString name, QList<QPair<QString, QString>> entries) {
  Json servers = Json::array();
  for (const auto& [entryName, text] : entries) {
    if (!WgConfig::isConf(text)) continue;
    try {
      WgConfig::parse(text);
    } catch (const WgFormatError& e) {
      // The choice depends on the wording of the parser's message: it must keep the word
      // "Endpoint" for this case to be told apart.
      if (e.message().contains(QLatin1String("Endpoint"))) throw ImportError(t().badEndpoint());
      throw ImportError(t().wgIncomplete());
    }
    Json entry = Json::object();
    entry["name"] = toStd(entryName);
    entry["link"] = toStd(WgConfig::toLink(text, entryName));
    servers.push_back(std::move(entry));
  }
  if (servers.empty()) throw ImportError(t().noWgFile());
  const Record record = _service(name, QStringLiteral("WireGuard"), servers);
  Record replaced;
  for (const Record& r : items()) {
    // A WireGuard record of the same name is replaced and hands on its id. Pasted text is always
    // named "WireGuard", so a second paste replaces the first unless that one was renamed.
    if (jsonText(*r, "protocol") == QLatin1String("wireguard") && jsonText(*r, "name") == name) {
      replaced = r;
      (*record)["id"] = (*r)["id"];
      break;
    }
  }
  co_await _commit(record, replaced);
  co_return record;
}

// Tries the forms in order: a WireGuard configuration, a subscription URL, then links in plain or
// base64 form. It does not load the list itself, so callers must have awaited _ready().
QCoro::Task<LocalServices::Record> LocalServices::_importText(QString textIn, std::optional<QString> fileName) {
  const QString text = textIn.trimmed();
  if (WgConfig::isConf(text)) {
    const QString wg = QStringLiteral("WireGuard");
    QList<QPair<QString, QString>> entries;
    entries.append({wg, text});
    co_return co_await _addWg(wg, entries);
  }

  QString name = t().manualConfig();
  bool named = false;
  std::optional<QString> subUrl;
  QStringList links;
  if (text.startsWith(QLatin1String("https://")) || text.startsWith(QLatin1String("http://"))) {
    static const QRegularExpression space(QStringLiteral("[" KESTRO_WS "]"));
    // Only the part up to the first whitespace is used as the URL; whatever follows is ignored.
    const qsizetype end = text.indexOf(space);
    const QString url = end < 0 ? text : text.left(end);
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty()) throw ImportError(t().badSubUrl());
    links = co_await _fetchSub(url);
    name = t().subName(parsed.host());
    subUrl = url;
  } else {
    links = _linksIn(text.contains(QLatin1String("://")) ? text : _base64Attempt(text));
    if (fileName && !fileName->trimmed().isEmpty()) {
      name = fileName->trimmed();
      named = true;
    }
  }

  const Json servers = _servers(links);
  if (servers.empty()) {
    // _linksIn() also finds tuic links so that this clearer message can be given, but only when no
    // other link was usable.
    for (const QString& l : links)
      if (l.startsWith(QLatin1String("tuic"), Qt::CaseInsensitive)) throw ImportError(t().tuicUnsupported());
    throw ImportError(t().noUsableConfig());
  }

  // From here to the append nothing waits, so a concurrent import cannot take the same id.
  const Record record = _service(name, QStringLiteral("V2Ray"), servers);
  Record replaced;
  if (subUrl) {
    (*record)["sub_url"] = toStd(*subUrl);
    (*record)["sub_at"] = toStd(nowText());
    for (const Record& r : items()) {
      // The same URL, compared as exact text, updates the earlier record: its id is kept, and so
      // is its name if that was marked as renamed.
      if (r->contains("sub_url") && jsonText(*r, "sub_url") == *subUrl) {
        replaced = r;
        break;
      }
    }
    if (replaced) {
      (*record)["id"] = (*replaced)["id"];
      if (jsonBool(*replaced, "renamed")) {
        (*record)["name"] = (*replaced)["name"];
        (*record)["renamed"] = true;
      }
    }
  } else if (named) {
    (*record)["renamed"] = true;
  }
  co_await _commit(record, replaced);
  co_return record;
}

QCoro::Task<QPair<QString, int>> LocalServices::importBytes(QString fileName, QByteArray data) {
  static const QRegularExpression ext(QStringLiteral("\\.(conf|zip|txt|json)$"), QRegularExpression::CaseInsensitiveOption);
  QString base = fileName;
  // Only the last extension goes: "home.conf.txt" becomes "home.conf".
  base.remove(ext);
  if (data.size() > kMaxItemBytes) tooLarge();
  co_await _ready();

  QList<QPair<QString, QString>> wg;
  QStringList texts;
  // The content decides, not the file name: zip archives begin with the letters "PK".
  if (data.size() >= 4 && data.startsWith("PK")) {
    ZipParts parts = _readZip(data);
    wg = std::move(parts.wg);
    texts = std::move(parts.texts);
  } else {
    const QString text = QString::fromUtf8(data);
    if (WgConfig::isConf(text))
      wg.append({base, text});
    else
      texts << text;
  }

  Record record;
  if (!wg.isEmpty()) {
    record = co_await _addWg(base, wg);  // text parts beside WireGuard files are ignored
  } else {
    // The line break keeps the last link of one file from running into the first link of the next.
    QString joined = texts.join(QLatin1Char('\n'));
    if (joined.trimmed().isEmpty()) throw ImportError(t().noUsableConfig());
    if (joined.trimmed().startsWith(QLatin1String("http"))) joined = joined.trimmed();
    record = co_await _importText(joined, base);
  }
  co_return QPair<QString, int>{jsonText(*record, "name"), int(record->at("servers").size())};
}

QCoro::Task<QString> LocalServices::importFile(QString path) {
  const QFileInfo info(path);
  // Refuses an oversized file by its reported size before reading it; the read below is bounded as
  // well.
  if (info.exists() && info.size() > kMaxItemBytes) tooLarge();
  const QByteArray data = readFileLimited(path, kMaxItemBytes);
  const QPair<QString, int> made = co_await importBytes(info.fileName(), data);
  co_return made.first;
}

// Sorts the archive's .conf, .txt and .json entries into WireGuard texts and other texts, ignoring
// the rest. One unreadable or oversized entry among these fails the whole archive.
LocalServices::ZipParts LocalServices::_readZip(const QByteArray& data) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It is used in place, so `data` must stay alive
  // until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(data.constData(), zip_uint64_t(data.size()), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    throw ImportError(t().zipDamaged());
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it,
    // so it is freed only here.
    zip_source_free(source);
    throw ImportError(t().zipDamaged());
  }
  static const QRegularExpression confExt(QStringLiteral("\\.conf$"), QRegularExpression::CaseInsensitiveOption);
  ZipParts parts;
  qint64 total = 0;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<char> buffer(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* rawName = zip_get_name(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS);
    if (!rawName) throw ImportError(t().zipDamaged());
    const QString name = QString::fromUtf8(rawName);
    if (name.endsWith(QLatin1Char('/'))) continue;  // a folder
    const QString lower = name.toLower();
    const bool conf = lower.endsWith(QLatin1String(".conf"));
    if (!conf && !lower.endsWith(QLatin1String(".txt")) && !lower.endsWith(QLatin1String(".json"))) continue;
    // Encrypted or otherwise unreadable entries make the archive unusable as a whole.
    zip_file_t* file = zip_fopen_index(archive.get(), zip_uint64_t(i), 0);
    if (!file) throw ImportError(t().zipDamaged());
    QByteArray content;
    for (;;) {
      const zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
      if (got < 0) {
        zip_fclose(file);
        throw ImportError(t().zipDamaged());
      }
      if (got == 0) break;
      // Counts bytes as they are unpacked, not the sizes the archive declares, and across all
      // entries, so many small files can reach the limit too.
      total += got;
      if (content.size() + got > kMaxItemBytes || total > kMaxZipBytes) {
        zip_fclose(file);
        tooLarge();
      }
      content.append(buffer.data(), qsizetype(got));
    }
    if (zip_fclose(file) != 0) throw ImportError(t().zipDamaged());
    const QString text = QString::fromUtf8(content);
    // A .conf entry that is not WireGuard is still kept as text and may be searched for links.
    if (conf && WgConfig::isConf(text)) {
      // The folder part is cut off: "vpn/home.conf" is named "home".
      QString entry = name.section(QLatin1Char('/'), -1);
      entry.remove(confExt);
      parts.wg.append({entry, text});
    } else {
      parts.texts << text;
    }
  }
  return parts;
}

QCoro::Task<int> LocalServices::refreshSubs() {
  // The copy keeps the loop valid if the list changes during a fetch, while its shared pointers
  // let the updates below reach the live records.
  const std::vector<Record> copy = items();
  int count = 0;
  for (const Record& r : copy) {
    if (!r->contains("sub_url") || !(*r)["sub_url"].is_string()) continue;
    const std::optional<qint64> at = parseTime(jsonText(*r, "sub_at"));
    const qint64 now = Clock::I().nowMs();
    // A fetch "in the future" (the clock was set back since) does not hold a record back.
    if (at && now >= *at && now - *at < kRefreshMs) continue;
    try {
      const Json servers = _servers(co_await _fetchSub(jsonText(*r, "sub_url")));
      // Nothing usable in the answer: the old servers stay, and so does the old time, which leaves
      // the record due at the next call.
      if (servers.empty()) continue;
      (*r)["servers"] = servers;
      (*r)["links"] = linksOf(servers);
      (*r)["sub_at"] = toStd(nowText());
      ++count;
    } catch (...) {
      // A failed refresh is silent; the record keeps its servers.
    }
  }
  // A load that failed meanwhile left nothing that may be saved; the refresh then counts as failed.
  if (count == 0 || !loaded()) co_return 0;
  co_await _save();
  co_return count;
}

// Sets the name and marks it as the user's own, so a later import of the same subscription keeps
// it. A blank name or an unknown id changes nothing and saves nothing.
QCoro::Task<> LocalServices::rename(qint64 id, QString name) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) co_return;
  co_await _ready();
  for (const Record& r : items()) {
    if (idOf(r) != id) continue;
    (*r)["name"] = toStd(trimmed);
    (*r)["renamed"] = true;
    co_await _save();
    co_return;
  }
}

QCoro::Task<> LocalServices::remove(qint64 id) {
  co_await _ready();
  std::erase_if(items(), [id](const Record& r) { return idOf(r) == id; });
  // Saves even when no record had the id; the stored list is then rewritten with the same records.
  co_await _save();
}

}  // namespace kestro
