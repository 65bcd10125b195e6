// The connect screen's model against a scripted core runner, recording service seams and the
// manual clock: the button's toggle and cancel, the connection-service dialog, the start-up
// connect once per run, service warnings, and the number and latency formats it shows.
#include <gtest/gtest.h>

#include "banners.h"
#include "desktop.h"
#include "engine/wireguard.h"
#include "formats.h"
#include "geo.h"
#include "kit/json.h"
#include "kit/keys.h"
#include "screens/connect_screen_model.h"
#include "support/fake_core.h"
#include "test_support.h"
#include "widgets/ping_chip.h"

using namespace kestro;
using namespace kestro::test;

namespace {

QString proxyLink(int i) { return QStringLiteral("socks://h%1.example.com:1080").arg(i); }

// Links are numbered id * 10 + i, so service 1 owns h10 and h11 and service 2 starts at h20;
// services do not share a link while each has at most ten servers. Each server name begins with
// the German flag, which the exit and globe checks rely on.
Json service(qint64 id, const QString& status, int servers = 2) {
  Json list = Json::array();
  for (int i = 0; i < servers; ++i)
    list.push_back(Json{{"name", toStd(QStringLiteral("🇩🇪 Server %1").arg(i))}, {"link", toStd(proxyLink(int(id) * 10 + i))}});
  return Json{{"id", id}, {"name", toStd(QStringLiteral("svc%1").arg(id))}, {"type", "🚀 Pro"}, {"status", toStd(status)}, {"servers", list}};
}

// The services seam: a list, the chosen id, a refresh whose outcome the test decides.
struct FakeServices {
  // Both list and selected are read at each call of the seam, so a test can change them after the
  // model is built. Writing them directly notifies nobody; set() does.
  QList<Json> list;
  std::optional<qint64> selected;
  int refreshes = 0;
  bool fail = false;
  // A copy of the Deferred that the latest held refresh awaits. Resolving the copy wakes that
  // refresh, because copies share one state. Another held refresh replaces it, and the earlier one
  // can then no longer be resolved from here.
  std::optional<Deferred<>> held;
  bool hold = false;
  std::function<void()> changed;

  // The lambdas capture this, so the FakeServices object must stay where it is and outlive the
  // models that use its seam.
  ScreenServices seam() {
    ScreenServices s;
    s.list = [this] { return list; };
    // A chosen id that is not in the list gives nullopt, the same as no choice.
    s.current = [this]() -> std::optional<Json> {
      for (const Json& j : list)
        if (selected && jsonInt(j, "id") == *selected) return j;
      return std::nullopt;
    };
    s.refresh = [this]() -> QCoro::Task<> {
      // Counted before the hold and the failure, so a refresh that hangs or throws counts too.
      ++refreshes;
      if (hold) {
        Deferred<> d;
        // Kept before the await: once the coroutine is suspended, the test has no other way to
        // reach its local Deferred.
        held = d;
        co_await d;
      }
      // Looked at after the hold, so a test can set fail while a refresh is waiting and make it
      // end in the error.
      if (fail) throw KestroError(QStringLiteral("offline"));
    };
    // There is one slot: a second listen overwrites the first, and the returned remover empties
    // whatever is in it. An empty `changed` is how a test sees that the model has unsubscribed.
    s.listen = [this](std::function<void()> fn) -> std::function<void()> {
      changed = std::move(fn);
      return [this] { changed = nullptr; };
    };
    return s;
  }
  // Both values are stored before the listener runs, since it may read them at once and would
  // otherwise meet a new list with the old id. The call is synchronous, so its effect can be
  // checked as soon as set() returns.
  void set(QList<Json> l, std::optional<qint64> sel) {
    list = std::move(l);
    selected = sel;
    if (changed) changed();
  }
};

class ConnectScreenTest : public ::testing::Test {
 protected:
  // vpn takes core, and desktop takes vpn. The order in which the members are declared below
  // decides that each exists in time, not the order of this list.
  ConnectScreenTest()
      : core(clock),
        vpn({.core = core, .prefs = data.prefs(), .secure = data.secure, .clock = clock}),
        desktop(Desktop::Deps{.prefs = data.prefs(), .vpn = vpn, .clock = clock}) {}

