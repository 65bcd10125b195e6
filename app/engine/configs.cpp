/*
 * Builds the JSON for Xray and sing-box. xrayConfig and pingConfig adapt configurations parsed
 * from links and return text; singboxConfig assembles its own from the options. The pieces meet at
 * fixed local ports and tags: traffic enters sing-box by the TUN or port 10870, and what is not
 * sent direct goes to "proxy", which is the WireGuard endpoint or a SOCKS hop to Xray on 10871.
 * DNS rules and route rules are built from the same lists, so a bypassed site is both looked up
 * and reached outside the tunnel.
 */
#include "engine/configs.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>

#include "engine/cores.h"
#include "engine/webapps.h"

namespace kestro::configs {

namespace {

Json jsonList(const QStringList& l) {
  Json a = Json::array();
  for (const QString& s : l) a.push_back(toStd(s));
  return a;
}

QStringList sortedUnique(QStringList l) {
  l.sort();
  l.removeDuplicates();
  return l;
}

Json httpInbound(const QString& tag, int port) {
  Json in = Json::object();
  in["tag"] = toStd(tag);
  in["port"] = port;
  in["listen"] = "127.0.0.1";
  in["protocol"] = "http";
  in["settings"] = Json::object();
  return in;
}

// IP literals need no name resolution, so only names go to the local DNS server. IPv6
// literals carry hex letters too, so the character test alone would keep them.
bool isIpLiteral(const QString& host) {
  static const QRegularExpression re(QStringLiteral("^[0-9.:\\[\\]]+$"));
  if (re.match(host).hasMatch()) return true;
  QString bare = host;
  if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']'))) bare = bare.mid(1, bare.size() - 2);
  return bare.contains(QLatin1Char(':')) && !QHostAddress(bare).isNull();
}

}  // namespace

QStringList coreProgramNames() {
  // Without the cores' own names here a Linux TUN would route their traffic back into itself.
  return {cores::exeName(QStringLiteral("kestro-xray")), cores::exeName(QStringLiteral("kestro-singbox"))};
}

const QStringList& iranDomains() {
  static const QStringList list = {
      QStringLiteral("ir"),           QStringLiteral("aparat.com"),      QStringLiteral("arvancloud.com"),
      QStringLiteral("asriran.com"),  QStringLiteral("beytoote.com"),    QStringLiteral("blogfa.com"),
      QStringLiteral("digiato.com"),  QStringLiteral("digikala.com"),    QStringLiteral("digistyle.com"),
      QStringLiteral("eghtesadnews.com"), QStringLiteral("filimo.com"),  QStringLiteral("khabarfoori.com"),
      QStringLiteral("mehrnews.com"), QStringLiteral("mihanblog.com"),   QStringLiteral("namnak.com"),
      QStringLiteral("ninisite.com"), QStringLiteral("rokna.net"),       QStringLiteral("sheypoor.com"),
      QStringLiteral("tamasha.com"),  QStringLiteral("tarafdari.com"),   QStringLiteral("tasnimnews.com"),
      QStringLiteral("telewebion.com"), QStringLiteral("torob.com"),     QStringLiteral("varzesh3.com"),
  };
  return list;
}

// Generated from a current country database by scripts/gen-iran-ipv4.py; the number of blocks
// follows the data (2,064 from the 2026-09 database).
const QStringList& iranRanges() {
  // Built at the first call and then kept, as the conversion runs over thousands of blocks.
  static const QStringList list = [] {
    static const char* const blocks[] = {
#include "engine/iran_ipv4.inc"
    };
    QStringList l;
    l.reserve(qsizetype(std::size(blocks)));
    for (const char* b : blocks) l << QString::fromLatin1(b);
    return l;
  }();
  return list;
}

// Works on a copy of link.full, whose first inbound must be the SOCKS one: it gets the port that
// singboxConfig dials. The HTTP inbound is appended after it, so index 0 stays right.
QString xrayConfig(const ParsedLink& link) {
  Json c = link.full;
  c["inbounds"][0]["port"] = kXraySocksPort;
  c["inbounds"].push_back(httpInbound(QStringLiteral("in_app_http"), kXrayHttpPort));
  return toJsonText(c);
}

