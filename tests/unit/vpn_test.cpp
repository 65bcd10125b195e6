// The connection controller against a scripted core runner and the manual clock: the
// automatic choice, WireGuard fail-over, the health check and smart switch, the kill switch,
// service changes and sign-out.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "kit/prefs.h"
#include "l10n/lang.h"
#include "support/fake_core.h"
#include "test_support.h"
#include "vpn.h"
#include "kit/log.h"

using namespace kestro;

namespace {

using test::FakeCore;

const QString kConnected = ConnectionStatus::kConnected;
const QString kConnecting = ConnectionStatus::kConnecting;
const QString kDisconnected = ConnectionStatus::kDisconnected;

// The fake core keeps its answers, outcomes and records by link, so one number stands for one
// server throughout a test.
QString proxyLink(int i) { return QStringLiteral("socks://h%1.example.com:1080").arg(i); }

QString wgLink(int i) {
  // Only the endpoint's last number and the name depend on i. The same i must give the same text
  // each time, because the tests compare a freshly built link with those the core recorded.
  const QString conf = QStringLiteral(
                           "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.0.0.2\n"
                           "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = 192.0.2.%1:51820\n")
                           .arg(i);
  return WgConfig::toLink(conf, QStringLiteral("wg%1").arg(i));
}

// A service record with servers given as (name, link).
Json service(qint64 id, const QList<std::pair<QString, QString>>& entries) {
  // The array keeps the order of the entries, which the controller uses for ties and for its
  // fallback to the first server.
  Json list = Json::array();
  for (const auto& [name, link] : entries) list.push_back(Json{{"name", toStd(name)}, {"link", toStd(link)}});
  // The id matters to the reconnect tests: a changed list under the same id is a renewal, while a
  // list under another id is another service.
  return Json{{"id", id}, {"name", "svc"}, {"servers", list}};
}

class VpnTest : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  // A fresh controller over a fresh runner, with the same stores.
  void restart() {
    // The controller holds a reference to the core, so it has to go before the core is replaced.
    // The stores and the clock stay, as they would over a restart of the program.
    vpn.reset();
    core = std::make_unique<FakeCore>(clock);
    vpn = std::make_unique<Vpn>(Vpn::Deps{.core = *core, .prefs = data.prefs(), .secure = data.secure, .clock = clock});
  }
  void TearDown() override {
    // The same order as in restart(): first the user of the core, then the core.
    vpn.reset();
    core.reset();
  }

  void settle() {
    // Several turns, because a task that resumes in one turn may queue the next one only then.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
  // Moves the clock in small steps so every resumed task schedules its next wait in time.
  void advance(qint64 ms, qint64 stepMs = 50) {
    for (qint64 done = 0; done < ms;) {
      // The last step is cut to fit, so the total is exact: advance(120) moves by 50, 50 and 20
      // ms.
      const qint64 d = std::min(stepMs, ms - done);
      clock.advance(d);
      settle();
      done += d;
    }
  }
  // Runs a task that must finish within `ms` of clock time.
  template <class T>
  T finish(QCoro::Task<T> task, qint64 ms = 0) {
    // With the default ms of 0 the clock does not move at all, so a task that gets through here
    // has waited for no timer. Several tests rely on this to show that something happens at once.
    TaskProbe<T> probe(std::move(task));
    settle();
    for (qint64 waited = 0; !probe.done() && waited < ms; waited += 50) advance(50);
    EXPECT_TRUE(probe.done()) << "still running";
    // An EXPECT does not leave the function and an ASSERT cannot be used in one that returns a
    // value, so the throw ends the test.
    if (!probe.done()) throw KestroError(QStringLiteral("task still running"));
    // A task that failed throws its own exception out of get(), which is how a test can expect an
    // error from finish().
    return probe.get();
  }
  // A missing key gives nullopt, so the tests can tell a deleted entry from one that holds some
  // text.
  std::optional<QString> secure(const char* key) { return data.secure.values().contains(QString::fromLatin1(key)) ? std::optional<QString>(data.secure.values().value(QString::fromLatin1(key))) : std::nullopt; }
  // The list is a copy, but its entries are the controller's own servers, so writing
  // list()[0]->ping changes what the controller sees.
  QList<ServerPtr> list() const { return *vpn->servers(); }

  // core and vpn are built in SetUp() over these stores and this clock, which therefore have to be
  // declared first and live longest.
  test::FreshData data;
  test::ScopedLanguage english{QStringLiteral("en")};
  ManualClock clock;
  std::unique_ptr<FakeCore> core;
  std::unique_ptr<Vpn> vpn;
};

// ---------------------------------------------------------------- connect basics

TEST_F(VpnTest, ConnectRefusesWithoutServersOrPermission) {
  const StatusPtr before = vpn->status();
  EXPECT_EQ(finish(vpn->connect()), t().noServers());
  // This compares the pointers: an equal status published anew would be another object and fail.
  EXPECT_EQ(vpn->status(), before);  // not even republished

  vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)}}));
  // Permission is taken away only after a server exists, so the refusal cannot come from the empty
  // list again.
  core->permission = false;
  EXPECT_EQ(finish(vpn->connect()), t().allowVpn());
  EXPECT_EQ(vpn->state(), kDisconnected);
  EXPECT_TRUE(core->started.isEmpty());
}

