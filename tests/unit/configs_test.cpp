// The core configurations: Xray for a server and for the latency tester, sing-box for routing.
#include <gtest/gtest.h>

#include <QHostAddress>

#include "engine/configs.h"

using namespace kestro;
using namespace kestro::configs;

namespace {

// Parsing a spaced literal and dumping it again removes the whitespace but keeps the key order, so
// the tests can lay out the expected text readably and still compare it exactly with the compact
// output.
Json j(const char* text) { return Json::parse(text); }
Json j(const QString& text) { return Json::parse(text.toStdString()); }

#ifdef Q_OS_WIN
// These names end up in the `process_name` lists, which must match the running executables, so the
// expected JSON takes them from here instead of spelling out one platform's form.
const QString kXray = QStringLiteral("kestro-xray.exe");
const QString kSingbox = QStringLiteral("kestro-singbox.exe");
#else
const QString kXray = QStringLiteral("kestro-xray");
const QString kSingbox = QStringLiteral("kestro-singbox");
#endif

const QString kPriv = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
const QString kPub = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

WgConfig wg(const QString& dns) {
  return WgConfig::parse(QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.7.0.2\n%2\n"
                                        "[Peer]\nPublicKey = %3\nEndpoint = wg.example.com:51820\n")
                             .arg(kPriv, dns, kPub));
}

// The rule of a list that has the given key, or null.
Json ruleWith(const Json& rules, const char* key) {
  // Only top-level keys count, so a domain list nested in a logical rule is not found. The null
  // result can be tested with is_null(), and its dump is "null", which makes a missing rule fail a
  // comparison readably instead of throwing.
  for (const Json& r : rules)
    if (r.contains(key)) return r;
  return nullptr;
}

}  // namespace

// The link gives no `security`, yet TLS is expected: that is the trojan default, with `sni`
// becoming `serverName`. Port 10871 is the one the sing-box configuration without TUN dials as its
// `proxy` outbound, so the two must change together.
TEST(XrayConfig, AddsTheTwoLocalInbounds) {
  const ParsedLink p = parseLink(QStringLiteral("trojan://pw@t.example.com:443?sni=t.example.com#T"));
  const Json expected = j(R"({
    "log":{"loglevel":"warning"},
    "inbounds":[{"tag":"in_proxy","port":10871,"listen":"127.0.0.1","protocol":"socks","settings":{"auth":"noauth","udp":true}},
                {"tag":"in_app_http","port":10872,"listen":"127.0.0.1","protocol":"http","settings":{}}],
    "outbounds":[
      {"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"t.example.com","port":443,"password":"pw"}]},
       "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"t.example.com"}}},
      {"tag":"direct","protocol":"freedom","settings":{}},
      {"tag":"block","protocol":"blackhole","settings":{}}],
    "dns":{"servers":["1.1.1.1","8.8.8.8"]},
    "routing":{"domainStrategy":"AsIs","rules":[]}})");
  const QString text = xrayConfig(p);
  EXPECT_EQ(text.toStdString(), expected.dump());  // compact, in this key order
  EXPECT_EQ(p.full.at("inbounds").size(), 1u);     // the parsed link itself is untouched
}

