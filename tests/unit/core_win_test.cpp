// The core runner's own logic over a pretend operating system: the record, adoption and
// clean-up, the watch, fingerprints, secrets and shortened service errors.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSet>

#include "l10n/lang.h"
#include "test_support.h"
#include "engine/core_os.h"
#include "engine/process_runner.h"

using namespace kestro;
using namespace kestro::test;

namespace {

// Processes that exist only in name, with the image each one runs.
struct PretendOs final : CoreOs {
  // A key here makes alive() true, and its value is what imagePath() hands out. An empty value is
  // not the same as a missing key: the process still lives, but its image cannot be told.
  QHash<qint64, QString> running;
  QList<qint64> ended;
  bool proxy = false;
  int proxyOffs = 0;
  // Launching fails on purpose, so a core runs here only when a test has put it into running.
  qint64 start(const QString&, const QStringList&, const QString&) override { throw CoreStartError(QStringLiteral("no")); }
  bool alive(qint64 pid) override { return running.contains(pid); }
  std::optional<QString> imagePath(qint64 pid) override {
    if (!running.contains(pid)) return std::nullopt;
    return running[pid];
  }
  // The pid is noted even if it was not running, so a test can compare the exact list of what the
  // runner tried to end. Removing it makes alive() answer false from then on.
  void end(qint64 pid) override {
    ended.append(pid);
    running.remove(pid);
  }
  void proxyOn() override { proxy = true; }
  // Calls are counted even when the proxy is already off, because the flag alone cannot tell a
  // needless switch-off from none at all.
  void proxyOff() override {
    ++proxyOffs;
    proxy = false;
  }
  // There is no way here to model a proxy set by another program: on means ours.
  bool proxyIsOurs() override { return proxy; }
};

struct NoPinger final : Pinger {
  QCoro::Task<int> measure() override { co_return -1; }
  QCoro::Task<int> xray(ServerPtr, QList<ServerPtr>) override { co_return -1; }
  QCoro::Task<int> wireguard(WgConfig) override { co_return -1; }
  void stop() override {}
};

// Member order matters. The runner is built from the members above it and works with them while it
// lives, so they must be constructed before it and destroyed after it.
struct Fixture {
  FreshData data;
  ManualClock clock;
  PretendOs os;
  NoPinger pinger;
  ProcessRunner core{{.pinger = pinger, .os = os, .prefs = data.prefs(), .secure = data.secure, .clock = clock, .diag = {}, .checks = {}}};
  QList<StatusPtr> statuses;
  // Attached before any test calls initialize(), so the very first status lands in the list. The
  // callback holds this, so a Fixture must stay where it was built.
  Fixture() { core.attach({[this](StatusPtr s) { statuses.append(s); }, {}, {}}); }
  // Writes straight to the secure store, as an earlier run would have left it. Call it before
  // initialize(), which is where the runner picks the record up.
  void store(const ProcessRunner::Live& l) { run(data.secure.write(keys::liveRecord, QString::fromUtf8(toJsonBytes(l.toJson())))); }
  bool stored() { return run(data.secure.read(keys::liveRecord)).has_value(); }
};

// A record of two running cores. Pids 101 and 102 and both image paths have to match what a test
// puts into PretendOs::running, or the runner will not take the processes for its own. The flags
// keep and connected stay at their defaults.
ProcessRunner::Live proxyRecord(qint64 since) {
  ProcessRunner::Live l;
  l.secret = QStringLiteral("abcdefghijkm");
  l.link = QStringLiteral("vmess://example");
  l.since = since;
  l.xray = 101;
  l.xrayImage = QStringLiteral("/opt/core/kestro-xray");
  l.box = 102;
  l.boxImage = QStringLiteral("/opt/core/kestro-singbox");
  return l;
}

}  // namespace

TEST(ProcessRunner, SecretsAreTwelveCharactersWithoutLookAlikes) {
  const QString alphabet = QStringLiteral("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789");
  ASSERT_EQ(alphabet.size(), 56);
  QSet<QString> seen;
  // The 56 characters give 56^12, about 9.5e20, possible secrets. Among 200 draws the chance of a
  // repeat is about 2 in 10^17, so a repeat means a poor random source, not bad luck.
  for (int i = 0; i < 200; ++i) {
    const QString s = coreSecret();
    ASSERT_EQ(s.size(), 12);
    for (QChar c : s) EXPECT_TRUE(alphabet.contains(c)) << s.toStdString();
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200);
}

