// Share links of every protocol, transport and security, as subscriptions carry them.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <functional>

#include "engine/configs.h"
#include "engine/links.h"
#include "stand-ins/xray/check.h"

using namespace kestro;

namespace {

const char* const kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

Json j(const char* text) { return Json::parse(text); }

QString vmessLink(const Json& body, QByteArray::Base64Options options = QByteArray::Base64Encoding) {
  return QStringLiteral("vmess://") + QString::fromLatin1(QByteArray::fromStdString(body.dump()).toBase64(options));
}

QString errorOf(const QString& link) {
  try {
    parseLink(link);
  } catch (const LinkError& e) {
    return e.message();
  }
  return QStringLiteral("(parsed)");
}

struct Case {
  QString link;
  const char* protocol;
  const char* address;
  int port;
  const char* remark;
  QString outbound;  // the whole "proxy" outbound
};

void expectCase(const Case& c) {
  SCOPED_TRACE(c.link.toStdString());
  const ParsedLink p = parseLink(c.link);
  EXPECT_EQ(p.protocol, QString::fromLatin1(c.protocol));
  EXPECT_EQ(p.address, QString::fromUtf8(c.address));
  EXPECT_EQ(p.port, c.port);
  EXPECT_EQ(p.remark, QString::fromUtf8(c.remark));
  EXPECT_EQ(p.outbound().dump(), Json::parse(c.outbound.toStdString()).dump());
}

QString rawUrl(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A REALITY public key: 32 bytes, URL-safe Base64 without padding.
const QString kPbk = QStringLiteral("SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc");
// SHA-256 of a certificate, as "pcs" carries it.
const QString kPin = QStringLiteral("5480a1ab23d4e69c3c41c5dbb4d76cac8a5c8a1cd54e6a71c21b1d30f2c8ff8e");

}  // namespace

TEST(ParseLink, FullConfigurationShape) {
  const ParsedLink p = parseLink(QStringLiteral("trojan://secret@t.example.com:443#T"));
  const Json expected = j(R"({
    "log":{"loglevel":"warning"},
    "inbounds":[{"tag":"in_proxy","port":10808,"listen":"127.0.0.1","protocol":"socks","settings":{"auth":"noauth","udp":true}}],
    "outbounds":[
      {"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"t.example.com","port":443,"password":"secret"}]},
       "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{}}},
      {"tag":"direct","protocol":"freedom","settings":{}},
      {"tag":"block","protocol":"blackhole","settings":{}}],
    "dns":{"servers":["1.1.1.1","8.8.8.8"]},
    "routing":{"domainStrategy":"AsIs","rules":[]}})");
  EXPECT_EQ(p.full.dump(), expected.dump());
}

TEST(ParseLink, Vless) {
  const QString id = QString::fromLatin1(kId);
  const QString pqv = rawUrl(QByteArray(1952, 'q'));
  for (const Case& c : {
           Case{QStringLiteral("vless://%1@203.0.113.10:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.microsoft.com"
                               "&fp=firefox&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2&spx=%2F&type=tcp"
                               "&headerType=none#%F0%9F%87%A9%F0%9F%87%AA%20Germany%20Reality")
                    .arg(id),
                "vless", "203.0.113.10", 443, "🇩🇪 Germany Reality",
                R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"203.0.113.10","port":443,
                   "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none","flow":"xtls-rprx-vision"}]}]},
                   "streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.microsoft.com",
                   "fingerprint":"firefox","publicKey":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc","shortId":"6ba85179e30d4fc2",
                   "spiderX":"/"}}})"},
           // Query keys in another order, an unknown key, IPv6 host, WebSocket with early data in the path.
           Case{QStringLiteral("vless://%1@[2001:db8::10]:8443/?path=%2Fws%3Fed%3D2048&unknown=1&host=cdn.example.com&type=ws"
                               "&security=tls&alpn=h2%2Chttp%2F1.1&fp=chrome&allowInsecure=1#ws")
                    .arg(id),
                "vless", "2001:db8::10", 8443, "ws",
                R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"2001:db8::10","port":8443,
                   "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},
                   "streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"cdn.example.com",
                   "alpn":["h2","http/1.1"],"fingerprint":"chrome"},
                   "wsSettings":{"path":"/ws?ed=2048","host":"cdn.example.com"}}})"},
           // Post-quantum REALITY verification (pqv) over XHTTP.
           Case{QStringLiteral("vless://%1@r.example.com:443?security=reality&pbk=%2&pqv=%3&type=xhttp").arg(id, kPbk, pqv) + QStringLiteral("&path=%2F"),
                "vless", "r.example.com", 443, "",
                QStringLiteral(R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"r.example.com","port":443,
                   "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},
                   "streamSettings":{"network":"xhttp","security":"reality","realitySettings":{"fingerprint":"chrome",
                   "publicKey":"%1","mldsa65Verify":"%2"},"xhttpSettings":{"path":"/","mode":"auto"}}})").arg(kPbk, pqv)},
           Case{QStringLiteral("vless://%1@g.example.com:443?type=grpc&serviceName=my%20svc&mode=multi&security=tls&sni=g.example.com").arg(id),
                "vless", "g.example.com", 443, "",
                R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"g.example.com","port":443,
                   "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},
                   "streamSettings":{"network":"grpc","security":"tls","tlsSettings":{"serverName":"g.example.com"},
                   "grpcSettings":{"serviceName":"my svc","multiMode":true}}})"},
           Case{QStringLiteral("vless://%1@x.example.com:443?type=xhttp&mode=packet-up&path=%2Fx&host=x.example.com&security=tls"
                               "&encryption=mlkem768x25519plus.native.0rtt.abc").arg(id),
                "vless", "x.example.com", 443, "",
                R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"x.example.com","port":443,
                   "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"mlkem768x25519plus.native.0rtt.abc"}]}]},
                   "streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"serverName":"x.example.com"},
                   "xhttpSettings":{"path":"/x","host":"x.example.com","mode":"packet-up"}}})"},
           Case{QStringLiteral("vless://%1@s.example.com:80?type=splithttp&path=%2Fs").arg(id), "vless", "s.example.com", 80, "",
                R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"s.example.com","port":80,
                   "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},
                   "streamSettings":{"network":"xhttp","security":"none","xhttpSettings":{"path":"/s","mode":"auto"}}})"},
           Case{QStringLiteral("VLESS://%1@h.example.com:80?type=httpupgrade&path=%2Fup&host=h.example.com").arg(id), "vless",
                "h.example.com", 80, "",
                R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"h.example.com","port":80,
                   "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},
                   "streamSettings":{"network":"httpupgrade","security":"none","httpupgradeSettings":{"path":"/up","host":"h.example.com"}}})"},
       })
    expectCase(c);
}

