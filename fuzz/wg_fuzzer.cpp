// Any text is either a WireGuard configuration with a usable endpoint or a WgFormatError, both
// as a .conf text and inside a wireguard:// link.
#include <cstdint>
#include <cstdlib>

#include "engine/configs.h"
#include "engine/wireguard.h"

using namespace kestro;

namespace {
void check(const WgConfig& c) {
  if (c.host.isEmpty() || c.port < 1 || c.port > 65535 || c.addresses.isEmpty() || c.allowedIps.isEmpty()) std::abort();
  const Json e = c.endpoint();
  if (e.at("peers").size() != 1 || e.at("address").size() != size_t(c.addresses.size())) std::abort();
  c.dnsServer();
  configs::singboxConfig(true, c, {});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  try {
    check(WgConfig::parse(QString::fromUtf8(bytes)));
  } catch (const WgFormatError&) {
  }
  try {
    check(WgConfig::parseLink(QStringLiteral("wireguard://") + QString::fromLatin1(bytes)));
  } catch (const WgFormatError&) {
  }
  return 0;
}
