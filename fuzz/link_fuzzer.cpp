// Any text handed to the share-link parser either parses into a configuration the builder can
// write, or fails with a LinkError. Nothing else may happen.
#include <cstdint>
#include <cstdlib>

#include "links.h"
#include "win/configs.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString link = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  ParsedLink p;
  try {
    p = parseLink(link);
  } catch (const LinkError&) {
    return 0;
  }
  if (p.address.isEmpty() || p.port < 1 || p.port > 65535) std::abort();
  if (p.outbound().at("tag") != "proxy") std::abort();
  // What we write must read back as the same JSON.
  const QString xray = configs::xrayConfig(p);
  const Json back = Json::parse(xray.toStdString());
  if (back.at("inbounds").size() != 2 || back.at("outbounds").at(0) != p.outbound()) std::abort();
  configs::pingConfig({p, p});
  return 0;
}