  // Each call builds a new model over the same vpn, desktop, banners and autoDone, as a rebuilt
  // screen would find them. It is not started here, so tests that only read texts or warnings can
  // do without start().
  std::unique_ptr<ConnectScreenModel> make() {
    ConnectScreenModel::Deps d{.vpn = vpn, .clock = clock, .prefs = data.prefs(), .desktop = &desktop, .banners = &banners, .autoDone = &autoDone};
    d.services = services.seam();
    // Plays the connection-service dialog. It records the stuck flag and returns true only after
    // it has put the core into proxy-only mode, on which the model connects again within the same
    // press. Any other dialogAnswer, the empty one included, means dismissed.
    d.helperMissing = [this](QObject* screen, bool stuck) -> QCoro::Task<bool> {
      dialogs << stuck;
      EXPECT_NE(screen, nullptr);
      if (dialogAnswer == QLatin1String("proxy")) {
        co_await core.setProxyOnly(true);
        co_return true;
      }
      co_return false;
    };
    // Whether the hook exists is decided here, so a test has to set `update` before make();
    // otherwise the model gets no hook at all.
    if (update) d.afterUpdate = [this]() -> QCoro::Task<std::optional<AfterUpdate>> { co_return *update; };
    d.toast = [this](const QString& text) { toasts << text; };
    return std::make_unique<ConnectScreenModel>(std::move(d));
  }

  // The first rounds run queued calls and resumed coroutines, advance(0) runs what is due at the
  // present moment without moving time, and the last rounds run what that started. A wait with a
  // length still needs its own clock.advance().
  void settle() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    clock.advance(0);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }

  // Declared first, so it is in force before the other members are built and is destroyed after
  // them.
  ScopedLanguage english{QStringLiteral("en")};
  FreshData data;
  ManualClock clock;
  FakeCore core;
  Vpn vpn;
  Desktop desktop;
  Banners banners{{.prefs = data.prefs()}};
  FakeServices services;
  // Stands for one run of the process: every model made by a test gets a pointer to it, the model
  // sets it, and a test clears it to begin another run.
  bool autoDone = false;
  std::optional<AfterUpdate> update;
  QString dialogAnswer;
  // The stuck flag of each dialog shown, in order, so the length is also the number of dialogs.
  QList<bool> dialogs;
  QStringList toasts;
};

TEST_F(ConnectScreenTest, OpeningFeedsTheChosenServiceAndInstallsTheTrayToggle) {
  // There is no listener yet at this point, so the model has to read the list itself when it
  // opens.
  services.set({service(1, QStringLiteral("active"))}, 1);
  auto s = make();
  s->start();
  settle();
  ASSERT_EQ(vpn.servers()->size(), 2);
  EXPECT_EQ(vpn.servers()->first()->id, 1);
  // A changed choice reaches the controller through the listener.
  services.set({service(1, QStringLiteral("active")), service(2, QStringLiteral("active"), 3)}, 2);
  // No settle() before this check: the listener runs inside set(), so the controller must already
  // hold the three servers of service 2.
  EXPECT_EQ(vpn.servers()->size(), 3);

  // The tray's toggle is the button.
  ASSERT_TRUE(desktop.onToggle);
  desktop.onToggle();
  settle();
  EXPECT_EQ(vpn.state(), ConnectionStatus::kConnected);
  desktop.onToggle();
  settle();
  EXPECT_EQ(vpn.state(), ConnectionStatus::kDisconnected);
  // connectIfIdle connects only when idle.
  desktop.connectIfIdle();
  settle();
  EXPECT_EQ(vpn.state(), ConnectionStatus::kConnected);
  // If the second call acted as a toggle it would disconnect, so the unchanged state is the proof.
  desktop.connectIfIdle();
  settle();
  EXPECT_EQ(vpn.state(), ConnectionStatus::kConnected);

  // After the screen is gone the hooks do nothing and the listener is removed.
  s.reset();
  EXPECT_FALSE(services.changed);
  // The hook can still be called, so it must not touch the destroyed model. The fixture's vpn is
  // still connected, and a toggle that worked would show as a disconnect.
  desktop.onToggle();
  settle();
  EXPECT_EQ(vpn.state(), ConnectionStatus::kConnected);
}