TEST_F(VpnTest, ChosenServerConnectsAndCoreTextsReachTheUser) {
  vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)}, {QStringLiteral("B"), proxyLink(2)}}));
  finish(vpn->choose(proxyLink(2)));
  EXPECT_EQ(secure("server_link"), proxyLink(2));
  EXPECT_EQ(finish(vpn->connect()), std::nullopt);
  EXPECT_EQ(core->started, QStringList{proxyLink(2)});
  // A proxy gets 15 s to prove that traffic flows. The WireGuard tests below expect 10 s for the
  // first try and 8 s for the others.
  EXPECT_EQ(core->checkFors, QList<qint64>{15'000});
  EXPECT_EQ(vpn->state(), kConnected);
  EXPECT_EQ(vpn->current()->link, proxyLink(2));
  // live_link is written without holding up connect(), so the store is read only after some turns
  // of the event loop.
  settle();
  EXPECT_EQ(secure("live_link"), proxyLink(2));
  // A server chosen by hand is started directly; the race is for the automatic choice only.
  EXPECT_TRUE(core->measured.isEmpty());

  // A core failure: its own text, and the state falls back.
  core->outcomes[proxyLink(1)] = FakeCore::Outcome::Error;
  finish(vpn->choose(proxyLink(1)));
  // This connect() begins while server 2 is still connected. When server 1 fails, the controller
  // ends disconnected and does not go back to server 2.
  EXPECT_EQ(finish(vpn->connect()), QStringLiteral("The connection core didn't start."));
  EXPECT_EQ(vpn->state(), kDisconnected);
}

TEST_F(VpnTest, CancelWhileConnectingSupersedesTheAttempt) {
  vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)}}));
  finish(vpn->choose(proxyLink(1)));
  core->outcomes[proxyLink(1)] = FakeCore::Outcome::Hang;
  // A probe and not finish(), since the start hangs and the test has to act while connect() is
  // still under way.
  TaskProbe<std::optional<QString>> pending(vpn->connect());
  settle();
  ASSERT_FALSE(pending.done());
  EXPECT_EQ(vpn->state(), kConnecting);
  finish(vpn->cancel());
  settle();
  ASSERT_TRUE(pending.done());
  EXPECT_EQ(pending.get(), QString(""));
  EXPECT_EQ(vpn->state(), kDisconnected);
  // Cancelling is the only call; no separate stop follows for a connection that never came up.
  EXPECT_EQ(core->calls, QStringList{QStringLiteral("cancel")});
}

// ---------------------------------------------------------------- the automatic choice

TEST_F(VpnTest, FreshPingsAreReusedAndStaleOnesMeasuredAgain) {
  vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)}, {QStringLiteral("B"), proxyLink(2)}}));
  const qint64 now = clock.nowMs();
  list()[0]->ping = 120;
  list()[0]->pingAt = now - 700'000;
  // A measurement counts for 600 s. A's is 700 s old and stale, B's is 599 s old and fresh, so B
  // is taken at once.
  list()[1]->ping = 80;
  list()[1]->pingAt = now - 599'000;
  // The first number is the ping the core will report, the second the clock time the answer takes.
  // A would win with 50 ms if it were measured, which makes its absence from the results
  // meaningful.
  core->answers[proxyLink(1)] = {50, 10};
  EXPECT_EQ(finish(vpn->connect()), std::nullopt);
  EXPECT_EQ(core->started, QStringList{proxyLink(2)});
  EXPECT_TRUE(core->measured.isEmpty());

  finish(vpn->disconnect());
  advance(2'000);  // now both measurements are older than 600 s
  // Counted from the first now, B's ping is 1,299 s old by then, so neither can be reused. B has
  // no scripted answer and fails, and A wins with 50 ms.
  clock.setNow(now + 700'000);
  EXPECT_EQ(finish(vpn->connect(), 100), std::nullopt);
  EXPECT_EQ(core->started.last(), proxyLink(1));  // re-measured at 50 ms
  EXPECT_EQ(core->measured.size(), 2);
}

TEST_F(VpnTest, RaceTakesTheFirstAnswerUnder600msThatIsNotCostly) {
  // Six workers take A to F. C answers at 500 ms with a ping of 300 and wins. A and the costly
  // server answer at 600 ms, D at 1,000 ms. A's ping of 800 would be over the limit in any case,
  // and G is still waiting for a free worker.
  vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)},
                              {QStringLiteral("Fast 2.5X"), proxyLink(2)},
                              {QStringLiteral("C"), proxyLink(3)},
                              {QStringLiteral("D"), proxyLink(4)},
                              {QStringLiteral("E"), proxyLink(5)},
                              {QStringLiteral("F"), proxyLink(6)},
                              {QStringLiteral("G"), proxyLink(7)},
                              {QStringLiteral("WG"), wgLink(8)}}));
  core->answers[proxyLink(1)] = {800, 600};
  core->answers[proxyLink(2)] = {50, 600};   // fastest, but bills 2.5 times
  core->answers[proxyLink(3)] = {300, 500};  // the winner
  core->answers[proxyLink(4)] = {200, 1000};
  for (int i = 5; i <= 7; ++i) core->answers[proxyLink(i)] = {-1, 2000};
  TaskProbe<std::optional<QString>> pending(vpn->connect());
  settle();
  EXPECT_EQ(core->maxInFlight, 6);  // six workers, the WireGuard server not among them
  // 450 ms is before C's answer at 500 ms and the next 100 ms pass it, so the start can be pinned
  // to that answer.
  advance(450);
  EXPECT_TRUE(core->started.isEmpty());
  advance(100);
  ASSERT_TRUE(pending.done());
  EXPECT_EQ(core->started, QStringList{proxyLink(3)});
  // Lets the measurements that were under way come back after the winner has started.
  advance(3'000);
  // Workers take no servers after the winner: G was never measured.
  EXPECT_FALSE(core->measured.contains(proxyLink(7)));
  EXPECT_FALSE(core->measured.contains(wgLink(8)));
  // D came too late for the decision, but its ping is still recorded for the next one.
  EXPECT_EQ(vpn->pings().value(proxyLink(4)).ms, 200);
}