TEST(ParseLink, TransportsOverTrojan) {
  // Each transport's settings object, carried by the protocol with TLS by default.
  struct T {
    const char* query;
    const char* stream;
  };
  for (const T& t : {
           T{"", R"({"network":"tcp","security":"tls","tlsSettings":{}})"},
           T{"type=tcp&headerType=http&host=a.example.com,b.example.com&path=%2Findex.html&security=none",
             R"({"network":"tcp","security":"none","tcpSettings":{"header":{"type":"http","request":{"path":["/index.html"],
                 "headers":{"Host":["a.example.com","b.example.com"]}}}}})"},
           T{"type=raw&security=none", R"({"network":"tcp","security":"none"})"},
           T{"type=ws&sni=front.example.com", R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"front.example.com"},
               "wsSettings":{"path":"/"}})"},
           T{"type=grpc&serviceName=svc&authority=a.example.com",
             R"({"network":"grpc","security":"tls","tlsSettings":{},"grpcSettings":{"serviceName":"svc","multiMode":false,
                 "authority":"a.example.com"}})"},
           // mKCP's removed header and seed as "mkcp-legacy" masks, innermost first: the seed's
           // cipher or, without a seed, the original obfuscation the old core applied by itself;
           // then the disguise header ("wechat-video" is now "wechat"; "dns" takes the host).
           T{"type=kcp&security=none", R"({"network":"kcp","security":"none","finalmask":{"udp":[{"type":"mkcp-legacy"}]}})"},
           T{"type=mkcp&headerType=none&seed=s33d&security=none",
             R"({"network":"kcp","security":"none","finalmask":{"udp":[{"type":"mkcp-legacy","settings":{"value":"s33d"}}]}})"},
           T{"type=kcp&headerType=wechat-video&seed=s33d&security=none",
             R"({"network":"kcp","security":"none","finalmask":{"udp":[{"type":"mkcp-legacy","settings":{"value":"s33d"}},
                 {"type":"mkcp-legacy","settings":{"header":"wechat"}}]}})"},
           T{"type=kcp&headerType=SRTP&security=none",
             R"({"network":"kcp","security":"none","finalmask":{"udp":[{"type":"mkcp-legacy"},
                 {"type":"mkcp-legacy","settings":{"header":"srtp"}}]}})"},
           T{"type=kcp&headerType=dns&host=q.example.com&security=none",
             R"({"network":"kcp","security":"none","finalmask":{"udp":[{"type":"mkcp-legacy"},
                 {"type":"mkcp-legacy","settings":{"header":"dns","value":"q.example.com"}}]}})"},
           T{"type=xhttp&extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%7D",
             R"({"network":"xhttp","security":"tls","tlsSettings":{},"xhttpSettings":{"path":"/","mode":"auto",
                 "extra":{"xPaddingBytes":"100-1000"}}})"},
       }) {
    const QString link = QStringLiteral("trojan://p%40ss%3Aword@t.example.com:443?") + QString::fromLatin1(t.query) +
                         QStringLiteral("#name");
    SCOPED_TRACE(link.toStdString());
    const ParsedLink p = parseLink(link);
    EXPECT_EQ(p.outbound().at("settings").dump(),
              j(R"({"servers":[{"address":"t.example.com","port":443,"password":"p@ss:word"}]})").dump());
    EXPECT_EQ(p.outbound().at("streamSettings").dump(), j(t.stream).dump());
  }
}

