// Locations and command lines of the tunnel cores, the port wait, and reading clash answers.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTcpSocket>

#include "test_support.h"
#include "engine/core_errors.h"
#include "engine/clash.h"
#include "engine/core_os.h"
#include "engine/cores.h"

using namespace kestro;

TEST(CoreErrors, KindsAreCoreErrorsAndCancelledSaysSo) {
  try {
    // Caught below as the base class, so a kind that did not derive from CoreError would escape
    // and fail the test. Cancelled takes no text and brings its own.
    throw Cancelled();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("cancelled"));
  }
  try {
    throw NoTrafficError(QStringLiteral("no internet"));
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("no internet"));
    // errorText() is given the exception being handled, so it has to be called inside the handler;
    // outside it std::current_exception() is null.
    EXPECT_EQ(errorText(std::current_exception()), QStringLiteral("no internet"));
  }
}

TEST(Cores, LocationsFollowTheCoreDirSetting) {
  {
    // The setting ends in a slash and the answer does not, so joining a file name to the folder
    // gives a single slash.
    test::ScopedEnv env("KESTRO_CORE_DIR", "/opt/cores/");
    EXPECT_EQ(cores::coreDir(), QStringLiteral("/opt/cores"));
    EXPECT_EQ(cores::xrayPath(), QStringLiteral("/opt/cores/") + cores::exeName(QStringLiteral("kestro-xray")));
    EXPECT_EQ(cores::singboxPath(), QStringLiteral("/opt/cores/") + cores::exeName(QStringLiteral("kestro-singbox")));
    // Messages name the folder that was looked in, and why that one.
    EXPECT_EQ(cores::coreFolder().chosenBy, QStringLiteral("KESTRO_CORE_DIR"));
  }
  // An empty value counts as no setting, and the folder falls back to the one beside the program.
  test::ScopedEnv env("KESTRO_CORE_DIR", "");
  EXPECT_EQ(cores::coreDir(), QCoreApplication::applicationDirPath() + QStringLiteral("/core"));
  EXPECT_EQ(cores::coreFolder().chosenBy, QStringLiteral("beside the program"));
#ifdef Q_OS_WIN
  EXPECT_EQ(cores::exeName(QStringLiteral("kestro-xray")), QStringLiteral("kestro-xray.exe"));
#else
  EXPECT_EQ(cores::exeName(QStringLiteral("kestro-xray")), QStringLiteral("kestro-xray"));
#endif
}

