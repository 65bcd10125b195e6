#include "local_services.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>

#include "kit/async.h"
#include "kit/clock.h"
#include "kit/files.h"
#include "kit/secure_store.h"
#include "l10n/lang.h"
#include "engine/links.h"
#include "net.h"
#include "kit/log.h"
#include "engine/wireguard.h"

namespace kestro {

namespace {

// Milliseconds since the epoch, or nullopt for empty or unreadable text. The form with
// milliseconds, which _nowText() writes, is tried first, then the one without.
std::optional<qint64> parseTime(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!at.isValid()) at = QDateTime::fromString(text, Qt::ISODate);
  if (!at.isValid()) return std::nullopt;
  return at.toMSecsSinceEpoch();
}

// Keeps the order of the servers, so links[i] belongs to servers[i].
Json linksOf(const Json& servers) {
  Json links = Json::array();
  for (const Json& s : servers) links.push_back(s.at("link"));
  return links;
}

qint64 idOf(const LocalServices::Record& r) { return jsonInt(*r, "id"); }

// Why each link was left out, for the log (the links themselves carry credentials).
void noteRefused(const QStringList& reasons) {
  for (const QString& why : reasons) wlog(QStringLiteral("import: link skipped: ") + why);
}

// The whole body of an answer, refused past the item bound.
QCoro::Task<QByteArray> readBounded(HttpResponse& response) {
  QByteArray body;
  while (std::optional<QByteArray> piece = co_await response.next()) {
    // Checked before the piece is appended, so the body itself never grows past the bound.
    if (body.size() + piece->size() > LocalServices::kMaxItemBytes) local_import::throwTooLarge();
    body += *piece;
  }
  co_return body;
}

// Both parameters are taken by value: the coroutine's frame then owns them across its waits, and
// the client outlives a caller that stops waiting.
QCoro::Task<QByteArray> fetchBody(std::shared_ptr<NetClient> client, QString url) {
  HttpRequest request{QUrl(url)};
  request.headers = {{QByteArrayLiteral("User-Agent"), QByteArray(LocalServices::kUserAgent)}};
  HttpResponse response = co_await client->send(std::move(request));
  if (response.status() != 200) throw ImportError(t().subNoAnswer(QString::number(response.status())));
  co_return co_await readBounded(response);
}

}  // namespace

