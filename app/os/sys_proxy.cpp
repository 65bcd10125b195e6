#include "os/sys_proxy.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "os/json_depth.h"
#include "os/native.h"

namespace kestro {

namespace {
using Json = nlohmann::ordered_json;

bool isOurs() {
  const auto server = regGet(SysProxy::kSettingsKey, "ProxyServer");
  const auto* text = server ? std::get_if<std::string>(&*server) : nullptr;
  return text && *text == SysProxy::kAddress;
}

Json textOrNull(const std::optional<RegValue>& v) {
  const auto* text = v ? std::get_if<std::string>(&*v) : nullptr;
  return text ? Json(*text) : Json(nullptr);
}
}  // namespace

void SysProxy::on() {
  // One write for all of them: on Linux each write replaces the key store on disk.
  std::vector<RegChange> changes;
  if (!isOurs()) {
    const auto enable = regGet(kSettingsKey, "ProxyEnable");
    const auto* number = enable ? std::get_if<std::uint32_t>(&*enable) : nullptr;
    Json saved = Json::object();
    saved["enable"] = number ? *number : 0u;
    saved["server"] = textOrNull(regGet(kSettingsKey, "ProxyServer"));
    saved["override"] = textOrNull(regGet(kSettingsKey, "ProxyOverride"));
    changes.push_back({kSavedKey, "PrevProxy", saved.dump()});
  }
  changes.push_back({kSettingsKey, "ProxyServer", std::string(kAddress)});
  changes.push_back({kSettingsKey, "ProxyOverride", std::string(kBypass)});
  changes.push_back({kSettingsKey, "ProxyEnable", std::uint32_t(1)});
  regSetAll(changes);
  refreshProxy();
  desktopProxyOn(kHost, kPort);
}

void SysProxy::off() {
  // The desktop's own settings carry their own mark of being ours.
  desktopProxyOff(kHost, kPort);
  try {
    if (!isOurs()) return;  // the user or another program changed them since: theirs now
    const auto stored = regGet(kSavedKey, "PrevProxy");
    Json prev = Json::object();
    if (stored) {
      const auto* text = std::get_if<std::string>(&*stored);
      if (!text) throw NativeError("PrevProxy is not text");
      if (!jsonDepthWithin(*text)) throw NativeError("PrevProxy nests too deep");
      prev = Json::parse(*text);
      if (!prev.is_object()) throw NativeError("PrevProxy is not an object");
    }
    const Json& enable = prev.contains("enable") ? prev["enable"] : Json();
    const bool validEnable = enable.is_number_integer() && enable.get<std::int64_t>() >= 0 &&
                             enable.get<std::int64_t>() <= 0xFFFFFFFFll;
    std::vector<RegChange> changes;
    changes.push_back({kSettingsKey, "ProxyEnable", validEnable ? std::uint32_t(enable.get<std::int64_t>()) : 0u});
    std::optional<RegValue> server;  // none: deleted
    if (prev.contains("server") && prev["server"].is_string()) server = prev["server"].get<std::string>();
    changes.push_back({kSettingsKey, "ProxyServer", server});
    if (prev.contains("override") && prev["override"].is_string())
      changes.push_back({kSettingsKey, "ProxyOverride", prev["override"].get<std::string>()});
    regSetAll(changes);
  } catch (...) {
    // Unreadable saved settings or a registry failure: at least stop using the proxy.
    try {
      regSetDword(0);
    } catch (...) {
    }
  }
  refreshProxy();
}

}  // namespace kestro