TEST_F(ConnectScreenTest, PressingWhileConnectingCancelsSilently) {
  services.set({service(1, QStringLiteral("active"))}, 1);
  auto s = make();
  s->start();
  settle();
  // Fixes the press to h10, so that it meets the outcome set for that link; the automatic choice
  // could try another server.
  run(vpn.choose(proxyLink(10)));
  // Hang leaves the start unanswered, which keeps the first press suspended until the second one
  // comes.
  core.outcomes[proxyLink(10)] = FakeCore::Outcome::Hang;

  // The probe starts the press without waiting for its end. run() would wait here for a press that
  // only the next one can finish.
  TaskProbe<void> first(s->toggle());
  settle();
  EXPECT_TRUE(s->connecting());
  EXPECT_EQ(s->statusText(), t().connecting());
  EXPECT_FALSE(first.done());

  TaskProbe<void> second(s->toggle());
  settle();
  EXPECT_TRUE(second.done());
  // The second press has to end the first as well, not merely return itself.
  EXPECT_TRUE(first.done());
  EXPECT_TRUE(core.calls.contains(QStringLiteral("cancel")));
  EXPECT_EQ(vpn.state(), ConnectionStatus::kDisconnected);
  EXPECT_FALSE(s->busy());
  EXPECT_FALSE(s->connecting());
  // A cancel is the user's own wish and no failure, so no text is shown for it.
  EXPECT_TRUE(toasts.isEmpty()) << toasts.join(QStringLiteral(" | ")).toStdString();
}

TEST_F(ConnectScreenTest, ACancelDuringTheAwaitedRefreshStopsThePress) {
  // No servers yet: the press awaits the refresh, and a second press cancels meanwhile.
  services.hold = true;
  auto s = make();
  s->start();
  settle();
  TaskProbe<void> first(s->toggle());
  settle();
  // The press is still waiting for the list, yet it already counts as connecting; that is what
  // turns the next press into a cancel.
  EXPECT_TRUE(s->connecting());
  TaskProbe<void> second(s->toggle());
  settle();
  EXPECT_TRUE(second.done());
  // The refresh brings servers, but the cancelled press does not connect with them.
  services.list = {service(1, QStringLiteral("active"))};
  services.selected = 1;
  // Resolved only after the list and the choice are filled in, since a resumed press could read
  // them at once. With an empty list nothing would start anyway, and the check below would prove
  // nothing.
  services.held->resolve();
  settle();
  EXPECT_TRUE(first.done());
  EXPECT_TRUE(core.started.isEmpty());
  EXPECT_TRUE(toasts.isEmpty());
}

TEST_F(ConnectScreenTest, AFailedConnectIsShownAndARefreshLimitOfFifteenSeconds) {
  services.hold = true;  // the list never arrives
  auto s = make();
  s->start();
  settle();
  TaskProbe<void> press(s->toggle());
  settle();
  // One millisecond short of the limit the press still waits, and the next millisecond ends it.
  // Checking both sides pins the limit exactly.
  clock.advance(ConnectScreenModel::kRefreshLimitMs - 1);
  settle();
  EXPECT_FALSE(press.done());
  clock.advance(1);
  settle();
  ASSERT_TRUE(press.done());
  // Running out of time is reported as having no servers; the held refresh itself is still
  // unresolved.
  EXPECT_EQ(toasts, QStringList{t().noServers()});
  EXPECT_FALSE(s->busy());
}

