// The connection service's allow-list of TUN configurations: everything the app's builder
// writes passes; everything else, down to a key's letter case, is refused.
#include <gtest/gtest.h>

#include "engine/configs.h"
#include "engine/links.h"
#include "engine/tun_config_check.h"
#include "engine/wireguard.h"

using namespace kestro;

namespace {

const QString kPriv = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
const QString kPub = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

// Builds a tunnel with addresses of both families and a host name as its endpoint. The extra lines
// land inside their own sections, %2 before [Peer] and %4 after it. All four texts are filled in
// by one arg() call, so a percent sign in one of them is not taken for a place marker.
WgConfig wg(const QString& extraInterface, const QString& extraPeer) {
  return WgConfig::parse(QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.7.0.2, fd00::2/128\n%2\n"
                                        "[Peer]\nPublicKey = %3\nEndpoint = wg.example.com:51820\n%4\n")
                             .arg(kPriv, extraInterface, kPub, extraPeer));
}

// The refusal cases rely on the shape of this configuration: one inbound, the SOCKS outbound first
// of two, two DNS servers and at least three route rules. If the builder adds or reorders entries,
// the indexes in those cases must follow.
Json tunConfig() {
  configs::SingboxOptions o;
  o.serverHosts = {QStringLiteral("server.example")};
  o.bypass = {QStringLiteral("site:example.ir")};
  return configs::singboxConfig(true, std::nullopt, o);
}

// Empty means the configuration passed. Only Refused is caught, so an exception of another type
// fails the test and is not mistaken for a refusal.
QString refusal(const Json& config) {
  try {
    tuncheck::check(config);
    return {};
  } catch (const tuncheck::Refused& e) {
    return e.message();
  }
}

}  // namespace

TEST(TunConfigCheck, EveryTunConfigurationTheAppWritesPasses) {
  // The servers of every protocol the app connects through the local Xray.
  const QStringList links = {
      QStringLiteral("trojan://secret@t.example.com:443#T"),
      QStringLiteral("vless://0b8f4c2e-1d3a-4e5f-9a6b-7c8d9e0f1a2b@203.0.113.10:443?encryption=none&security=tls&sni=a.example"),
      QStringLiteral("vless://0b8f4c2e-1d3a-4e5f-9a6b-7c8d9e0f1a2b@[2001:db8::10]:8443?encryption=none&type=ws&path=%2Fws"),
      QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@198.51.100.7:8388#S"),
  };
  // No tunnel, the barest tunnel, and one with the optional settings. The preshared key borrows
  // kPub, which has the right form for it.
  const std::vector<std::optional<WgConfig>> wgs = {
      std::nullopt,
      wg({}, {}),
      wg(QStringLiteral("DNS = 9.9.9.9\nMTU = 1380"), QStringLiteral("PresharedKey = %1\nPersistentKeepalive = 25\nAllowedIPs = 0.0.0.0/0, ::/0").arg(kPub)),
  };
  // An empty list, then mixes of sites, a web app, programs and a ready-made list. The entry
  // "site: " has nothing but a blank after its prefix, and the configuration built from it must
  // pass as well.
  const QList<QStringList> bypasses = {
      {},
      {QStringLiteral("site:example.ir"), QStringLiteral("site: ")},
      {QStringLiteral("webapp:abcdefghijklmnopabcdefghijklmnop:mail.shopping.co.uk"), QStringLiteral("telegram.exe"),
       QStringLiteral("chrome_proxy.exe")},
      {QStringLiteral("iran:sites"), QStringLiteral("site:digikala.com"), QStringLiteral("firefox")},
  };
  int checked = 0;
  for (const QString& link : links) {
    const ParsedLink parsed = parseLink(link);
    for (const auto& w : wgs) {
      for (const QStringList& bypass : bypasses) {
        SCOPED_TRACE(link.toStdString() + (w ? " with WireGuard" : "") + " bypass " + bypass.join(QLatin1Char(',')).toStdString());
        configs::SingboxOptions o;
        o.bypass = bypass;
        // The address comes from the parsed link, so across the links this is a host name, an IPv4
        // address and an IPv6 address.
        o.serverHosts = {parsed.address, QStringLiteral("other.example")};
        if (w) o.wgIp = QStringLiteral("203.0.113.77");
        const Json config = configs::singboxConfig(true, w, o);
        EXPECT_EQ(refusal(config), QString());
        // The same with the clash API the service itself serves, as a client might send it.
        Json withClash = config;
        withClash["experimental"] = {{"clash_api", {{"external_controller", "127.0.0.1:10874"}, {"secret", "s3cret"}}}};
        EXPECT_EQ(refusal(withClash), QString());
        ++checked;
      }
    }
  }
  // 48 combinations. A list that became empty would otherwise let the test pass without checking
  // anything; a new link, tunnel or bypass list changes this product.
  EXPECT_EQ(checked, 4 * 3 * 4);
}

