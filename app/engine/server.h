#pragma once
// One connectable endpoint of a service, and the group of a service's servers.
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "engine/links.h"
#include "engine/wireguard.h"

namespace kestro {

// Immutable apart from the latency fields; shared by the screens and the controller.
class Server {
 public:
  // A "wireguard://" link gives a WireGuard server, any other link a proxy server.
  // Throws WgFormatError or LinkError when the link cannot be parsed.
  static std::shared_ptr<Server> fromLink(qint64 id, const QString& name, const QString& link);

  const qint64 id;
  const QString name;
  const QString link;  // the identity of the server
  const std::optional<ParsedLink> url;
  const std::optional<WgConfig> wg;
  std::optional<int> ping;       // ms; below 1: did not answer
  std::optional<qint64> pingAt;  // ms since the epoch

  bool isWireguard() const { return wg.has_value(); }
  // The host the server is reached at.
  QString host() const { return wg ? wg->host : url->address; }
  bool operator==(const Server& other) const { return link == other.link; }

 private:
  Server(qint64 id, QString name, QString link, std::optional<ParsedLink> url, std::optional<WgConfig> wg);
};

using ServerPtr = std::shared_ptr<Server>;

struct ServerGroup {
  QList<ServerPtr> servers;
  // The smallest ping of at least 1 ms, none when no server answered.
  std::optional<int> best() const;
};

}  // namespace kestro
