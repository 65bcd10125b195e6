// The start sequence with a recording double for every step: its order, the loaders started
// together and awaited together, what a signed-out start leaves unread, the controller's init
// not awaited, the start line, the error hooks and the subscription job's schedule.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>

#include "kit/async.h"
#include "kit/log.h"
#include "startup.h"
#include "test_support.h"

using namespace kestro;

namespace {


// A step whose end the test decides.
struct Held {
  QString name;
  // A reference to the fixture's list, so that all steps write into one record and their relative
  // order can be compared.
  QStringList& record;
  // Empty until run() is called; a test may resolve it only after that.
  std::optional<Deferred<>> running;
  QCoro::Task<> run() {
    record << name + QStringLiteral(" starts");
    running.emplace();
    // The coroutine awaits its own copy while the tests call resolve() on the member, so the two
    // must share one state for the step to end.
    Deferred<> d = *running;
    co_await d;
    record << name + QStringLiteral(" ends");
  }
};

// Builds a Startup whose steps do nothing but append to one record. The six loaders stay open
// until a test resolves them, which lets it look at the record midway. Time moves only when a test
// advances the clock.
class StartupTest : public ::testing::Test {
 protected:
  // The boot argument is what the boot step reports. Each step refers back to the fixture, and a
  // test may change single entries before it hands the result to Startup.
  Startup::Deps deps(Desktop::Boot boot = Desktop::Boot::instance) {
    Startup::Deps d{.local = local, .clock = clock};
    d.boot = [this, boot](QStringList args) -> QCoro::Task<Desktop::Boot> {
      record << QStringLiteral("boot ") + args.join(QLatin1Char(' '));
      co_return boot;
    };
    d.window = [this]() -> QWindow* {
      record << QStringLiteral("window");
      return nullptr;
    };
    d.present = [this](QWindow*) { record << QStringLiteral("present"); };
    QList<Startup::Step> loaders;
    // Each step keeps a reference to its element of held, so the vector must not grow or be
    // reordered once this has run.
    for (Held& h : held) loaders << Startup::Step{h.name, [&h]() { return h.run(); }};
    d.loaders = loaders;
    // Read when the step is called, not here, but the tests set the flag before they start the
    // run.
    d.signedIn = [this]() { return signedIn; };
    d.caches = {{QStringLiteral("services"), [this]() { return mark(QStringLiteral("services cache")); }},
                {QStringLiteral("account"), [this]() { return mark(QStringLiteral("account cache")); }}};
    d.vpnInit = [this]() { return init.run(); };
    d.exitInfo = [this]() { record << QStringLiteral("exit info"); };
    d.mount = [this](QWindow*) { record << QStringLiteral("mount"); };
    d.updater = [this]() { record << QStringLiteral("updater"); };
    return d;
  }
  QCoro::Task<> mark(QString what) {
    record << what;
    co_return;
  }
  // Resolves only the loaders that have started: a test that replaces a loader leaves its Held
  // without a Deferred. One pass of the event loop may not finish the start, so callers go on
  // pumping until the run is done.
  void endAll() {
    for (Held& h : held)
      if (h.running) h.running->resolve();
    QCoreApplication::processEvents();
  }

  test::FreshData data;
  ManualClock clock;
  // Built from data and clock, so it has to stay declared after both.
  LocalServices local{{.secure = data.secure, .clock = clock}};
  QStringList record;
  bool signedIn = false;
  // The order matters: the tests expect the starts in this order and pick loaders by index, with 1
  // for theme and 4 for hosts.
  std::vector<Held> held = [this] {
    std::vector<Held> v;
    for (const char* n : {"token", "theme", "language", "banners", "hosts", "identity"}) v.push_back({QString::fromLatin1(n), record, {}});
    return v;
  }();
  // Kept out of held, so endAll() never resolves it. A start that awaited it would never be done,
  // and the checks of run.done() would fail.
  Held init{QStringLiteral("vpn init"), record, {}};
};

}  // namespace