TEST_F(VpnTest, RaceEndsAfter2500msWithTheFastestSoFar) {
  QList<std::pair<QString, QString>> entries;
  for (int i = 1; i <= 8; ++i) entries << std::pair{QStringLiteral("S%1").arg(i), proxyLink(i)};
  vpn->setService(service(1, entries));
  // These pings run from 710 to 780 ms, and server 4 gets 650 below. None is under 600, so no
  // answer ends the race early and only the limit of 2,500 ms does.
  for (int i = 1; i <= 8; ++i) core->answers[proxyLink(i)] = {700 + 10 * i, 2000};
  core->answers[proxyLink(4)] = {650, 2000};
  TaskProbe<std::optional<QString>> pending(vpn->connect());
  // The first six servers answer at 2,000 ms and free their workers for the last two, which would
  // need until 4,000 ms. 2,450 and 2,550 ms lie on either side of the limit.
  advance(2'450);
  EXPECT_FALSE(pending.done());
  EXPECT_EQ(core->measured.size(), 8);  // the first six answered (all slow), the last two are under way
  advance(100);
  ASSERT_TRUE(pending.done());
  EXPECT_EQ(core->started, QStringList{proxyLink(4)});
  advance(2'000);  // let the late measurements land
}

TEST_F(VpnTest, RaceWithoutAnswersPicksTheFirstNormalServerAtOnce) {
  // Neither server has a scripted answer, so the core reports a failure for both at once. The
  // costly "a 2.5x" stands first, but the fallback skips it for B.
  vpn->setService(service(1, {{QStringLiteral("a 2.5x"), proxyLink(1)}, {QStringLiteral("B"), proxyLink(2)}}));
  // Both fail immediately: no reason to wait for the cap.
  EXPECT_EQ(finish(vpn->connect()), std::nullopt);
  EXPECT_EQ(core->started, QStringList{proxyLink(2)});
  EXPECT_EQ(list()[0]->ping, -1);

  // Only costly servers: the first server.
  vpn->setService(service(2, {{QStringLiteral("x 2.5X"), proxyLink(3)}, {QStringLiteral("y 2.5x"), proxyLink(4)}}));
  finish(vpn->disconnect());
  EXPECT_EQ(finish(vpn->connect()), std::nullopt);
  // With nothing but costly servers there is no normal one to prefer, so the order of the list
  // decides.
  EXPECT_EQ(core->started.last(), proxyLink(3));
}

TEST_F(VpnTest, AllWireguardPicksTheFirstWithoutMeasuring) {
  vpn->setService(service(1, {{QStringLiteral("W1"), wgLink(1)}, {QStringLiteral("W2"), wgLink(2)}}));
  EXPECT_EQ(finish(vpn->connect()), std::nullopt);
  EXPECT_EQ(core->started, QStringList{wgLink(1)});
  EXPECT_EQ(core->checkFors, QList<qint64>{10'000});
  EXPECT_TRUE(core->measured.isEmpty());
  // testAll() leaves WireGuard servers out, so here it has nothing to measure and returns without
  // waiting.
  finish(vpn->testAll());
  EXPECT_TRUE(core->measured.isEmpty());
  EXPECT_FALSE(vpn->testing());
  settle();
  // A WireGuard connection that works is remembered; the fail-over tries this server first the
  // next time.
  EXPECT_EQ(secure("wg_good"), wgLink(1));
}

TEST_F(VpnTest, FastestPrefersNormalServersAndEarlierOnTies) {
  // In the first row C is the fastest with 10 ms, but it is costly and passed over while a normal
  // server has answered; B and D tie at 80 and B stands earlier. Only pings above 0 are answers:
  // −1, −2, 0 and nullopt are not.
  const struct {
    QList<std::optional<int>> pings;  // of servers named A, B, "C 2.5x", D
    int expected;                     // index, -1 for none
  } cases[] = {
      {{120, 80, 10, 80}, 1},                    // tie: the earlier
      {{-1, std::nullopt, 10, 0}, 2},            // only the costly one answered
      {{-1, -2, std::nullopt, 0}, -1},           // nobody
      {{300, std::nullopt, 5, std::nullopt}, 0},
  };
  const QStringList names{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C 2.5x"), QStringLiteral("D")};
  for (const auto& c : cases) {
    QList<std::pair<QString, QString>> entries;
    for (int i = 0; i < 4; ++i) entries << std::pair{names[i], proxyLink(i)};
    vpn->setService(service(1, entries));
    // Each round writes the four pings anew, nullopt too, so nothing from the round before can
    // decide this one.
    for (int i = 0; i < 4; ++i) list()[i]->ping = c.pings[i];
    const ServerPtr f = vpn->fastest();
    if (c.expected < 0)
      EXPECT_EQ(f, nullptr);
    else
      EXPECT_EQ(f, list()[c.expected]);
  }
}

// ---------------------------------------------------------------- testAll

TEST_F(VpnTest, TestAllRunsASecondPassOnlyWhenNobodyAnswered) {
  // The first pass gives up on B at 5 s. After a pause of 1.5 s the second starts at 6.5 s and
  // gives up at 12.5 s. The steps below stop just before and just after each of these moments.
  vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)},
                              {QStringLiteral("B"), proxyLink(2)},
                              {QStringLiteral("W"), wgLink(3)}}));
  core->answers[proxyLink(1)] = {-1, 10};
  core->answers[proxyLink(2)] = {90, 60'000};  // slower than either pass allows
  int published = 0;
  QObject::connect(vpn.get(), &Vpn::serversChanged, [&published]() { ++published; });
  TaskProbe<void> test(vpn->testAll());
  settle();
  EXPECT_TRUE(vpn->testing());
  finish(vpn->testAll());  // a second call while testing does nothing
  advance(4'950);
  EXPECT_EQ(core->measured.size(), 2);
  advance(100);  // B timed out after 5 s
  // −2 marks a measurement that ran out of time, unlike the −1 of A, whose measurement failed.
  EXPECT_EQ(list()[1]->ping, -2);
  advance(1'400);
  EXPECT_EQ(core->measured.size(), 2);  // waiting 1500 ms
  advance(150);
  EXPECT_EQ(core->measured.size(), 4);  // second pass
  advance(5'800);
  EXPECT_FALSE(test.done());  // 6 s in the second pass
  advance(150);
  ASSERT_TRUE(test.done());
  EXPECT_FALSE(vpn->testing());
  // Two measured servers in two passes make four signals. The WireGuard server adds none, though
  // the log line still counts it among the three.
  EXPECT_EQ(published, 4);  // after each measurement
  EXPECT_EQ(list()[0]->ping, -1);
  EXPECT_FALSE(core->measured.contains(wgLink(3)));
  EXPECT_TRUE(logLines().last().endsWith(QStringLiteral("ping: 0/3 answer")));
  // The core's own answers for B take 60 s each, far longer than the passes waited. The clock runs
  // past both so that they cannot fall into the next part.
  advance(120'000);

  // One answer in the first pass ends the test.
  core->measured.clear();
  core->answers[proxyLink(2)] = {90, 100};
  // A fails and B answers after 100 ms, so the first pass is enough and two measurements are
  // expected, not four.
  finish(vpn->testAll(), 6'000);
  EXPECT_EQ(core->measured.size(), 2);
  EXPECT_EQ(list()[1]->ping, 90);
  EXPECT_TRUE(logLines().last().endsWith(QStringLiteral("ping: 1/3 answer")));
}

// ---------------------------------------------------------------- WireGuard fail-over

TEST_F(VpnTest, WireguardFailOverTriesTheLastGoodServerFirst) {
  vpn->setService(service(1, {{QStringLiteral("W1"), wgLink(1)},
                              {QStringLiteral("W2"), wgLink(2)},
                              {QStringLiteral("W3"), wgLink(3)}}));
  // W3 is stored as the last server that worked, so it is tried right after W1 and before W2,
  // which stands earlier in the list.
  finish(data.secure.write(keys::wgGood, wgLink(3)));
  core->outcomes[wgLink(1)] = FakeCore::Outcome::NoTraffic;
  EXPECT_EQ(finish(vpn->connect()), std::nullopt);
  EXPECT_EQ(core->started, (QStringList{wgLink(1), wgLink(3)}));
  // The server that was asked for gets 10 s to show traffic, a replacement only 8 s.
  EXPECT_EQ(core->checkFors, (QList<qint64>{10'000, 8'000}));
  // A replacement that works becomes the chosen server, in memory and in the store, so the next
  // connect starts with it.
  EXPECT_EQ(vpn->serverLink(), wgLink(3));
  EXPECT_EQ(secure("server_link"), wgLink(3));
  EXPECT_EQ(vpn->notice(), t().wgSwitchedTo(QStringLiteral("W1"), QStringLiteral("W3")));
  EXPECT_EQ(vpn->state(), kConnected);
  // The notice stays for 6 s: it is still there after 5.9 s and gone after 6.1 s.
  advance(5'900);
  EXPECT_TRUE(vpn->notice().has_value());
  advance(200);
  EXPECT_FALSE(vpn->notice().has_value());
}

TEST_F(VpnTest, WireguardFailOverNamesEveryServerThatStayedSilent) {
  // The separator between the names belongs to the language: a Latin comma in English, the Arabic
  // comma in Persian and Arabic.
  const struct {
    const char* lang;
    QString sep;
  } cases[] = {{"en", QStringLiteral(", ")}, {"fa", QStringLiteral("، ")}, {"ar", QStringLiteral("، ")}};
  for (const auto& c : cases) {
    Lang::I().use(QString::fromLatin1(c.lang));
    restart();
    vpn->setService(service(1, {{QStringLiteral("W1"), wgLink(1)},
                                {QStringLiteral("W2"), wgLink(2)},
                                {QStringLiteral("W3"), wgLink(3)},
                                {QStringLiteral("W4"), wgLink(4)}}));
    // Written in each round, so that W3 is the first replacement each time. The order is then W1,
    // W3, W2, and W4 is never reached.
    finish(data.secure.write(keys::wgGood, wgLink(3)));
    for (int i = 1; i <= 4; ++i) core->outcomes[wgLink(i)] = FakeCore::Outcome::WgNoAnswer;
    const auto r = finish(vpn->connect());
    EXPECT_EQ(r, t().wgNoAnswer(QStringList{QStringLiteral("W1"), QStringLiteral("W3"), QStringLiteral("W2")}.join(c.sep)))
        << c.lang;
    EXPECT_EQ(core->started, (QStringList{wgLink(1), wgLink(3), wgLink(2)}));  // two others at most
    EXPECT_FALSE(vpn->notice().has_value());
    EXPECT_EQ(vpn->state(), kDisconnected);
  }
}

TEST_F(VpnTest, WireguardFailOverStopsAtAnotherKindOfFailure) {
  // W1 is silent, so W2 is tried. W2 fails because the core did not start, and that ends the
  // search: W3 is not tried although it is a WireGuard server too.
  vpn->setService(service(1, {{QStringLiteral("W1"), wgLink(1)},
                              {QStringLiteral("W2"), wgLink(2)},
                              {QStringLiteral("P"), proxyLink(9)},
                              {QStringLiteral("W3"), wgLink(3)}}));
  finish(vpn->choose(wgLink(1)));
  core->outcomes[wgLink(1)] = FakeCore::Outcome::NoTraffic;
  core->outcomes[wgLink(2)] = FakeCore::Outcome::Error;
  EXPECT_EQ(finish(vpn->connect()), t().noTraffic());  // the first failure's text stays
  EXPECT_EQ(core->started, (QStringList{wgLink(1), wgLink(2)}));
  // A search without success leaves the user's choice as it was.
  EXPECT_EQ(vpn->serverLink(), wgLink(1));
}

// ---------------------------------------------------------------- health check and smart switch

TEST_F(VpnTest, HealthCheckCallsOnStalledAtTheSecondFailureAndThenEvery180s) {
  int stalled = 0;
  vpn->onStalled = [&stalled]() { ++stalled; };
  vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)}}));
  finish(vpn->choose(proxyLink(1)));
  ASSERT_EQ(finish(vpn->connect()), std::nullopt);
  // checks at 30, 60, ... s; all fail but the tenth
  core->tunnelDelays = {-1, -1, -1, -1, -1, -1, -1, -1, -1, 120, -1, -1};
  // The running total of calls after each check. The last two failures come at 330 and 360 s; the
  // second of them would be due, but only 90 s have passed since the call at 270 s.
  const QList<int> expected{0, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2};
  for (int i = 0; i < expected.size(); ++i) {
    advance(30'000, 500);
    EXPECT_EQ(core->tunnelChecks, i + 1);
    EXPECT_EQ(stalled, expected[i]) << "check " << i + 1;
  }
  // 60 s: second failure; 240 s is exactly 180 s later (not more); 270 s is.
  // After the success at 300 s two more failures make it call again only after 180 s.
  finish(vpn->disconnect());
  advance(60'000, 1'000);
  EXPECT_EQ(core->tunnelChecks, 12);  // the timer went with the connection
}

TEST_F(VpnTest, SmartSwitchThresholds) {
  // The other servers are measured when the current delay is 700 ms or more or the check failed. A
  // switch then needs the current delay to be more than twice the other's ping: 900 against 400
  // switches, as 800 is less, but 900 against 450 is exactly twice and stays.
  const struct {
    int current;  // delay through the tunnel, -1 for a failed check
    int other;    // ping of the other server
    bool tested;
    bool switched;
  } cases[] = {
      {900, 400, true, true},
      {900, 450, true, false},  // 900 is not below 2 x 450
      {650, 100, false, false},  // below 700: no test at all
      {700, 300, true, true},
      {-1, 2'000, true, true},  // a failed check takes the fastest other whatever its ping
  };
  for (const auto& c : cases) {
    restart();
    vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)}, {QStringLiteral("B"), proxyLink(2)}}));
    finish(vpn->choose(proxyLink(1)));
    ASSERT_EQ(finish(vpn->connect()), std::nullopt);
    // The current server fails its own ping in the test, so the outcome rests on its delay through
    // the tunnel and on B's ping.
    core->answers[proxyLink(1)] = {-1, 0};
    core->answers[proxyLink(2)] = {c.other, 0};
    core->tunnelDelays = {c.current};
    advance(30'000, 1'000);
    EXPECT_EQ(!core->measured.isEmpty(), c.tested) << c.current << "/" << c.other;
    if (c.switched) {
      const QString reason = c.current < 0 ? t().down() : QStringLiteral("%1 ms").arg(c.current);
      EXPECT_EQ(vpn->notice(), t().slowSwitch(reason, QStringLiteral("B"), QString::number(c.other)));
    }
    // The notice comes at once, but the new start follows only after a short pause, so the clock
    // has to go on before the starts are compared.
    advance(1'000);
    const QStringList expected = c.switched ? QStringList{proxyLink(1), proxyLink(2)} : QStringList{proxyLink(1)};
    EXPECT_EQ(core->started, expected) << c.current << "/" << c.other;
    if (c.switched) {
      EXPECT_EQ(core->calls.first(), QStringLiteral("stop reconnecting"));
    }
    finish(vpn->disconnect());
    // Lets timers of this round, such as the one that clears the notice, run out before restart()
    // replaces the controller.
    advance(10'000);
  }
}

TEST_F(VpnTest, SmartSwitchOffOrWireguardCurrentSkipsTheTest) {
  vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)}, {QStringLiteral("B"), proxyLink(2)}}));
  finish(vpn->setSmart(false));
  EXPECT_EQ(data.prefs().find(keys::smart), false);
  finish(vpn->choose(proxyLink(1)));
  ASSERT_EQ(finish(vpn->connect()), std::nullopt);
  // Either value would lead to a test of the other servers if the smart switch were on: the first
  // is a failure, the second far above 700 ms.
  core->tunnelDelays = {-1, 5000};
  advance(60'000, 1'000);
  // Turning the smart switch off stops only the search for a better server; the health check
  // itself goes on every 30 s.
  EXPECT_EQ(core->tunnelChecks, 2);
  EXPECT_TRUE(core->measured.isEmpty());
  finish(vpn->disconnect());

  vpn->setService(service(1, {{QStringLiteral("W"), wgLink(1)}, {QStringLiteral("B"), proxyLink(2)}}));
  finish(vpn->choose(wgLink(1)));
  ASSERT_EQ(finish(vpn->connect()), std::nullopt);
  advance(60'000, 1'000);
  // The count stays at the 2 of the first half although another 60 s have passed, so the check
  // does not run at all for WireGuard.
  EXPECT_EQ(core->tunnelChecks, 2);  // a WireGuard tunnel is not judged by this check
  finish(vpn->disconnect());
}

