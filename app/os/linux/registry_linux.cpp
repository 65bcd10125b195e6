// The registry's stand-in on Linux: the values the app keeps under HKEY_CURRENT_USER on
// Windows live in registry.json in the data directory ({"key path": {"name": value}},
// texts as strings, numbers as numbers), until the desktop integration keeps each where
// Linux desktops look for it. Names compare without regard to letter case, as in the
// registry. Every call reads the file and every change replaces it whole.
#include <QFile>

#include "kit/clock.h"
#include "kit/files.h"
#include "kit/json.h"
#include "os/native.h"

namespace kestro {

namespace {
constexpr qint64 kMaxStore = 16 * 1024 * 1024;
constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

QString storePath() { return dataDir() + QStringLiteral("/registry.json"); }

std::string folded(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

Json::iterator findFolded(Json& object, const std::string& name) {
  const std::string want = folded(name);
  for (auto it = object.begin(); it != object.end(); ++it)
    if (folded(it.key()) == want) return it;
  return object.end();
}

Json load(const std::string& keyPath) {
  const QString path = storePath();
  if (!QFile::exists(path)) return Json::object();
  QByteArray bytes;
  try {
    bytes = readFileLimited(path, kMaxStore);
  } catch (const FileError&) {
    throw RegistryError(keyPath);
  }
  auto store = tryParseJson(bytes);
  if (store && store->is_object()) return std::move(*store);
  // Undecodable: kept aside for a look, and the store starts over.
  QFile::rename(path, path + QStringLiteral(".bad-") + QString::number(Clock::I().nowMs()));
  return Json::object();
}

void save(const Json& store, const std::string& keyPath) {
  try {
    writeFileAtomic(storePath(), toJsonBytes(store, 1));
  } catch (const FileError&) {
    throw RegistryError(keyPath);
  }
}

// The key's object, created (and persisted) when missing, as opening a key does.
Json& openKey(Json& store, const std::string& keyPath, bool& created) {
  auto it = findFolded(store, keyPath);
  created = it == store.end() || !it->is_object();
  if (it == store.end()) return store[keyPath] = Json::object();
  if (!it->is_object()) *it = Json::object();
  return *it;
}

template <class Op>
void change(const std::string& keyPath, Op op) {
  Json store = load(keyPath);
  bool created = false;
  op(openKey(store, keyPath, created));
  save(store, keyPath);
}
}  // namespace

std::optional<RegValue> regGet(const std::string& keyPath, const std::string& name) {
  Json store = load(keyPath);
  bool created = false;
  Json& key = openKey(store, keyPath, created);
  if (created) save(store, keyPath);
  const auto it = findFolded(key, name);
  if (it == key.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFull) return std::uint32_t(it->get<std::uint64_t>());
  return std::nullopt;
}

void regSetString(const std::string& keyPath, const std::optional<std::string>& name, const std::string& text) {
  change(keyPath, [&](Json& key) {
    const std::string n = name.value_or(std::string());
    auto it = findFolded(key, n);
    if (it != key.end())
      *it = text;
    else
      key[n] = text;
  });
}

void regSetDword(std::uint32_t value) {
  change(kInternetSettings, [&](Json& key) {
    auto it = findFolded(key, "ProxyEnable");
    if (it != key.end())
      *it = value;
    else
      key["ProxyEnable"] = value;
  });
}

void regDelete(const std::string& keyPath, const std::string& name) {
  change(keyPath, [&](Json& key) {
    auto it = findFolded(key, name);
    if (it != key.end()) key.erase(it);
  });
}

}  // namespace kestro
