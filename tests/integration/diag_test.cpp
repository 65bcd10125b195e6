// The traffic verification through a real proxy-only chain: the sing-box stand-in on the mixed
// port → the Xray stand-in → a real VMess server → the target, which the probes address by name
// so that nothing can leave directly. Uses the product's fixed mixed port.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include "kit/files.h"
#include "servers.h"
#include "support/harness.h"
#include "test_support.h"
#include "engine/cores.h"
#include "engine/diag.h"

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;

namespace {

class FixedDelay : public DiagRunner {
 public:
  QCoro::Task<int> connectedDelay() override { co_return 42; }
};

// The lines of a diagnostics file from the last one starting with `from` on, without time stamps.
QStringList linesFrom(const QString& file, const QString& from) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return {};
  static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
  QStringList out;
  for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
    const bool entry = stamp.match(line).hasMatch();
    const QString text = entry ? line.mid(13) : line;
    if (entry && text.startsWith(from)) out.clear();
    out << text;
  }
  return out;
}

bool has(const QStringList& lines, const QString& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(prefix); });
}

}  // namespace

TEST(DiagFixedPorts, VerifyPassesThroughARealChainAndFailsWhenTheServerStops) {
  FreshData data;
  Target target;
  const QString checkUrl = target.url(QStringLiteral("/generate_204"));
  ScopedEnv check("KESTRO_CHECK_HTTP_URL", checkUrl.toUtf8());
  ScopedEnv trace("KESTRO_TRACE_URL", target.url(QStringLiteral("/cdn-cgi/trace")).toUtf8());
  ScopedEnv host("KESTRO_CHECK_HOST", QByteArray("localhost:") + QByteArray::number(target.httpsPort()));
  ScopedEnv telegram("KESTRO_TELEGRAM_API_HOST", QByteArray("localhost:") + QByteArray::number(target.httpsPort()));
  ScopedEnv ca("KESTRO_CA_FILE", testCa().caFile.toUtf8());
  ScopedEnv coreDir("KESTRO_CORE_DIR", standInCoreDir().toUtf8());

  V2rayServer vmess(V2rayServer::Vmess);
  const quint16 socks = freePort(), clash = freePort();
  StandInXray xray(xrayClientConfig(vmess.outbound(), socks));
  ASSERT_TRUE(xray.ready()) << xray.process().output().toStdString();
  // sing-box as the app runs it in proxy-only mode: its log lands in the data folder.
  const QString secret = QStringLiteral("k7Hn2PqR9sTw");
  const QString proxyFile = dataDir() + QStringLiteral("/proxy.json");
  {
    QFile f(proxyFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(toJsonBytes(singboxProxyConfig(cores::kMixedPort, socks, clash, secret)));
  }
  const cores::Launch launch = cores::singboxProxy(proxyFile, dataDir());
  Child box(launch.program, launch.arguments, coreEnvironment(), launch.workDir);
  ASSERT_TRUE(waitForPort(cores::kMixedPort, &box)) << box.output().toStdString();

  const auto server = Server::fromLink(1, QStringLiteral("Test VMess"), vmess.link());
  auto runner = std::make_shared<FixedDelay>();
  {
    const auto diag = Diag::start(*server, false, {});
    EXPECT_TRUE(run(diag->verify(runner, clash, secret, [] { return false; }, std::nullopt, 5s)));
    run(diag->detailsWritten());
    const QStringList lines = linesFrom(diag->file(), QStringLiteral("connect: "));
    EXPECT_TRUE(has(lines, QStringLiteral("RESULT: traffic passes ✓ in "))) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(target.requests().contains(QStringLiteral("http GET localhost:%1 /generate_204").arg(target.httpPort())));
    // sing-box saw the probes' bytes; the details looked through the tunnel.
    EXPECT_GT(diag->downloadTotal(), 0);
    EXPECT_TRUE(has(lines, QStringLiteral("sing-box totals ↓%1 ↑").arg(diag->downloadTotal())));
    EXPECT_TRUE(lines.contains(QStringLiteral("server delay: 42 ms")));
    EXPECT_TRUE(has(lines, QStringLiteral("DNS localhost → ")));
    EXPECT_TRUE(has(lines, QStringLiteral("HTTP https://localhost:%1/ → 200 in ").arg(target.httpsPort())));
    EXPECT_TRUE(has(lines, QStringLiteral("routes:")));
    // The tail of sing-box's own log, which routed the probes to "proxy".
    EXPECT_TRUE(has(lines, QStringLiteral("sing-box log (last 40):")));
    EXPECT_TRUE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("outbound/socks[proxy]: outbound connection to localhost:")));
  }

  // Proof of the path: without the server the same probes no longer reach the target.
  vmess.stop();
  const qsizetype served = target.requests().size();
  {
    const auto diag = Diag::start(*server, false, {});
    EXPECT_FALSE(run(diag->verify(runner, clash, secret, [] { return false; }, std::nullopt, 3s)));
    const QStringList lines = linesFrom(diag->file(), QStringLiteral("connect: "));
    EXPECT_TRUE(lines.contains(QStringLiteral("RESULT: no traffic after 3 s → disconnecting"))) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(has(lines, QStringLiteral("RESULT: traffic passes")));
    EXPECT_TRUE(has(lines, QStringLiteral("HTTP %1 → ").arg(checkUrl)));
    // The details were collected before verify returned.
    EXPECT_GE(diag->downloadTotal(), 0);
    EXPECT_TRUE(has(lines, QStringLiteral("sing-box log (last 40):")));
  }
  EXPECT_EQ(target.requests().size(), served);
}