TEST(ParseLink, VmessJsonForms) {
  const Json body = j(R"({"v":"2","ps":"🇳🇱 Amsterdam","add":"v.example.com","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811",
    "aid":"0","scy":"chacha20-poly1305","net":"ws","type":"none","host":"cdn.example.com","path":"/vm","tls":"tls",
    "sni":"sni.example.com","alpn":"h2,http/1.1","fp":"chrome"})");
  const char* expected = R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"v.example.com","port":443,
    "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"security":"chacha20-poly1305"}]}]},
    "streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"sni.example.com","alpn":["h2","http/1.1"],
    "fingerprint":"chrome"},"wsSettings":{"path":"/vm","host":"cdn.example.com"}}})";
  QString wrapped = vmessLink(body);
  wrapped.insert(40, QStringLiteral("\r\n"));  // some exports wrap the Base64 text
  for (const QString& link :
       {vmessLink(body), vmessLink(body, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
        vmessLink(body, QByteArray::OmitTrailingEquals), wrapped}) {
    SCOPED_TRACE(link.toStdString());
    const ParsedLink p = parseLink(link);
    EXPECT_EQ(p.remark, QStringLiteral("🇳🇱 Amsterdam"));
    EXPECT_EQ(p.address, QStringLiteral("v.example.com"));
    EXPECT_EQ(p.port, 443);
    EXPECT_EQ(p.outbound().dump(), j(expected).dump());
  }

  // Numbers written as numbers, defaults, grpc and kcp fields in their vmess places, an IPv6 host.
  const ParsedLink grpc = parseLink(vmessLink(j(R"({"add":"[2001:db8::5]","port":2053,"id":"u","aid":4,"net":"grpc",
    "type":"multi","path":"gsvc","tls":""})")));
  EXPECT_EQ(grpc.address, QStringLiteral("2001:db8::5"));
  EXPECT_EQ(parseLink(vmessLink(j(R"({"add":"h.example.com","port":8443.0,"id":"u"})"))).port, 8443);
  EXPECT_EQ(grpc.outbound().dump(), j(R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"2001:db8::5",
    "port":2053,"users":[{"id":"u","alterId":4,"security":"auto"}]}]},"streamSettings":{"network":"grpc","security":"none",
    "grpcSettings":{"serviceName":"gsvc","multiMode":true}}})").dump());
  const ParsedLink kcp = parseLink(vmessLink(j(R"({"add":"k.example.com","port":"9000","id":"u","net":"kcp",
    "type":"dtls","path":"seed1"})")) + QStringLiteral("#fallback%20name"));
  EXPECT_EQ(kcp.remark, QStringLiteral("fallback name"));
  EXPECT_EQ(kcp.outbound().at("streamSettings").dump(),
            j(R"({"network":"kcp","security":"none","finalmask":{"udp":[{"type":"mkcp-legacy","settings":{"value":"seed1"}},
              {"type":"mkcp-legacy","settings":{"header":"dtls"}}]}})").dump());
  const ParsedLink tcpHttp = parseLink(vmessLink(j(R"({"add":"t.example.com","port":"80","id":"u","net":"tcp",
    "type":"http","host":"a.example.com","path":"/"})")));
  EXPECT_EQ(tcpHttp.outbound().at("streamSettings").dump(),
            j(R"({"network":"tcp","security":"none","tcpSettings":{"header":{"type":"http","request":{"path":["/"],
              "headers":{"Host":["a.example.com"]}}}}})").dump());

  // The URL form.
  const ParsedLink url = parseLink(QStringLiteral("vmess://%1@u.example.com:8080?encryption=aes-128-gcm&type=ws&path=%2Fp#url")
                                       .arg(QString::fromLatin1(kId)));
  EXPECT_EQ(url.remark, QStringLiteral("url"));
  EXPECT_EQ(url.outbound().at("settings").dump(),
            j(R"({"vnext":[{"address":"u.example.com","port":8080,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811",
              "alterId":0,"security":"aes-128-gcm"}]}]})").dump());
}

TEST(ParseLink, Shadowsocks) {
  const char* gcm = R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"s.example.com","port":8388,
    "method":"aes-256-gcm","password":"pa:ss/w+rd"}]},"streamSettings":{"network":"tcp","security":"none"}})";
  const QByteArray creds = "aes-256-gcm:pa:ss/w+rd";
  const QString std = QString::fromLatin1(creds.toBase64());
  const QString url = QString::fromLatin1(creds.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  const QString whole = QString::fromLatin1(QByteArray(creds + "@s.example.com:8388").toBase64());
  for (const QString& link : {
           QStringLiteral("ss://%1@s.example.com:8388#SS%20one").arg(url),
           QStringLiteral("ss://%1@s.example.com:8388/?plugin=#SS%20one").arg(std),
           QStringLiteral("ss://aes-256-gcm:pa%3Ass%2Fw%2Brd@s.example.com:8388#SS%20one"),
           QStringLiteral("ss://%1#SS%20one").arg(whole),
       }) {
    SCOPED_TRACE(link.toStdString());
    const ParsedLink p = parseLink(link);
    EXPECT_EQ(p.protocol, QStringLiteral("shadowsocks"));
    EXPECT_EQ(p.remark, QStringLiteral("SS one"));
    EXPECT_EQ(p.address, QStringLiteral("s.example.com"));
    EXPECT_EQ(p.outbound().dump(), j(gcm).dump());
  }
  // A 2022 cipher, whose key is itself Base64, in plain user info and an IPv6 host.
  const ParsedLink p2022 =
      parseLink(QStringLiteral("ss://2022-blake3-aes-128-gcm:YctPZ6U7xPPcU%2Bgp3u%2B0tx%3D%3D@[2001:db8::8]:443#2022"));
  EXPECT_EQ(p2022.address, QStringLiteral("2001:db8::8"));
  EXPECT_EQ(p2022.outbound().at("settings").dump(),
            j(R"({"servers":[{"address":"2001:db8::8","port":443,"method":"2022-blake3-aes-128-gcm",
              "password":"YctPZ6U7xPPcU+gp3u+0tx=="}]})").dump());
}

