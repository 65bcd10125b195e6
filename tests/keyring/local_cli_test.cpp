// kestro-cli on the local configs, as a user runs it: real processes, a private data folder,
// and a real keyring (with-keyring.sh) for the secure store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "kit/json.h"
#include "kit/secure_store.h"
#include "l10n/lookup.h"
#include "support/http_test_server.h"
#include "support/zip_writer.h"
#include "test_support.h"

using namespace kestro;
using kestro::test::run;

namespace {

const QString kId = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");
const QString kPriv = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
const QString kPub = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

// The three-argument arg() fills all placeholders in one pass, so a "%2" inside a host or name
// would stay as it is. The name goes into the fragment unescaped, so callers keep to plain
// characters.
QString vless(const QString& host, const QString& name) {
  return QStringLiteral("vless://%1@%2:443?security=none&type=tcp#%3").arg(kId, host, name);
}

// Both helpers that run the program fill this by position, so the order code, out, err matters.
struct Result {
  int code;
  QString out, err;
};

// GoogleTest builds a new fixture object for each test, so _home is a fresh folder every time and
// goes away with the object. The keyring outlives it, which is why SetUp has to clear it.
class LocalCli : public ::testing::Test {
 protected:
  // The removal goes through this process's own SecureStore, which reaches the same keyring as the
  // child processes. The tests expect literal ids starting at -1001, so entries left by an earlier
  // test would upset them.
  void SetUp() override {
    // One keyring serves the whole run; every test starts without local configs.
    run(SecureStore::I().remove(QStringLiteral("local_services")));
  }

  // Runs kestro-cli while this process's event loop keeps serving the test servers.
  Result cli(const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the data folder is redirected. The rest of the environment is inherited, so the child
    // still finds the D-Bus session on which the keyring lives.
    env.insert(QStringLiteral("LOCALAPPDATA"), _home.path());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KESTRO_CLI_PATH), args);
    p.waitForStarted();
    if (!input.isEmpty()) p.write(input);
    // Closing takes effect once the pending input has been written. It gives `import -` its end of
    // input; without it, a command that reads to the end would wait until the time limit.
    p.closeWriteChannel();
    QElapsedTimer timer;
    timer.start();
    // A single long waitForFinished() would stop this process's event loop, and a TestServer
    // living here could not answer the child's request. Each pass therefore serves events for up
    // to 20 ms, then gives the child up to 5 ms, within 60 seconds overall.
    while (p.state() != QProcess::NotRunning && timer.elapsed() < 60'000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      p.waitForFinished(5);
    }
    if (p.state() != QProcess::NotRunning) {
      p.kill();
      p.waitForFinished();
    }
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
  }

  Json configs() {
    const Result r = cli({QStringLiteral("configs"), QStringLiteral("--json")});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and only compiles in void
    // functions.
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    return parseJson(r.out);
  }

  QTemporaryDir _home;
};

}  // namespace