// The position in the list ties everything together: link 2 listens on 10900 + 2 as `p2`, and a
// rule sends that inbound to `o2` alone. A request through one port therefore measures exactly one
// link. The brackets of the IPv6 host are dropped in the address.
TEST(PingConfig, OneInboundAndOutboundPerLink) {
  const QList<ParsedLink> links = {
      parseLink(QStringLiteral("socks://a.example.com:1080")),
      parseLink(QStringLiteral("ss://aes-128-gcm:pw@[2001:db8::3]:8388")),
      parseLink(QStringLiteral("trojan://pw@c.example.com:443?security=none")),
  };
  const Json expected = j(R"({
    "log":{"loglevel":"none"},
    "inbounds":[{"tag":"p0","port":10900,"listen":"127.0.0.1","protocol":"http","settings":{}},
                {"tag":"p1","port":10901,"listen":"127.0.0.1","protocol":"http","settings":{}},
                {"tag":"p2","port":10902,"listen":"127.0.0.1","protocol":"http","settings":{}}],
    "outbounds":[
      {"tag":"o0","protocol":"socks","settings":{"servers":[{"address":"a.example.com","port":1080}]},
       "streamSettings":{"network":"tcp","security":"none"}},
      {"tag":"o1","protocol":"shadowsocks","settings":{"servers":[{"address":"2001:db8::3","port":8388,"method":"aes-128-gcm","password":"pw"}]},
       "streamSettings":{"network":"tcp","security":"none"}},
      {"tag":"o2","protocol":"trojan","settings":{"servers":[{"address":"c.example.com","port":443,"password":"pw"}]},
       "streamSettings":{"network":"tcp","security":"none"}}],
    "dns":{"servers":["1.1.1.1","8.8.8.8"]},
    "routing":{"rules":[{"type":"field","inboundTag":["p0"],"outboundTag":"o0"},
                        {"type":"field","inboundTag":["p1"],"outboundTag":"o1"},
                        {"type":"field","inboundTag":["p2"],"outboundTag":"o2"}]}})");
  EXPECT_EQ(pingConfig(links).toStdString(), expected.dump());
  // No links still give a complete document with empty lists, and `dns` is then an empty object
  // without the two servers of the case above.
  EXPECT_EQ(pingConfig({}).toStdString(),
            j(R"({"log":{"loglevel":"none"},"inbounds":[],"outbounds":[],"dns":{},"routing":{"rules":[]}})").dump());
}

// The two core programs go direct both in DNS and in routing; otherwise Xray's own connection to
// its server would be sent back into the proxy and loop. The sniff action comes before the
// `protocol` rule because the protocol is known only after sniffing.
TEST(SingboxConfig, ProxyOnlyWithNothingBypassed) {
  const Json expected = j(QStringLiteral(R"({
    "log":{"level":"warn"},
    "dns":{"servers":[{"type":"tcp","tag":"remote","server":"8.8.8.8","detour":"proxy"},
                      {"type":"udp","tag":"local","server":"8.8.8.8"}],
           "rules":[{"process_name":["%1","%2"],"server":"local"}],
           "final":"remote","strategy":"ipv4_only"},
    "inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":10870}],
    "outbounds":[{"type":"socks","tag":"proxy","server":"127.0.0.1","server_port":10871,"version":"5"},
                 {"type":"direct","tag":"direct"}],
    "route":{"auto_detect_interface":true,"default_domain_resolver":"local",
             "rules":[{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},
                      {"process_name":["%1","%2"],"outbound":"direct"},
                      {"ip_is_private":true,"outbound":"direct"}],
             "final":"proxy"}})")
                              .arg(kSingbox, kXray));
  EXPECT_EQ(singboxConfig(false, std::nullopt).dump(), expected.dump());
}