// The link at index 3 gets inbound "p3" on port 10903, outbound "o3" and a rule joining the two.
// The position in the list is thus how a caller finds a link's port.
QString pingConfig(const QList<ParsedLink>& links) {
  Json inbounds = Json::array();
  Json outbounds = Json::array();
  Json rules = Json::array();
  for (qsizetype j = 0; j < links.size(); ++j) {
    const QString in = QStringLiteral("p%1").arg(j);
    const QString out = QStringLiteral("o%1").arg(j);
    inbounds.push_back(httpInbound(in, kPingBasePort + int(j)));
    Json o = links[j].outbound();
    // Replaces the link's own tag, since several links may carry the same one and the rule must
    // name exactly one outbound.
    o["tag"] = toStd(out);
    outbounds.push_back(std::move(o));
    Json rule = Json::object();
    rule["type"] = "field";
    rule["inboundTag"] = Json::array({toStd(in)});
    rule["outboundTag"] = toStd(out);
    rules.push_back(std::move(rule));
  }
  Json c = Json::object();
  c["log"] = Json{{"loglevel", "none"}};
  c["inbounds"] = inbounds;
  c["outbounds"] = outbounds;
  // One Xray has a single dns section, so the first link's serves the whole list.
  c["dns"] = links.isEmpty() ? Json::object() : links.first().full.value("dns", Json::object());
  c["routing"] = Json{{"rules", rules}};
  return toJsonText(c);
}