TEST_F(ConnectScreenTest, TheServiceDialogAndItsProxyOnlyAnswerConnectAgainAtOnce) {
  services.set({service(1, QStringLiteral("active"))}, 1);
  run(vpn.choose(proxyLink(10)));
  // The outcome stays NoService for the whole test. The last start succeeds because the core is in
  // proxy-only mode by then.
  core.outcomes[proxyLink(10)] = FakeCore::Outcome::NoService;
  auto s = make();
  s->start();
  settle();

  // Dismissed: the failure text is the toast, nothing more.
  run(s->toggle());
  EXPECT_EQ(dialogs, QList<bool>{false});
  EXPECT_EQ(toasts, QStringList{t().helperTitle()});
  EXPECT_EQ(vpn.state(), ConnectionStatus::kDisconnected);

  // Proxy only: connected in the same press, without a toast.
  toasts.clear();
  dialogAnswer = QStringLiteral("proxy");
  run(s->toggle());
  // The second press asks again, because a dismissal is not remembered.
  EXPECT_EQ(dialogs, (QList<bool>{false, false}));
  EXPECT_TRUE(core.proxyOnly());
  EXPECT_EQ(vpn.state(), ConnectionStatus::kConnected);
  EXPECT_TRUE(toasts.isEmpty()) << toasts.join(QStringLiteral(" | ")).toStdString();
  // One start from the dismissed press and two from the next: the one that failed and the one
  // repeated after the proxy-only answer.
  EXPECT_EQ(core.started.size(), 3);

  // Connected: the services are refreshed quietly three seconds later.
  const int before = services.refreshes;
  clock.advance(ConnectScreenModel::kAfterConnectMs);
  settle();
  EXPECT_EQ(services.refreshes, before + 1);
}

TEST_F(ConnectScreenTest, AutoConnectRunsOncePerProcessRunEvenWhenTheScreenIsRebuilt) {
  services.set({service(1, QStringLiteral("active"))}, 1);
  run(vpn.setAutoConnect(true));
  {
    // The inner scope destroys this model, as a rebuild of the screen would, while vpn and
    // autoDone live on in the fixture.
    auto s = make();
    s->start();
    settle();
    EXPECT_EQ(vpn.state(), ConnectionStatus::kConnected);
    EXPECT_TRUE(autoDone);
  }
  // Disconnected by hand, so that a second automatic connect would show both in the state and as
  // another entry in core.started.
  run(vpn.disconnect());
  auto again = make();
  again->start();
  settle();
  EXPECT_EQ(vpn.state(), ConnectionStatus::kDisconnected);
  EXPECT_EQ(core.started.size(), 1);
}

TEST_F(ConnectScreenTest, AutoConnectFollowsTheUpdateAnswer) {
  // The first two fields are what the model is given, the last two what must follow: a connection,
  // and the toast naming the installed version.
  struct Case {
    bool autoConnect;
    std::optional<AfterUpdate> update;
    bool connects;
    bool toast;
  };
  // The second value of AfterUpdate is wasConnected. The last two rows differ only there: with
  // auto-connect off, an update restores the connection only if there was one before it, while the
  // toast comes either way.
  const QList<Case> cases{
      {false, std::nullopt, false, false},
      {true, std::nullopt, true, false},
      {false, AfterUpdate{QStringLiteral("2.4.1"), false}, false, true},
      {false, AfterUpdate{QStringLiteral("2.4.1"), true}, true, true},
  };
  for (const Case& c : cases) {
    // Gives each row its own number in a failure message: 0, 10, 1 and 2, from ten for
    // auto-connect, one for an update and one more for wasConnected.
    SCOPED_TRACE(c.autoConnect * 10 + (c.update ? 1 + c.update->wasConnected : 0));
    // The rows share one fixture, so the connection, the once-per-run flag and the toasts of the
    // row before are undone first. A flag left true could hold back this row's automatic connect.
    run(vpn.disconnect());
    autoDone = false;
    toasts.clear();
    update = c.update;
    services.set({service(1, QStringLiteral("active"))}, 1);
    run(vpn.setAutoConnect(c.autoConnect));
    auto s = make();
    s->start();
    settle();
    EXPECT_EQ(vpn.connected(), c.connects);
    EXPECT_EQ(toasts.contains(QStringLiteral("Kestro 2.4.1 is installed ✓")), c.toast);
  }
}