TEST(SingboxConfig, TunWithWireGuardAndEveryKindOfBypass) {
  SingboxOptions o;
  // Each entry's prefix decides where it lands. A bare name becomes a program; `site:` gives a
  // domain suffix; `webapp:` gives its host as a suffix and, if the brand is long enough, a
  // keyword. For mail.shopping.co.uk the brand is "shopping", the label before the two-part ending
  // co.uk. The unknown `other:` prefix adds nothing.
  o.bypass = {QStringLiteral("Telegram.exe"),
              QStringLiteral("CHROME_PROXY.EXE"),  // a web-app launcher, never a program rule
              QStringLiteral("site:example.org"),
              QStringLiteral("webapp:abcdefghijklmnopabcdefghijklmnop:mail.shopping.co.uk"),
              QStringLiteral("webapp:ponmlkjihgfedcbaponmlkjihgfedcba:news.bbcx.co.uk"),  // brand of 4 letters
              QStringLiteral("webapp:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:"),                 // no domain: skipped
              QStringLiteral("iran:sites"),
              QStringLiteral("other:thing"),
              QStringLiteral("Discord.exe")};
  // Of these only srv.example.net needs a look-up. The bracketed and bare IPv6 forms, the IPv4
  // address and the empty string must all drop out of the DNS rule checked below.
  o.serverHosts = {QStringLiteral("203.0.113.4"), QStringLiteral("[2001:db8::4]"), QStringLiteral("srv.example.net"),
                   QString(), QStringLiteral("2001:db8::5")};
  // This address is what the expected WireGuard endpoint is built with, while the host name
  // wg.example.com from the file still appears in the DNS rule.
  o.wgIp = QStringLiteral("198.51.100.7");
  o.secret = QStringLiteral("s3cret");
  o.clashPort = 10874;
  o.logFile = QStringLiteral("C:/ProgramData/Kestro/sing-box.log");
  const WgConfig w = wg(QStringLiteral("DNS = 10.7.0.1"));
  const Json c = singboxConfig(true, w, o);

  // The section names are compared as an ordered list first, so a missing, extra or misplaced
  // section fails by name before at() would throw on it.
  const QStringList keys = [&] {
    QStringList k;
    for (auto it = c.begin(); it != c.end(); ++it) k << QString::fromStdString(it.key());
    return k;
  }();
  EXPECT_EQ(keys, (QStringList{QStringLiteral("log"), QStringLiteral("dns"), QStringLiteral("inbounds"),
                               QStringLiteral("outbounds"), QStringLiteral("endpoints"), QStringLiteral("route"),
                               QStringLiteral("experimental")}));
  EXPECT_EQ(c.at("log").dump(), j(R"({"level":"info","output":"C:/ProgramData/Kestro/sing-box.log","timestamp":true})").dump());
  EXPECT_EQ(c.at("inbounds").dump(),
            j(R"([{"type":"tun","tag":"tun-in","interface_name":"Kestro","address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],
                  "mtu":9000,"auto_route":true,"strict_route":true,"stack":"mixed"}])").dump());
  // With WireGuard there is no socks outbound to Xray: `outbounds` holds only `direct` and the
  // peer moves to `endpoints`, while the route's `final` and the DNS detour go on naming `proxy`.
  EXPECT_EQ(c.at("outbounds").dump(), j(R"([{"type":"direct","tag":"direct"}])").dump());
  EXPECT_EQ(c.at("endpoints").dump(), Json::array({w.endpoint(QStringLiteral("198.51.100.7"))}).dump());
  EXPECT_EQ(c.at("experimental").dump(),
            j(R"({"clash_api":{"external_controller":"127.0.0.1:10874","secret":"s3cret"}})").dump());

  // Discord comes before Telegram although it was entered last, so the user's programs are sorted,
  // with the two cores after them. The web-app launcher is missing even though it was written in
  // capitals.
  const Json programs = j(QStringLiteral(R"(["Discord.exe","Telegram.exe","%1","%2"])").arg(kSingbox, kXray));
  const Json site = j(R"({"domain_suffix":["example.org","mail.shopping.co.uk","news.bbcx.co.uk"],"domain_keyword":["shopping"]})");
  Json iran = Json::array();
  for (const QString& d : {QStringLiteral("aparat.com"), QStringLiteral("arvancloud.com")}) iran.push_back(toStd(d));

  const Json& dns = c.at("dns");
  EXPECT_EQ(dns.at("servers").dump(), j(R"([{"type":"udp","tag":"remote","server":"10.7.0.1","detour":"proxy"},
                                            {"type":"udp","tag":"local","server":"8.8.8.8"}])").dump());
  const Json& dnsRules = dns.at("rules");
  // This has to be an ASSERT: indexing a const JSON array does not check the bounds, so a shorter
  // list must end the test before the lines below read from it.
  ASSERT_EQ(dnsRules.size(), 4u);
  EXPECT_EQ(dnsRules[0].dump(), Json({{"process_name", programs}, {"server", "local"}}).dump());
  // IP literals need no look-up: only the names, the WireGuard host among them.
  EXPECT_EQ(dnsRules[1].dump(), j(R"({"domain":["srv.example.net","wg.example.com"],"server":"local"})").dump());
  // The target is added to a copy because DNS rules end in `server` and route rules in `outbound`.
  // Appending it last also matters, since the dumps are compared with their key order.
  Json siteDns = site;
  siteDns["server"] = "local";
  EXPECT_EQ(dnsRules[2].dump(), siteDns.dump());
  EXPECT_EQ(dnsRules[3].at("domain_suffix").size(), 24u);
  EXPECT_EQ(dnsRules[3].at("domain_suffix")[0], "aparat.com");
  EXPECT_EQ(dnsRules[3].at("server"), "local");
  EXPECT_EQ(dns.at("final"), "remote");
  EXPECT_EQ(dns.at("strategy"), "ipv4_only");

  const Json& route = c.at("route");
  const Json& rules = route.at("rules");
  ASSERT_EQ(rules.size(), 6u);  // no "resolve" rule in TUN mode
  // The first matching rule decides, so the order is part of the result: programs, then sites,
  // then the Iranian list, then private addresses. Indexes 0 and 1 are not checked here.
  EXPECT_EQ(rules[2].dump(), Json({{"process_name", programs}, {"outbound", "direct"}}).dump());
  Json siteRoute = site;
  siteRoute["outbound"] = "direct";
  EXPECT_EQ(rules[3].dump(), siteRoute.dump());
  // Both halves must hold: a listed domain goes direct only if its address also lies in an Iranian
  // range. A listed name that is hosted elsewhere falls through to `final`, the proxy.
  EXPECT_EQ(rules[4].at("type"), "logical");
  EXPECT_EQ(rules[4].at("mode"), "and");
  EXPECT_EQ(rules[4].at("rules")[0].at("domain_suffix"), dnsRules[3].at("domain_suffix"));
  EXPECT_EQ(rules[4].at("rules")[1].at("ip_cidr").size(), size_t(iranRanges().size()));
  EXPECT_EQ(rules[4].at("outbound"), "direct");
  EXPECT_EQ(rules[5].dump(), j(R"({"ip_is_private":true,"outbound":"direct"})").dump());
  EXPECT_EQ(route.at("final"), "proxy");
}