TEST(ParseLink, SocksAndHysteria2) {
  for (const Case& c : {
           Case{QStringLiteral("socks://127.0.0.1:1080#local"), "socks", "127.0.0.1", 1080, "local",
                R"({"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1080}]},
                   "streamSettings":{"network":"tcp","security":"none"}})"},
           Case{QStringLiteral("socks://%1@p.example.com:1080").arg(QString::fromLatin1(QByteArray("user:p%ss").toBase64())),
                "socks", "p.example.com", 1080, "",
                R"({"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"p.example.com","port":1080,
                   "users":[{"user":"user","pass":"p%ss"}]}]},"streamSettings":{"network":"tcp","security":"none"}})"},
           Case{QStringLiteral("socks://al%20ice:s3cret@[::1]:1081"), "socks", "::1", 1081, "",
                R"({"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"::1","port":1081,
                   "users":[{"user":"al ice","pass":"s3cret"}]}]},"streamSettings":{"network":"tcp","security":"none"}})"},
           // "insecure" is not carried (current Xray refuses allowInsecure); the scheme's pin is.
           Case{QStringLiteral("hysteria2://letmein@hy.example.com:8443/?sni=real.example.com&insecure=1&obfs=salamander"
                               "&obfs-password=cry_me_a_r1ver&pinSHA256=%1#%D8%B3%D8%B1%D9%88%D8%B1").arg(kPin.toUpper()),
                "hysteria", "hy.example.com", 8443, "سرور",
                QStringLiteral(R"({"tag":"proxy","protocol":"hysteria","settings":{"version":2,"address":"hy.example.com","port":8443},
                   "streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{"serverName":"real.example.com",
                   "alpn":["h3"],"pinnedPeerCertSha256":"%1"},"hysteriaSettings":{"version":2,"auth":"letmein"},
                   "finalmask":{"udp":[{"type":"salamander","settings":{"password":"cry_me_a_r1ver"}}]}}})").arg(kPin)},
           // Upper-case scheme, no port (443), user:password auth.
           Case{QStringLiteral("HY2://user:pass@hy.example.com"), "hysteria", "hy.example.com", 443, "",
                R"({"tag":"proxy","protocol":"hysteria","settings":{"version":2,"address":"hy.example.com","port":443},
                   "streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{"serverName":"hy.example.com",
                   "alpn":["h3"]},"hysteriaSettings":{"version":2,"auth":"user:pass"}}})"},
       })
    expectCase(c);
  // Every Hysteria scheme selects the same parser; a port-hopping list dials its first port.
  for (const char* scheme : {"hysteria", "hysteria2", "hy", "hy2", "Hy2"}) {
    const ParsedLink p = parseLink(QString::fromLatin1(scheme) + QStringLiteral("://a@[2001:db8::9]:20000,30000-40000?sni=x.example.com"));
    EXPECT_EQ(p.protocol, QStringLiteral("hysteria")) << scheme;
    EXPECT_EQ(p.address, QStringLiteral("2001:db8::9")) << scheme;
    EXPECT_EQ(p.port, 20000) << scheme;
  }
}

