// WireGuard configurations: parsing, validation, links and the sing-box endpoint.
#include <gtest/gtest.h>

#include "engine/wireguard.h"

using namespace kestro;

namespace {

// Key texts are 43 Base64 characters and one "=", 44 in total. The tests cut them to 43, 42 or 41
// characters to probe the length limit, and swap them inside a text by exact match.
const QString kPriv = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
const QString kPub = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
const QString kPsk = QStringLiteral("FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=");

// Builds a text with one interface and one peer that parses as it stands. interfaceExtra lands at
// the end of [Interface] and peerExtra at the end of [Peer], so an extra Address line comes on top
// of the one already there. Empty extras leave blank lines, which the parser has to skip. The
// single arg call fills the markers in one pass, so the arguments are not searched for markers
// again.
QString conf(const QString& interfaceExtra = {}, const QString& peerExtra = {},
             const QString& endpoint = QStringLiteral("wg.example.com:51820")) {
  return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.0.0.2/32\n%2\n[Peer]\nPublicKey = %3\n"
                        "Endpoint = %4\n%5\n")
      .arg(kPriv, interfaceExtra, kPub, endpoint, peerExtra);
}

// Turns the outcome of parse into a string that a test can compare in one line; "(parsed)" stands
// for success. An exception that is not a WgFormatError passes through and fails the test.
QString errorOf(const QString& text) {
  try {
    WgConfig::parse(text);
  } catch (const WgFormatError& e) {
    return e.message();
  }
  return QStringLiteral("(parsed)");
}

// Does for parseLink what errorOf does for parse, so a wrong scheme, bad Base64, bad UTF-8 and an
// unusable configuration inside the link are compared in the same way.
QString linkErrorOf(const QString& link) {
  try {
    WgConfig::parseLink(link);
  } catch (const WgFormatError& e) {
    return e.message();
  }
  return QStringLiteral("(parsed)");
}

}  // namespace

// The lines end in CRLF, so the exact comparisons also prove that no "\r" stays on a value, and
// that comma lists are split and trimmed.
TEST(WgConfig, ParsesATypicalFile) {
  const QString text = QStringLiteral(
      "# exported by the panel\r\n"
      "[Interface]\r\n"
      "PrivateKey = %1\r\n"
      "Address = 10.66.0.2/32, fd00:66::2/128\r\n"
      "DNS = 1.1.1.1, 1.0.0.1\r\n"
      "MTU = 1420\r\n"
      "\r\n"
      "[Peer]\r\n"
      "PublicKey = %2\r\n"
      "PresharedKey = %3\r\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\r\n"
      "Endpoint = 203.0.113.7:51820\r\n"
      "PersistentKeepalive = 15\r\n")
                           .arg(kPriv, kPub, kPsk);
  const WgConfig c = WgConfig::parse(text);
  // The text is kept exactly as given, with its comment and CRLF line ends, next to the parsed
  // fields.
  EXPECT_EQ(c.text, text);
  EXPECT_EQ(c.privateKey, kPriv);
  EXPECT_EQ(c.publicKey, kPub);
  EXPECT_EQ(c.preSharedKey, kPsk);
  EXPECT_EQ(c.host, QStringLiteral("203.0.113.7"));
  EXPECT_EQ(c.port, 51820);
  EXPECT_EQ(c.addresses, (QStringList{QStringLiteral("10.66.0.2/32"), QStringLiteral("fd00:66::2/128")}));
  EXPECT_EQ(c.dns, (QStringList{QStringLiteral("1.1.1.1"), QStringLiteral("1.0.0.1")}));
  EXPECT_EQ(c.allowedIps, (QStringList{QStringLiteral("0.0.0.0/0"), QStringLiteral("::/0")}));
  EXPECT_EQ(c.mtu, 1420);
  EXPECT_EQ(c.keepalive, 15);
}