TEST(TunConfigCheck, AnythingElseIsRefusedNamingThePlace) {
  struct Case {
    const char* what;
    // Gets the configuration by reference, so a case may edit one key or replace the whole
    // document, as "not an object" does.
    std::function<void(Json&)> change;
    // Part of the message is enough. The case with a logical rule gives only the inner place,
    // because the outer index depends on how many rules the builder wrote.
    const char* error;
  };
  // A key gets the letter-case message only where its proper spelling is allowed at that place, as
  // with Inbounds. Log.Output is simply not allowed, since log.output is not allowed either.
  // Several cases append to a list, so the index in the expected message is the number of entries
  // the builder wrote: outbounds[2] follows outbounds 0 and 1.
  const Case cases[] = {
      {"a key of no kind", [](Json& c) { c["services"] = Json::array(); }, "services: not allowed"},
      {"PATH", [](Json& c) { c["PATH"] = "/etc/shadow"; }, "PATH: not allowed"},
      {"Inbounds", [](Json& c) { c["Inbounds"] = c["inbounds"]; }, "Inbounds: differs from \"inbounds\" in letter case"},
      {"Log.Output", [](Json& c) { c["log"] = {{"Output", "/tmp/x"}}; }, "log.Output: not allowed"},
      {"log.output", [](Json& c) { c["log"]["output"] = "/tmp/x"; }, "log.output: not allowed"},
      {"Certificate_Path", [](Json& c) { c["inbounds"][0]["Certificate_Path"] = "/root/k"; }, "inbounds[0].Certificate_Path: not allowed"},
      {"Interface_Name", [](Json& c) { c["inbounds"][0]["Interface_Name"] = "x"; }, "differs from \"interface_name\" in letter case"},
      {"auto_redirect", [](Json& c) { c["inbounds"][0]["auto_redirect"] = true; }, "inbounds[0].auto_redirect: not allowed"},
      {"include_uid", [](Json& c) { c["inbounds"][0]["include_uid"] = Json::array({1000}); }, "inbounds[0].include_uid: not allowed"},
      {"default_mark", [](Json& c) { c["route"]["default_mark"] = 1; }, "route.default_mark: not allowed"},
      {"routing_mark on an outbound", [](Json& c) { c["outbounds"][1]["routing_mark"] = 1; }, "outbounds[1].routing_mark: not allowed"},
      {"a second inbound", [](Json& c) { c["inbounds"].push_back({{"type", "mixed"}, {"listen", "0.0.0.0"}, {"listen_port", 82}}); },
       "inbounds: expected exactly one TUN inbound"},
      {"no TUN", [](Json& c) { c["inbounds"][0]["type"] = "mixed"; }, "inbounds[0].type: must be \"tun\""},
      {"no inbound", [](Json& c) { c.erase("inbounds"); }, "inbounds: missing"},
      {"SOCKS elsewhere", [](Json& c) { c["outbounds"][0]["server"] = "203.0.113.5"; }, "outbounds[0].server: must be \"127.0.0.1\""},
      {"SOCKS on another port", [](Json& c) { c["outbounds"][0]["server_port"] = 22; }, "outbounds[0].server_port: must be 10871"},
      {"an outbound of another kind", [](Json& c) { c["outbounds"].push_back({{"type", "vmess"}, {"tag", "x"}}); },
       "outbounds[2].type: not an allowed kind"},
      {"a rule set file", [](Json& c) { c["route"]["rule_set"] = Json::array({{{"type", "local"}, {"path", "/etc/shadow"}}}); },
       "route.rule_set: not allowed"},
      {"a rule by program path", [](Json& c) { c["route"]["rules"][2]["process_path"] = Json::array({"/bin/sh"}); },
       "route.rules[2].process_path: not allowed"},
      {"a rule set inside a logical rule",
       [](Json& c) { c["route"]["rules"].push_back({{"type", "logical"}, {"mode", "and"}, {"rules", Json::array({{{"rule_set", "x"}}})}}); },
       "rules[0].rule_set: not allowed"},
      {"a hosts file", [](Json& c) { c["dns"]["servers"].push_back({{"type", "hosts"}, {"tag", "h"}, {"path", "/etc/hosts"}}); },
       "dns.servers[2].type: not an allowed value"},
      {"a system WireGuard interface",
       [](Json& c) {
         // Assigned, not appended, so the expected place is endpoints[0] whatever the builder
         // wrote.
         c["endpoints"] = Json::array({{{"type", "wireguard"}, {"system", true}, {"private_key", "k"}, {"peers", Json::array()}}});
       },
       "endpoints[0].system: must be false"},
      {"a clash API on every address",
       [](Json& c) { c["experimental"] = {{"clash_api", {{"external_controller", "0.0.0.0:9090"}, {"secret", "s"}}}}; },
       "experimental.clash_api.external_controller: must be on 127.0.0.1"},
      {"a clash API without a secret",
       [](Json& c) { c["experimental"] = {{"clash_api", {{"external_controller", "127.0.0.1:10874"}}}}; },
       "experimental.clash_api.secret: missing"},
      {"the clash API's UI folder",
       [](Json& c) {
         c["experimental"] = {{"clash_api", {{"external_controller", "127.0.0.1:1"}, {"secret", "s"}, {"external_ui", "/root"}}}};
       },
       "experimental.clash_api.external_ui: not allowed"},
      {"a wrong type", [](Json& c) { c["inbounds"][0]["mtu"] = "9000"; }, "inbounds[0].mtu: expected a whole number"},
      {"not an object", [](Json& c) { c = Json::array(); }, "config: expected an object"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Built afresh for each case, so that no change carries over into the next.
    Json config = tunConfig();
    // Shows that the configuration passes before the change, so the refusal after it can only come
    // from the change.
    ASSERT_EQ(refusal(config), QString());
    k.change(config);
    const QString error = refusal(config);
    EXPECT_NE(error.indexOf(QString::fromUtf8(k.error)), -1) << error.toStdString();
  }
}

TEST(TunConfigCheck, DepthIsCountedOnTheTextWithoutRecursion) {
  struct Case {
    const char* what;
    // Raw bytes, not a parsed document: the depth can be judged before anything parses the text,
    // and some of these texts are not valid JSON at all.
    QByteArray text;
    bool within;
  };
  // The limit is 32 open levels, with braces and brackets counted alike: 40 nested objects are too
  // deep. Brackets inside a text do not count, and a quote after a backslash does not end the
  // text; if it did, the 100 braces behind it would be counted and refused. In the last case,
  // closings with nothing open must not take the count below zero: 100 down and 33 up would end at
  // -67 and pass, while the 33 openings alone are one too many.
  const Case cases[] = {
      {"the app's TUN configuration", toJsonBytes(tunConfig()), true},
      {"32 levels", QByteArray(32, '[') + QByteArray(32, ']'), true},
      {"33 levels", QByteArray(33, '[') + QByteArray(33, ']'), false},
      {"20,000 levels", QByteArray(20'000, '[') + QByteArray(20'000, ']'), false},
      {"objects", QByteArray("{\"a\":").repeated(40) + "1" + QByteArray(40, '}'), false},
      {"brackets inside text", "[\"" + QByteArray(100, '[') + "\"]", true},
      {"an escaped quote does not end the text", "[\"\\\"" + QByteArray(100, '{') + "\"]", true},
      {"unbalanced closing", QByteArray(100, ']') + QByteArray(33, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tuncheck::depthWithin(c.text), c.within);
  }
}