TEST(ParseLink, BadInputGivesAClearError) {
  const QString id = QString::fromLatin1(kId);
  struct Bad {
    QString link;
    const char* error;
  };
  for (const Bad& b : {
           Bad{QStringLiteral("http://example.com"), "url is invalid"},
           Bad{QStringLiteral("wireguard://abc"), "url is invalid"},
           Bad{QStringLiteral(""), "url is invalid"},
           Bad{QStringLiteral("just text"), "url is invalid"},
           Bad{QStringLiteral("://host:1"), "url is invalid"},
           Bad{QStringLiteral("vless://%1@:443").arg(id), "vless link: no host"},
           Bad{QStringLiteral("vless://%1@h.example.com").arg(id), "vless link: no port"},
           Bad{QStringLiteral("vless://%1@h.example.com:").arg(id), "vless link: no port"},
           Bad{QStringLiteral("vless://%1@h.example.com:0").arg(id), "vless link: the port 0 is out of range"},
           Bad{QStringLiteral("vless://%1@h.example.com:65536").arg(id), "vless link: the port 65536 is out of range"},
           Bad{QStringLiteral("vless://%1@h.example.com:99999999999").arg(id), "vless link: the port 99999999999 is out of range"},
           Bad{QStringLiteral("vless://%1@h.example.com:-1").arg(id), "vless link: the port \"-1\" is not a number"},
           Bad{QStringLiteral("vless://@h.example.com:443"), "vless link: no user id"},
           Bad{QStringLiteral("vless://h.example.com:443"), "vless link: no user id"},
           Bad{QStringLiteral("vless://%1@[2001:db8::1:443").arg(id), "vless link: the IPv6 address has no closing \"]\""},
           Bad{QStringLiteral("vless://%1@[not-v6]:443").arg(id), "vless link: \"not-v6\" is not an IPv6 address"},
           Bad{QStringLiteral("vless://%1@2001:db8::1:443").arg(id), "vless link: an IPv6 host must be written in brackets"},
           Bad{QStringLiteral("vless://%1@[2001:db8::1]x:443").arg(id), "vless link: unexpected text after the IPv6 address"},
           Bad{QStringLiteral("vless://%1@h.example.com:443?type=carrier-pigeon").arg(id),
               "vless link: the transport \"carrier-pigeon\" is not supported"},
           Bad{QStringLiteral("vless://%1@h.example.com:443?security=xtls").arg(id), "vless link: the security \"xtls\" is not supported"},
           Bad{QStringLiteral("vless://%1@h.example.com:443?security=reality&sni=a.com").arg(id),
               "vless link: REALITY needs the server's public key (pbk)"},
           Bad{QStringLiteral("vless://%1@h.example.com:443?type=xhttp&extra=%7Bbroken").arg(id),
               "vless link: the xhttp \"extra\" parameter is not a JSON object"},
           Bad{QStringLiteral("vmess://%%%%"), "vmess link: the payload is not valid Base64"},
           Bad{QStringLiteral("vmess://"), "vmess link: the payload is not valid Base64"},
           Bad{QStringLiteral("vmess://") + QString::fromLatin1(QByteArray("{\"add\":").toBase64()), "vmess link: the payload is not valid JSON"},
           Bad{QStringLiteral("vmess://") + QString::fromLatin1(QByteArray("[1,2]").toBase64()), "vmess link: the payload is not a JSON object"},
           Bad{vmessLink(j(R"({"port":"443","id":"u"})")), "vmess link: no host (\"add\")"},
           Bad{vmessLink(j(R"({"add":"h.example.com","id":"u"})")), "vmess link: no port"},
           Bad{vmessLink(j(R"({"add":"h.example.com","port":"70000","id":"u"})")), "vmess link: the port 70000 is out of range"},
           Bad{vmessLink(j(R"({"add":"h.example.com","port":443})")), "vmess link: no user id"},
           Bad{vmessLink(j(R"({"add":"h.example.com","port":443.5,"id":"u"})")), "vmess link: no port"},
           Bad{vmessLink(j(R"({"add":"h.example.com","port":{"n":1},"id":"u"})")), "vmess link: no port"},
           Bad{vmessLink(j(R"({"add":"[2001:db8::1","port":443,"id":"u"})")), "vmess link: the IPv6 address has unbalanced brackets"},
           Bad{QStringLiteral("trojan://@t.example.com:443"), "trojan link: no password"},
           Bad{QStringLiteral("trojan://pw@t.example.com"), "trojan link: no port"},
           Bad{QStringLiteral("ss://bm90IGJhc2U2NA@s.example.com:8388"), "ss link: no encryption method"},
           Bad{QStringLiteral("ss://!!!@s.example.com:8388"), "ss link: the user info is neither \"method:password\" nor valid Base64"},
           Bad{QStringLiteral("ss://!!!"), "ss link: the link is not valid Base64"},
           Bad{QStringLiteral("ss://") + QString::fromLatin1(QByteArray("aes-256-gcm:pw").toBase64()), "ss link: no host"},
           Bad{QStringLiteral("ss://aes-256-gcm:@s.example.com:8388"), "ss link: no password"},
           Bad{QStringLiteral("ss://aes-256-gcm:pw@s.example.com"), "ss link: no port"},
           Bad{QStringLiteral("socks://u:p@:1080"), "socks link: no host"},
           Bad{QStringLiteral("socks://h.example.com:abc"), "socks link: the port \"abc\" is not a number"},
           Bad{QStringLiteral("hy2://a@h.example.com:443?obfs=other"), "hy2 link: the obfuscation \"other\" is not supported"},
           Bad{QStringLiteral("hysteria2://a@h.example.com:443?obfs=salamander"),
               "hysteria2 link: salamander obfuscation needs \"obfs-password\""},
           Bad{QStringLiteral("hy2://a@h.example.com:0"), "hy2 link: the port 0 is out of range"},
       })
    EXPECT_EQ(errorOf(b.link), QString::fromUtf8(b.error)) << b.link.toStdString();
}

TEST(ParseLink, LinksAreTrimmedAndNamesDecoded) {
  const ParsedLink p = parseLink(QStringLiteral("  trojan://pw@t.example.com:443?sni=a.example.com#%E2%9A%A1%20Fast%20%231\n"));
  EXPECT_EQ(p.remark, QStringLiteral("⚡ Fast #1"));
  // A broken percent sequence stays as written instead of failing the link.
  EXPECT_EQ(parseLink(QStringLiteral("trojan://pw@t.example.com:443#100%")).remark, QStringLiteral("100%"));
}

// The importer's checkLink must accept and reject exactly what parseLink does, with the same
// fields: every link of a varied corpus, each cut short at every length and with each
// character left out in turn.
TEST(CheckLink, AgreesWithParseLinkOnEveryInput) {
  const QString id = QString::fromLatin1(kId);
  const QStringList corpus = {
      QStringLiteral("vless://%1@203.0.113.10:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=a.com&fp=chrome&pbk=%2&sid=ab#R%20%F0%9F%91%A4%20ks_1f").arg(id, kPbk),
      QStringLiteral("vless://%1@[2001:db8::10]:8443/?path=%2Fws&host=cdn.example.com&type=ws&security=tls#v6").arg(id),
      QStringLiteral("vless://%1@x.example.com:443?type=xhttp&mode=packet-up&extra=%7B%22a%22%3A1%7D&security=tls").arg(id),
      QStringLiteral("vless://%1@g.example.com:443?type=grpc&serviceName=svc&mode=multi").arg(id),
      QStringLiteral("vless://%1@k.example.com:443?type=kcp&seed=s&headerType=srtp").arg(id),
      QStringLiteral("vless://%1@k.example.com:443?type=kcp&seed=s").arg(id),
      QStringLiteral("ss://") + QString::fromLatin1(QByteArray("aes-128-gcm:pw").toBase64()) +
          QStringLiteral("@o.example.com:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example.com#obfs"),
      QStringLiteral("trojan://pw@p.example.com:443?pcs=%1&vcn=a.example.com%2Cb.example.com#pinned").arg(kPin),
      QStringLiteral("trojan://pw@t.example.com:443?type=tcp&headerType=http&host=a.com,b.com&path=%2Fp#T"),
      QStringLiteral("trojan://pw@q.example.com:443?type=quic&quicSecurity=aes-128-gcm&key=k"),
      QStringLiteral("socks5://u:p@s5.example.com:1080#s5"),
      vmessLink(j(R"({"v":"2","ps":"vm","add":"v.example.com","port":"443","id":"u","net":"ws","path":"/w","tls":"tls"})")),
      vmessLink(j(R"({"add":"[2001:db8::1]","port":443,"id":"u","net":"grpc","path":"svc","type":"multi"})")),
      QStringLiteral("vmess://%1@vu.example.com:443?type=tcp&encryption=auto#url-form").arg(id),
      QStringLiteral("ss://") + QString::fromLatin1(QByteArray("aes-256-gcm:pw").toBase64()) + QStringLiteral("@s.example.com:8388#S"),
      QStringLiteral("ss://") + QString::fromLatin1(QByteArray("chacha20-ietf-poly1305:pw@o.example.com:8388").toBase64()) + QStringLiteral("#old"),
      QStringLiteral("socks://") + QString::fromLatin1(QByteArray("user:pass").toBase64()) + QStringLiteral("@p.example.com:1080"),
      QStringLiteral("hysteria2://auth@hy.example.com:443,5000-6000/?sni=s.com&obfs=salamander&obfs-password=x#H"),
      QStringLiteral("HY2://user:pass@hy.example.com"),
      QStringLiteral("tuic://u:p@t.example.com:443"),
  };
  const auto outcome = [](const std::function<ParsedLink()>& parse) {
    try {
      const ParsedLink p = parse();
      return QStringLiteral("%1|%2|%3|%4").arg(p.protocol, p.address).arg(p.port).arg(p.remark);
    } catch (const LinkError& e) {
      return QStringLiteral("error: ") + e.message();
    }
  };
  int accepted = 0, rejected = 0;
  const auto compare = [&](const QString& link) {
    const QString full = outcome([&] { return parseLink(link); });
    EXPECT_EQ(outcome([&] { return checkLink(link); }), full) << link.toStdString();
    (full.startsWith(QLatin1String("error: ")) ? rejected : accepted)++;
  };
  for (const QString& link : corpus) {
    for (qsizetype n = 0; n <= link.size(); ++n) compare(link.left(n));
    for (qsizetype i = 0; i < link.size(); ++i) compare(QString(link).remove(i, 1));
  }
  // Both sides of the comparison were exercised.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(rejected, 1000);
  EXPECT_TRUE(checkLink(corpus[0]).full.is_null());
}

// What current Xray refuses (XTLS/Xray-core v26.7.28, infra/conf) is refused when the link is
// read, with a message naming the fault, so that the importer can leave the link out instead of
// writing a configuration the core rejects whole.
TEST(ParseLink, LinksCurrentXrayCannotRunAreRefused) {
  const QString id = QString::fromLatin1(kId);
  const QString v = QStringLiteral("vless://%1@h.example.com:443?").arg(id);
  struct Bad {
    QString link;
    const char* error;
    const char* source;  // where Xray refuses it
  };
  for (const Bad& b : {
           Bad{v + QStringLiteral("type=h2&host=h.example.com"), "vless link: the \"h2\" transport was removed from Xray; this server cannot be used",
               "transport_internet.go TransportProtocol.Build: h2/h3/http removed (v24.12.15)"},
           Bad{v + QStringLiteral("type=http"), "vless link: the \"http\" transport was removed from Xray; this server cannot be used",
               "same"},
           Bad{v + QStringLiteral("type=quic&quicSecurity=none"), "vless link: the \"quic\" transport was removed from Xray; this server cannot be used",
               "transport_internet.go: quic removed (v24.12.15)"},
           Bad{v + QStringLiteral("type=kcp&headerType=video"), "vless link: the mKCP header \"video\" is not supported by Xray",
               "transport_finalmask.go MkcpLegacy.Build: invalid header"},
           Bad{v + QStringLiteral("security=reality&type=ws&pbk=") + kPbk, "vless link: REALITY over \"ws\" is not supported by Xray (only raw, xhttp and grpc)",
               "transport_internet.go StreamConfig.Build: REALITY only supports RAW, XHTTP and gRPC"},
           Bad{v + QStringLiteral("security=reality&type=httpupgrade&pbk=") + kPbk,
               "vless link: REALITY over \"httpupgrade\" is not supported by Xray (only raw, xhttp and grpc)", "same"},
           Bad{v + QStringLiteral("security=reality&type=kcp&pbk=") + kPbk, "vless link: REALITY over \"kcp\" is not supported by Xray (only raw, xhttp and grpc)",
               "same"},
           Bad{v + QStringLiteral("security=reality&pbk=short"), "vless link: the REALITY public key \"short\" is not 32 bytes of Base64",
               "transport_security.go REALITYConfig.Build: invalid \"password\""},
           Bad{v + QStringLiteral("security=reality&sid=xyz&pbk=") + kPbk, "vless link: the REALITY short id \"xyz\" is not up to 16 hex digits",
               "REALITYConfig.Build: invalid \"shortId\""},
           Bad{v + QStringLiteral("security=reality&sid=0123456789abcdef01&pbk=") + kPbk,
               "vless link: the REALITY short id \"0123456789abcdef01\" is not up to 16 hex digits", "REALITYConfig.Build: too long \"shortId\""},
           Bad{v + QStringLiteral("security=reality&pqv=abc&pbk=") + kPbk, "vless link: the REALITY post-quantum key (pqv) is not valid",
               "REALITYConfig.Build: invalid \"mldsa65Verify\""},
           Bad{v + QStringLiteral("security=tls&pcs=abcd"), "vless link: the certificate pin \"abcd\" is not a SHA-256 in hex",
               "transport_security.go TLSConfig.Build: incorrect pinnedPeerCertSha256 length"},
           Bad{v + QStringLiteral("flow=xtls-rprx-direct"), "vless link: the flow \"xtls-rprx-direct\" is not supported by Xray",
               "vless.go: \"flow\" doesn't support"},
           Bad{v + QStringLiteral("encryption=aes-128-gcm"), "vless link: the encryption \"aes-128-gcm\" is not supported by Xray",
               "vless.go: unsupported \"encryption\""},
           Bad{QStringLiteral("vless://%1x@h.example.com:443").arg(QStringLiteral("0123456789012345678901234567890")),
               "vless link: the user id \"0123456789012345678901234567890x\" is not a UUID", "common/uuid ParseString: invalid UUID"},
           Bad{QStringLiteral("vless://b831381d-6324-4d53-ad4f-8cda48b3081z@h.example.com:443"),
               "vless link: the user id \"b831381d-6324-4d53-ad4f-8cda48b3081z\" is not a UUID", "same"},
           Bad{QStringLiteral("ss://") + QString::fromLatin1(QByteArray("aes-256-cfb:pw").toBase64()) + QStringLiteral("@s.example.com:8388"),
               "ss link: the cipher \"aes-256-cfb\" is not supported by Xray", "shadowsocks.go cipherFromString: unknown cipher method"},
           Bad{QStringLiteral("ss://none:pw@s.example.com:8388"), "ss link: the cipher \"none\" is not supported by Xray",
               "shadowsocks.go: none/plain removed (v26.7.11)"},
           Bad{QStringLiteral("ss://aes-128-gcm:pw@s.example.com:8388/?plugin=kcptun%3Bmode%3Dfast"), "ss link: the plugin \"kcptun\" is not supported",
               "Xray runs no SIP003 plugin"},
           Bad{QStringLiteral("ss://aes-128-gcm:pw@s.example.com:8388/?plugin=v2ray-plugin%3Bmode%3Dquic"),
               "ss link: the v2ray-plugin mode \"quic\" is not supported by Xray", "quic transport removed"},
           Bad{vmessLink(j(R"({"add":"h.example.com","port":443,"id":"u","net":"h2","path":"/"})")),
               "vmess link: the \"h2\" transport was removed from Xray; this server cannot be used", "transport_internet.go"},
       }) {
    SCOPED_TRACE(b.source);
    EXPECT_EQ(errorOf(b.link), QString::fromUtf8(b.error)) << b.link.toStdString();
  }
}

// What replaces the removed fields, and the forms of links other clients write that used to be
// lost: certificate pins and names, Shadowsocks plugins, "socks5", a percent-encoded vmess.
TEST(ParseLink, PinsPluginsAndOtherWrittenForms) {
  const QString id = QString::fromLatin1(kId);
  struct Stream {
    QString link;
    QString stream;  // the whole streamSettings
  };
  for (const Stream& c : {
           // allowInsecure is dropped; "pcs" (colons and capitals allowed) and "vcn" take its place.
           Stream{QStringLiteral("trojan://pw@t.example.com:443?allowInsecure=1&sni=t.example.com&pcs=%1&vcn=a.example.com%2C%20b.example.com")
                      .arg(kPin.toUpper().replace(QRegularExpression(QStringLiteral("(..)(?!$)")), QStringLiteral("\\1:"))),
                  QStringLiteral(R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"t.example.com",
                    "pinnedPeerCertSha256":"%1","verifyPeerCertByName":"a.example.com,b.example.com"}})").arg(kPin)},
           // Fingerprints Xray does not know give way to its default instead of refusing the link.
           Stream{QStringLiteral("trojan://pw@t.example.com:443?fp=Firefox"), R"({"network":"tcp","security":"tls","tlsSettings":{"fingerprint":"firefox"}})"},
           Stream{QStringLiteral("trojan://pw@t.example.com:443?fp=netscape"), R"({"network":"tcp","security":"tls","tlsSettings":{}})"},
           Stream{QStringLiteral("vless://%1@r.example.com:443?security=reality&fp=unsafe&spx=probe&pbk=%2").arg(id, kPbk),
                  QStringLiteral(R"({"network":"tcp","security":"reality","realitySettings":{
                    "fingerprint":"chrome","publicKey":"%1","spiderX":"/probe"}})").arg(kPbk)},
           // obfs-local (simple-obfs) http: the HTTP header disguise; tls: TLS to the obfs host.
           Stream{QStringLiteral("ss://aes-128-gcm:pw@s.example.com:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example.com#o"),
                  R"({"network":"tcp","security":"none","tcpSettings":{"header":{"type":"http","request":{"path":["/"],
                    "headers":{"Host":["cdn.example.com"]}}}}})"},
           Stream{QStringLiteral("ss://aes-128-gcm:pw@s.example.com:8388/?plugin=simple-obfs%3Bobfs%3Dtls%3Bobfs-host%3Dcdn.example.com"),
                  R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"cdn.example.com"}})"},
           // v2ray-plugin: WebSocket, with TLS when asked; an escaped ";" stays in the path.
           Stream{QStringLiteral("ss://aes-128-gcm:pw@s.example.com:443/?plugin=v2ray-plugin%3Btls%3Bhost%3Dw.example.com%3Bpath%3D%2Fa%5C%3Bb"),
                  R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"w.example.com"},
                    "wsSettings":{"path":"/a;b","host":"w.example.com"}})"},
           Stream{QStringLiteral("ss://") + QString::fromLatin1(QByteArray("chacha20-ietf-poly1305:pw@s.example.com:80").toBase64()) +
                      QStringLiteral("?plugin=v2ray-plugin%3Bmode%3Dwebsocket#old-form"),
                  R"({"network":"ws","security":"none","wsSettings":{"path":"/"}})"},
           // vmess JSON writes "none" as the xhttp mode.
           Stream{vmessLink(j(R"({"add":"x.example.com","port":443,"id":"u","net":"xhttp","type":"none","path":"/x"})")),
                  R"({"network":"xhttp","security":"none","xhttpSettings":{"path":"/x","mode":"auto"}})"},
       }) {
    SCOPED_TRACE(c.link.toStdString());
    EXPECT_EQ(parseLink(c.link).outbound().at("streamSettings").dump(), Json::parse(c.stream.toStdString()).dump());
  }
  // "socks5" is "socks".
  const ParsedLink s5 = parseLink(QStringLiteral("SOCKS5://al:pw@p.example.com:1080#five"));
  EXPECT_EQ(s5.protocol, QStringLiteral("socks"));
  EXPECT_EQ(s5.remark, QStringLiteral("five"));
  EXPECT_EQ(s5.outbound().at("settings").dump(), j(R"({"servers":[{"address":"p.example.com","port":1080,
    "users":[{"user":"al","pass":"pw"}]}]})").dump());
  // A vmess payload whose padding was percent-encoded.
  QString padded = vmessLink(j(R"({"ps":"padded1","add":"v.example.com","port":443,"id":"u"})"));
  ASSERT_TRUE(padded.endsWith(QLatin1Char('=')));
  padded.replace(QLatin1Char('='), QStringLiteral("%3D"));
  EXPECT_EQ(parseLink(padded).remark, QStringLiteral("padded1"));
}

