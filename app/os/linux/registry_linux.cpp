// The registry's stand-in on Linux: the values the app keeps under HKEY_CURRENT_USER on
// Windows live in registry.json in the data directory ({"key path": {"name": value}},
// texts as strings, numbers as numbers), until the desktop integration keeps each where
// Linux desktops look for it. Names compare without regard to letter case, as in the
// registry. Every call reads the file and every change replaces it whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "os/data_dir.h"
#include "os/file_access.h"
#include "os/file_io.h"
#include "os/json_depth.h"
#include "os/native.h"

namespace kestro {

namespace {
using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxStore = 16 * 1024 * 1024;
constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The data directory, created (private to the user) when missing.
std::string storeDir() {
  const std::string dir = os::dataDirPath();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  os::makeOwnerOnly(dir);
  return dir;
}

std::string storePath() { return storeDir() + "/registry.json"; }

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

// A value of a key's object as the registry would give it back.
std::optional<RegValue> valueOf(Json& key, const std::string& name) {
  const auto it = findFolded(key, name);
  if (it == key.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFull) return std::uint32_t(it->get<std::uint64_t>());
  return std::nullopt;
}

// The whole file; none when it is missing. Throws RegistryError when it cannot be read, is not
// a regular file or is larger than kMaxStore.
std::optional<std::string> readStore(const std::string& path, const std::string& keyPath) {
  try {
    return os::readRegularFile(path, kMaxStore);
  } catch (const os::FileIoError&) {
    throw RegistryError(keyPath);
  }
}

Json load(const std::string& keyPath) {
  const std::string path = storePath();
  const auto bytes = readStore(path, keyPath);
  if (!bytes) return Json::object();
  // Nesting beyond the bound is refused before parsing, and the file is left for the user.
  if (!jsonDepthWithin(*bytes)) throw RegistryError(keyPath);
  Json store = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!store.is_discarded() && store.is_object()) return store;
  // Undecodable: kept aside for a look, and the store starts over.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::rename(path.c_str(), (path + ".bad-" + std::to_string(ms.count())).c_str());
  return Json::object();
}

// The whole file or nothing (os::replaceFile).
void save(const Json& store, const std::string& keyPath) {
  try {
    os::replaceFile(storePath(), store.dump(1, ' ', false, Json::error_handler_t::replace));
  } catch (const os::FileIoError&) {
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

void setValue(Json& key, const std::string& name, const Json& value) {
  auto it = findFolded(key, name);
  if (it != key.end())
    *it = value;
  else
    key[name] = value;
}

void deleteValue(Json& key, const std::string& name) {
  auto it = findFolded(key, name);
  if (it != key.end()) key.erase(it);
}
}  // namespace

std::optional<RegValue> regGet(const std::string& keyPath, const std::string& name) {
  Json store = load(keyPath);
  bool created = false;
  Json& key = openKey(store, keyPath, created);
  if (created) save(store, keyPath);
  return valueOf(key, name);
}

std::optional<RegValue> regPeek(const std::string& keyPath, const std::string& name) {
  // Read as it lies: a missing store stays missing, a broken one stays where it is, and the
  // folder keeps its mode.
  try {
    const auto bytes = os::readRegularFile(os::dataDirPath() + "/registry.json", kMaxStore);
    if (!bytes || !jsonDepthWithin(*bytes)) return std::nullopt;
    Json store = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (store.is_discarded() || !store.is_object()) return std::nullopt;
    const auto key = findFolded(store, keyPath);
    if (key == store.end() || !key->is_object()) return std::nullopt;
    return valueOf(*key, name);
  } catch (const os::FileIoError&) {
    return std::nullopt;
  }
}

void regSetString(const std::string& keyPath, const std::optional<std::string>& name, const std::string& text) {
  change(keyPath, [&](Json& key) { setValue(key, name.value_or(std::string()), text); });
}

void regSetDword(std::uint32_t value) {
  change(kInternetSettings, [&](Json& key) { setValue(key, "ProxyEnable", value); });
}

void regDelete(const std::string& keyPath, const std::string& name) {
  change(keyPath, [&](Json& key) { deleteValue(key, name); });
}

void regSetAll(const std::vector<RegChange>& changes) {
  if (changes.empty()) return;
  const std::string& first = changes.front().keyPath;
  Json store = load(first);
  for (const RegChange& c : changes) {
    bool created = false;
    Json& key = openKey(store, c.keyPath, created);
    if (!c.value)
      deleteValue(key, c.name);
    else if (const auto* text = std::get_if<std::string>(&*c.value))
      setValue(key, c.name, *text);
    else
      setValue(key, c.name, std::get<std::uint32_t>(*c.value));
  }
  save(store, first);
}

}  // namespace kestro
