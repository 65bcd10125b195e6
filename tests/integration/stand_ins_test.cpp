// The core stand-ins enforce what the current cores accept: each case is a configuration the
// real core refuses (with the source that refuses it) and the words it refuses it with.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <functional>

#include "engine/configs.h"
#include "engine/links.h"
#include "engine/wireguard.h"
#include "support/harness.h"
#include "test_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {

QString writeConfig(QTemporaryDir& dir, const Json& config) {
  const QString file = dir.filePath(QStringLiteral("config.json"));
  QFile f(file);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(toJsonBytes(config, 2));
  return file;
}

// A VMess client configuration Debian's v2ray reads too; cases spoil one thing in it.
Json xrayBase() {
  return Json::parse(R"({
    "log":{"loglevel":"warning"},
    "inbounds":[{"tag":"in","port":10999,"listen":"127.0.0.1","protocol":"socks","settings":{"udp":true}}],
    "outbounds":[{"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":1,
      "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"auto"}]}]},
      "streamSettings":{"network":"tcp","security":"none"}},
      {"tag":"direct","protocol":"freedom","settings":{}}],
    "routing":{"rules":[{"type":"field","inboundTag":["in"],"outboundTag":"proxy"}]}})");
}

Json vlessOutbound(const char* stream) {
  return Json::parse(std::string(R"({"tag":"o1","protocol":"vless","settings":{"vnext":[{"address":"v.example.com","port":443,
    "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},"streamSettings":)") + stream + "}");
}

const char* const kRemoved = ". Please update your config(s) according to release note and documentation.";

}  // namespace