// Everything the parser accepts gives configurations that current Xray's loader accepts, as
// the Xray stand-in checks them: the server's own, and the latency tester's with all of them.
TEST(ParseLink, WhatWeWriteCurrentXrayLoads) {
  const QString id = QString::fromLatin1(kId);
  const QString pqv = rawUrl(QByteArray(1952, 'q'));
  const QStringList links = {
      QStringLiteral("vless://%1@203.0.113.10:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=a.com&fp=qq&pbk=%2"
                     "&sid=6ba85179e30d4fc2&spx=x&type=tcp&headerType=none#R").arg(id, kPbk),
      QStringLiteral("vless://%1@r.example.com:443?security=reality&pbk=%2&pqv=%3&type=xhttp&mode=stream-one").arg(id, kPbk, pqv),
      QStringLiteral("vless://%1@g.example.com:443?security=reality&pbk=%2&type=grpc&serviceName=s&fp=unsafe").arg(id, kPbk),
      QStringLiteral("vless://%1@w.example.com:443?type=ws&security=tls&allowInsecure=1&fp=netscape&pcs=%2&vcn=w.example.com").arg(id, kPin),
      QStringLiteral("vless://%1@x.example.com:443?type=xhttp&security=tls&encryption=mlkem768x25519plus.native.0rtt.%2").arg(id, rawUrl(QByteArray(32, 'k'))),
      QStringLiteral("vless://short-id@k.example.com:443?type=kcp&seed=s&headerType=none"),
      QStringLiteral("vless://short-id@k.example.com:443?type=kcp&headerType=wechat-video"),
      QStringLiteral("vless://%1@h.example.com:80?type=httpupgrade&path=%2Fup&host=h.example.com").arg(id),
      QStringLiteral("trojan://pw@t.example.com:443?type=tcp&headerType=http&host=a.com,b.com&path=%2Fp&insecure=1"),
      vmessLink(j(R"({"v":"2","ps":"vm","add":"v.example.com","port":"443","id":"u","aid":"64","scy":"zero","net":"ws","tls":"tls","allowInsecure":true})")),
      vmessLink(j(R"({"add":"x.example.com","port":443,"id":"u","net":"xhttp","type":"none"})")),
      QStringLiteral("ss://") + QString::fromLatin1(QByteArray("2022-blake3-aes-256-gcm:a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U=").toBase64()) +
          QStringLiteral("@s.example.com:8388#2022"),
      QStringLiteral("ss://AEAD_CHACHA20_POLY1305:pw@s.example.com:8388/?plugin=obfs-local%3Bobfs%3Dhttp#upper"),
      QStringLiteral("ss://aes-128-gcm:pw@s.example.com:443/?plugin=v2ray-plugin%3Btls%3Bhost%3Dw.example.com"),
      QStringLiteral("socks5://u:p@p.example.com:1080"),
      QStringLiteral("hy2://a@h.example.com:443?insecure=1&pinSHA256=%1&obfs=salamander&obfs-password=x").arg(kPin),
  };
  QList<ParsedLink> parsed;
  for (const QString& link : links) {
    SCOPED_TRACE(link.toStdString());
    const ParsedLink p = parseLink(link);
    parsed << p;
    EXPECT_EQ(xray_standin::refusal(p.full).value_or("accepted"), "accepted");
    EXPECT_EQ(xray_standin::refusal(Json::parse(configs::xrayConfig(p).toStdString())).value_or("accepted"), "accepted");
  }
  EXPECT_EQ(xray_standin::refusal(Json::parse(configs::pingConfig(parsed).toStdString())).value_or("accepted"), "accepted");
}
