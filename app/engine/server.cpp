/*
 * Builds a Server from its link and finds the lowest usable ping in a group.
 */
#include "engine/server.h"

namespace kestro {

Server::Server(qint64 id_, QString name_, QString link_, std::optional<ParsedLink> url_, std::optional<WgConfig> wg_)
    : id(id_), name(std::move(name_)), link(std::move(link_)), url(std::move(url_)), wg(std::move(wg_)) {}

std::shared_ptr<Server> Server::fromLink(qint64 id, const QString& name, const QString& link) {
  if (link.startsWith(QLatin1String("wireguard://")))
    return std::shared_ptr<Server>(new Server(id, name, link, std::nullopt, WgConfig::parseLink(link)));
  return std::shared_ptr<Server>(new Server(id, name, link, parseLink(link), std::nullopt));
}

std::optional<int> ServerGroup::best() const {
  std::optional<int> best;
  // Null pointers, servers without a measurement and pings below 1 are passed over: pings of 0, 80
  // and 35 give 35.
  for (const ServerPtr& s : servers)
    if (s && s->ping && *s->ping >= 1 && (!best || *s->ping < *best)) best = s->ping;
  return best;
}

}  // namespace kestro