// ---------------------------------------------------------------- status from the runner

TEST_F(VpnTest, KillSwitchReconnectsAfterADropToTheAutomaticChoice) {
  for (const bool kill : {true, false}) {
    restart();
    // Set in both rounds, because restart() keeps the stores and a value from the round before
    // could still be there.
    finish(vpn->setKillSwitch(kill));
    vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)}, {QStringLiteral("B"), proxyLink(2)}}));
    finish(vpn->choose(proxyLink(1)));
    ASSERT_EQ(finish(vpn->connect()), std::nullopt);
    core->answers[proxyLink(1)] = {-1, 0};  // the dropped server no longer answers
    core->answers[proxyLink(2)] = {150, 0};
    // A disconnect that nobody asked for. With the kill switch on, the controller does not insist
    // on the chosen A but makes the automatic choice, which takes B because A no longer answers.
    core->report(kDisconnected);  // the runner saw the core die
    settle();
    if (kill) {
      EXPECT_EQ(vpn->notice(), t().droppedReconnecting());
      EXPECT_EQ(core->calls, QStringList{QStringLiteral("stop reconnecting")});
      advance(450);
      EXPECT_EQ(core->started.size(), 1);  // half a second between stop and start
      advance(100);
      EXPECT_EQ(core->started, (QStringList{proxyLink(1), proxyLink(2)}));
      // Each start is given the state of the kill switch, the reconnect as well as the first one.
      EXPECT_EQ(core->keeps, (QList<bool>{true, true}));
      EXPECT_EQ(vpn->state(), kConnected);
      advance(4'000);
      EXPECT_FALSE(vpn->notice().has_value());
    } else {
      // Well past the half second after which a reconnect would have started, so its absence means
      // that none is coming.
      advance(5'000);
      EXPECT_EQ(core->started, QStringList{proxyLink(1)});
      EXPECT_EQ(vpn->state(), kDisconnected);
    }
    finish(vpn->disconnect());
  }
}