TEST(ProcessRunner, FingerprintIsStableAndIgnoresOrder) {
  const QString a = ProcessRunner::fingerprint(std::nullopt, {QStringLiteral("b.exe"), QStringLiteral("a.exe")},
                                         {QStringLiteral("h2"), QStringLiteral("h1")});
  const QString b = ProcessRunner::fingerprint(std::nullopt, {QStringLiteral("a.exe"), QStringLiteral("b.exe")},
                                         {QStringLiteral("h1"), QStringLiteral("h2")});
  EXPECT_EQ(a, b);
  // The fields are split by a bar: a version mark, the core (xray when no server configuration is
  // passed), the sorted apps in plain text, and then the hash of the hosts, which section() picks
  // out below as field 3 counting from zero.
  EXPECT_TRUE(a.startsWith(QStringLiteral("r2|xray|a.exe,b.exe|"))) << a.toStdString();
  // The persisted value must be the same in every run: a fixed hash of "h1,h2".
  // Persisted, so the same in every run: SHA-256 of the sorted hosts, not a per-process hash.
  EXPECT_EQ(a.section(QLatin1Char('|'), 3),
            QString::fromLatin1(QCryptographicHash::hash("h1,h2", QCryptographicHash::Sha256).toHex().left(16)));
  // Order must not matter but content must: leaving out an app changes the plain part, and leaving
  // out a host changes the hash.
  EXPECT_NE(a, ProcessRunner::fingerprint(std::nullopt, {QStringLiteral("a.exe")}, {QStringLiteral("h1"), QStringLiteral("h2")}));
  EXPECT_NE(a, ProcessRunner::fingerprint(std::nullopt, {QStringLiteral("a.exe"), QStringLiteral("b.exe")}, {QStringLiteral("h1")}));
}

TEST(ProcessRunner, ServiceErrorsAreShortened) {
  EXPECT_EQ(ProcessRunner::shorten(std::nullopt), QString());
  EXPECT_EQ(ProcessRunner::shorten(QStringLiteral("  bad config \n")), QStringLiteral("bad config"));
  // The limit is inclusive: exactly 160 characters pass whole, with no ellipsis.
  const QString exact(160, QLatin1Char('x'));
  EXPECT_EQ(ProcessRunner::shorten(exact), exact);
  // 200 characters go in. The first 160 stay, which is 150 of a and 10 of b, and the ellipsis is
  // added on top, so the result is 161 long.
  const QString longer = QString(150, QLatin1Char('a')) + QString(50, QLatin1Char('b'));
  EXPECT_EQ(ProcessRunner::shorten(longer), longer.left(160) + QChar(0x2026));
}