// Odd lines are passed over, not refused: Stray comes before the first section, Table is an
// unknown key, and "not a key line" has no "=".
TEST(WgConfig, DefaultsAndLenientReading) {
  // Lower-case keys and sections, comments after values, keys outside sections, unknown keys.
  const QString text = QStringLiteral(
      "Stray = 1\n"
      "[interface]\n"
      "privatekey=%1   # our key\n"
      "address = 10.0.0.2 ,, \n"
      "Table = off\n"
      "mtu = big\n"
      "not a key line\n"
      "[PEER]\n"
      "publickey = %2\n"
      "endpoint = wg.example.com:443 # the relay\n")
                           .arg(kPriv, kPub);
  const WgConfig c = WgConfig::parse(text);
  EXPECT_EQ(c.privateKey, kPriv);
  EXPECT_EQ(c.addresses, QStringList{QStringLiteral("10.0.0.2")});
  EXPECT_EQ(c.mtu, 1280);  // not an integer: default kept
  EXPECT_EQ(c.keepalive, 25);
  // A key without a line gives no value at all, whereas "PresharedKey =" gives an empty one. The
  // EndpointObject test relies on that difference.
  EXPECT_FALSE(c.preSharedKey.has_value());
  EXPECT_TRUE(c.dns.isEmpty());
  // Without an AllowedIPs line the peer gets the default routes of both IPv4 and IPv6.
  EXPECT_EQ(c.allowedIps, (QStringList{QStringLiteral("0.0.0.0/0"), QStringLiteral("::/0")}));
  EXPECT_EQ(c.host, QStringLiteral("wg.example.com"));
  EXPECT_EQ(c.port, 443);
}

// Two peers would mix the first one's key with another's endpoint: a text is one tunnel per
// peer, and splitPeers makes those texts.
TEST(WgConfig, SeveralPeersAreSplitNeverMixed) {
  // kPsk fills %3 twice: it is the first peer's pre-shared key and also the second peer's public
  // key. That is why b.publicKey is compared with kPsk below.
  const QString text =
      QStringLiteral("# exported\n[Interface]\nPrivateKey = %1\nAddress = 10.0.0.2\nDNS = 9.9.9.9\n"
                     "[Peer]\nPublicKey = %2\nPresharedKey = %3\nEndpoint = a.example.com:1\nAllowedIPs = 10.0.0.0/8\n"
                     "[Peer]\nPublicKey = %3\nEndpoint = b.example.com:2\nAllowedIPs = 192.168.0.0/16\n")
          .arg(kPriv, kPub, kPsk);
  EXPECT_EQ(errorOf(text), QStringLiteral("several peers"));
  // Each part repeats the interface and holds one [Peer] section, so parse takes it where it
  // refused the whole text. The parts come in the order of the peers.
  const QStringList parts = WgConfig::splitPeers(text);
  ASSERT_EQ(parts.size(), 2);
  const WgConfig a = WgConfig::parse(parts[0]), b = WgConfig::parse(parts[1]);
  EXPECT_EQ(a.publicKey, kPub);
  EXPECT_EQ(a.preSharedKey, kPsk);
  EXPECT_EQ(a.host, QStringLiteral("a.example.com"));
  EXPECT_EQ(a.allowedIps, QStringList{QStringLiteral("10.0.0.0/8")});
  EXPECT_EQ(b.publicKey, kPsk);
  // The second peer has no PresharedKey line. A value here would mean that the first peer's key
  // had leaked into the second tunnel.
  EXPECT_FALSE(b.preSharedKey.has_value());
  EXPECT_EQ(b.host, QStringLiteral("b.example.com"));
  EXPECT_EQ(b.port, 2);
  EXPECT_EQ(b.allowedIps, QStringList{QStringLiteral("192.168.0.0/16")});
  // Both keep the interface.
  for (const WgConfig& c : {a, b}) {
    EXPECT_EQ(c.privateKey, kPriv);
    EXPECT_EQ(c.dnsServer(), QStringLiteral("9.9.9.9"));
  }
  // One peer (or none) comes back as it is; a commented-out section header does not count.
  EXPECT_EQ(WgConfig::splitPeers(conf()), QStringList{conf()});
  EXPECT_EQ(WgConfig::splitPeers(conf() + QStringLiteral("# [Peer]\n")).size(), 1);
}