namespace {

// The stored text as records; nullopt when it is not a JSON array of objects. Parsed from the
// text's own characters and moved out of the array: the list is never held twice.
std::optional<std::vector<LocalServices::Record>> decodeList(const QString& text) {
  std::optional<Json> j = tryParseJson(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<LocalServices::Record> list;
  list.reserve(j->size());
  for (Json& e : *j) {
    if (!e.is_object()) return std::nullopt;
    list.push_back(std::make_shared<Json>(std::move(e)));
  }
  return list;
}

// The list as the one JSON array it is stored as, written in one pass: the records are moved
// into the array for the dump and back, never copied. size receives its length in UTF-8.
QString dumpList(const std::vector<LocalServices::Record>& items, qint64* size) {
  Json all = Json::array();
  auto& array = all.get_ref<Json::array_t&>();
  array.reserve(items.size());
  for (const LocalServices::Record& r : items) array.push_back(std::move(*r));
  struct Back {
    const std::vector<LocalServices::Record>& items;
    Json::array_t& array;
    ~Back() {
      for (std::size_t i = 0; i < items.size(); ++i) *items[i] = std::move(array[i]);
    }
  } back{items, array};
  return toJsonText(all, size);
}

}  // namespace

LocalServices::LocalServices() : LocalServices(Deps{}) {}

LocalServices::LocalServices(Deps deps) : _d(std::move(deps)) {}

LocalServices& LocalServices::I() {
  static LocalServices* local = new LocalServices;  // never freed
  return *local;
}

QString LocalServices::_nowText() const { return _d.clock.now().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")); }

QCoro::Task<> LocalServices::load() {
  const SecretKey key = keys::localServices;
  const auto fail = [this](const QString& why) {
    // An empty list here must never be saved over the stored one, so changes are refused.
    _items.clear();
    _state = State::failed;
    _loadError = why;
    wlog(QStringLiteral("local configs: the stored list cannot be read: ") + why);
  };
  std::optional<QString> text;
  _storeMissing = false;
  try {
    text = co_await _d.secure.read(key);
  } catch (const SecureStoreUnavailable& e) {
    _storeMissing = true;
    fail(e.message());
    co_return;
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
      const SecretKey aside = keys::localServicesDamaged(_d.clock.now().toString(QStringLiteral("yyyyMMddTHHmmsszzz")));
      try {
        co_await _d.secure.write(aside, *text);
        co_await _d.secure.remove(key);
      } catch (...) {
        fail(errorText(std::current_exception()));
        co_return;
      }
      wlog(QStringLiteral("local configs: the stored list does not decode; kept as %1, starting with none").arg(aside.name));
    }
  }
  _items = std::move(list);
  _state = State::loaded;
  _loadError.clear();
}

QCoro::Task<> LocalServices::_ready() {
  // A change before any load would otherwise save a list that lacks every stored config.
  if (_state != State::loaded) co_await load();
  if (_state != State::loaded) throw LocalStoreUnreadable(unreadableText());
}

QString LocalServices::unreadableText() const {
  if (storeMissing()) return t().noSecretService() + QLatin1Char(' ') + t().secretServiceFix();
  return t().localStoreUnreadable();
}

QCoro::Task<> LocalServices::_save(bool bounded) {
  if (_state != State::loaded) throw LocalStoreUnreadable(t().localStoreUnreadable());
  qint64 size = 0;
  const QString text = dumpList(_items, &size);
  if (bounded && size >= local_import::kMaxStoredBytes)
    throw ImportError(t().localConfigsFull(QString::number(local_import::kMaxStoredBytes >> 20)));
  co_await _d.secure.write(keys::localServices, text);
}

// Puts the record at the end of the list in place of `replaced` (null when there is none), then
// saves. With B replaced by N, [A, B, C] becomes [A, C, N]; if the save fails, N is erased and B
// goes back to index 1, giving [A, B, C] again.
QCoro::Task<> LocalServices::_commit(Record record, Record replaced) {
  auto& list = _items;
  qsizetype at = -1;
  if (replaced) {
    const auto it = std::find(list.begin(), list.end(), replaced);
    if (it != list.end()) {
      at = it - list.begin();
      list.erase(it);
    }
  }
  list.push_back(record);
  try {
    co_await _save(true);
  } catch (...) {
    // Nothing of a failed import stays, not even in memory.
    auto& now = _items;
    // Erased by pointer and not by position, because the list may have changed while the save was
    // waiting.
    std::erase(now, record);
    // The old position is capped at the present size for the same reason, and a record already in
    // the list is not inserted twice.
    if (at >= 0 && std::find(now.begin(), now.end(), replaced) == now.end())
      now.insert(now.begin() + std::min<qsizetype>(at, qsizetype(now.size())), replaced);
    throw;
  }
}

// One below the lowest id in use, and below -1000 in any case: an empty list gives -1001, and a
// list with -1001 and -1005 gives -1006.
qint64 LocalServices::_nextId() const {
  qint64 low = -1000;
  for (const Record& r : _items) low = std::min(low, idOf(r));
  return low - 1;
}

// Builds a record without adding it to the list. Its id stays free until the record is appended,
// so callers must not wait between this call and _commit().
LocalServices::Record LocalServices::_service(const QString& name, const QString& type, Json servers) {
  auto r = std::make_shared<Json>(Json::object());
  Json& j = *r;
  j["id"] = _nextId();
  j["name"] = toStd(name);
  j["type"] = toStd(type);
  j["kind"] = toStd(type.toLower());
  j["status"] = "active";
  j["local"] = true;
  j["protocol"] = type == QLatin1String("WireGuard") ? "wireguard" : "v2ray";
  j["renew"] = false;
  j["subscription"] = nullptr;
  // Collected before `servers` is moved into the record on the next line, which leaves it without
  // its content.
  Json links = linksOf(servers);
  j["servers"] = std::move(servers);
  j["links"] = std::move(links);
  return r;
}

QCoro::Task<QString> LocalServices::_fetchSub(QString url) {
  auto client = std::make_shared<NetClient>(_d.net);
  std::exception_ptr failure;
  QByteArray body;
  try {
    body = co_await withTimeout(fetchBody(client, url), kFetchTimeoutMs, QStringLiteral("subscription"), _d.clock);
  } catch (...) {
    failure = std::current_exception();
  }
  client->close(true);
  if (failure) std::rethrow_exception(failure);
  co_return local_import::subscriptionText(std::move(body));
}

QCoro::Task<QString> LocalServices::importText(QString text) {
  // Cleared at the start, so that skippedNote() never speaks of an earlier import.
  _skipped.clear();
  co_await _ready();
  const Record r = co_await _importText(std::move(text), std::nullopt);
  co_return jsonText(*r, "name");
}

QCoro::Task<LocalServices::Record> LocalServices::_addWg(QString name, QList<QPair<QString, QString>> entries) {
  // Throws for a bad configuration before the list has been touched.
  Json servers = local_import::wgServers(entries);
  const Record record = _service(name, QStringLiteral("WireGuard"), std::move(servers));
  Record replaced;
  for (const Record& r : _items) {
    // A WireGuard record of the same name is replaced and passes on its id. Pasted configurations
    // are all named "WireGuard", so a second paste replaces the first unless that one has been
    // renamed.
    if (jsonText(*r, "protocol") == QLatin1String("wireguard") && jsonText(*r, "name") == name) {
      replaced = r;
      (*record)["id"] = (*r)["id"];
      break;
    }
  }
  co_await _commit(record, replaced);
  co_return record;
}

QCoro::Task<LocalServices::Record> LocalServices::_importText(QString textIn, std::optional<QString> fileName) {
  // Trimmed in place: the text of a large file is not copied for it.
  QString text = std::move(textIn).trimmed();
  if (WgConfig::isConf(text)) {
    const QString wg = QStringLiteral("WireGuard");
    QList<QPair<QString, QString>> entries;
    entries.append({wg, std::move(text)});
    co_return co_await _addWg(wg, entries);
  }

  QString name = t().manualConfig();
  bool named = false;
  std::optional<QString> subUrl;
  if (local_import::isSubscription(text)) {
    const QString url = local_import::subscriptionUrl(text);
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty()) throw ImportError(t().badSubUrl());
    text = co_await _fetchSub(url);
    name = t().subName(parsed.host());
    subUrl = url;
  } else {
    text = local_import::linkText(text);
    if (fileName && !fileName->trimmed().isEmpty()) {
      name = fileName->trimmed();
      named = true;
    }
  }