TEST(Cores, AnInstallationUnderAPrefixKeepsItsCoresInItsLibraryFolder) {
  test::ScopedEnv env("KESTRO_CORE_DIR", "");
  QTemporaryDir root;
  const QString p = root.path();
  // Under the temporary root, usr and opt get a lib/kestro folder and home does not, so the rows
  // below can lack either half of an installation.
  for (const char* dir : {"usr/bin", "usr/lib/kestro", "home/bin", "opt/tools", "opt/lib/kestro"})
    ASSERT_TRUE(QDir(p).mkpath(QString::fromLatin1(dir)));
  struct Case {
    const char* programDir;
    const char* prefix;  // "" when it is no installation
  };
  // Two things make an installation: the program lies in a bin folder, and lib/kestro exists next
  // to that folder. The rows with a trailing slash and with .. show that the path is cleaned
  // before it is judged.
  const Case cases[] = {
      {"usr/bin", "usr"},
      {"usr/bin/", "usr"},
      {"usr/lib/../bin", "usr"},
      {"home/bin", ""},     // a bin folder of a user's, without the installation's library folder
      {"opt/tools", ""},    // an installation's library folder, but the program lies elsewhere
      {"missing/bin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.programDir);
    const QString dir = p + QLatin1Char('/') + QString::fromLatin1(c.programDir);
    const std::optional<QString> prefix = cores::installedPrefix(dir);
    const cores::CoreFolder folder = cores::coreFolder(dir);
    if (*c.prefix) {
      const QString want = p + QLatin1Char('/') + QString::fromLatin1(c.prefix);
      ASSERT_TRUE(prefix.has_value());
      EXPECT_EQ(*prefix, want);
      // Only lib/kestro was created, not the core folder in it: an installation is recognised even
      // when its cores are absent, and the path still names where they belong.
      EXPECT_EQ(folder.path, want + QStringLiteral("/lib/kestro/core"));
      EXPECT_EQ(folder.chosenBy, QStringLiteral("installed under ") + want);
    } else {
      EXPECT_FALSE(prefix.has_value()) << prefix->toStdString();
      EXPECT_EQ(folder.path, QDir::cleanPath(dir) + QStringLiteral("/core"));
      EXPECT_EQ(folder.chosenBy, QStringLiteral("beside the program"));
    }
  }
  // The setting comes first, installed or not.
  test::ScopedEnv set("KESTRO_CORE_DIR", "/srv/cores");
  // usr/bin is a recognised installation in this tree, so the setting wins against a real
  // alternative.
  EXPECT_EQ(cores::coreFolder(p + QStringLiteral("/usr/bin")).path, QStringLiteral("/srv/cores"));
}

TEST(Cores, CommandLinesOfTheFourUses) {
  test::ScopedEnv env("KESTRO_CORE_DIR", "/c");
  const auto tunnel = cores::xrayTunnel(QStringLiteral("/d/xray.json"));
  EXPECT_EQ(tunnel.program, cores::xrayPath());
  EXPECT_EQ(tunnel.arguments, (QStringList{"run", "-c", "/d/xray.json"}));
  EXPECT_EQ(tunnel.workDir, QStringLiteral("/c"));
  EXPECT_EQ(tunnel.readyPort, 10871);
  EXPECT_EQ(tunnel.ports, (QList<quint16>{10871, 10872}));  // what must be free before it starts

  // The count of 3 takes one port each, upwards from 10900.
  const auto ping = cores::xrayPing(QStringLiteral("/d/ping.json"), 3);
  EXPECT_EQ(ping.arguments, (QStringList{"run", "-c", "/d/ping.json"}));
  EXPECT_EQ(ping.readyPort, 10902);  // the last of 10900, 10901, 10902
  EXPECT_EQ(ping.ports, (QList<quint16>{10900, 10901, 10902}));

  const auto proxy = cores::singboxProxy(QStringLiteral("/d/proxy.json"), QStringLiteral("/d"));
  EXPECT_EQ(proxy.program, cores::singboxPath());
  // Here -D gives sing-box /d as its own working directory, while the process itself is started in
  // /c, the core folder.
  EXPECT_EQ(proxy.arguments, (QStringList{"run", "-c", "/d/proxy.json", "-D", "/d", "--disable-color"}));
  EXPECT_EQ(proxy.workDir, QStringLiteral("/c"));
  EXPECT_EQ(proxy.readyPort, 10870);
  EXPECT_EQ(proxy.ports, (QList<quint16>{10870, 10875}));

  const auto wg = cores::singboxWgPing(QStringLiteral("/d/wgping.json"));
  EXPECT_EQ(wg.arguments, (QStringList{"run", "-c", "/d/wgping.json", "--disable-color"}));
  EXPECT_EQ(wg.readyPort, 10876);
}

TEST(Cores, DelayPathEncodesTheWholeUrl) {
  // The target is a value inside another URL's query, so its own separators must be encoded. In
  // the second example a bare & would end the value after a=b and turn c into a parameter of the
  // clash request.
  EXPECT_EQ(cores::delayPath(6000, QStringLiteral("https://www.gstatic.com/generate_204")),
            QStringLiteral("/proxies/proxy/delay?timeout=6000&url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204"));
  EXPECT_EQ(cores::delayPath(5000, QStringLiteral("https://localhost:8443/generate_204?a=b&c")),
            QStringLiteral("/proxies/proxy/delay?timeout=5000&url=https%3A%2F%2Flocalhost%3A8443%2Fgenerate_204%3Fa%3Db%26c"));
}

TEST(Cores, TrafficFromConnectionsAnswer) {
  const auto t = cores::parseTraffic(parseJson(QByteArray(
      R"({"downloadTotal":1234,"uploadTotal":56,"connections":[{"chains":["proxy"],"rule":"final"}],"memory":0})")));
  EXPECT_EQ(t.downloadTotal, 1234);
  EXPECT_EQ(t.uploadTotal, 56);
  ASSERT_EQ(t.connections.size(), 1u);
  EXPECT_EQ(t.connections[0]["chains"][0], "proxy");
  // sing-box sends null instead of an empty list when nothing is open.
  const auto empty = cores::parseTraffic(parseJson(QByteArray(R"({"downloadTotal":0,"uploadTotal":0,"connections":null})")));
  // null becomes an empty array, so a caller can loop over the connections without a check of its
  // own.
  EXPECT_TRUE(empty.connections.is_array());
  EXPECT_TRUE(empty.connections.empty());
}

TEST(Cores, PortWaitSeesAListener) {
  QTcpServer server;
  // Port 0 lets the system pick a free port, so the test cannot clash with another program's fixed
  // one.
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  // The callback says whether the core is still running; as long as it returns true the wait may
  // go on.
  EXPECT_TRUE(test::run(cores::waitForPort(server.serverPort(), [] { return true; })));
}

TEST(Cores, PortWaitGivesUpAtOnceWhenTheCoreHasExited) {
  ManualClock clock;
  int asked = 0;
  TaskProbe<bool> probe(cores::waitForPort(1, [&asked] {
    ++asked;
    return false;
  }, clock));
  // No time passes here, so the answer must come without a single pause. The first false from the
  // callback is enough, which is why it is asked exactly once.
  clock.advance(0);
  ASSERT_TRUE(probe.done());
  EXPECT_FALSE(probe.get());
  EXPECT_EQ(asked, 1);
}

TEST(Cores, PortWaitGivesUpAfterTheSamePausesAsEightyAttemptsThirtyMillisecondsApart) {
  ManualClock clock;
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  // Taken from a real listener that is closed right after, which gives a port that was free a
  // moment ago.
  const quint16 port = server.serverPort();
  server.close();  // nothing listens there now
  int asked = 0;
  TaskProbe<bool> probe(cores::waitForPort(port, [&asked] {
    ++asked;
    return true;
  }, clock));
  const qint64 start = clock.nowMs();
  // Connection attempts go through real sockets while the pauses use the manual clock, so each
  // round handles events before it moves time on by 5 ms. The limit on rounds keeps a wait that
  // never ends from hanging the run.
  for (int i = 0; i < 200'000 && !probe.done(); ++i) {
    QCoreApplication::processEvents();
    clock.advance(5);
  }
  ASSERT_TRUE(probe.done());
  EXPECT_FALSE(probe.get());
  // The first pauses are short, so it takes more attempts than 80 for the same wait.
  EXPECT_GT(asked, 80);
  // The upper bound shows that the short first pauses grow longer; if they stayed short, 2400 ms
  // would hold far more attempts.
  EXPECT_LT(asked, 120);
  // 80 * 30 is 2400 ms of pauses.
  EXPECT_GE(clock.nowMs() - start, 80 * 30);
  // The manual clock also moves while a real attempt is settling, so 150 ms is allowed for each
  // one and 50 ms on top: with 100 attempts the limit is 2400 + 15000 + 50 = 17450 ms.
  EXPECT_LE(clock.nowMs() - start, 80 * 30 + asked * 150 + 50);
}

TEST(Cores, PortWaitNoticesAListenerWithinMillisecondsOfItsStart) {
  ManualClock clock;
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  const quint16 port = server.serverPort();
  // Closed again so that the first attempts are refused; the same port number is opened later.
  server.close();
  TaskProbe<bool> probe(cores::waitForPort(port, [] { return true; }, clock));
  // The core starts listening 30 ms after its start; each millisecond the refused attempts of
  // that moment settle before the clock moves on.
  qint64 listening = -1;
  for (int ms = 0; ms < 200 && !probe.done(); ++ms) {
    if (ms == 30) {
      ASSERT_TRUE(server.listen(QHostAddress::LocalHost, port));
      listening = clock.nowMs();
    }
    // Ends early once the probe is done, so the clock does not run on after the answer and spoil
    // the measured delay.
    for (int i = 0; i < 20 && !probe.done(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    clock.advance(1);
  }
  ASSERT_TRUE(probe.done());
  EXPECT_TRUE(probe.get());
  // Counted from the moment of listening, so the pauses must still be only a few milliseconds long
  // 30 ms into the wait.
  EXPECT_LE(clock.nowMs() - listening, 6);
}

namespace {
// A loopback server that answers every request with `reply` (or never, when it is empty).
struct FakeClash {
  QTcpServer server;
  QByteArray reply;
  // Gathers every read, since a request can arrive in pieces. It is not cleared between requests,
  // so a test that compares it uses a new server for each one.
  QByteArray lastRequest;
  explicit FakeClash(QByteArray r) : reply(std::move(r)) {
    server.listen(QHostAddress::LocalHost, 0);
    // The connection ends with `server`, which is a member, so the captured this is valid whenever
    // the lambda runs.
    QObject::connect(&server, &QTcpServer::newConnection, [this]() {
      QTcpSocket* s = server.nextPendingConnection();
      QObject::connect(s, &QTcpSocket::readyRead, s, [this, s]() {
        lastRequest += s->readAll();
        // The blank line ends the headers, and a GET has no body to wait for. Answering sooner
        // could leave lastRequest incomplete when the test reads it.
        if (!reply.isEmpty() && lastRequest.contains("\r\n\r\n")) {
          s->write(reply);
          // Qt closes the socket only after the pending bytes are written, so the reply is not cut
          // short.
          s->disconnectFromHost();
        }
      });
    });
  }
};
}  // namespace

TEST(Cores, ClashDelayReadsTheNumberAndCountsEverythingElseAsFailure) {
  // This host and port become part of the address the core is told to test, so they appear in the
  // request line in encoded form, the colon as %3A.
  test::ScopedEnv host("KESTRO_CHECK_HOST", "check.example:8443");
  struct Case {
    const char* reply;
    int delay;
  };
  // After the good answer come a missing delay, a delay that is text, an error status with a JSON
  // body, and a body that is not JSON. Each must give -1 and not an exception.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"delay\":123}", 123},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"delay\":\"fast\"}\n", -1},
      {"HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 21\r\n\r\n{\"message\":\"Timeout\"}", -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", -1},
  };
  for (const Case& c : cases) {
    // A new server for each row, so that lastRequest holds this row's request alone.
    FakeClash clash(c.reply);
    EXPECT_EQ(test::run(cores::clashDelay(clash.server.serverPort(), QStringLiteral("Sec2et"), 6000)), c.delay) << c.reply;
    EXPECT_TRUE(clash.lastRequest.startsWith(
        "GET /proxies/proxy/delay?timeout=6000&url=https%3A%2F%2Fcheck.example%3A8443%2Fgenerate_204 HTTP/1.1\r\n"));
    // The line breaks on both sides make this match one whole header line.
    EXPECT_TRUE(clash.lastRequest.contains("\r\nAuthorization: Bearer Sec2et\r\n"));
  }
}

TEST(Cores, ClashRequestIsBoundedWhenNoAnswerComes) {
  ManualClock clock;
  FakeClash silent({});
  TaskProbe<Json> probe(cores::clashGet(silent.server.serverPort(), QStringLiteral("s"), QStringLiteral("/connections"), 2000, clock));
  const qint64 start = clock.nowMs();
  // The request uses a real socket and the time limit uses the manual clock, so both are driven in
  // turn, 10 ms a round.
  for (int i = 0; i < 10'000 && !probe.done(); ++i) {
    QCoreApplication::processEvents();
    clock.advance(10);
  }
  ASSERT_TRUE(probe.done());
  // A failed request counts as done as well; the probe keeps the exception and get() throws it.
  EXPECT_THROW(probe.get(), TimeoutError);
  EXPECT_GE(clock.nowMs() - start, 2000);
  // The clock moves in steps of 10 ms while the socket works, so up to 100 ms past the limit is
  // accepted.
  EXPECT_LE(clock.nowMs() - start, 2100);
}

namespace {

// Says what `sing-box version` prints; counts how often it is asked.
struct VersionOs final : CoreOs {
  // nullopt means no output at all, which is a different case from an output that names no
  // version.
  std::optional<QByteArray> said;
  int asked = 0;
  // The version question goes through output() alone, so the other overrides start nothing and
  // change nothing.
  qint64 start(const QString&, const QStringList&, const QString&) override { return 0; }
  bool alive(qint64) override { return false; }
  std::optional<QString> imagePath(qint64) override { return std::nullopt; }
  void end(qint64) override {}
  void proxyOn() override {}
  void proxyOff() override {}
  bool proxyIsOurs() override { return false; }
  QCoro::Task<std::optional<QByteArray>> output(QString, QStringList args, qint64, Clock&) override {
    ++asked;
    // EXPECT and not ASSERT: ASSERT leaves with a plain return, which a coroutine does not allow.
    EXPECT_EQ(args, QStringList{QStringLiteral("version")});
    co_return said;
  }
};

}  // namespace

// What we write needs sing-box 1.12 (typed DNS servers, the default domain resolver); 1.11
// refuses the whole file. A core that does not say its version is left to try.
TEST(Cores, SingboxOlderThanNeededIsNamed) {
  EXPECT_EQ(cores::singboxNeededText(), QStringLiteral("1.12.0"));
  // tooOld is the version that was found when it is too old; nullopt means that the core may be
  // tried.
  struct Case {
    std::optional<QByteArray> output;
    std::optional<QString> tooOld;
  };
  QTemporaryDir dir;
  int n = 0;
  // Versions are compared number by number and not as text: 1.8.0 is older than 1.12.0, although 8
  // sorts after 1 as a character. 1.12.0-beta.3 is let through like 1.12.0, and outputs without a
  // sing-box version are not called too old.
  for (const Case& c : {
           Case{QByteArray("sing-box version 1.13.2\n\nEnvironment: go1.24.4 linux/amd64\nTags: with_gvisor\n"), std::nullopt},
           Case{QByteArray("sing-box version 1.12.0\n"), std::nullopt},
           Case{QByteArray("sing-box version 2.0.1\n"), std::nullopt},
           Case{QByteArray("sing-box version 1.11.15\n\nEnvironment: go1.23 windows/amd64\n"), QStringLiteral("1.11.15")},
           Case{QByteArray("sing-box version 1.8.0\n"), QStringLiteral("1.8.0")},
           Case{QByteArray("sing-box version 1.12.0-beta.3\n"), std::nullopt},
           Case{QByteArray("sing-box version unknown\n"), std::nullopt},
           Case{QByteArray("Xray 26.7.28 (Xray, Penetrates Everything.)\n"), std::nullopt},
           Case{std::nullopt, std::nullopt},
       }) {
    // Each case its own file: the answer is kept per file.
    const QString program = dir.filePath(QStringLiteral("kestro-singbox-%1").arg(++n));
    QFile f(program);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The content does not matter, since the file is not run: VersionOs answers in its place.
    f.write("x");
    f.close();
    VersionOs os;
    os.said = c.output;
    EXPECT_EQ(test::run(cores::singboxTooOld(os, program)), c.tooOld) << c.output.value_or("(none)").toStdString();
    EXPECT_EQ(os.asked, 1);
  }
  // Asked once per file; a file replaced on disk is asked again.
  const QString program = dir.filePath(QStringLiteral("kestro-singbox"));
  {
    QFile f(program);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
  }
  VersionOs os;
  os.said = QByteArray("sing-box version 1.10.7\n");
  EXPECT_EQ(test::run(cores::singboxTooOld(os, program)), QStringLiteral("1.10.7"));
  EXPECT_EQ(test::run(cores::singboxTooOld(os, program)), QStringLiteral("1.10.7"));
  // The second call got the same text without asking, so the answer was kept from the first.
  EXPECT_EQ(os.asked, 1);
  {
    QFile f(program);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The replacement is 11 bytes and the old content 3, so the files differ in size even if both
    // are written within one tick of the file time.
    f.write("the new one");
  }
  os.said = QByteArray("sing-box version 1.13.2\n");
  EXPECT_EQ(test::run(cores::singboxTooOld(os, program)), std::nullopt);
  // The count shows that the new answer comes from a second question and not from the one that was
  // kept.
  EXPECT_EQ(os.asked, 2);
}

// Xray's version is the first word after its name; look-alikes (V2Ray) say none, and the
// oldest we take is the one that reads certificate pins and mKCP's finalmask.
TEST(Cores, XrayVersionsAgainstTheOldestThatReadsWhatWeWrite) {
  EXPECT_EQ(cores::neededText(cores::Core::xray), QStringLiteral("26.6.1"));
  struct Case {
    QByteArray output;
    std::optional<QList<int>> version;
    bool older;
  };
  // Numbers are compared from the left: 26.1.31 is older than 26.6.1 because 1 is below 6,
  // whatever the third number is. A first word other than Xray, or a word after it that is no
  // number, gives no version.
  for (const Case& c : {
           Case{"Xray 26.7.28 (Xray, Penetrates Everything.) 9a1b2c3 (go1.24.4 linux/amd64)\nA unified platform for anti-censorship.\n",
                QList<int>{26, 7, 28}, false},
           Case{"Xray 26.6.1 (Xray, Penetrates Everything.) Custom (go1.24 windows/amd64)\n", QList<int>{26, 6, 1}, false},
           Case{"Xray 26.1.31 (Xray, Penetrates Everything.) abc (go1.24 linux/amd64)\n", QList<int>{26, 1, 31}, true},
           Case{"Xray 1.8.24 (Xray, Penetrates Everything.) 79ebc5c (go1.23.1 linux/amd64)\n", QList<int>{1, 8, 24}, true},
           Case{"V2Ray 4.34.0 (V2Fly, a community-driven edition of V2Ray.) Custom (go1.19.8 linux/amd64)\n", std::nullopt, false},
           Case{"sing-box version 1.13.2\n", std::nullopt, false},
           Case{"Xray version unknown\n", std::nullopt, false},
       }) {
    SCOPED_TRACE(c.output.constData());
    const auto version = cores::xrayVersion(c.output);
    EXPECT_EQ(version, c.version);
    // Without a version there is nothing to compare, so `older` has no meaning in those rows.
    if (version) {
      EXPECT_EQ(cores::olderThanNeeded(cores::Core::xray, *version), c.older);
    }
  }
  // Asked through the core itself, as a start asks it.
  QTemporaryDir dir;
  const QString program = dir.filePath(QStringLiteral("kestro-xray"));
  QFile f(program);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
  f.close();
  VersionOs os;
  os.said = QByteArray("Xray 25.10.15 (Xray, Penetrates Everything.) abc (go1.25 linux/amd64)\n");
  // 25.10.15 is too old by its first number alone, although 10 is more than 6. The text returned
  // is the version that was found, not the one that is needed.
  EXPECT_EQ(test::run(cores::tooOld(os, cores::Core::xray, program)), QStringLiteral("25.10.15"));
}
