#include "kit/prefs.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "kit/files.h"
#include "kit/log.h"

namespace kestro {

namespace {
Prefs* g_prefs = nullptr;
constexpr qint64 kMaxStore = 16 * 1024 * 1024;
}  // namespace

Prefs::Prefs(QString path) : _path(std::move(path)) {
  QFile f(_path);
  if (!f.exists()) return;
  std::optional<Json> parsed;
  try {
    parsed = tryParseJson(readFileLimited(_path, kMaxStore));
  } catch (const FileError&) {
  }
  if (parsed && parsed->is_object()) {
    _values = std::move(*parsed);
    return;
  }
  // Keep the broken file for support instead of deleting the user's settings.
  _movedAside = _path + QStringLiteral(".bad-") + QString::number(QDateTime::currentMSecsSinceEpoch());
  QFile::rename(_path, _movedAside);
  wlog(QStringLiteral("prefs: store could not be read, moved aside to ") + _movedAside);
}

Prefs::~Prefs() {
  if (_flushQueued) flush();
}

Prefs& Prefs::I() {
  if (!g_prefs) g_prefs = new Prefs(dataDir() + QStringLiteral("/prefs.json"));  // never freed
  return *g_prefs;
}

QCoro::Task<Prefs*> Prefs::handle() { co_return &I(); }

void Prefs::install(Prefs* prefs) { g_prefs = prefs; }

std::optional<QString> Prefs::text(const QString& key) const {
  auto it = _values.find(toStd(key));
  if (it == _values.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

std::optional<bool> Prefs::flag(const QString& key) const {
  auto it = _values.find(toStd(key));
  if (it == _values.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<qint64> Prefs::integer(const QString& key) const {
  auto it = _values.find(toStd(key));
  if (it == _values.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

std::optional<QStringList> Prefs::textList(const QString& key) const {
  auto it = _values.find(toStd(key));
  if (it == _values.end() || !it->is_array()) return std::nullopt;
  QStringList out;
  for (const auto& v : *it)
    if (v.is_string()) out << fromStd(v.get<std::string>());
  return out;
}

bool Prefs::contains(const QString& key) const { return _values.contains(toStd(key)); }

QCoro::Task<> Prefs::setText(const QString& key, const QString& value) {
  _values[toStd(key)] = toStd(value);
  return commit();
}

QCoro::Task<> Prefs::setFlag(const QString& key, bool value) {
  _values[toStd(key)] = value;
  return commit();
}

QCoro::Task<> Prefs::setInteger(const QString& key, qint64 value) {
  _values[toStd(key)] = value;
  return commit();
}

QCoro::Task<> Prefs::setTextList(const QString& key, const QStringList& value) {
  Json list = Json::array();
  for (const QString& s : value) list.push_back(toStd(s));
  _values[toStd(key)] = std::move(list);
  return commit();
}

QCoro::Task<> Prefs::remove(const QString& key) {
  _values.erase(toStd(key));
  return commit();
}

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
  co_await done;
}

void Prefs::flush() {
  _flushQueued = false;
  auto waiting = std::move(_waiting);
  _waiting.clear();
  std::exception_ptr failure;
  try {
    makePrivateDir(QFileInfo(_path).absolutePath());
    writeFileAtomic(_path, toJsonBytes(_values, 1));
  } catch (...) {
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
