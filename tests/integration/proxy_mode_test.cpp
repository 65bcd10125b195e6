// The proxy-only chain as the app builds it: the configuration builder's real xray.json and
// proxy.json, run by the cores' command lines from their core folder (the stand-ins), through a
// real VMess server to the target. Uses the product's fixed ports.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTcpSocket>

#include "support/harness.h"
#include "test_support.h"
#include "engine/configs.h"
#include "engine/clash.h"
#include "engine/cores.h"

using namespace kestro;
using namespace kestro::test;

namespace {

// A failed ASSERT_TRUE returns only from this helper, so the calling test goes on without the
// file. Closing happens when f goes out of scope, so the text is written out before a core is
// started on it.
void writeText(const QString& path, const QByteArray& text) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text);
}

std::unique_ptr<Child> startCore(const cores::Launch& launch) {
  return std::make_unique<Child>(launch.program, launch.arguments, coreEnvironment(), launch.workDir);
}

}  // namespace

TEST(ProxyModeFixedPorts, BuilderConfigurationsCarryTrafficThroughARealVmessServer) {
  ScopedEnv coreDir("KESTRO_CORE_DIR", standInCoreDir().toUtf8());
  Target target;
  // The HTTPS port is known only once target exists, so this has to come after it.
  ScopedEnv check("KESTRO_CHECK_HOST", QByteArray("localhost:") + QByteArray::number(target.httpsPort()));
  V2rayServer vmess(V2rayServer::Vmess);
  QTemporaryDir data;
  const QString secret = QStringLiteral("k7Hn2PqR9sTw");

  const ParsedLink link = configs::parseLink(vmess.link());
  const QString xrayFile = data.filePath(QStringLiteral("xray.json"));
  writeText(xrayFile, configs::xrayConfig(link).toUtf8());
  configs::SingboxOptions options;
  options.serverHosts = {link.address};
  options.secret = secret;
  options.clashPort = cores::kClashProxyPort;
  options.logFile = data.filePath(QStringLiteral("sing-box.log"));
  const QString proxyFile = data.filePath(QStringLiteral("proxy.json"));
  // The first argument picks the mode: false here gives the proxy-only configuration, where the
  // service tests pass true to get a TUN inbound.
  writeText(proxyFile, toJsonBytes(configs::singboxConfig(false, std::nullopt, options)));

  const auto xrayLaunch = cores::xrayTunnel(xrayFile);
  auto xray = startCore(xrayLaunch);
  // Xray must be listening before sing-box starts, since sing-box hands its traffic on to it. The
  // lambda reports whether the process still runs, and its output explains a failure.
  ASSERT_TRUE(run(cores::waitForPort(xrayLaunch.readyPort, [&] { return xray->running(); }))) << xray->output().toStdString();
  const auto boxLaunch = cores::singboxProxy(proxyFile, data.path());
  auto box = startCore(boxLaunch);
  ASSERT_TRUE(run(cores::waitForPort(boxLaunch.readyPort, [&] { return box->running(); }))) << box->output().toStdString();

  // The target is addressed by name, so it cannot leave directly.
  const Fetched plain = run(fetch(target.url(QStringLiteral("/bytes/50000")), Via::HttpProxy, cores::kMixedPort));
  // The 50000 bytes of this body are what the traffic total is compared with further down.
  EXPECT_EQ(plain.status, 200) << plain.error.toStdString();
  EXPECT_EQ(run(fetch(target.url(QStringLiteral("/generate_204"), true), Via::HttpProxy, cores::kMixedPort)).status, 204);
  EXPECT_EQ(run(fetch(target.url(QStringLiteral("/page")), Via::Socks5, cores::kMixedPort)).status, 200);
  // Xray's in-app HTTP inbound reaches the server too.
  EXPECT_EQ(run(fetch(target.url(QStringLiteral("/cdn-cgi/trace")), Via::HttpProxy, cores::kXrayHttpPort)).status, 200);

  {
    // Keeps one tunnel open while the clash API is asked, so the list has a live connection to
    // show. The fetches above must have left the list by then, as exactly one entry is expected.
    QTcpSocket held;
    held.connectToHost(QHostAddress::LocalHost, cores::kMixedPort);
    ASSERT_TRUE(held.waitForConnected(5000));
    held.write("CONNECT localhost:" + QByteArray::number(target.httpPort()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(held.waitForReadyRead(5000));
    ASSERT_TRUE(held.readAll().startsWith("HTTP/1.1 200"));
    const cores::Traffic traffic = cores::parseTraffic(
        run(cores::clashGet(cores::kClashProxyPort, secret, QString::fromLatin1(cores::kConnectionsPath), 3000)));
    // A lower bound, because the total also counts the other fetches: 50000 from the first body
    // plus whatever the rest brought.
    EXPECT_GE(traffic.downloadTotal, 50000);
    // Fatal on a mismatch, since the next lines index element 0.
    ASSERT_EQ(traffic.connections.size(), 1u);
    EXPECT_EQ(traffic.connections[0]["chains"], Json::array({"proxy"}));
    EXPECT_EQ(traffic.connections[0]["metadata"]["host"], "localhost");
  }
  EXPECT_GT(run(cores::clashDelay(cores::kClashProxyPort, secret, 6000)), 0);

  QFile log(data.filePath(QStringLiteral("sing-box.log")));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_TRUE(log.readAll().contains("outbound/socks[proxy]: outbound connection to localhost:"));

  // Proof of the path: without the server nothing passes any more.
  vmess.stop();
  // Only the VMess server was stopped, not the cores, so status 0 (no HTTP answer) and a delay of
  // -1 show that neither has another way out.
  EXPECT_EQ(run(fetch(target.url(QStringLiteral("/page")), Via::HttpProxy, cores::kMixedPort)).status, 0);
  EXPECT_EQ(run(cores::clashDelay(cores::kClashProxyPort, secret, 6000)), -1);
}