Json singboxConfig(bool tun, const std::optional<WgConfig>& wg, const SingboxOptions& o) {
  // 1. Server names resolve locally: the tunnel cannot carry the look-up of its own server.
  QStringList names;
  QStringList hosts = o.serverHosts;
  if (wg) hosts << wg->host;
  for (const QString& h : hosts)
    if (!h.isEmpty() && !isIpLiteral(h)) names << h;
  names = sortedUnique(names);

  // 2. The cores themselves and bypassed programs leave directly.
  QStringList programs = coreProgramNames();
  for (const QString& e : o.bypass)
    if (webapps::isProgramEntry(e) && !webapps::isBrowserProxy(e)) programs << e;
  programs = sortedUnique(programs);

  // 3. Bypassed sites and web apps, by name and by brand keyword.
  QStringList suffixes, keywords;
  for (const QString& e : o.bypass) {
    if (e.startsWith(QLatin1String("site:"))) {
      // mid(5) cuts "site:", so "site:example.com" gives "example.com"; as a suffix it covers
      // subdomains too.
      suffixes << e.mid(5);
    } else if (e.startsWith(QLatin1String("webapp:"))) {
      const QString host = webapps::domainOf(e).value_or(QString());
      if (host.isEmpty()) continue;
      suffixes << host;
      // The keyword also catches other domains that contain the brand, which the suffix alone
      // would miss.
      if (const auto brand = webapps::brandOf(host)) keywords << *brand;
    }
  }
  suffixes = sortedUnique(suffixes);
  keywords = sortedUnique(keywords);
  // Only the matching half of a rule. Copies get "server" for DNS and "outbound" for routing;
  // sing-box takes suffix and keyword as alternatives. It stays empty without bypassed sites, and
  // no rule is added then.
  Json siteRule = Json::object();
  if (!suffixes.isEmpty()) siteRule["domain_suffix"] = jsonList(suffixes);
  if (!keywords.isEmpty()) siteRule["domain_keyword"] = jsonList(keywords);

  // 4. Iranian sites.
  const QStringList iran =
      o.bypass.contains(QStringLiteral("iran:sites")) ? sortedUnique(iranDomains()) : QStringList();

  Json c = Json::object();
  if (o.logFile) {
    Json log = Json::object();
    log["level"] = "info";
    log["output"] = toStd(*o.logFile);
    log["timestamp"] = true;
    c["log"] = log;
  } else {
    c["log"] = Json{{"level", "warn"}};
  }

  Json remote = Json::object();
  // Look-ups inside the tunnel: TCP through Xray, UDP to the WireGuard configuration's own server.
  // The detour makes them leave by "proxy".
  remote["type"] = wg ? "udp" : "tcp";
  remote["tag"] = "remote";
  remote["server"] = wg ? toStd(wg->dnsServer()) : "8.8.8.8";
  remote["detour"] = "proxy";
  Json local = Json::object();
  local["type"] = "udp";
  local["tag"] = "local";
  local["server"] = "8.8.8.8";
  // sing-box takes the first rule that matches; names matching none go to "remote" through the
  // tunnel.
  Json dnsRules = Json::array();
  dnsRules.push_back(Json{{"process_name", jsonList(programs)}, {"server", "local"}});
  if (!names.isEmpty()) dnsRules.push_back(Json{{"domain", jsonList(names)}, {"server", "local"}});
  if (!siteRule.empty()) {
    Json r = siteRule;
    r["server"] = "local";
    dnsRules.push_back(r);
  }
  if (!iran.isEmpty()) dnsRules.push_back(Json{{"domain_suffix", jsonList(iran)}, {"server", "local"}});
  Json dns = Json::object();
  dns["servers"] = Json::array({remote, local});
  dns["rules"] = dnsRules;
  dns["final"] = "remote";
  dns["strategy"] = "ipv4_only";
  c["dns"] = dns;

  Json inbound = Json::object();
  if (tun) {
    inbound["type"] = "tun";
    inbound["tag"] = "tun-in";
    inbound["interface_name"] = "Kestro";
    inbound["address"] = Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"});
    inbound["mtu"] = 9000;
    inbound["auto_route"] = true;
    inbound["strict_route"] = true;
    inbound["stack"] = "mixed";
  } else {
    // One port for both HTTP and SOCKS clients, the one the system proxy setting points at.
    inbound["type"] = "mixed";
    inbound["tag"] = "mixed-in";
    inbound["listen"] = "127.0.0.1";
    inbound["listen_port"] = kMixedPort;
  }
  c["inbounds"] = Json::array({inbound});

  Json outbounds = Json::array();
  // With WireGuard no outbound is named "proxy" here, so the endpoint added below must bear that
  // tag: the remote DNS server and the final route refer to it.
  if (!wg) {
    Json socks = Json::object();
    socks["type"] = "socks";
    socks["tag"] = "proxy";
    socks["server"] = "127.0.0.1";
    socks["server_port"] = kXraySocksPort;
    socks["version"] = "5";
    outbounds.push_back(socks);
  }
  outbounds.push_back(Json{{"type", "direct"}, {"tag", "direct"}});
  c["outbounds"] = outbounds;
  if (wg) c["endpoints"] = Json::array({wg->endpoint(o.wgIp)});

  // Order matters. Sniffing comes first, as it finds the protocol and name that later rules test;
  // DNS is then caught before the direct rules could let it out, and the cores' own traffic goes
  // direct before the site rules are tried.
  Json rules = Json::array();
  rules.push_back(Json{{"action", "sniff"}});
  rules.push_back(Json{{"protocol", "dns"}, {"action", "hijack-dns"}});
  rules.push_back(Json{{"process_name", jsonList(programs)}, {"outbound", "direct"}});
  if (!siteRule.empty()) {
    Json r = siteRule;
    r["outbound"] = "direct";
    rules.push_back(r);
  }
  if (!iran.isEmpty()) {
    // Without a TUN the proxy sees names only; resolve them first so the address test can run.
    if (!tun) {
      Json r = Json::object();
      r["domain_suffix"] = jsonList(iran);
      r["action"] = "resolve";
      r["server"] = "local";
      r["strategy"] = "ipv4_only";
      rules.push_back(r);
    }
    // Both tests must hold. A listed site served from a public address outside the Iranian blocks
    // falls through to the final "proxy".
    Json r = Json::object();
    r["type"] = "logical";
    r["mode"] = "and";
    r["rules"] = Json::array({Json{{"domain_suffix", jsonList(iran)}}, Json{{"ip_cidr", jsonList(iranRanges())}}});
    r["outbound"] = "direct";
    rules.push_back(r);
  }
  // Keeps the local network reachable while the tunnel is up.
  rules.push_back(Json{{"ip_is_private", true}, {"outbound", "direct"}});
  Json route = Json::object();
  route["auto_detect_interface"] = true;
  route["default_domain_resolver"] = "local";
  route["rules"] = rules;
  route["final"] = "proxy";
  c["route"] = route;

  // The API is opened only when both are given; clashGet needs the same port and secret.
  if (o.secret && o.clashPort) {
    Json clash = Json::object();
    clash["external_controller"] = toStd(QStringLiteral("127.0.0.1:%1").arg(*o.clashPort));
    clash["secret"] = toStd(*o.secret);
    c["experimental"] = Json{{"clash_api", clash}};
  }
  return c;
}

}  // namespace kestro::configs