// sing-box decodes these into unsigned fields and prefixes: a value it cannot take is refused
// here, naming the line, instead of making sing-box refuse the whole configuration.
TEST(WgConfig, ValuesSingBoxCannotTakeAreRefused) {
  // WgValueError is caught before WgFormatError so that a refused value is recognised as such
  // whatever the relation between the two types. Another format error gets the prefix "format: ",
  // which matches no expected text, so a case cannot pass for the wrong reason.
  const auto valueError = [](const QString& text) {
    try {
      WgConfig::parse(text);
    } catch (const WgValueError& e) {
      return e.message();
    } catch (const WgFormatError& e) {
      return QStringLiteral("format: ") + e.message();
    }
    return QStringLiteral("(parsed)");
  };
  struct Case {
    QString interfaceExtra, peerExtra;
    const char* error;
  };
  // Several cases sit one step outside a limit: /33 for IPv4 with its 32 bits, /129 for IPv6 with
  // its 128, and 256 in an address byte. 99999999999 does not fit a 32-bit integer, yet it must be
  // reported as a bad number and not fall back to the default as the word "big" does. A host name,
  // an address with a leading zero and one with a zone (%eth0) are not accepted as prefixes.
  for (const Case& c : {
           Case{QStringLiteral("MTU = -1"), {}, "MTU = -1"},
           Case{QStringLiteral("MTU = 70000"), {}, "MTU = 70000"},
           Case{QStringLiteral("MTU = 99999999999"), {}, "MTU = 99999999999"},
           Case{QStringLiteral("MTU = 100"), {}, "MTU = 100"},
           Case{{}, QStringLiteral("PersistentKeepalive = 70000"), "PersistentKeepalive = 70000"},
           Case{{}, QStringLiteral("PersistentKeepalive = -5"), "PersistentKeepalive = -5"},
           Case{QStringLiteral("Address = 10.0.0.3/33"), {}, "Address = 10.0.0.3/33"},
           Case{QStringLiteral("Address = fd00::3/129"), {}, "Address = fd00::3/129"},
           Case{QStringLiteral("Address = vpn.example.com"), {}, "Address = vpn.example.com"},
           Case{QStringLiteral("Address = 10.0.0.256"), {}, "Address = 10.0.0.256"},
           Case{QStringLiteral("Address = 010.0.0.3"), {}, "Address = 010.0.0.3"},
           Case{QStringLiteral("Address = fe80::1%eth0/64"), {}, "Address = fe80::1%eth0/64"},
           Case{{}, QStringLiteral("AllowedIPs = 0.0.0.0/0, ::/x"), "AllowedIPs = ::/x"},
           Case{{}, QStringLiteral("AllowedIPs = 10.0.0"), "AllowedIPs = 10.0.0"},
           // What they can take, and wg-quick's "off".
           Case{QStringLiteral("MTU = 1420\nAddress = 10.0.0.3, fd00::3/64"), QStringLiteral("PersistentKeepalive = 0\nAllowedIPs = 10.1.0.1, ::/0"),
                "(parsed)"},
           Case{QStringLiteral("MTU = 65535"), QStringLiteral("PersistentKeepalive = 65535"), "(parsed)"},
       }) {
    EXPECT_EQ(valueError(conf(c.interfaceExtra, c.peerExtra)), QString::fromLatin1(c.error)) << c.error;
  }
  // "off" is read as 0, the same as writing PersistentKeepalive = 0, and not as a missing line,
  // which would give 25.
  EXPECT_EQ(WgConfig::parse(conf({}, QStringLiteral("PersistentKeepalive = off"))).keepalive, 0);
  // 576 is accepted while 100 is refused above, so the lower limit for the MTU lies between them.
  EXPECT_EQ(WgConfig::parse(conf(QStringLiteral("MTU = 576"))).mtu, 576);
}

TEST(WgConfig, Endpoints) {
  struct Case {
    const char* endpoint;
    const char* host;
    int port;
  };
  // The port follows the last colon. In "2001:db8::7:51820" that leaves "2001:db8::7" as the host;
  // splitting at the first colon would give "2001". Brackets around an IPv6 host are taken off.
  // Ports 1 and 65535 are the two ends of the accepted range.
  for (const Case& c : {Case{"[2001:db8::7]:51820", "2001:db8::7", 51820}, Case{"2001:db8::7:51820", "2001:db8::7", 51820},
                        Case{"wg.example.com:65535", "wg.example.com", 65535}, Case{"1.2.3.4:1", "1.2.3.4", 1}}) {
    const WgConfig w = WgConfig::parse(conf({}, {}, QString::fromLatin1(c.endpoint)));
    EXPECT_EQ(w.host, QString::fromLatin1(c.host)) << c.endpoint;
    EXPECT_EQ(w.port, c.port) << c.endpoint;
  }
  // No port, a port that is not digits, a port the network cannot carry, nothing before ":".
  for (const char* bad : {"wg.example.com", "wg.example.com:", "wg.example.com:80a", "wg.example.com:65536",
                          "wg.example.com:0", "wg.example.com:99999999999", ":51820"})
    EXPECT_EQ(errorOf(conf({}, {}, QString::fromLatin1(bad))), QStringLiteral("bad Endpoint")) << bad;
}

