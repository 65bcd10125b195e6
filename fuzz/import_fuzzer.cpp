// Any file handed to the importer is read the way importBytes reads it (a ZIP archive or text,
// then WireGuard entries or share links, as a pasted text would be) and either gives server
// entries the connection code can use, or an ImportError with a clear message. The store and
// the network are not involved: a subscription URL ends the reading here. The same bytes as a
// subscription body must give the links their text gives.
#include <cstdint>
#include <cstdlib>

#include "engine/links.h"
#include "local_import.h"
#include "engine/wireguard.h"

using namespace kestro;

namespace {

Json serversOf(const QByteArray& bytes) {
  const local_import::FileParts parts = local_import::readFile(QStringLiteral("fuzz.zip"), bytes);
  if (!parts.wg.isEmpty()) return local_import::wgServers(parts.wg);
  const QString text = parts.text.trimmed();
  if (WgConfig::isConf(text)) return local_import::wgServers({{QStringLiteral("WireGuard"), text}});
  if (text.startsWith(QLatin1String("https://")) || text.startsWith(QLatin1String("http://"))) return Json::array();
  return local_import::usableServersIn(local_import::linkText(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  // As a subscription body, read in its own bytes: the links of its text, no more, no fewer.
  if (local_import::linksIn(local_import::subscriptionText(bytes)) !=
      local_import::linksIn(local_import::base64Attempt(QString::fromUtf8(bytes))))
    std::abort();
  Json servers;
  try {
    servers = serversOf(bytes);
  } catch (const ImportError& e) {
    if (e.message().isEmpty()) std::abort();
    return 0;
  }
  for (const Json& s : servers) {
    const QString name = jsonText(s, "name");
    const QString link = jsonText(s, "link");
    if (name.isEmpty() || link.isEmpty()) std::abort();
    // Every entry must connect: its link reads back through the parser the controller uses.
    if (link.startsWith(QLatin1String("wireguard://")))
      WgConfig::parseLink(link);
    else if (parseLink(link).address.isEmpty())
      std::abort();
  }
  return 0;
}