TEST_F(LocalCli, ImportListSelectRenameRemove) {
  const L10n& fa = lookupL10n(u"fa");  // no language chosen: Persian
  Result r = cli({QStringLiteral("import"), vless(QStringLiteral("a.example.com"), QStringLiteral("Germany"))});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(fa.importedSelected(fa.manualConfig()))) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("id -1001 · v2ray · 1 servers"))) << r.out.toStdString();

  // A WireGuard file by path, then Base64 links on standard input.
  QFile conf(_home.path() + QStringLiteral("/office.conf"));
  // The file's base name matters: the import is listed as "office" below.
  ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
  conf.write(QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.7.0.2/32\n[Peer]\nPublicKey = %2\nEndpoint = wg.example.com:51820\n")
                 .arg(kPriv, kPub)
                 .toUtf8());
  conf.close();
  r = cli({QStringLiteral("import"), conf.fileName()});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  // Two links joined by a newline and encoded as one block become one config with two servers, not
  // two configs. Ids count downwards, so this third import is -1003.
  const QByteArray b64 = (vless(QStringLiteral("b.example.com"), QStringLiteral("B1")) + QLatin1Char('\n') +
                          vless(QStringLiteral("c.example.com"), QStringLiteral("B2")))
                             .toUtf8()
                             .toBase64();
  r = cli({QStringLiteral("import"), QStringLiteral("-")}, b64);
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("id -1003 · v2ray · 2 servers"))) << r.out.toStdString();

  // Entries come in import order: -1001, then the WireGuard file as -1002, then the pasted links
  // as -1003.
  Json list = configs();
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[1]["name"], "office");
  EXPECT_EQ(list[1]["kind"], "wireguard");
  EXPECT_EQ(list[2]["name"], toStd(lookupL10n(u"fa").manualConfig()));
  EXPECT_EQ(list[2]["servers"], 2);
  EXPECT_EQ(list[2]["selected"], true);  // the newest import is the one to connect with

  // Selecting -1001 moves the mark away from -1003. After -1002 is removed, index 0 is -1001 and
  // index 1 is the renamed -1003.
  EXPECT_EQ(cli({QStringLiteral("select"), QStringLiteral("-1001")}).code, 0);
  EXPECT_EQ(cli({QStringLiteral("rename"), QStringLiteral("-1003"), QStringLiteral("Phone links")}).code, 0);
  EXPECT_EQ(cli({QStringLiteral("remove"), QStringLiteral("-1002")}).code, 0);
  list = configs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["selected"], true);
  EXPECT_EQ(list[1]["name"], "Phone links");

  // Unknown ids and bad arguments.
  EXPECT_EQ(cli({QStringLiteral("select"), QStringLiteral("-4242")}).code, 1);
  // Exit code 2 means an argument that cannot be read as an id; a well-formed id that matches
  // nothing, such as -4242, gives 1.
  EXPECT_EQ(cli({QStringLiteral("remove"), QStringLiteral("abc")}).code, 2);
  const Result plain = cli({QStringLiteral("configs")});
  // In the plain listing the asterisk marks the selected config.
  EXPECT_TRUE(plain.out.contains(QStringLiteral("* -1001"))) << plain.out.toStdString();
}

TEST_F(LocalCli, ImportErrorsPrintTheUsersTextAndChangeNothing) {
  const L10n& fa = lookupL10n(u"fa");
  ASSERT_EQ(cli({QStringLiteral("import"), vless(QStringLiteral("a.example.com"), QStringLiteral("Keep"))}).code, 0);
  // An empty input means nothing is written to standard input. The last case starts with the ZIP
  // signature, so it must be reported as a damaged archive and not as text without a usable
  // config.
  struct Case {
    QStringList args;
    QByteArray input;
    QString text;
  } cases[] = {
      {{QStringLiteral("import"), QStringLiteral("tuic://a@b.example.com:443")}, {}, fa.tuicUnsupported()},
      {{QStringLiteral("import"), QStringLiteral("hello there")}, {}, fa.noUsableConfig()},
      {{QStringLiteral("import"), QStringLiteral("-")}, "PK\x03\x04 not really a zip", fa.zipDamaged()},
  };
  for (const Case& c : cases) {
    const Result r = cli(c.args, c.input);
    EXPECT_EQ(r.code, 1) << c.args.join(QLatin1Char(' ')).toStdString();
    // Compared as a whole, so any extra output on the error stream fails the test too.
    EXPECT_EQ(r.err.trimmed(), c.text);
  }
  const Json list = configs();
  // One config with one server: the rejected imports neither added an entry nor extended the
  // existing one.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["servers"], 1);
}

TEST_F(LocalCli, SubscriptionImportAndRefresh) {
  // Declared before the server, whose handler holds a reference to it. The handler runs on this
  // thread while cli() turns the event loop, so a plain int is enough.
  int hits = 0;
  test::TestServer sub([&hits](std::shared_ptr<test::TestConn> c, test::TestRequest) -> QCoro::Task<> {
    ++hits;
    c->respond(200, vless(QStringLiteral("s.example.com"), QStringLiteral("S")).toUtf8().toBase64());
    co_return;
  });
  const QString url = sub.origin() + QStringLiteral("/s");
  const Result r = cli({QStringLiteral("import"), url});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(hits, 1);
  Json list = configs();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["sub_url"], toStd(url));
  // Just fetched: nothing is due.
  const Result refresh = cli({QStringLiteral("refresh")});
  EXPECT_EQ(refresh.code, 0);
  // The output begins with the number of refreshed subscriptions. The unchanged hit count then
  // confirms that no request was sent.
  EXPECT_TRUE(refresh.out.startsWith(QStringLiteral("0 "))) << refresh.out.toStdString();
  EXPECT_EQ(hits, 1);
}