// Each text starts from a configuration that parses and has one thing taken away or spoiled, so
// the error can come from that change alone. A malformed key is reported in the same words as a
// missing one.
TEST(WgConfig, IncompleteConfigurations) {
  const QString incomplete = QStringLiteral("incomplete WireGuard config");
  QString noPriv = conf();
  noPriv.remove(QStringLiteral("PrivateKey = ") + kPriv);
  QString noPub = conf();
  noPub.remove(QStringLiteral("PublicKey = ") + kPub);
  QString noAddress = conf();
  noAddress.remove(QStringLiteral("Address = 10.0.0.2/32"));
  QString noEndpoint = conf();
  // With no Endpoint line the configuration is incomplete; "bad Endpoint" is kept for a line that
  // is there but cannot be read.
  noEndpoint.remove(QStringLiteral("Endpoint = wg.example.com:51820"));
  QString keyTooLong = conf();  // 44 characters ending in "==": only one "=" may follow
  keyTooLong.replace(kPub, kPub.left(42) + QStringLiteral("=="));
  QString keyBadChar = conf();
  // The "+" of the key is replaced by "-", which belongs to the URL-safe Base64 alphabet. Links
  // may use that alphabet, keys may not.
  keyBadChar.replace(kPriv, QStringLiteral("yAnz5TF-lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="));
  QString keyShort = conf();
  // 41 characters is one fewer than the shortest key accepted below.
  keyShort.replace(kPriv, kPriv.left(41));
  for (const QString& t : {noPriv, noPub, noAddress, noEndpoint, keyTooLong, keyBadChar, keyShort, QString(),
                           QStringLiteral("[Interface]\n[Peer]\n")})
    EXPECT_EQ(errorOf(t), incomplete) << t.toStdString();
  // 42 or 43 characters with at most one "=" are keys.
  QString key42 = conf();
  key42.replace(kPub, kPub.left(42));
  EXPECT_EQ(errorOf(key42), QStringLiteral("(parsed)"));
  QString key43 = conf();
  key43.replace(kPub, kPub.left(43));
  EXPECT_EQ(errorOf(key43), QStringLiteral("(parsed)"));
}

TEST(WgConfig, DnsServer) {
  struct Case {
    const char* dns;
    const char* server;
  };
  for (const Case& c : {Case{"", "1.1.1.1"}, Case{"DNS = 2606:4700::1111", "1.1.1.1"},
                        Case{"DNS = 2606:4700::1111, 9.9.9.9", "9.9.9.9"}, Case{"DNS = dns.example, 8.8.4.4", "8.8.4.4"},
                        Case{"DNS = 10.0.0.1\nDNS = 10.0.0.2", "10.0.0.1"}})
    EXPECT_EQ(WgConfig::parse(conf(QString::fromLatin1(c.dns))).dnsServer(), QString::fromLatin1(c.server)) << c.dns;
}

TEST(WgConfig, EndpointObject) {
  const QString text = QStringLiteral(
                           "[Interface]\nPrivateKey = %1\nAddress = 10.0.0.2, fd00::2, 10.1.0.2/24\nMTU = 1380\n"
                           "[Peer]\nPublicKey = %2\nPresharedKey = %3\nEndpoint = wg.example.com:51820\n"
                           "AllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 10\n")
                           .arg(kPriv, kPub, kPsk);
  const WgConfig c = WgConfig::parse(text);
  // The expected JSON is parsed and dumped again so that the line breaks and spaces of the literal
  // do not count in the comparison.
  const Json expected = Json::parse(QStringLiteral(R"({"type":"wireguard","tag":"proxy","system":false,"mtu":1380,
    "address":["10.0.0.2/32","fd00::2/128","10.1.0.2/24"],"private_key":"%1",
    "peers":[{"address":"198.51.100.9","port":51820,"public_key":"%2","pre_shared_key":"%3",
              "allowed_ips":["0.0.0.0/0"],"persistent_keepalive_interval":10}]})")
                                        .arg(kPriv, kPub, kPsk)
                                        .toStdString());
  // The argument replaces the host name as the peer's address; the port still comes from the
  // Endpoint line.
  EXPECT_EQ(c.endpoint(QStringLiteral("198.51.100.9")).dump(), expected.dump());
  // Without a resolved address the peer is the host; an empty pre-shared key is left out.
  WgConfig noPsk = WgConfig::parse(conf({}, QStringLiteral("PresharedKey =")));
  ASSERT_TRUE(noPsk.preSharedKey.has_value());
  // The peer is copied out of the temporary endpoint object. A reference in its place would dangle
  // after this line.
  const Json peer = noPsk.endpoint().at("peers").at(0);
  EXPECT_EQ(peer.at("address"), "wg.example.com");
  EXPECT_FALSE(peer.contains("pre_shared_key"));
  // The text has no keepalive line, so the default of 25 is written out.
  EXPECT_EQ(peer.at("persistent_keepalive_interval"), 25);

  // sing-box reads allowed_ips as prefixes and keys as padded standard Base64: a bare address
  // (a single host to wg-quick) and an unpadded key are written in those forms.
  const QString unpadded = kPub.left(43);
  const Json bare = WgConfig::parse(conf({}, QStringLiteral("AllowedIPs = 10.9.0.1, fd00::9")).replace(kPub, unpadded))
                        .endpoint().at("peers").at(0);
  EXPECT_EQ(bare.at("allowed_ips").dump(), R"(["10.9.0.1/32","fd00::9/128"])");
  // The key went in with 43 characters and comes out with its "=" again, which makes it equal to
  // the full kPub.
  EXPECT_EQ(bare.at("public_key"), toStd(kPub));
}

