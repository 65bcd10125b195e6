// Any text handed to the share-link parser either parses into a configuration the builder can
// write, or fails with a LinkError. Nothing else may happen, and checkLink gives the same answer.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "engine/links.h"
#include "engine/configs.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString link = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  // checkLink, the importer's lighter parse, must agree with parseLink on every input.
  std::optional<QString> checkError;
  ParsedLink c;
  try {
    c = checkLink(link);
  } catch (const LinkError& e) {
    checkError = e.message();
  }
  ParsedLink p;
  try {
    p = parseLink(link);
  } catch (const LinkError& e) {
    if (checkError != e.message()) std::abort();
    return 0;
  }
  if (checkError || c.protocol != p.protocol || c.address != p.address || c.port != p.port || c.remark != p.remark ||
      !c.full.is_null())
    std::abort();
  if (p.address.isEmpty() || p.port < 1 || p.port > 65535) std::abort();
  if (p.outbound().at("tag") != "proxy") std::abort();
  // What we write must read back as the same JSON.
  const QString xray = configs::xrayConfig(p);
  const Json back = Json::parse(xray.toStdString());
  if (back.at("inbounds").size() != 2 || back.at("outbounds").at(0) != p.outbound()) std::abort();
  configs::pingConfig({p, p});
  return 0;
}