TEST_F(ConnectScreenTest, TheRefreshTimerRunsOnlyWhileThereAreNoServers) {
  auto s = make();
  s->start();
  settle();
  // Taken after the opening has settled, so refreshes made by start() itself stay out of the
  // count.
  const int at = services.refreshes;
  clock.advance(ConnectScreenModel::kRefreshEveryMs);
  settle();
  EXPECT_EQ(services.refreshes, at + 1);
  services.set({service(1, QStringLiteral("active"))}, 1);
  clock.advance(ConnectScreenModel::kRefreshEveryMs);
  settle();
  EXPECT_EQ(services.refreshes, at + 1);
  // Hidden, the screen must stay quiet even though the list is empty again. Two intervals pass, so
  // a timer started anew by set() would be noticed too.
  s->hide();
  services.set({}, std::nullopt);
  clock.advance(ConnectScreenModel::kRefreshEveryMs * 2);
  settle();
  EXPECT_EQ(services.refreshes, at + 1);
}

TEST_F(ConnectScreenTest, PullingDownSaysWhenTheServerCannotBeReached) {
  services.fail = true;
  auto s = make();
  // The argument asks for a quiet refresh: the same failure is swallowed here and shown as a toast
  // when it is false. In neither case may the KestroError leave refresh().
  run(s->refresh(true));
  EXPECT_TRUE(toasts.isEmpty());
  run(s->refresh(false));
  EXPECT_EQ(toasts, QStringList{t().serverUnreachableShort()});
}

// left and total are written only when given, so a service can lack either field, while renew is
// always there. The service is taken by value, so the caller's own stays unchanged.
Json withData(Json j, std::optional<double> left, std::optional<double> total, bool renew = false) {
  if (left) j["left_gb"] = *left;
  if (total) j["total_gb"] = *total;
  j["renew"] = renew;
  return j;
}

TEST_F(ConnectScreenTest, WarningsOneLineEachUnderThreeAndOneCombinedLineFromThree) {
  Json finished1 = service(1, QStringLiteral("finished"));
  // Low, because 0.4 GB is within the limit of 0.5 GB and the plan is larger than 1 GB. With renew
  // true its line offers renewing instead of buying.
  Json low = withData(service(3, QStringLiteral("active")), 0.4, 20, true);
  services.set({finished1, low}, 3);
  auto s = make();
  // The model is not started, and warnings() still follows each set() below.
  QVariantList rows = s->warnings();
  ASSERT_EQ(rows.size(), 2);
  // The name stands between U+2068 and U+2069, the Unicode direction isolates, so that a name
  // written in the other direction does not reorder the sentence.
  EXPECT_EQ(rows[0].toMap()[QStringLiteral("text")].toString(), QStringLiteral("⛔️ “\u2068svc1\u2069” has run out"));
  EXPECT_EQ(rows[0].toMap()[QStringLiteral("action")].toString(), t().buyService());
  EXPECT_EQ(rows[1].toMap()[QStringLiteral("text")].toString(), QStringLiteral("⚠️ “\u2068svc3\u2069” is running low"));
  EXPECT_EQ(rows[1].toMap()[QStringLiteral("action")].toString(), t().renewShort());

  // Not low: more than 0.5 GB left, or a plan of 1 GB or less.
  services.set({finished1, low, withData(service(4, QStringLiteral("active")), 0.6, 20),
                withData(service(5, QStringLiteral("active")), 0.1, 1)},
               3);
  // If even one of the two added services counted, there would be three warnings and so a single
  // combined row; a size of 2 rules out both.
  EXPECT_EQ(s->warnings().size(), 2);

  // Two finished and one low: one line with both counts.
  services.set({finished1, service(2, QStringLiteral("finished")), low}, 3);
  rows = s->warnings();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].toMap()[QStringLiteral("text")].toString(), QStringLiteral("⛔️ 2 services ran out  ·  ⚠️ 1 running low"));
  // Starts at a value that is no tab, so a missing signal cannot pass for a request.
  int tab = -1;
  QObject::connect(s.get(), &ConnectScreenModel::tabRequested, [&](int i) { tab = i; });
  s->warningAction(0);
  EXPECT_EQ(tab, 2);

  // Its close dismisses all three, and they stay dismissed for a new screen.
  s->dismissWarning(0);
  EXPECT_TRUE(s->warnings().isEmpty());
  settle();
  // The new model shares the fixture's Banners object, so the dismissal has to live there and not
  // in the model that was asked to dismiss.
  EXPECT_TRUE(make()->warnings().isEmpty());

  // A renewed plan (a new total) brings its warning back.
  Json renewed = withData(service(3, QStringLiteral("active")), 0.4, 50, true);
  services.set({finished1, service(2, QStringLiteral("finished")), renewed}, 3);
  // One row and not two: the finished services stay closed, and only service 3, whose total went
  // from 20 to 50, is shown again.
  EXPECT_EQ(s->warnings().size(), 1);
}