TEST_F(VpnTest, InitRestoresPoliciesMovesLegacyKeysAndAdoptsALiveTunnel) {
  // The two proxy helper names are dropped whatever their case. init() also writes the cleaned
  // list back, so they do not return at the next start.
  finish(data.prefs().set(keys::bypass,
                                  {QStringLiteral("CHROME_PROXY.EXE"), QStringLiteral("site:x.com"),
                                   QStringLiteral("Brave_Proxy.exe"), QStringLiteral("telegram.exe")}));
  finish(data.prefs().set(keys::killSwitch, true));
  // The link lies in the plain prefs under the name it has in the secure store. init() has to move
  // it there and delete the plain copy.
  finish(data.prefs().set(PrefKey<QString>{keys::serverLink.name}, proxyLink(1)));  // an earlier version's copy
  finish(data.secure.write(keys::liveLink, proxyLink(2)));
  vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)}, {QStringLiteral("B"), proxyLink(2)}}));
  core->adoptOnInit = true;

  TaskProbe<void> a(vpn->init());
  // The second call comes while the first is still running. Both must finish, yet the core may be
  // initialised only once.
  TaskProbe<void> b(vpn->init());
  settle();
  ASSERT_TRUE(a.done() && b.done());
  EXPECT_EQ(core->initCalls, 1);
  EXPECT_TRUE(vpn->ready());
  EXPECT_EQ(vpn->bypass(), (QSet<QString>{QStringLiteral("site:x.com"), QStringLiteral("telegram.exe")}));
  EXPECT_EQ(data.prefs().find(keys::bypass), (QStringList{QStringLiteral("site:x.com"), QStringLiteral("telegram.exe")}));
  EXPECT_TRUE(vpn->killSwitch());
  // Nothing was stored for these two, so they show the defaults: the smart switch is on,
  // connecting by itself is off.
  EXPECT_TRUE(vpn->smart());
  EXPECT_FALSE(vpn->autoConnect());
  EXPECT_EQ(vpn->serverLink(), proxyLink(1));
  EXPECT_EQ(secure("server_link"), proxyLink(1));
  EXPECT_FALSE(data.prefs().legacySecret(keys::serverLink));

  // Adopted: the live server is current and the health check runs.
  EXPECT_EQ(vpn->state(), kConnected);
  ASSERT_NE(vpn->current(), nullptr);
  // The stored choice is server 1, but the tunnel that was found running belongs to server 2.
  // live_link decides what is current, and the choice stays untouched.
  EXPECT_EQ(vpn->current()->link, proxyLink(2));
  advance(30'000, 1'000);
  EXPECT_EQ(core->tunnelChecks, 1);
  finish(vpn->disconnect());
}