// A client of the local proxy usually hands over a name without an address, so the `ip_cidr` half
// of the logical rule would have nothing to match. The extra `resolve` rule supplies the address
// and must therefore stand directly before it, at index 3 against 4.
TEST(SingboxConfig, IranianSitesResolveFirstWithoutTun) {
  SingboxOptions o;
  o.bypass = {QStringLiteral("iran:sites")};
  const Json rules = singboxConfig(false, std::nullopt, o).at("route").at("rules");
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[3].at("action"), "resolve");
  EXPECT_EQ(rules[3].at("server"), "local");
  EXPECT_EQ(rules[3].at("strategy"), "ipv4_only");
  EXPECT_EQ(rules[3].at("domain_suffix").size(), 24u);
  EXPECT_EQ(rules[4].at("type"), "logical");
  // "iran:sites" is no program entry.
  EXPECT_EQ(rules[2].at("process_name").size(), 2u);
}

TEST(SingboxConfig, EdgeCases) {
  // WireGuard without an IPv4 DNS entry asks 1.1.1.1 through the tunnel.
  const Json remote = singboxConfig(false, wg(QStringLiteral("DNS = 2606:4700::1111")), {}).at("dns").at("servers")[0];
  EXPECT_EQ(remote.dump(), j(R"({"type":"udp","tag":"remote","server":"1.1.1.1","detour":"proxy"})").dump());
  // The service's configuration: TUN, no secret, no experimental section; no log file: warn.
  const Json tun = singboxConfig(true, std::nullopt, {});
  // Sections with nothing to say are left out entirely instead of being written empty: no secret
  // means no `experimental`, and no WireGuard means no `endpoints`.
  EXPECT_FALSE(tun.contains("experimental"));
  EXPECT_FALSE(tun.contains("endpoints"));
  EXPECT_EQ(tun.at("log").dump(), j(R"({"level":"warn"})").dump());
  // Only IP literals as hosts: no domain rule at all.
  SingboxOptions ips;
  // Three spellings of a literal: plain IPv4, IPv6 in brackets, and IPv4 mapped into IPv6. If one
  // were mistaken for a name, a `domain` rule would appear.
  ips.serverHosts = {QStringLiteral("10.0.0.1"), QStringLiteral("[::1]"), QStringLiteral("::ffff:1.2.3.4")};
  EXPECT_TRUE(ruleWith(singboxConfig(false, std::nullopt, ips).at("dns").at("rules"), "domain").is_null());
  // A brand of four letters gives no keyword list at all; a site entry alone no keywords either.
  SingboxOptions shortBrand;
  // co.ir counts as a two-part ending like co.uk, so the brand is "bbcx" and not "co". The
  // suffixes come out sorted, digikala.com first, although it was entered second.
  shortBrand.bypass = {QStringLiteral("webapp:abcdefghijklmnopabcdefghijklmnop:mail.bbcx.co.ir"),
                       QStringLiteral("site:digikala.com")};
  const Json siteRule = ruleWith(singboxConfig(false, std::nullopt, shortBrand).at("route").at("rules"), "domain_suffix");
  EXPECT_EQ(siteRule.dump(), j(R"({"domain_suffix":["digikala.com","mail.bbcx.co.ir"],"outbound":"direct"})").dump());
  // Only keywords: a web app on a plain two-label domain with a long brand.
  SingboxOptions app;
  // With a one-part ending the brand is the first label: "outlook", seven letters, is long enough
  // for a keyword where the four of "bbcx" are not.
  app.bypass = {QStringLiteral("webapp:abcdefghijklmnopabcdefghijklmnop:outlook.com")};
  EXPECT_EQ(ruleWith(singboxConfig(false, std::nullopt, app).at("route").at("rules"), "domain_keyword").dump(),
            j(R"({"domain_suffix":["outlook.com"],"domain_keyword":["outlook"],"outbound":"direct"})").dump());
}