TEST(ProcessRunner, TheRecordSurvivesItsStoredForm) {
  // The odd 123'456 at the end is deliberate. The time is stored as date text, and the exact
  // comparison below fails if that text drops the milliseconds.
  ProcessRunner::Live l = proxyRecord(1'700'000'123'456);
  l.keep = true;
  const Json j = l.toJson();
  EXPECT_EQ(j["since"].get<std::string>().substr(0, 4), "2023");
  const auto back = ProcessRunner::Live::fromJson(parseJson(toJsonBytes(j)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->since, l.since);
  EXPECT_EQ(back->xray, 101);
  EXPECT_EQ(back->boxImage, l.boxImage);
  EXPECT_TRUE(back->keep);
  EXPECT_FALSE(back->connected);
  // A record with fields missing is refused as a whole instead of being filled up with defaults,
  // and so is JSON that is not an object.
  EXPECT_FALSE(ProcessRunner::Live::fromJson(Json{{"xray", 1}}));
  EXPECT_FALSE(ProcessRunner::Live::fromJson(Json::array()));
}

TEST(ProcessRunner, AdoptsARunningConnectionAndCountsFromItsFirstStart) {
  Fixture f;
  const qint64 hundredHours = 100LL * 3600 * 1000;
  f.store(proxyRecord(f.clock.nowMs() - hundredHours));
  f.os.running = {{101, QStringLiteral("/opt/core/kestro-xray")}, {102, QStringLiteral("/opt/core/kestro-singbox")}};
  f.os.proxy = true;
  run(f.core.initialize());
  // Exactly one status: adoption goes straight to connected and reports no step in between.
  ASSERT_EQ(f.statuses.size(), 1);
  EXPECT_EQ(f.statuses[0]->state, ConnectionStatus::kConnected);
  // Hours do not wrap into days: 360,000,000 ms is shown as 100:00:00. The clock moves only by
  // hand, so the text can be compared exactly.
  EXPECT_EQ(f.statuses[0]->duration, QStringLiteral("100:00:00"));
  EXPECT_TRUE(f.os.ended.isEmpty());
  EXPECT_TRUE(f.os.proxy);

  // The sing-box dies: the watch ends Xray too, puts the proxy back and forgets the record.
  f.os.running.remove(102);
  run(f.core.watchTick());
  EXPECT_EQ(f.statuses.last()->state, ConnectionStatus::kDisconnected);
  // Pid 102 is already gone and must not be ended again, so the list holds 101 alone.
  EXPECT_EQ(f.os.ended, QList<qint64>{101});
  EXPECT_FALSE(f.os.proxy);
  EXPECT_FALSE(f.stored());
}

TEST(ProcessRunner, ALegacyRecordInThePreferencesIsMovedAndAdopted) {
  Fixture f;
  // The same JSON under the same key name, but in the plain preferences instead of the secure
  // store.
  run(f.data.prefs().set(PrefKey<QString>{keys::liveRecord.name}, QString::fromUtf8(toJsonBytes(proxyRecord(f.clock.nowMs()).toJson()))));
  f.os.running = {{101, QStringLiteral("/opt/core/kestro-xray")}, {102, QStringLiteral("/opt/core/kestro-singbox")}};
  run(f.core.initialize());
  EXPECT_EQ(f.statuses.last()->state, ConnectionStatus::kConnected);
  EXPECT_TRUE(f.stored());
  // Copying is not enough: the old entry must be gone from the preferences once the secure store
  // has it.
  EXPECT_FALSE(f.data.prefs().legacySecret(keys::liveRecord));
}

// Adoption needs both processes alive and running the recorded images. Each case breaks that in
// its own way, and all must finish alike: disconnected, no record, proxy off. What differs is
// which processes get ended.
TEST(ProcessRunner, CleansUpRecordsWhoseProcessesAreGoneOrNotOurs) {
  struct Case {
    const char* what;
    QHash<qint64, QString> running;
    QList<qint64> ended;  // only our own cores are ever ended
  };
  const Case cases[] = {
      {"both gone", {}, {}},
      {"sing-box gone", {{101, QStringLiteral("/opt/core/kestro-xray")}}, {101}},
      {"ids reused by other programs",
       {{101, QStringLiteral("/usr/bin/editor")}, {102, QStringLiteral("/usr/bin/player")}},
       {}},
      {"image unreadable", {{101, QString()}, {102, QStringLiteral("/opt/core/kestro-singbox")}}, {102}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, so ended and statuses start empty.
    Fixture f;
    f.store(proxyRecord(f.clock.nowMs()));
    f.os.running = c.running;
    f.os.proxy = true;
    run(f.core.initialize());
    EXPECT_EQ(f.statuses.last()->state, ConnectionStatus::kDisconnected);
    EXPECT_FALSE(f.core.live());
    EXPECT_FALSE(f.stored());
    // A pid is ended only when its image matches the record. With 101 unreadable and 102 matching,
    // the list is 102 alone, since a reused pid could belong to any program.
    EXPECT_EQ(f.os.ended, c.ended);
    EXPECT_FALSE(f.os.proxy);
  }
}

TEST(ProcessRunner, AProxyLeftPointingAtUsWithoutARecordIsSwitchedOff) {
  Fixture f;
  // No record is stored, so the proxy setting is the one trace of an earlier run.
  f.os.proxy = true;
  run(f.core.initialize());
  EXPECT_FALSE(f.os.proxy);
  EXPECT_EQ(f.statuses.last()->state, ConnectionStatus::kDisconnected);

  Fixture g;  // and left alone when it is not ours
  run(g.core.initialize());
  // The flag is false whether or not proxyOff() ran, so the call count has to decide.
  EXPECT_EQ(g.os.proxyOffs, 0);
}

TEST(ProcessRunner, ProxyOnlyIsReadOnceAndWrittenBySetProxyOnly) {
  Fixture f;
  // Set before initialize(), so the runner finds it when it reads the preference.
  run(f.data.prefs().set(keys::proxyOnly, true));
  run(f.core.initialize());
  EXPECT_TRUE(f.core.proxyOnly());
  run(f.core.setProxyOnly(false));
  EXPECT_FALSE(f.core.proxyOnly());
  // The setter has to reach the preferences too, not just the value the runner holds.
  EXPECT_EQ(f.data.prefs().find(keys::proxyOnly), false);
}

TEST(ProcessRunner, AStartThatCannotLaunchXrayFailsWithCoreFailed) {
  Fixture f;
  run(f.core.setProxyOnly(true));
  run(f.core.initialize());
  const ServerPtr s = Server::fromLink(-1, QStringLiteral("x"), QStringLiteral("trojan://pw@127.0.0.1:4443?sni=localhost#x"));
  // Stays empty if start() does not throw, so the comparison below catches that as well.
  QString message;
  try {
    run(f.core.start(s, {}, false));
  } catch (const CoreError& e) {
    message = e.message();
  }
  // PretendOs::start() throws with the text "no". The user must get the translated general message
  // instead of that inner text.
  EXPECT_EQ(message, t().coreFailed());
  // A failed start has to undo itself fully: no live connection, no busy mark and no record for
  // the next run to find.
  EXPECT_FALSE(f.core.live());
  EXPECT_FALSE(f.core.busy());
  EXPECT_FALSE(f.stored());
  EXPECT_EQ(f.statuses.last()->state, ConnectionStatus::kDisconnected);
}