TEST_F(VpnTest, InitThatFailsIsTriedAgain) {
  // Only the first initialisation fails. The failure must not be remembered as a finished init, so
  // the second call has to reach the core again.
  core->initFailures = 1;
  EXPECT_THROW(finish(vpn->init()), KestroError);
  EXPECT_FALSE(vpn->ready());
  // No status comes this time: the wait for the first one ends after 1.5 s.
  core->reportOnInit = false;
  TaskProbe<void> again(vpn->init());
  // 1,450 and then 1,550 ms after the call lie on either side of the 1.5 s limit. Running out of
  // time is no error: the controller counts as ready without a first status.
  advance(1'450);
  EXPECT_FALSE(again.done());
  advance(100);
  ASSERT_TRUE(again.done());
  EXPECT_EQ(core->initCalls, 2);
  EXPECT_TRUE(vpn->ready());
}

// ---------------------------------------------------------------- services and policies

TEST_F(VpnTest, RenewedLinksReconnectToTheServerOfTheSameName) {
  const struct {
    QString renamedTo;  // name of the first server after renewal
    QString expected;   // link connected afterwards
  } cases[] = {
      {QStringLiteral("A"), QStringLiteral("socks://new1.example.com:1080")},
      {QStringLiteral("Z"), QStringLiteral("socks://new2.example.com:1080")},  // no name matches: automatic choice
  };
  for (const auto& c : cases) {
    restart();
    vpn->setService(service(5, {{QStringLiteral("A"), proxyLink(1)}, {QStringLiteral("B"), proxyLink(2)}}));
    finish(vpn->choose(proxyLink(1)));
    ASSERT_EQ(finish(vpn->connect()), std::nullopt);
    // The server that kept the name A is made the slow one at 900 ms. The first row still expects
    // it, so the name goes before speed; without a matching name the race takes the other at 200
    // ms.
    core->answers[QStringLiteral("socks://new1.example.com:1080")] = {900, 0};
    core->answers[QStringLiteral("socks://new2.example.com:1080")] = {200, 0};

    // The same service id with none of the old links: the connected server is no longer in the
    // list, which is what makes this a renewal.
    vpn->setService(service(5, {{c.renamedTo, QStringLiteral("socks://new1.example.com:1080")},
                                {QStringLiteral("B"), QStringLiteral("socks://new2.example.com:1080")}}));
    EXPECT_EQ(vpn->serverLink(), std::nullopt);           // the old choice is gone from the list
    EXPECT_EQ(secure("server_link"), proxyLink(1));       // but not from the store
    settle();
    EXPECT_EQ(vpn->notice(), t().linkRenewedReconnect());
    advance(1'000);
    EXPECT_EQ(core->started, (QStringList{proxyLink(1), c.expected}));
    finish(vpn->disconnect());
  }
}

TEST_F(VpnTest, OtherServicesAndUnchangedListsDoNotReconnect) {
  vpn->setService(service(5, {{QStringLiteral("A"), proxyLink(1)}, {QStringLiteral("B"), proxyLink(2)}}));
  finish(vpn->choose(proxyLink(1)));
  ASSERT_EQ(finish(vpn->connect()), std::nullopt);
  // The link of the connected server is still in this list, so the change beside it is no reason
  // to reconnect.
  vpn->setService(service(5, {{QStringLiteral("A"), proxyLink(1)}, {QStringLiteral("C"), proxyLink(3)}}));
  vpn->setService(service(6, {{QStringLiteral("X"), proxyLink(7)}}));  // another service
  advance(2'000);
  EXPECT_EQ(core->started, QStringList{proxyLink(1)});

  // Its switch comes from serviceChanged.
  core->answers[proxyLink(7)] = {100, 0};
  // setService() with another id only replaced the list. The connection moves to the new service
  // when serviceChanged() is called.
  TaskProbe<void> changed(vpn->serviceChanged());
  settle();
  EXPECT_EQ(vpn->notice(), t().goingToService());
  advance(1'000);
  ASSERT_TRUE(changed.done());
  EXPECT_EQ(core->started, (QStringList{proxyLink(1), proxyLink(7)}));
  finish(vpn->disconnect());
}

TEST_F(VpnTest, SettingChangesReconnectToTheCurrentServer) {
  using Op = std::function<QCoro::Task<>(Vpn&)>;
  // Each operation announces its own notice, then stops and starts again once. The 3 given to
  // linkRenewed() is the id of the service set below.
  const struct {
    Op op;
    QString notice;
  } cases[] = {
      {[](Vpn& v) { return v.bypassChanged(); }, t().applyingBypass()},
      {[](Vpn& v) { return v.modeChanged(); }, t().changingMode()},
      {[](Vpn& v) { return v.linkRenewed(3); }, t().linkRenewedReconnect()},
      {[](Vpn& v) { return v.switchTo(proxyLink(2)); }, t().goingTo(QStringLiteral("B"))},
  };
  vpn->setService(service(3, {{QStringLiteral("A"), proxyLink(1)}, {QStringLiteral("B"), proxyLink(2)}}));
  core->answers[proxyLink(1)] = {100, 0};
  core->answers[proxyLink(2)] = {900, 0};
  for (const auto& c : cases) {
    // The last case moves the choice to B, so each round chooses A again before it connects.
    finish(vpn->choose(proxyLink(1)));
    ASSERT_EQ(finish(vpn->connect()), std::nullopt);
    // Forgets the start made by connect() itself, so the count below covers only the reconnect.
    core->started.clear();
    TaskProbe<void> p(c.op(*vpn));
    settle();
    EXPECT_EQ(vpn->notice(), c.notice);
    advance(1'000);
    ASSERT_TRUE(p.done());
    EXPECT_EQ(core->started.size(), 1) << c.notice.toStdString();
    finish(vpn->disconnect());
  }
  // Nothing happens while disconnected, or when switching to what already runs.
  core->started.clear();
  finish(vpn->bypassChanged());
  finish(vpn->modeChanged());
  finish(vpn->choose(proxyLink(1)));
  ASSERT_EQ(finish(vpn->connect()), std::nullopt);
  finish(vpn->switchTo(proxyLink(1)));
  // The only start is the one of connect(): the two calls made while disconnected and the switch
  // to the running server added none.
  EXPECT_EQ(core->started, QStringList{proxyLink(1)});
  finish(vpn->disconnect());
}

TEST_F(VpnTest, PoliciesAndBypassAreStored) {
  finish(vpn->setKillSwitch(true));
  finish(vpn->setAutoConnect(true));
  finish(vpn->saveBypass({QStringLiteral("b.exe"), QStringLiteral("a.exe")}));
  // The revision goes up by one with a save, so others can notice a new list without comparing it.
  EXPECT_EQ(vpn->bypassRev(), 1);
  EXPECT_EQ(data.prefs().find(keys::killSwitch), true);
  EXPECT_EQ(data.prefs().find(keys::autoConnect), true);
  // The set has no order of its own, so the list is sorted before it is stored.
  EXPECT_EQ(data.prefs().find(keys::bypass), (QStringList{QStringLiteral("a.exe"), QStringLiteral("b.exe")}));
  EXPECT_TRUE(core->started.isEmpty());  // saving does not touch the connection

  vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)}}));
  finish(vpn->choose(proxyLink(1)));
  ASSERT_EQ(finish(vpn->connect()), std::nullopt);
  EXPECT_EQ(core->keeps, QList<bool>{true});
  finish(vpn->disconnect());
}