TEST(WgConfig, Links) {
  const QString text = conf(QStringLiteral("DNS = 9.9.9.9"));
  const QString link = WgConfig::toLink(text, QStringLiteral("Tehran ✈ 1"));
  EXPECT_TRUE(link.startsWith(QStringLiteral("wireguard://")));
  // The Base64 part carries no "=" padding. The check stops at "#" because the name follows there.
  EXPECT_FALSE(link.section(QLatin1Char('#'), 0, 0).contains(QLatin1Char('=')));
  // The name is percent-encoded as UTF-8: a space becomes %20 and the aeroplane sign its three
  // bytes E2 9C 88.
  EXPECT_TRUE(link.endsWith(QStringLiteral("#Tehran%20%E2%9C%88%201")));
  const WgConfig fromLink = WgConfig::parseLink(link);
  // toLink trims the text before encoding it, so the final line breaks of conf() are gone.
  // parseLink does not trim: the links built by hand below give the text back unchanged.
  EXPECT_EQ(fromLink.text, text.trimmed());
  EXPECT_EQ(fromLink.dns, QStringList{QStringLiteral("9.9.9.9")});

  // Padded and unpadded Base64 decode the same; the name is optional.
  const QByteArray padded = text.toUtf8().toBase64(QByteArray::Base64UrlEncoding);
  // Base64 has padding when the byte count is not a multiple of three. If a change to conf() made
  // it one, both links below would be the same and the comparison would prove nothing, so the test
  // stops here.
  ASSERT_TRUE(padded.endsWith('='));
  QByteArray unpadded = padded;
  while (unpadded.endsWith('=')) unpadded.chop(1);
  EXPECT_EQ(WgConfig::parseLink(QStringLiteral("wireguard://") + QString::fromLatin1(padded)).text, text);
  EXPECT_EQ(WgConfig::parseLink(QStringLiteral("wireguard://") + QString::fromLatin1(unpadded) + QStringLiteral("#x")).text,
            text);

  EXPECT_EQ(linkErrorOf(QStringLiteral("vless://abc")), QStringLiteral("not wireguard"));
  // The scheme is matched with its letter case.
  EXPECT_EQ(linkErrorOf(QStringLiteral("WIREGUARD://abc")), QStringLiteral("not wireguard"));
  EXPECT_TRUE(linkErrorOf(QStringLiteral("wireguard://not*base64!")).contains(QStringLiteral("Base64")));
  // The bytes FF and FE cannot occur in UTF-8. Their Base64 starts with "//5b", in the standard
  // alphabet, so decoding has to accept that alphabet too before the UTF-8 check can fail.
  EXPECT_TRUE(linkErrorOf(QStringLiteral("wireguard://") + QString::fromLatin1(QByteArray("\xff\xfe[Interface]").toBase64()))
                  .contains(QStringLiteral("UTF-8")));
  EXPECT_EQ(linkErrorOf(QStringLiteral("wireguard://") + QString::fromLatin1(QByteArray("hello").toBase64())),
            QStringLiteral("incomplete WireGuard config"));
  // An empty payload is valid Base64 for an empty text, so the complaint comes from parse and not
  // from the decoder.
  EXPECT_EQ(linkErrorOf(QStringLiteral("wireguard://")), QStringLiteral("incomplete WireGuard config"));
}

// isConf asks for more than an [Interface] section, as the second text shows. Two lower-case
// headers without keys are not enough either, although parse itself reads lower-case sections.
TEST(WgConfig, IsConf) {
  EXPECT_TRUE(WgConfig::isConf(conf()));
  EXPECT_FALSE(WgConfig::isConf(QStringLiteral("[Interface]\nPrivateKey = x\n")));
  EXPECT_FALSE(WgConfig::isConf(QStringLiteral("[interface]\n[peer]\n")));
  EXPECT_FALSE(WgConfig::isConf(QString()));
}