TEST_F(ConnectScreenTest, ClosingOneWarningKeepsTheOthersAndPersianCountsAreLocal) {
  services.set({service(1, QStringLiteral("finished")), service(2, QStringLiteral("finished")),
                service(3, QStringLiteral("finished"))},
               std::nullopt);
  auto s = make();
  {
    ScopedLanguage fa(QStringLiteral("fa"));
    // Three finished services give the combined line, and its count has to be the Persian digit
    // three.
    EXPECT_TRUE(s->warnings()[0].toMap()[QStringLiteral("text")].toString().contains(QStringLiteral("۳")));
  }
  services.set({service(1, QStringLiteral("finished")), service(2, QStringLiteral("finished"))}, std::nullopt);
  // With two services each has its own row, so index 0 closes svc1 alone. In the combined form the
  // same index closes every service the line counts.
  s->dismissWarning(0);
  const QVariantList rows = s->warnings();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_TRUE(rows[0].toMap()[QStringLiteral("text")].toString().contains(QStringLiteral("svc2")));
}

TEST_F(ConnectScreenTest, TheNoServiceCard) {
  auto s = make();
  EXPECT_EQ(s->noServiceText(), t().noActiveService());
  EXPECT_TRUE(s->noServiceBuy());
  // No service is chosen here, so the card must find the pending one in the list itself. It then
  // says the service is being built and does not offer to buy.
  services.set({service(1, QStringLiteral("pending"))}, std::nullopt);
  EXPECT_EQ(s->noServiceText(), t().serviceBuilding());
  EXPECT_FALSE(s->noServiceBuy());
  // A finished service has a warning line with its own buy action, and the card stays empty beside
  // it.
  services.set({service(1, QStringLiteral("finished"))}, std::nullopt);
  EXPECT_EQ(s->noServiceText(), QString());
  services.set({service(1, QStringLiteral("active"))}, 1);
  EXPECT_EQ(s->noServiceText(), QString());
}

