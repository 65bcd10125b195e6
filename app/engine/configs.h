#pragma once
// The JSON configurations of the two tunnel cores, built from a server and the connection
// policies. Pure functions: no state, no files.
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "kit/json.h"
#include "engine/links.h"
#include "engine/wireguard.h"

namespace kestro::configs {

using kestro::parseLink;

// The local ports the configurations use.
constexpr int kXraySocksPort = 10871;
constexpr int kXrayHttpPort = 10872;
constexpr int kMixedPort = 10870;
constexpr int kPingBasePort = 10900;

// Xray for one server: SOCKS on 10871 for sing-box, HTTP on 10872 for in-tunnel measurements.
QString xrayConfig(const ParsedLink& link);
// Xray for the latency tester: HTTP inbound 10900+j routed to the outbound of link j.
QString pingConfig(const QList<ParsedLink>& links);

struct SingboxOptions {
  QStringList bypass;       // bypass entries in list order
  QStringList serverHosts;  // hosts of the current servers and the one being started
  std::optional<QString> wgIp;  // resolved WireGuard peer address
  std::optional<QString> secret;
  std::optional<int> clashPort;
  std::optional<QString> logFile;
};

// sing-box: routing, split tunnelling, DNS and (with tun) the virtual interface. Without a
// WireGuard configuration the traffic goes to the local Xray.
Json singboxConfig(bool tun, const std::optional<WgConfig>& wg, const SingboxOptions& options = {});

// The tunnel cores' program names on this platform, as the process rule matches them.
QStringList coreProgramNames();
// "ir" and 23 domains of popular Iranian sites.
const QStringList& iranDomains();
// Iranian IPv4 networks as CIDR blocks, ascending.
const QStringList& iranRanges();

}  // namespace kestro::configs
