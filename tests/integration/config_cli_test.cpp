// kestro-cli's inspection commands: configurations, WireGuard files, domains and brands.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "kit/json.h"

using namespace kestro;

namespace {

// What a finished run left behind. The tests read code 0 as done, 1 as input that was understood
// but refused, and 2 as wrong usage.
struct Result {
  int code;
  QString out, err;
};

// Every call gets its own temporary data folder, removed on return, so no run sees what an earlier
// one stored. The rest of the environment is inherited and must be set before start().
Result cli(const QStringList& args) {
  QTemporaryDir home;
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LOCALAPPDATA"), home.path());
  p.setProcessEnvironment(env);
  // KESTRO_CLI_PATH has to be a string literal supplied by the build.
  p.start(QStringLiteral(KESTRO_CLI_PATH), args);
  p.waitForFinished(60'000);
  return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

// Used both as a file and as the payload of a link. Address has no prefix length, there is no
// preshared key and the endpoint is a host name; checks below depend on each of these.
const QString kConf = QStringLiteral(
    "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.0.0.2\nDNS = 9.9.9.9\n"
    "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = wg.example.com:51820\n");

}  // namespace

TEST(ConfigCli, XrayAndPing) {
  // The links go in as plain arguments with no shell between, so characters such as # and ? need
  // no quoting.
  const Result x = cli({QStringLiteral("config"), QStringLiteral("xray"), QStringLiteral("trojan://pw@t.example.com:443")});
  ASSERT_EQ(x.code, 0) << x.err.toStdString();
  EXPECT_EQ(x.out.count(QLatin1Char('\n')), 1);  // compact: one line
  const Json xray = Json::parse(x.out.toStdString());
  EXPECT_EQ(xray.at("inbounds")[0].at("port"), 10871);
  EXPECT_EQ(xray.at("inbounds")[1].at("tag"), "in_app_http");

  const Result p = cli({QStringLiteral("config"), QStringLiteral("ping"), QStringLiteral("socks://a.example.com:1"),
                        QStringLiteral("socks://b.example.com:2")});
  ASSERT_EQ(p.code, 0) << p.err.toStdString();
  const Json ping = Json::parse(p.out.toStdString());
  // Index 1 belongs to the second link: its inbound listens on 10901 and its outbound is tagged
  // o1, so the tags count from zero.
  EXPECT_EQ(ping.at("inbounds")[1].at("port"), 10901);
  EXPECT_EQ(ping.at("outbounds")[1].at("tag"), "o1");

  const Result bad = cli({QStringLiteral("config"), QStringLiteral("xray"), QStringLiteral("http://example.com")});
  EXPECT_EQ(bad.code, 1);
  // Nothing is printed on failure, so a caller reading stdout never takes half a configuration for
  // a whole one.
  EXPECT_TRUE(bad.out.isEmpty());
  EXPECT_EQ(bad.err.trimmed(), QStringLiteral("url is invalid"));
  // The first link is valid; one bad link is enough to refuse the whole command, and the message
  // names the offending port.
  const Result badPort = cli({QStringLiteral("config"), QStringLiteral("ping"), QStringLiteral("socks://a.example.com:1"),
                              QStringLiteral("socks://b.example.com:0")});
  EXPECT_EQ(badPort.code, 1);
  EXPECT_EQ(badPort.err.trimmed(), QStringLiteral("socks link: the port 0 is out of range"));
  // A missing link and an unknown subcommand are usage errors, hence 2 and not 1.
  EXPECT_EQ(cli({QStringLiteral("config"), QStringLiteral("xray")}).code, 2);
  EXPECT_EQ(cli({QStringLiteral("config"), QStringLiteral("nope")}).code, 2);
}

TEST(ConfigCli, Singbox) {
  QTemporaryDir dir;
  const QString confPath = dir.filePath(QStringLiteral("tehran.conf"));
  QFile f(confPath);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(kConf.toUtf8());
  // Closing flushes the text to disk before the other process reads it.
  f.close();
  // --bypass may be repeated, and --wg takes a file path here but a link further down.
  const Result r = cli({QStringLiteral("config"), QStringLiteral("singbox"), QStringLiteral("--tun"), QStringLiteral("--wg"),
                        confPath, QStringLiteral("--wg-ip"), QStringLiteral("192.0.2.1"), QStringLiteral("--bypass"),
                        QStringLiteral("site:digikala.com"), QStringLiteral("--bypass"), QStringLiteral("Telegram.exe"),
                        QStringLiteral("--host"), QStringLiteral("a.example.com"), QStringLiteral("--secret"),
                        QStringLiteral("s"), QStringLiteral("--clash-port"), QStringLiteral("10874"),
                        QStringLiteral("--log-file"), QStringLiteral("/tmp/sb.log")});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const Json c = Json::parse(r.out.toStdString());
  EXPECT_EQ(c.at("inbounds")[0].at("type"), "tun");
  // --wg-ip takes the place of the host name from the file's Endpoint line.
  EXPECT_EQ(c.at("endpoints")[0].at("peers")[0].at("address"), "192.0.2.1");
  EXPECT_EQ(c.at("dns").at("servers")[0].at("server"), "9.9.9.9");
  // The endpoint's host name still gets its DNS rule next to the --host name, although the peer is
  // now reached by address.
  EXPECT_EQ(c.at("dns").at("rules")[1].at("domain").dump(), R"(["a.example.com","wg.example.com"])");
  // The "site:" prefix is gone and the name matches as a suffix, so subdomains are covered. The
  // index pins the rule's place too, since sing-box tries route rules in order.
  EXPECT_EQ(c.at("route").at("rules")[3].at("domain_suffix").dump(), R"(["digikala.com"])");
  EXPECT_EQ(c.at("experimental").at("clash_api").at("external_controller"), "127.0.0.1:10874");
  EXPECT_EQ(c.at("log").at("output"), "/tmp/sb.log");

  // Without options the command still gives a complete configuration, whose first inbound listens
  // on a local port instead of being a tun.
  const Result plain = cli({QStringLiteral("config"), QStringLiteral("singbox")});
  ASSERT_EQ(plain.code, 0) << plain.err.toStdString();
  EXPECT_EQ(Json::parse(plain.out.toStdString()).at("inbounds")[0].at("listen_port"), 10870);

  // This link decodes properly but holds only an empty section, so the content is refused with 1
  // rather than 2.
  const Result badWg = cli({QStringLiteral("config"), QStringLiteral("singbox"), QStringLiteral("--wg"),
                            QStringLiteral("wireguard://") + QString::fromLatin1(QByteArray("[Interface]\n").toBase64())});
  EXPECT_EQ(badWg.code, 1);
  EXPECT_EQ(badWg.err.trimmed(), QStringLiteral("incomplete WireGuard config"));
  // --secret by itself is refused, while the long call above passes it together with --clash-port.
  // The next two lines cover an unknown option and an option without its value.
  EXPECT_EQ(cli({QStringLiteral("config"), QStringLiteral("singbox"), QStringLiteral("--secret"), QStringLiteral("s")}).code, 2);
  EXPECT_EQ(cli({QStringLiteral("config"), QStringLiteral("singbox"), QStringLiteral("--bogus")}).code, 2);
  EXPECT_EQ(cli({QStringLiteral("config"), QStringLiteral("singbox"), QStringLiteral("--host")}).code, 2);
}

TEST(ConfigCli, WireGuard) {
  // Base64 in the URL alphabet without padding, followed by a display name. The part after # has
  // to be cut off before decoding.
  const QString link = QStringLiteral("wireguard://") +
                       QString::fromLatin1(kConf.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
                       QStringLiteral("#Tehran");
  const Result r = cli({QStringLiteral("wg"), link});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const Json w = Json::parse(r.out.toStdString());
  QStringList keys;
  for (auto it = w.begin(); it != w.end(); ++it) keys << QString::fromStdString(it.key());
  // The list is not alphabetical, so this pins the order in which the command writes its keys.
  // preSharedKey is written as null when the file has none, not left out.
  EXPECT_EQ(keys.join(QLatin1Char(',')),
            QStringLiteral("privateKey,publicKey,preSharedKey,host,port,addresses,dns,allowedIps,mtu,keepalive,dnsServer,endpoint"));
  EXPECT_EQ(w.at("host"), "wg.example.com");
  EXPECT_TRUE(w.at("preSharedKey").is_null());
  EXPECT_EQ(w.at("dnsServer"), "9.9.9.9");
  EXPECT_EQ(w.at("endpoint").at("peers")[0].at("address"), "wg.example.com");
  // A bare IPv4 address is completed to a single-host prefix, /32.
  EXPECT_EQ(w.at("endpoint").at("address").dump(), R"(["10.0.0.2/32"])");

  // An argument without the link scheme is taken as a file path, so a missing file is an input
  // error with code 1.
  const Result missing = cli({QStringLiteral("wg"), QStringLiteral("/nonexistent/x.conf")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_FALSE(missing.err.isEmpty());
  // An exclamation mark is outside the Base64 alphabet, so decoding fails before any WireGuard
  // field is looked at.
  const Result notWg = cli({QStringLiteral("wg"), QStringLiteral("wireguard://!!")});
  EXPECT_EQ(notWg.code, 1);
  EXPECT_TRUE(notWg.err.contains(QStringLiteral("Base64")));
}

TEST(ConfigCli, DomainAndBrand) {
  // Surrounding spaces, upper case, scheme, www, path and query are all stripped, leaving the bare
  // domain.
  const Result d = cli({QStringLiteral("domain"), QStringLiteral(" HTTPS://www.Digikala.com/search?q=x ")});
  EXPECT_EQ(d.code, 0);
  EXPECT_EQ(d.out, QStringLiteral("digikala.com\n"));
  // A single label has no domain to give: the reason goes to stderr and stdout stays empty.
  const Result none = cli({QStringLiteral("domain"), QStringLiteral("localhost")});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.out.isEmpty());
  EXPECT_FALSE(none.err.isEmpty());
  // The ending co.uk counts as one suffix, so the brand is the label before it; taking the second
  // label from the right would give "co".
  const Result b = cli({QStringLiteral("brand"), QStringLiteral("shop.amazon.co.uk")});
  EXPECT_EQ(b.code, 0);
  EXPECT_EQ(b.out, QStringLiteral("amazon\n"));
  EXPECT_EQ(cli({QStringLiteral("brand"), QStringLiteral("bing.com")}).code, 1);
  EXPECT_EQ(cli({QStringLiteral("domain")}).code, 2);
}
