// The Xray stand-in must accept the configurations we write, for every protocol and transport
// v2ray knows: it checks them as current Xray's loader does, then v2ray reads them. REALITY,
// Vision, gRPC, HTTPUpgrade, XHTTP, Hysteria 2 and the 2022 Shadowsocks ciphers are Xray's alone
// and are checked against the loader's rules in the unit tests.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "engine/configs.h"

using namespace kestro;

namespace {

const char* const kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Check {
  bool ok;
  QString output;
};

// Runs `kestro-xray run -test -c FILE` (the stand-in) on the configuration text.
Check coreAccepts(const QString& config) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("xray.json"));
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {false, QStringLiteral("cannot write ") + path};
  f.write(config.toUtf8());
  f.close();
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral(KESTRO_TEST_CORE_DIR "/kestro-xray"), {QStringLiteral("run"), QStringLiteral("-test"), QStringLiteral("-c"), path});
  if (!p.waitForFinished(30'000)) {
    p.kill();
    p.waitForFinished();
    return {false, QStringLiteral("v2ray did not finish")};
  }
  const QString out = QString::fromUtf8(p.readAll());
  return {p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 && out.contains(QStringLiteral("Configuration OK")),
          out};
}

QString vmess(const char* json) {
  return QStringLiteral("vmess://") + QString::fromLatin1(QByteArray(json).toBase64());
}

QStringList links() {
  const QString id = QString::fromLatin1(kId);
  QStringList l;
  for (const char* q : {"type=tcp&security=none", "type=tcp&headerType=http&host=a.example.com&path=%2Fx&security=tls&sni=a.example.com",
                        "type=ws&path=%2Fws&host=cdn.example.com&security=tls&sni=cdn.example.com&alpn=h2,http/1.1&fp=chrome",
                        "type=ws&security=none", "type=ws&security=tls&allowInsecure=1", "type=kcp&headerType=none&seed=abc",
                        "type=kcp", "type=tcp&security=tls&pcs=5480a1ab23d4e69c3c41c5dbb4d76cac8a5c8a1cd54e6a71c21b1d30f2c8ff8e"})
    l << QStringLiteral("vless://%1@v.example.com:443?encryption=none&%2#vless").arg(id, QString::fromLatin1(q));
  l << QStringLiteral("vless://%1@[2001:db8::1]:443?type=ws&security=tls#v6").arg(id);
  l << vmess(R"({"v":"2","ps":"vm","add":"m.example.com","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0",
               "scy":"auto","net":"ws","type":"none","host":"cdn.example.com","path":"/vm","tls":"tls","sni":"cdn.example.com"})");
  l << vmess(R"({"add":"m.example.com","port":8080,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":0,"scy":"aes-128-gcm",
               "net":"tcp","type":"http","host":"a.example.com","path":"/"})");
  l << vmess(R"({"add":"m.example.com","port":"9000","id":"b831381d-6324-4d53-ad4f-8cda48b30811","net":"kcp","type":"none",
               "path":"seed","scy":"chacha20-poly1305"})");
  l << QStringLiteral("vmess://%1@u.example.com:80?encryption=none&type=ws&path=%2Fp&security=tls").arg(id);
  l << QStringLiteral("trojan://p%40ss@t.example.com:443?sni=t.example.com#trojan");
  l << QStringLiteral("trojan://pw@t.example.com:443?type=ws&path=%2Ft&host=t.example.com#trojan-ws");
  for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "chacha20-poly1305"})
    l << QStringLiteral("ss://%1@[::1]:8388#ss")
             .arg(QString::fromLatin1(QByteArray(method).append(":secret").toBase64(QByteArray::Base64UrlEncoding |
                                                                                     QByteArray::OmitTrailingEquals)));
  l << QStringLiteral("socks://127.0.0.1:1080");
  l << QStringLiteral("socks://user:pass@127.0.0.1:1080");
  return l;
}

}  // namespace

TEST(XrayCore, AcceptsTheServerConfigurations) {
  ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("v2ray")).isEmpty()) << "scripts/install-deps installs v2ray";
  for (const QString& link : links()) {
    const Check c = coreAccepts(configs::xrayConfig(parseLink(link)));
    EXPECT_TRUE(c.ok) << link.toStdString() << "\n" << c.output.toStdString();
  }
}

TEST(XrayCore, AcceptsTheLatencyTesterConfiguration) {
  QList<ParsedLink> parsed;
  for (const QString& link : links()) parsed << parseLink(link);
  const Check c = coreAccepts(configs::pingConfig(parsed));
  EXPECT_TRUE(c.ok) << c.output.toStdString();
}

TEST(XrayCore, RejectsWhatItCannotRun) {
  // The check above is only worth something if the core does say no: a cipher the parser would
  // not let through, and one of the fields current Xray removed.
  QString bad = configs::xrayConfig(parseLink(QStringLiteral("ss://aes-128-gcm:pw@s.example.com:8388")));
  bad.replace(QStringLiteral("aes-128-gcm"), QStringLiteral("aes-999-gcm"));
  EXPECT_FALSE(coreAccepts(bad).ok);
  Json insecure = Json::parse(configs::xrayConfig(parseLink(QStringLiteral("trojan://pw@t.example.com:443"))).toStdString());
  insecure["outbounds"][0]["streamSettings"]["tlsSettings"]["allowInsecure"] = true;
  const Check refused = coreAccepts(QString::fromStdString(insecure.dump()));
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.output.contains(QStringLiteral("allowInsecure"))) << refused.output.toStdString();
}