TEST_F(StartupTest, StepsRunInOrderWithTheLoadersTogether) {
  Startup startup(deps());
  // Taken before the run so that the start line counts as new.
  const test::LogMark logged;
  TaskProbe<Desktop::Boot> run(startup.run({QStringLiteral("--autostart")}));
  QCoreApplication::processEvents();
  // All six started before any ended, in their order; nothing after them yet.
  EXPECT_EQ(record, QStringList({QStringLiteral("boot --autostart"), QStringLiteral("window"), QStringLiteral("present"),
                                 QStringLiteral("token starts"), QStringLiteral("theme starts"), QStringLiteral("language starts"),
                                 QStringLiteral("banners starts"), QStringLiteral("hosts starts"), QStringLiteral("identity starts")}));
  EXPECT_EQ(logged.since(), QStringList({QStringLiteral("start --autostart")}));
  // The start waits for the last of them.
  record.clear();
  // Resolves indexes 0 to 4 of six and leaves only identity open, which must be enough to hold
  // back the mount.
  for (std::size_t i = 0; i + 1 < held.size(); ++i) held[i].running->resolve();
  QCoreApplication::processEvents();
  EXPECT_FALSE(run.done());
  EXPECT_FALSE(record.contains(QStringLiteral("mount")));
  // From the clear above to the end of the loaders the record gains six "ends" entries; the last
  // check skips these with mid(6) and compares what follows.
  held.back().running->resolve();
  // The number of passes is bounded so that a start that hangs fails the test instead of blocking
  // it.
  for (int i = 0; i < 10 && !run.done(); ++i) QCoreApplication::processEvents();
  ASSERT_TRUE(run.done());
  EXPECT_EQ(run.get(), Desktop::Boot::instance);
  // Signed out: no cache is read. The controller's init is started and not waited for.
  EXPECT_EQ(record.mid(held.size()), QStringList({QStringLiteral("vpn init starts"), QStringLiteral("exit info"), QStringLiteral("mount"),
                                                  QStringLiteral("updater")}));
}

TEST_F(StartupTest, SignedInReadsBothCachesAfterTheLoaders) {
  signedIn = true;
  Startup startup(deps());
  TaskProbe<Desktop::Boot> run(startup.run({}));
  QCoreApplication::processEvents();
  EXPECT_FALSE(record.contains(QStringLiteral("services cache")));
  endAll();
  for (int i = 0; i < 10 && !run.done(); ++i) QCoreApplication::processEvents();
  ASSERT_TRUE(run.done());
  // The order of the two caches is left open: the later one must come before the controller's init
  // and the earlier one after the last loader. indexOf gives -1 for a missing entry, hence the two
  // asserts first.
  const qsizetype services = record.indexOf(QStringLiteral("services cache"));
  const qsizetype account = record.indexOf(QStringLiteral("account cache"));
  ASSERT_GE(services, 0);
  ASSERT_GE(account, 0);
  EXPECT_LT(std::max(services, account), record.indexOf(QStringLiteral("vpn init starts")));
  EXPECT_GT(std::min(services, account), record.indexOf(QStringLiteral("identity ends")));
}

TEST_F(StartupTest, HandedOverOrBusyStartDoesNothingMore) {
  for (const auto boot : {Desktop::Boot::handedOver, Desktop::Boot::busy}) {
    // Both rounds share the fixture, so the first round's boot entry has to go.
    record.clear();
    Startup startup(deps(boot));
    const test::LogMark logged;
    EXPECT_EQ(test::run(startup.run({QStringLiteral("/tmp/a.conf")})), boot);
    EXPECT_EQ(record, QStringList({QStringLiteral("boot /tmp/a.conf")}));
    EXPECT_TRUE(logged.since().isEmpty());
    // No timer is armed either, so the subscription job was not scheduled.
    EXPECT_EQ(clock.pending(), 0);
  }
}

TEST_F(StartupTest, FailingLoaderKeepsItsDefaultsAndTheStartGoesOn) {
  // Two ways to fail are covered: theme throws before it ever suspends, hosts only after a
  // suspension, when the other loaders are already under way.
  Startup::Deps d = deps();
  (*d.loaders)[1].run = []() -> QCoro::Task<> { throw KestroError(QStringLiteral("theme store unreadable")); };
  (*d.loaders)[4].run = []() -> QCoro::Task<> {
    co_await sleepFor(0);
    throw KestroError(QStringLiteral("hosts broken"));
  };
  Startup startup(std::move(d));
  const test::LogMark logged;
  TaskProbe<Desktop::Boot> run(startup.run({}));
  endAll();
  for (int i = 0; i < 20 && !run.done(); ++i) QCoreApplication::processEvents();
  ASSERT_TRUE(run.done());
  EXPECT_TRUE(record.contains(QStringLiteral("mount")));
  const QStringList logs = logged.since();
  EXPECT_TRUE(logs.contains(QStringLiteral("start: theme: theme store unreadable")));
  EXPECT_TRUE(logs.contains(QStringLiteral("start: hosts: hosts broken")));
}