TEST_F(VpnTest, SignOutForgetsServersAndLinks) {
  vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)}, {QStringLiteral("W"), wgLink(2)}}));
  finish(vpn->choose(wgLink(2)));
  ASSERT_EQ(finish(vpn->connect()), std::nullopt);
  finish(data.prefs().set(PrefKey<QString>{keys::wgGood.name}, wgLink(9)));  // a stale copy of an earlier version
  // live_link and wg_good are written after connect() has returned. They must be in the store
  // first, or the checks after the sign-out would prove nothing.
  settle();
  ASSERT_TRUE(secure("live_link").has_value());
  ASSERT_TRUE(secure("wg_good").has_value());
  list()[0]->ping = 10;

  finish(vpn->signOut());
  settle();
  EXPECT_TRUE(list().isEmpty());
  EXPECT_TRUE(vpn->pings().isEmpty());
  EXPECT_EQ(vpn->current(), nullptr);
  EXPECT_EQ(vpn->serverLink(), std::nullopt);
  for (const char* key : {"server_link", "live_link", "wg_good"}) EXPECT_FALSE(secure(key).has_value()) << key;
  // The plain copy has to go as well; otherwise the link would outlive the sign-out in the prefs.
  EXPECT_FALSE(data.prefs().legacySecret(keys::wgGood));
  // A live connection is ended with "stop". The second sign-out below finds none and sends
  // "cancel", which also ends an attempt that is still under way.
  EXPECT_EQ(core->calls, QStringList{QStringLiteral("stop")});
  EXPECT_EQ(vpn->state(), kDisconnected);

  // Not connected: the sign-out cancels whatever runs.
  finish(vpn->signOut());
  EXPECT_EQ(core->calls.last(), QStringLiteral("cancel"));
}