  QStringList refused;
  Json servers;
  try {
    servers = local_import::usableServersIn(text, &refused);
  } catch (...) {
    noteRefused(refused);
    _skipped = refused;
    throw;
  }
  // Only the entries go on: the text is let go before the record is made and saved.
  text = QString();
  noteRefused(refused);
  _skipped = refused;

  // From here to the append nothing waits, so a concurrent import cannot take the same id.
  const Record record = _service(name, QStringLiteral("V2Ray"), std::move(servers));
  Record replaced;
  if (subUrl) {
    (*record)["sub_url"] = toStd(*subUrl);
    (*record)["sub_at"] = toStd(_nowText());
    for (const Record& r : _items) {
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
  _skipped.clear();
  local_import::FileParts parts = local_import::readFile(fileName, data);
  data = QByteArray();
  co_await _ready();
  Record record;
  if (parts.wg.isEmpty())
    record = co_await _importText(std::move(parts.text), parts.base);
  else
    record = co_await _addWg(parts.base, parts.wg);
  co_return QPair<QString, int>{jsonText(*record, "name"), int(record->at("servers").size())};
}

QCoro::Task<QPair<QString, int>> LocalServices::importFile(QString path) {
  const QFileInfo info(path);
  // Refuses a large file before reading any of it. The read gets the same limit, because the file
  // can grow between the two calls.
  if (info.exists() && info.size() > kMaxItemBytes) local_import::throwTooLarge();
  const QByteArray data = readFileLimited(path, kMaxItemBytes);
  co_return co_await importBytes(fileNameOf(path), data);
}

QString LocalServices::fileNameOf(const QString& path) {
  // Windows paths handed over keep their backslashes on any platform.
  return path.section(QRegularExpression(QStringLiteral("[/\\\\]")), -1);
}

QCoro::Task<int> LocalServices::refreshSubs() {
  const std::vector<Record> copy = _items;
  int count = 0;
  for (const Record& r : copy) {
    if (!r->contains("sub_url") || !(*r)["sub_url"].is_string()) continue;
    const std::optional<qint64> at = parseTime(jsonText(*r, "sub_at"));
    const qint64 now = _d.clock.nowMs();
    // A fetch "in the future" (the clock was set back since) does not hold a record back.
    if (at && now >= *at && now - *at < kRefreshMs) continue;
    try {
      const QString text = co_await _fetchSub(jsonText(*r, "sub_url"));
      QStringList refused;
      Json servers = local_import::serverEntriesIn(text, &refused);
      noteRefused(refused);
      if (servers.empty()) continue;
      (*r)["links"] = linksOf(servers);
      (*r)["servers"] = std::move(servers);
      (*r)["sub_at"] = toStd(_nowText());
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

// A blank name or an unknown id changes nothing and saves nothing. Setting "renamed" makes a later
// import of the same subscription keep this name.
QCoro::Task<> LocalServices::rename(qint64 id, QString name) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) co_return;
  co_await _ready();
  for (const Record& r : _items) {
    if (idOf(r) != id) continue;
    (*r)["name"] = toStd(trimmed);
    (*r)["renamed"] = true;
    co_await _save();
    co_return;
  }
}

QCoro::Task<> LocalServices::remove(qint64 id) {
  co_await _ready();
  std::erase_if(_items, [id](const Record& r) { return idOf(r) == id; });
  // Saves even when no record had the id.
  co_await _save();
}

// Describes the latest import only, and is empty when that import left no link out.
QString LocalServices::skippedNote() const {
  return _skipped.isEmpty() ? QString() : t().importSkipped(faDigits(_skipped.size()));
}

}  // namespace kestro