TEST_F(ConnectScreenTest, StatusDetailSpeedsAndDataLeft) {
  services.set({withData(service(1, QStringLiteral("active")), 1.5, 20)}, 1);
  auto s = make();
  s->start();
  settle();
  EXPECT_EQ(s->statusText(), t().tapToConnect());
  EXPECT_EQ(s->detailText(), QStringLiteral("--:--:--"));
  EXPECT_EQ(s->dataText(), QStringLiteral("1.5 GB left"));
  // 1.5 of 20 GB is 0.075. dataLow() is true although 1.5 GB is above the 0.5 GB limit of the
  // warning line, so the two follow different rules.
  EXPECT_DOUBLE_EQ(s->dataFraction(), 0.075);
  EXPECT_TRUE(s->dataLow());
  // Nothing measured and nothing chosen: the automatic choice, under the chosen service.
  EXPECT_EQ(s->rowName(), t().autoFastest());
  EXPECT_EQ(s->rowFlag(), QStringLiteral("⚡"));
  EXPECT_EQ(s->rowCategory(), QStringLiteral("🚀 Pro"));
  EXPECT_EQ(s->rowSub(), t().autoSub());
  run(vpn.choose(proxyLink(11)));
  // h11 is the second server of service 1, named "🇩🇪 Server 1"; the row shows the name without its
  // flag.
  EXPECT_EQ(s->rowName(), QStringLiteral("Server 1"));
  EXPECT_EQ(s->rowSub(), t().manualSub());
  // Back to the automatic choice, so the press below connects without a chosen server.
  run(vpn.choose(std::nullopt));

  run(s->toggle());
  ASSERT_TRUE(s->connected());
  EXPECT_EQ(s->statusText(), t().secureOn());
  EXPECT_EQ(s->detailText(), vpn.duration());
  EXPECT_TRUE(s->showExit());
  EXPECT_EQ(s->exitText(), QStringLiteral("Server 0"));
  EXPECT_EQ(s->exitFlag(), QStringLiteral("🇩🇪"));
  // The service data holds no country, so DE has to come from the flag in the server's name.
  EXPECT_EQ(s->globeCountry(), QStringLiteral("DE"));
  EXPECT_EQ(s->globeLabel(), QStringLiteral("🇩🇪 Server 0"));
  // Pushed through the core's own hook to get fixed figures at the edges of the units: 1023 B/s is
  // the last speed in bytes, 1,048,576 B/s the first in MB, and 1,048,575 bytes, one short of a
  // megabyte, still reads 1024 KB.
  core.hooks.onStatus(std::make_shared<ConnectionStatus>(ConnectionStatus{
      .duration = QStringLiteral("00:01:05"), .upSpeed = 1023, .downSpeed = 1'048'576, .upload = 1'048'575, .download = 1'073'741'824,
      .state = ConnectionStatus::kConnected}));
  EXPECT_EQ(s->detailText(), QStringLiteral("00:01:05"));
  EXPECT_EQ(s->downText(), QStringLiteral("1.0 MB/s  ·  1.00 GB"));
  EXPECT_EQ(s->upText(), QStringLiteral("1023 B/s  ·  1024 KB"));
}

TEST_F(ConnectScreenTest, AWireguardServerOfAKnownHostSaysWhereItIs) {
  // Names the domain whose hosts have a known place. It must be in force before rowSub() is asked,
  // and here it holds for the whole test.
  ScopedEnv suffix{"KESTRO_WG_HOST_SUFFIX", QByteArray(".wg.example.net")};
  // The endpoint is the one placeholder. Keys and address are the same in both links, so the host
  // decides whether a place is shown.
  const QString conf = QStringLiteral(
      "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.0.0.2\n"
      "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = %1\n");
  const QString known = WgConfig::toLink(conf.arg(QStringLiteral("vs7.wg.example.net:51820")), QStringLiteral("WG 1"));
  const QString other = WgConfig::toLink(conf.arg(QStringLiteral("wg.other.example:51820")), QStringLiteral("WG 2"));
  Json wg{{"id", 5},
          {"name", "WG"},
          {"type", "WireGuard"},
          {"protocol", "wireguard"},
          {"status", "active"},
          {"servers", Json::array({Json{{"name", "WG 1"}, {"link", toStd(known)}}, Json{{"name", "WG 2"}, {"link", toStd(other)}}})}};
  services.set({wg}, 5);
  auto s = make();
  s->start();
  settle();
  run(vpn.choose(known));
  EXPECT_EQ(s->rowSub(), QStringLiteral("France · Gravelines"));
  {
    ScopedLanguage fa{QStringLiteral("fa")};
    // Compared with WgGeo's own answer for the same config, so this checks that the row uses the
    // current language, not the wording of the place.
    EXPECT_EQ(s->rowSub(), WgGeo::place(WgConfig::parseLink(known), QStringLiteral("fa")));
  }
  // A host the table does not know: the choice's own line, and no latency chip for WireGuard.
  run(vpn.choose(other));
  EXPECT_EQ(s->rowSub(), t().manualSub());
  EXPECT_FALSE(s->rowPingShown());
}