TEST_F(VpnTest, ServersComeFromEntriesOrLinksAndKeepTheirPings) {
  // A record may hold bare links in place of named servers. These have no names of their own, so
  // they get the general word for a server, and they take over the id of the record.
  vpn->setService(Json{{"id", 4}, {"links", {toStd(proxyLink(1)), "ftp://broken", toStd(wgLink(2))}}});
  ASSERT_EQ(list().size(), 2);  // the broken link is left out
  EXPECT_EQ(list()[0]->name, t().server());
  EXPECT_EQ(list()[0]->id, 4);
  EXPECT_TRUE(list()[1]->isWireguard());
  core->answers[proxyLink(1)] = {77, 0};
  finish(vpn->testAll());
  // No service at all empties the list, but the measured pings are kept apart from it, by link.
  vpn->setService(std::nullopt);
  EXPECT_TRUE(list().isEmpty());
  vpn->setService(service(4, {{QStringLiteral("Named"), proxyLink(1)}, {QString(), proxyLink(3)}}));
  // This is a new server with the old link, so it takes over the 77 ms although the list was empty
  // in between.
  EXPECT_EQ(list()[0]->ping, 77);  // survives the replacement of the list
  EXPECT_EQ(list()[1]->name, t().server());
  const QVariantMap row = vpn->serverRows()[0].toMap();
  EXPECT_EQ(row[QStringLiteral("ping")].toInt(), 77);
  EXPECT_EQ(row[QStringLiteral("flag")].toString(), QStringLiteral("🌐"));
}

TEST_F(VpnTest, WireguardConnectionsAreToldToTheExitLearner) {
  QStringList told;
  QObject::connect(vpn.get(), &Vpn::wgConnected, [&told](const QString& link) { told << link; });
  vpn->setService(service(1, {{QStringLiteral("W"), wgLink(1)}, {QStringLiteral("P"), proxyLink(2)}}));
  // The proxy has no scripted answer, so the race ends without a winner and falls back to the
  // first normal server in the list, the WireGuard one.
  ASSERT_EQ(finish(vpn->connect()), std::nullopt);
  // Switching includes the pause between stop and start, so the task needs some clock time. The
  // proxy it ends on must not be told to the listener.
  finish(vpn->switchTo(proxyLink(2)), 1'000);
  EXPECT_EQ(told, QStringList{wgLink(1)});
  finish(vpn->disconnect());
}

}  // namespace

namespace {

TEST_F(VpnTest, SwitchingBackToTheAutomaticChoiceReconnectsThroughTheRace) {
  vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)}, {QStringLiteral("B"), proxyLink(2)}}));
  finish(vpn->choose(proxyLink(1)));
  ASSERT_EQ(finish(vpn->connect()), std::nullopt);
  // Both answers come without delay, and A is asked first. Its 400 ms is under the limit of 600,
  // so the race takes it at once and does not wait for B's 90 ms.
  core->answers[proxyLink(1)] = {400, 0};
  core->answers[proxyLink(2)] = {90, 0};
  TaskProbe<void> p(vpn->switchTo(std::nullopt));
  settle();
  EXPECT_EQ(vpn->notice(), t().goingFastest());
  // The automatic choice is stored as the absence of a link, so the entry is removed.
  EXPECT_EQ(secure("server_link"), std::nullopt);
  advance(1'000);
  ASSERT_TRUE(p.done());
  EXPECT_EQ(core->started, (QStringList{proxyLink(1), proxyLink(1)}));  // the race's first answer under 600 ms
  finish(vpn->switchTo(std::nullopt));  // already automatic: nothing
  EXPECT_EQ(core->started.size(), 2);
  finish(vpn->disconnect());
}

TEST_F(VpnTest, ATunnelReportedAfterTheUserStoppedIsNotAdopted) {
  vpn->setService(service(1, {{QStringLiteral("A"), proxyLink(1)}}));
  finish(vpn->choose(proxyLink(1)));
  ASSERT_EQ(finish(vpn->connect()), std::nullopt);
  finish(vpn->disconnect());
  core->report(kConnected);  // a late report of the old tunnel
  // Time for two health checks. None may run, because the late report must not bring back a
  // connection that the user has ended.
  advance(60'000, 1'000);
  EXPECT_EQ(core->tunnelChecks, 0);
  // And a drop then does not reconnect, even with the kill switch.
  finish(vpn->setKillSwitch(true));
  core->report(kDisconnected);
  // Longer than the pause before a reconnect, so a start set off by the kill switch would show up
  // in the count.
  advance(2'000);
  EXPECT_EQ(core->started.size(), 1);
}

}  // namespace