// An empty "site:" entry would write domain_suffix [""], which sing-box refuses (and with it the
// whole configuration): it is ignored, alone or beside others.
TEST(SingboxConfig, AnEmptySiteEntryIsIgnored) {
  SingboxOptions empty;
  // The second entry has only spaces after the colon, so the value has to be trimmed before it is
  // tested for being empty.
  empty.bypass = {QStringLiteral("site:"), QStringLiteral("site:  ")};
  // The same entries feed both the route rules and the DNS rules, with TUN and without, so each of
  // the four combinations is checked.
  for (bool tun : {false, true}) {
    const Json c = singboxConfig(tun, std::nullopt, empty);
    EXPECT_TRUE(ruleWith(c.at("route").at("rules"), "domain_suffix").is_null());
    EXPECT_TRUE(ruleWith(c.at("dns").at("rules"), "domain_suffix").is_null());
  }
  SingboxOptions mixed;
  mixed.bypass = {QStringLiteral("site:"), QStringLiteral("site:example.ir")};
  EXPECT_EQ(ruleWith(singboxConfig(false, std::nullopt, mixed).at("dns").at("rules"), "domain_suffix").dump(),
            j(R"({"domain_suffix":["example.ir"],"server":"local"})").dump());
}

TEST(IranLists, DomainsAndRanges) {
  EXPECT_EQ(iranDomains().size(), 24);
  EXPECT_TRUE(iranDomains().contains(QStringLiteral("ir")));
  // As a set the list keeps its size, so no domain occurs twice. The number 24 is repeated in the
  // tests above and has to change with the list.
  EXPECT_EQ(QSet<QString>(iranDomains().begin(), iranDomains().end()).size(), 24);
  const QStringList& ranges = iranRanges();
  EXPECT_GT(ranges.size(), 1500);
  for (const char* example : {"2.57.3.0/24", "2.144.0.0/14", "5.52.0.0/16"})
    EXPECT_TRUE(ranges.contains(QString::fromLatin1(example))) << example;
  // Valid network addresses, ascending and not overlapping.
  quint64 nextFree = 0;
  for (const QString& r : ranges) {
    const auto [address, length] = QHostAddress::parseSubnet(r);
    // A range that cannot be parsed yields a null address and length -1. The ASSERT stops there,
    // before that length would be used to compute a size.
    ASSERT_EQ(address.protocol(), QAbstractSocket::IPv4Protocol) << r.toStdString();
    const quint64 start = address.toIPv4Address();
    // The arithmetic is in 64 bits because the end of the last possible range, 2^32, does not fit
    // in 32. A /24 gives 256 addresses.
    const quint64 size = quint64(1) << (32 - length);
    EXPECT_EQ(start % size, 0u) << r.toStdString();
    // Equality is allowed, so ranges may touch. A duplicate, an overlap or a wrong order starts
    // below `nextFree` and fails.
    EXPECT_GE(start, nextFree) << r.toStdString();
    nextFree = start + size;
  }
}