TEST(Formats, SizesSpeedsAndGigabytes) {
  ScopedLanguage english(QStringLiteral("en"));
  // The unit follows the unrounded byte count, so one byte below a limit gives 1024 KB or 1024.0
  // MB and not the next unit. KB has no decimals, MB one and GB two.
  const QList<std::pair<qint64, QString>> sizes{{0, QStringLiteral("0 KB")},
                                                {1'048'575, QStringLiteral("1024 KB")},
                                                {1'048'576, QStringLiteral("1.0 MB")},
                                                {1'073'741'823, QStringLiteral("1024.0 MB")},
                                                {1'073'741'824, QStringLiteral("1.00 GB")}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(size(bytes), text) << bytes;
  // Unlike sizes, speeds have a step for plain bytes: 1023 stays B/s and 1024 becomes 1 KB/s.
  const QList<std::pair<qint64, QString>> speeds{{0, QStringLiteral("0 B/s")},
                                                 {1023, QStringLiteral("1023 B/s")},
                                                 {1024, QStringLiteral("1 KB/s")},
                                                 {1'048'575, QStringLiteral("1024 KB/s")},
                                                 {1'048'576, QStringLiteral("1.0 MB/s")}};
  for (const auto& [bps, text] : speeds) EXPECT_EQ(speed(bps), text) << bps;
  // One decimal at most, and none for whole numbers or from 100 up: 12.34 gives 12.3 and 150.4
  // gives 150. 99.96 rounds up to 100 and must then read 100, not 100.0.
  const QList<std::pair<double, QString>> gbs{{12.0, QStringLiteral("12")},   {150.4, QStringLiteral("150")},
                                              {12.34, QStringLiteral("12.3")}, {0.5, QStringLiteral("0.5")},
                                              {99.96, QStringLiteral("100")},  {0, QStringLiteral("0")}};
  for (const auto& [gb, text] : gbs) EXPECT_EQ(gbText(gb), text) << gb;

  ScopedLanguage fa(QStringLiteral("fa"));
  // Persian changes the digits and also the decimal sign, which is U+066B instead of a point. The
  // unit MB below stays in Latin letters.
  EXPECT_EQ(gbText(12.5), QStringLiteral("۱۲٫۵"));
  EXPECT_EQ(gbText(12.0), QStringLiteral("۱۲"));
  EXPECT_EQ(t().gbLeft(gbText(150.4)), QStringLiteral("۱۵۰ گیگابایت باقی‌مانده"));
  EXPECT_EQ(size(1'048'576), QStringLiteral("۱٫۰ MB"));
}

TEST(PingChip, ColoursAndTexts) {
  ScopedLanguage english(QStringLiteral("en"));
  // The limits 300 and 800 belong to the slower level, so 299 is good and 300 warns. A missing
  // value means no measurement, while -2 marks a server that is down.
  const QList<std::tuple<std::optional<int>, PingLevel, QString>> cases{
      {std::nullopt, PingLevel::None, QStringLiteral("—")}, {-2, PingLevel::Down, QStringLiteral("Down")},
      {0, PingLevel::Good, QStringLiteral("0 ms")},          {299, PingLevel::Good, QStringLiteral("299 ms")},
      {300, PingLevel::Warn, QStringLiteral("300 ms")},      {799, PingLevel::Warn, QStringLiteral("799 ms")},
      {800, PingLevel::Bad, QStringLiteral("800 ms")}};
  for (const auto& [ms, level, text] : cases) {
    EXPECT_EQ(pingLevel(ms), level) << ms.value_or(-999);
    EXPECT_EQ(pingText(ms), text);
  }
  PingStyle style;
  // An invalid QVariant takes the place of the missing value here.
  EXPECT_EQ(style.level(QVariant()), QStringLiteral("none"));
  EXPECT_EQ(style.level(299), QStringLiteral("good"));
  EXPECT_EQ(style.level(300), QStringLiteral("warn"));
  EXPECT_EQ(style.level(800), QStringLiteral("bad"));
  EXPECT_EQ(style.level(-2), QStringLiteral("down"));
}

}  // namespace