namespace {
// kestro-cli on a data folder of its own, bounded in time (code -1: it hung).
Result cliIn(const QStringList& args, const QString& localAppData) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LOCALAPPDATA"), localAppData);
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(KESTRO_CLI_PATH), args);
  // This wait does not keep test servers in this process running, so use it only for commands that
  // need none; cli() is the one for those.
  if (!p.waitForFinished(60'000)) {
    p.kill();
    p.waitForFinished();
    return {-1, QString(), QStringLiteral("hung")};
  }
  return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

QByteArray fileBytes(const QString& path) {
  QFile f(path);
  // The marker keeps a missing file distinct from an empty one when contents are compared.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Both changes are the opposite of what the full-disk test stores first (proxy, off), so a write
// that got through would alter prefs.json.
const QStringList kModeTun{QStringLiteral("mode"), QStringLiteral("tun")};
const QStringList kKillSwitchOn{QStringLiteral("policy"), QStringLiteral("kill-switch"), QStringLiteral("on")};
}  // namespace

// A nearly full disk: the commands used to print success while prefs.json became empty, and
// the next start reset every setting.
TEST(Stores, AFullDiskFailsTheCommandAndKeepsEverySetting) {
  kestro::test::SmallDisk disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const QString prefs = disk.path() + QStringLiteral("/Kestro/prefs.json");
  // These runs happen while there is still room, so that prefs.json exists with known values
  // before the disk is filled.
  for (const QStringList& set : {QStringList{QStringLiteral("mode"), QStringLiteral("proxy")},
                                 QStringList{QStringLiteral("policy"), QStringLiteral("kill-switch"), QStringLiteral("off")}}) {
    const Result r = cliIn(set, disk.path());
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
  }
  const QByteArray before = fileBytes(prefs);
  // Mode "proxy" is stored as "proxy_only". Checking for it ensures the later comparisons are made
  // against real settings, not an empty or unreadable file.
  ASSERT_TRUE(before.contains("\"proxy_only\"")) << before.toStdString();
  ASSERT_TRUE(disk.fill());
  for (const QStringList& change : {kModeTun, kKillSwitchOn}) {
    SCOPED_TRACE(change.join(QLatin1Char(' ')).toStdString());
    const Result r = cliIn(change, disk.path());
    EXPECT_NE(r.code, 0) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("No space left on device"))) << r.err.toStdString();
    // Byte equality rules out a truncated file as well as a partly written one.
    EXPECT_EQ(fileBytes(prefs), before);
  }
  // Read back by the next runs as they were.
  EXPECT_EQ(cliIn({QStringLiteral("mode")}, disk.path()).out.trimmed(), QStringLiteral("proxy"));
  EXPECT_EQ(cliIn({QStringLiteral("policy"), QStringLiteral("kill-switch")}, disk.path()).out.trimmed(),
            QStringLiteral("kill-switch off"));
}

// A holder killed with -9 leaves nothing: status speaks of this run's state, not of another
// program.
TEST(Stores, StatusAfterAKilledLockHolderClaimsNoOtherProgram) {
  QTemporaryDir home;
  const QString dir = home.path() + QStringLiteral("/Kestro");
  // No command has run in this home yet, so the data folder must be made by hand.
  ASSERT_TRUE(QDir().mkpath(dir));
  {
    // The inner scope closes the file before the command starts. What remains is an empty lock
    // file that no process holds.
    QFile empty(dir + QStringLiteral("/kestro.lock"));  // what such a holder left before
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
  }
  const Result r = cliIn({QStringLiteral("status")}, home.path());
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_FALSE(r.out.contains(QStringLiteral("handled by"))) << r.out.toStdString();
}