// tests/stand-ins/xray against Xray-core v26.7.28's loader (infra/conf): the message Xray
// prints on stdout, then exit code 23 (main/run.go: a configuration error).
TEST(XrayStandIn, RefusesWhatCurrentXrayRefuses) {
  const QString xray = standInCoreDir() + QStringLiteral("/kestro-xray");
  struct Case {
    const char* source;
    std::function<void(Json&)> spoil;
    std::string says;  // the end of the error chain
  };
  const std::string stream = "infra/conf: failed to build outbound config with tag proxy > infra/conf: failed to build stream settings for outbound detour > ";
  const Case cases[] = {
      {"transport_security.go TLSConfig.Build: allowInsecure removed (v26.1.31, unconditional v26.6.22)",
       [](Json& j) { j["outbounds"][0]["streamSettings"] = Json::parse(R"({"network":"ws","security":"tls","tlsSettings":{"allowInsecure":true}})"); },
       stream + "infra/conf: Failed to build TLS config. > common/errors: The feature \"allowInsecure\" has been removed and migrated to "
                "\"pinnedPeerCertSha256\"(pcs) and \"verifyPeerCertByName\"(vcn)" + kRemoved},
      {"same, matched without regard to case as Go's encoding/json does",
       [](Json& j) { j["outbounds"][0]["streamSettings"] = Json::parse(R"({"security":"TLS","TLSSettings":{"AllowInsecure":true}})"); },
       stream + "infra/conf: Failed to build TLS config. > common/errors: The feature \"allowInsecure\" has been removed and migrated to "
                "\"pinnedPeerCertSha256\"(pcs) and \"verifyPeerCertByName\"(vcn)" + kRemoved},
      {"TLSConfig.Build: pinnedPeerCertSha256 of the wrong length",
       [](Json& j) { j["outbounds"][0]["streamSettings"] = Json::parse(R"({"security":"tls","tlsSettings":{"pinnedPeerCertSha256":"ab:cd"}})"); },
       stream + "infra/conf: Failed to build TLS config. > infra/conf: incorrect pinnedPeerCertSha256 length: ab:cd"},
      {"TLSConfig.Build via tls.GetFingerprint: unknown fingerprint",
       [](Json& j) { j["outbounds"][0]["streamSettings"] = Json::parse(R"({"security":"tls","tlsSettings":{"fingerprint":"netscape"}})"); },
       stream + "infra/conf: Failed to build TLS config. > infra/conf: unknown \"fingerprint\": netscape"},
      {"transport_method.go KCPConfig.Build: header & seed removed (v26.1.31)",
       [](Json& j) { j["outbounds"][0]["streamSettings"] = Json::parse(R"({"network":"kcp","kcpSettings":{"header":{"type":"none"}}})"); },
       stream + "infra/conf: Failed to build mKCP config. > common/errors: The feature mkcp header & seed has been removed and migrated to "
                "finalmask/udp header-* & mkcp-original & mkcp-aes128gcm" + kRemoved},
      {"same, a seed alone",
       [](Json& j) { j["outbounds"][0]["streamSettings"] = Json::parse(R"({"network":"mkcp","kcpSettings":{"seed":"s"}})"); },
       stream + "infra/conf: Failed to build mKCP config. > common/errors: The feature mkcp header & seed has been removed and migrated to "
                "finalmask/udp header-* & mkcp-original & mkcp-aes128gcm" + kRemoved},
      {"transport_finalmask.go MkcpLegacy.Build: the old header names are gone",
       [](Json& j) {
         j["outbounds"][0]["streamSettings"] = Json::parse(R"({"network":"kcp","finalmask":{"udp":[{"type":"mkcp-legacy"},
           {"type":"mkcp-legacy","settings":{"header":"wechat-video"}}]}})");
       },
       stream + "infra/conf: failed to build mask with type mkcp-legacy > infra/conf: invalid header wechat-video"},
      {"transport_finalmask.go udpmaskLoader: unknown mask type (mkcp-original was renamed)",
       [](Json& j) { j["outbounds"][0]["streamSettings"] = Json::parse(R"({"network":"kcp","finalmask":{"udp":[{"type":"mkcp-original"}]}})"); },
       stream + "infra/conf: failed to build mask with type mkcp-original > infra/conf: unknown config id: mkcp-original"},
      {"transport_internet.go TransportProtocol.Build: HTTP transport removed (v24.12.15)",
       [](Json& j) { j["outbounds"][0]["streamSettings"] = Json::parse(R"({"network":"http","httpSettings":{"path":"/"}})"); },
       stream + "common/errors: The feature HTTP transport (without header padding, etc.) has been removed and migrated to XHTTP stream-one H2 & H3" +
           kRemoved},
      {"same, spelt h2 in \"method\"",
       [](Json& j) { j["outbounds"][0]["streamSettings"] = Json::parse(R"({"method":"H2"})"); },
       stream + "common/errors: The feature HTTP transport (without header padding, etc.) has been removed and migrated to XHTTP stream-one H2 & H3" +
           kRemoved},
      {"TransportProtocol.Build: QUIC transport removed (v24.12.15)",
       [](Json& j) { j["outbounds"][0]["streamSettings"] = Json::parse(R"({"network":"quic"})"); },
       stream + "common/errors: The feature QUIC transport (without web service, etc.) has been removed and migrated to XHTTP stream-one H3" +
           kRemoved},
      {"StreamConfig.Build: REALITY only over raw, xhttp and gRPC",
       [](Json& j) { j["outbounds"][0]["streamSettings"] = Json::parse(R"({"network":"ws","security":"reality","realitySettings":{}})"); },
       stream + "infra/conf: REALITY only supports RAW, XHTTP and gRPC for now."},
      {"transport_security.go REALITYConfig.Build: a key that is not 32 bytes",
       [](Json& j) {
         j["outbounds"][0]["streamSettings"] = Json::parse(R"({"security":"reality","realitySettings":{"publicKey":"PBK"}})");
       },
       stream + "infra/conf: Failed to build REALITY config. > infra/conf: invalid \"password\": PBK"},
      {"REALITYConfig.Build: spiderX must start with /",
       [](Json& j) {
         j["outbounds"][0]["streamSettings"] = Json::parse(R"({"network":"raw","security":"reality","realitySettings":
           {"publicKey":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc","spiderX":"x"}})");
       },
       stream + "infra/conf: Failed to build REALITY config. > infra/conf: invalid \"spiderX\": x"},
      {"transport_method.go SplitHTTPConfig.Build: unknown xhttp mode",
       [](Json& j) { j["outbounds"][0]["streamSettings"] = Json::parse(R"({"network":"xhttp","xhttpSettings":{"mode":"none"}})"); },
       stream + "infra/conf: Failed to build XHTTP config. > infra/conf: unsupported mode: none"},
      {"vless.go: flow",
       [](Json& j) { j["outbounds"][0] = vlessOutbound(R"({"network":"tcp"})"); j["outbounds"][0]["settings"]["vnext"][0]["users"][0]["flow"] = "xtls-rprx-direct"; },
       "infra/conf: failed to build outbound config with tag o1 > infra/conf: failed to build outbound handler for protocol vless > "
       "infra/conf: VLESS users: \"flow\" doesn't support \"xtls-rprx-direct\" in this version"},
      {"vless.go: encryption must be set",
       [](Json& j) { j["outbounds"][0] = vlessOutbound(R"({"network":"tcp"})"); j["outbounds"][0]["settings"]["vnext"][0]["users"][0].erase("encryption"); },
       "infra/conf: failed to build outbound config with tag o1 > infra/conf: failed to build outbound handler for protocol vless > "
       "infra/conf: VLESS users: please add/set \"encryption\":\"none\" for every user"},
      {"common/uuid ParseString: 31 characters",
       [](Json& j) { j["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"] = "0123456789012345678901234567890"; },
       "infra/conf: failed to build outbound config with tag proxy > infra/conf: failed to build outbound handler for protocol vmess > "
       "common/uuid: invalid UUID: 0123456789012345678901234567890"},
      {"shadowsocks.go cipherFromString: stream ciphers",
       [](Json& j) {
         j["outbounds"][0] = Json::parse(R"({"tag":"ss","protocol":"shadowsocks","settings":{"servers":[{"address":"s.example.com","port":1,
           "method":"aes-256-cfb","password":"pw"}]}})");
       },
       "infra/conf: failed to build outbound config with tag ss > infra/conf: failed to build outbound handler for protocol shadowsocks > "
       "infra/conf: unknown cipher method: aes-256-cfb"},
      {"shadowsocks.go: none removed (v26.7.11)",
       [](Json& j) {
         j["outbounds"][0] = Json::parse(R"({"tag":"ss","protocol":"shadowsocks","settings":{"servers":[{"address":"s.example.com","port":1,
           "method":"none","password":"pw"}]}})");
       },
       "infra/conf: failed to build outbound config with tag ss > infra/conf: failed to build outbound handler for protocol shadowsocks > "
       "infra/conf: unknown cipher method: none"},
      {"xray.go Config.Build: global transport removed (v24.9.7)", [](Json& j) { j["transport"] = Json{{"tcpSettings", Json::object()}}; },
       "common/errors: The feature Global transport config has been removed and migrated to streamSettings in inbounds and outbounds" +
           std::string(kRemoved)},
      {"router.go parseFieldRule: a rule without a target",
       [](Json& j) { j["routing"]["rules"][0].erase("outboundTag"); },
       "infra/conf: failed to build routing configuration > infra/conf: invalid field rule > "
       "infra/conf: neither outboundTag nor balancerTag is specified in routing rule"},
  };
  QTemporaryDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Json config = xrayBase();
    c.spoil(config);
    const QString file = writeConfig(dir, config);
    for (const QStringList& args : {QStringList{"run", "-test", "-c", file}, QStringList{"run", "-c", file}}) {
      Child x(xray, args);
      EXPECT_EQ(x.waitExit(10'000), 23);
      const QString out = x.output();
      EXPECT_TRUE(out.startsWith(QStringLiteral("Xray 26.7.28 "))) << out.toStdString();
      EXPECT_TRUE(out.contains(QStringLiteral("Failed to start: main: failed to load config files: [%1] > %2\n").arg(file, QString::fromStdString(c.says))))
          << out.toStdString();
    }
  }
  // What current Xray accepts goes on to v2ray: unknown keys, "type":"field", the log level.
  Json ok = xrayBase();
  ok["outbounds"][0]["streamSettings"]["tlsSettings"] = Json{{"allowInsecure", false}, {"somethingNew", 1}};
  Child good(xray, {"run", "-test", "-c", writeConfig(dir, ok)});
  EXPECT_EQ(good.waitExit(10'000), 0) << good.output().toStdString();
  EXPECT_TRUE(good.output().contains(QStringLiteral("Configuration OK."))) << good.output().toStdString();
  Child version(xray, {"version"});
  EXPECT_EQ(version.waitExit(10'000), 0);
  EXPECT_TRUE(version.output().startsWith(QStringLiteral("Xray 26.7.28 (Xray, Penetrates Everything.) "))) << version.output().toStdString();
}

// tests/stand-ins/singbox against sing-box v1.13.2 (option/, route/, transport/wireguard/): the
// configurations Kestro writes pass; removed and legacy fields, empty rule items and numbers
// out of range are refused with sing-box's words, exit code 1.
TEST(SingboxStandIn, RefusesWhatSingBox113Refuses) {
  const QString singbox = standInCoreDir() + QStringLiteral("/kestro-singbox");
  const QString priv = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
  const QString pub = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
  const WgConfig wg = WgConfig::parse(QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.7.0.2\n"
                                                      "[Peer]\nPublicKey = %2\nEndpoint = 127.0.0.1:51820\n").arg(priv, pub));
  configs::SingboxOptions options;
  options.bypass = {QStringLiteral("iran:sites"), QStringLiteral("site:example.ir"), QStringLiteral("site:")};
  options.serverHosts = {QStringLiteral("v.example.com")};
  options.secret = QStringLiteral("s3cret");
  options.clashPort = freePort();
  const Json tunWg = configs::singboxConfig(true, wg, options);
  const Json proxy = configs::singboxConfig(false, std::nullopt, options);
  struct Case {
    const char* source;
    const Json* base;
    std::function<void(Json&)> spoil;
    std::string says;
  };
  const std::string decode = "FATAL[0000] decode config at ";
  const Case cases[] = {
      {"route/rule/rule_item_domain.go NewDomainItem (since 1.11.9)", &proxy,
       [](Json& j) { j["route"]["rules"][3]["domain_suffix"].push_back(""); },
       "FATAL[0000] initialize router: parse rule[3]: domain_suffix: empty item is not allowed"},
      {"same, in a DNS rule's domain", &proxy, [](Json& j) { j["dns"]["rules"][1]["domain"] = Json::array({"a.example.com", ""}); },
       "FATAL[0000] initialize dns router: parse dns rule[1]: domain: empty item is not allowed"},
      {"same, in a logical rule (route/rule/rule_default.go: sub rule)", &proxy,
       [](Json& j) {
         for (Json& r : j["route"]["rules"])
           if (r.value("type", "") == "logical") r["rules"][0]["domain_suffix"] = Json::array({""});
       },
       "empty item is not allowed"},
      {"option: tun mtu is a uint32", &tunWg, [](Json& j) { j["inbounds"][0]["mtu"] = -1; },
       ": inbounds[0].mtu: json: cannot unmarshal number -1 into Go value of type uint32"},
      {"option: endpoint mtu is a uint32", &tunWg, [](Json& j) { j["endpoints"][0]["mtu"] = 4294967296LL; },
       ": endpoints[0].mtu: json: cannot unmarshal number 4294967296 into Go value of type uint32"},
      {"option: persistent_keepalive_interval is a uint16", &tunWg,
       [](Json& j) { j["endpoints"][0]["peers"][0]["persistent_keepalive_interval"] = 70000; },
       ": endpoints[0].peers[0].persistent_keepalive_interval: json: cannot unmarshal number 70000 into Go value of type uint16"},
      {"option: allowed_ips are prefixes (netip.ParsePrefix)", &tunWg,
       [](Json& j) { j["endpoints"][0]["peers"][0]["allowed_ips"] = Json::array({"10.0.0.1"}); },
       ": endpoints[0].peers[0].allowed_ips: (json: cannot unmarshal string into Go value of type netip.Prefix | netip.ParsePrefix(\"10.0.0.1\"): no '/')"},
      {"option: address prefix bits", &tunWg, [](Json& j) { j["endpoints"][0]["address"] = Json::array({"10.7.0.2/40"}); },
       ": endpoints[0].address: (json: cannot unmarshal string into Go value of type netip.Prefix | netip.ParsePrefix(\"10.7.0.2/40\"): bad bits after slash: \"40\")"},
      {"transport/wireguard/endpoint.go: allowed ips needed", &tunWg,
       [](Json& j) { j["endpoints"][0]["peers"][0]["allowed_ips"] = Json::array(); },
       "FATAL[0000] initialize endpoint[0]: missing allowed ips for peer 0"},
      {"endpoint.go: keys are padded standard Base64", &tunWg,
       [&priv](Json& j) { j["endpoints"][0]["private_key"] = toStd(priv.left(43)); },
       "FATAL[0000] initialize endpoint[0]: decode private key: illegal base64 data at input byte 40"},
      {"endpoint.go: reserved is three bytes", &tunWg, [](Json& j) { j["endpoints"][0]["peers"][0]["reserved"] = Json::array({1, 2}); },
       "FATAL[0000] initialize endpoint[0]: invalid reserved value for peer 0, required 3 bytes, got 3"},
      {"include/registry.go: the WireGuard outbound is gone (1.13)", &proxy,
       [](Json& j) { j["outbounds"].push_back(Json{{"type", "wireguard"}, {"tag", "wg"}}); },
       "FATAL[0000] initialize outbound[2]: WireGuard outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, use WireGuard endpoint instead"},
      {"same, with its old fields: unknown to the stub", &proxy,
       [](Json& j) { j["outbounds"].push_back(Json{{"type", "wireguard"}, {"tag", "wg"}, {"private_key", "k"}}); },
       ": outbounds[2].private_key: json: unknown field \"private_key\""},
      {"protocol/tun/inbound.go: legacy address fields (removed 1.12)", &tunWg,
       [](Json& j) { j["inbounds"][0]["inet4_address"] = "172.19.0.1/30"; },
       "FATAL[0000] initialize inbound[0]: legacy tun address fields are deprecated in sing-box 1.10.0 and removed in sing-box 1.12.0"},
      {"experimental/deprecated: legacy DNS servers end 1.13 unless allowed", &proxy,
       [](Json& j) { j["dns"]["servers"][1] = Json{{"tag", "local"}, {"address", "8.8.8.8"}}; },
       "ERROR[0000] legacy DNS servers is deprecated in sing-box 1.12.0 and will be removed in sing-box 1.14.0, checkout documentation for "
       "migration: https://sing-box.sagernet.org/migration/#migrate-to-new-dns-server-formats\n"
       "FATAL[0000] to continuing using this feature, set environment variable ENABLE_DEPRECATED_LEGACY_DNS_SERVERS=true"},
      {"option: unknown fields, with their path", &proxy, [](Json& j) { j["inbounds"][0]["sniff"] = true; },
       ": inbounds[0].sniff: json: unknown field \"sniff\""},
  };
  QTemporaryDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Json config = *c.base;
    c.spoil(config);
    const QString file = writeConfig(dir, config);
    Child box(singbox, {"check", "-c", file});
    EXPECT_EQ(box.waitExit(10'000), 1);
    const QString out = box.output();
    EXPECT_TRUE(out.contains(QString::fromStdString(c.says))) << out.toStdString();
    if (c.says.rfind(": ", 0) == 0) {
      EXPECT_TRUE(out.startsWith(QString::fromStdString(decode) + file)) << out.toStdString();
    }
  }
  // What Kestro writes passes, both modes; an empty site entry among them was left out.
  for (const Json* ok : {&tunWg, &proxy}) {
    Child box(singbox, {"check", "-c", writeConfig(dir, *ok)});
    EXPECT_EQ(box.waitExit(10'000), 0) << box.output().toStdString();
  }
  // Its version line is sing-box's; a test may pose as another release.
  Child version(singbox, {"version"});
  EXPECT_EQ(version.waitExit(10'000), 0);
  EXPECT_TRUE(version.output().startsWith(QStringLiteral("sing-box version 1.13.2\n"))) << version.output().toStdString();
}