TEST_F(StartupTest, StartLineHidesSignInCodesOfLinks) {
  Startup startup(deps());
  const test::LogMark logged;
  // Every query value is expected to be hidden, next as well as code, while the parameter names
  // and the plain file path stay readable.
  TaskProbe<Desktop::Boot> run(startup.run({QStringLiteral("kestro://auth?code=AbC123&next=home"), QStringLiteral("/tmp/x.conf")}));
  // The loaders are still held here, so the line must be written before they finish.
  QCoreApplication::processEvents();
  ASSERT_FALSE(logged.since().isEmpty());
  EXPECT_EQ(logged.since().first(), QStringLiteral("start kestro://auth?code=<hidden>&next=<hidden> /tmp/x.conf"));
  endAll();
}

TEST_F(StartupTest, UncaughtErrorOfBackgroundWorkIsOneEntryOfAtMostSevenLinesAndTheAppRunsOn) {
  Startup startup(deps());
  TaskProbe<Desktop::Boot> run(startup.run({}));
  endAll();
  for (int i = 0; i < 10 && !run.done(); ++i) QCoreApplication::processEvents();
  ASSERT_TRUE(run.done());

  // Taken after the start is done, so that its own log lines don't count towards the single entry
  // expected.
  const test::LogMark logged;
  // Deep enough that the stack has more than six frames.
  std::function<QCoro::Task<>(int)> deep = [&](int n) -> QCoro::Task<> {
    if (n == 0) throw KestroError(QStringLiteral("sync broke"));
    co_await deep(n - 1);
  };
  // deep(12) calls itself down to 0, which makes 13 nested calls at the throw. The entry is then
  // cut to the message and six frames, 7 lines in all.
  spawn(deep(12));
  bool later = false;
  clock.schedule(10, [&]() { later = true; });
  clock.advance(10);
  QCoreApplication::processEvents();
  const QStringList logs = logged.since();
  ASSERT_EQ(logs.size(), 1);
  const QStringList lines = logs.first().split(QLatin1Char('\n'));
  EXPECT_EQ(lines.first(), QStringLiteral("error: sync broke"));
  EXPECT_EQ(lines.size(), 7);
  EXPECT_TRUE(later);  // the event loop carries on
}

TEST_F(StartupTest, UiToolkitErrorsAreLogged) {
  // Declared before the Startup that gets a pointer to it, so it is destroyed after it.
  QQmlEngine engine;
  Startup::Deps d = deps();
  d.engine = &engine;
  Startup startup(std::move(d));
  TaskProbe<Desktop::Boot> run(startup.run({}));
  endAll();
  for (int i = 0; i < 10 && !run.done(); ++i) QCoreApplication::processEvents();
  const test::LogMark logged;
  QQmlComponent broken(&engine);
  // The source compiles; the unknown name is only met when create() evaluates the binding. It
  // stands on the second line of the text, hence the ":2" in the expected entry.
  broken.setData("import QtQuick\nItem { width: undefinedThing.size }", QUrl(QStringLiteral("qrc:/Broken.qml")));
  std::unique_ptr<QObject> item(broken.create());
  const QStringList logs = logged.since();
  ASSERT_EQ(logs.size(), 1);
  EXPECT_TRUE(logs.first().startsWith(QStringLiteral("qml: qrc:/Broken.qml:2"))) << logs.first().toStdString();
  EXPECT_TRUE(logs.first().contains(QStringLiteral("undefinedThing")));
}

TEST_F(StartupTest, SubscriptionJobRunsEightSecondsAfterStartThenEverySixHours) {
  Startup startup(deps());
  TaskProbe<Desktop::Boot> run(startup.run({}));
  endAll();
  for (int i = 0; i < 10 && !run.done(); ++i) QCoreApplication::processEvents();
  ASSERT_TRUE(run.done());
  // One millisecond short of the first run: the configs must still be unread, and the next single
  // step makes the job due.
  clock.advance(SubsJob::kFirstMs - 1);
  EXPECT_FALSE(local.loaded());
  clock.advance(1);
  // The clock only triggers the job; its asynchronous work needs the event loop to get through.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(local.loaded()) << "the first run loads the local configs itself";
  // Both timers stay armed: the one-shot has fired, the six-hourly one waits.
  EXPECT_EQ(clock.pending(), 1);
  // kFirstMs has already passed, so this brings the total since the start to kEveryMs, not to
  // kFirstMs + kEveryMs. The entry still pending afterwards is the next run.
  clock.advance(SubsJob::kEveryMs - SubsJob::kFirstMs);
  EXPECT_EQ(clock.pending(), 1);
}
