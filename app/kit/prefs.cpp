/*
 * Keeps settings in one JSON object in memory and writes that object out whole after changes.
 * Lookups read only memory; set and remove change it first and then go through commit, which
 * queues a single flush for the writes of one event loop turn. flush saves the file and settles
 * the tasks waiting in _waiting. Queued flushes need a running application object and its event
 * loop; the destructor flushes what is still pending.
 */
#include "kit/prefs.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "kit/files.h"
#include "kit/log.h"
#include "os/json_depth.h"

namespace kestro {

namespace {
constexpr qint64 kMaxStore = 16 * 1024 * 1024;
}  // namespace

// Ends in one of three ways: a missing file or a JSON object is taken as is, a file that must not
// be touched throws, and one that is too large, unparsable or not an object (say, a list) is moved
// aside.
Prefs::Prefs(QString path) : _path(std::move(path)) {
  if (!QFileInfo::exists(_path)) return;
  QByteArray bytes;
  bool tooLarge = false;
  try {
    bytes = readFileLimited(_path, kMaxStore);
  } catch (const FileError& e) {
    // Not a plain file, or unreadable: refused and left alone, so nothing the user set is lost.
    if (!QFileInfo(_path).isFile() || QFileInfo(_path).size() <= kMaxStore) throw;
    tooLarge = true;
  }
  // Checked before parsing, so that deep nesting never reaches the parser.
  if (!tooLarge && !jsonDepthOk(bytes))
    throw FileError(QStringLiteral("%1 nests deeper than %2 levels; it was left as it is").arg(_path).arg(kMaxJsonDepth));
  std::optional<Json> parsed;
  if (!tooLarge) parsed = tryParseJson(bytes);
  if (parsed && parsed->is_object()) {
    _values = std::move(*parsed);
    return;
  }
  // Keep the broken file for support instead of deleting the user's settings.
  _movedAside = _path + QStringLiteral(".bad-") + QString::number(QDateTime::currentMSecsSinceEpoch());
  QFile::rename(_path, _movedAside);
  wlog(QStringLiteral("prefs: store could not be read, moved aside to ") + _movedAside);
}

// Tasks still waiting are settled here. The queued call may arrive later, finds _life expired and
// does nothing.
Prefs::~Prefs() {
  if (_flushQueued) flush();
}

Prefs& Prefs::I() {
  static Prefs* prefs = new Prefs(dataDir() + QStringLiteral("/prefs.json"));  // never freed
  return *prefs;
}

QCoro::Task<Prefs*> Prefs::handle() { co_return &I(); }

template <>
std::optional<QString> Prefs::find(const PrefKey<QString>& key) const {
  auto it = _values.find(toStd(key.name));
  if (it == _values.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

template <>
std::optional<bool> Prefs::find(const PrefKey<bool>& key) const {
  auto it = _values.find(toStd(key.name));
  if (it == _values.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

template <>
std::optional<qint64> Prefs::find(const PrefKey<qint64>& key) const {
  auto it = _values.find(toStd(key.name));
  // A number with a fraction, such as 1.5, counts as unset rather than being rounded.
  if (it == _values.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

template <>
std::optional<QStringList> Prefs::find(const PrefKey<QStringList>& key) const {
  auto it = _values.find(toStd(key.name));
  if (it == _values.end() || !it->is_array()) return std::nullopt;
  QStringList out;
  // Elements that are not text are skipped without rejecting the list: ["a", 1, "b"] gives a and
  // b.
  for (const auto& v : *it)
    if (v.is_string()) out << fromStd(v.get<std::string>());
  return out;
}

std::optional<QString> Prefs::legacySecret(const SecretKey& key) const { return find(PrefKey<QString>{key.name}); }

bool Prefs::contains(const QString& name) const { return _values.contains(toStd(name)); }

template <>
QCoro::Task<> Prefs::set(const PrefKey<QString>& key, QString value) {
  _values[toStd(key.name)] = toStd(value);
  return commit();
}

template <>
QCoro::Task<> Prefs::set(const PrefKey<bool>& key, bool value) {
  _values[toStd(key.name)] = value;
  return commit();
}

template <>
QCoro::Task<> Prefs::set(const PrefKey<qint64>& key, qint64 value) {
  _values[toStd(key.name)] = value;
  return commit();
}

template <>
QCoro::Task<> Prefs::set(const PrefKey<QStringList>& key, QStringList value) {
  Json list = Json::array();
  for (const QString& s : value) list.push_back(toStd(s));
  _values[toStd(key.name)] = std::move(list);
  return commit();
}

// Removing an absent name changes nothing in memory but still queues a write.
QCoro::Task<> Prefs::remove(const QString& name) {
  _values.erase(toStd(name));
  return commit();
}

// Three writes in one turn add three waiters but queue one flush, which saves the final state and
// completes all three.
QCoro::Task<> Prefs::commit() {
  Deferred<> done;
  _waiting.push_back(done);
  if (!_flushQueued) {
    _flushQueued = true;
    std::weak_ptr<int> life = _life;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, life]() {
          if (life.lock()) flush();
        },
        Qt::QueuedConnection);
  }
  // Nothing after this point may use the store: the flush that resumes the task can be the
  // destructor's.
  co_await done;
}

void Prefs::flush() {
  _flushQueued = false;
  // The flag and the list are reset before any waiter is settled, so a write made by a resumed
  // task queues a flush of its own.
  auto waiting = std::move(_waiting);
  _waiting.clear();
  std::exception_ptr failure;
  try {
    makePrivateDir(QFileInfo(_path).absolutePath());
    writeFileAtomic(_path, toJsonBytes(_values, 1));
  } catch (...) {
    // A failed save rejects the whole batch but keeps the new values in memory; the next flush
    // that succeeds includes them.
    failure = std::current_exception();
  }
  for (auto& d : waiting) {
    if (failure)
      d.reject(failure);
    else
      d.resolve();
  }
}

}  // namespace kestro
