// The rules of the views' models without any view: the splash's choice and its timing, the
// configs list that changes one row at a time, the add sheet's imports, the theme reveal, the
// pull cord and the stored theme.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "kit/keys.h"
#include "local_services.h"
#include "screens/add_sheet_model.h"
#include "screens/configs_model.h"
#include "screens/splash_model.h"
#include "support/stand_in_core.h"
#include "test_support.h"
#include "theme.h"
#include "widgets/cord.h"
#include "widgets/reveal.h"

using namespace kestro;
using kestro::test::run;

// Texts in failure messages as text, not as arrays of code units.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

using LinkTask = std::function<QCoro::Task<std::optional<QUrl>>()>;

// A start link that arrives after `ms` on the clock (none: never).
LinkTask linkAfter(Clock& clock, std::optional<qint64> ms, QString url) {
  // The clock is held by reference and must outlive the task. The url is read only after the wait,
  // and a lambda coroutine reads its captures through the lambda object, so the returned LinkTask
  // has to stay alive until the coroutine has ended.
  return [&clock, ms, url]() -> QCoro::Task<std::optional<QUrl>> {
    if (!ms) {
      // Nobody resolves this Deferred, so the coroutine stays suspended here and only the model's
      // own limit on the wait can move the splash on.
      Deferred<> never;
      co_await never;
    }
    co_await sleepFor(*ms, clock);
    co_return QUrl(url);
  };
}

QString link(const QString& host, const QString& name) {
  return QStringLiteral("trojan://secret@%1:443?security=tls#%2").arg(host, name);
}

}  // namespace

// ---------------------------------------------------------------- splash

TEST(SplashModel, ChoosesTheScreenByTheStartLinkAndTheSignIn) {
  // The last three fields are the arguments that finished() must carry. An auth link with a code
  // or a login link with c leads to "login" whatever signedIn says; any other row falls back to
  // signedIn alone. The first row also needs percent-decoding, as %2D has to come back as a
  // hyphen.
  const struct {
    const char* what;
    std::optional<QString> url;  // none: no link at all
    bool signedIn;
    QString screen, c, code;
  } cases[] = {
      {"a Google sign-in link wins over being signed in", QStringLiteral("kestro://auth?code=g%2D42"), true, "login", "", "g-42"},
      {"a Telegram sign-in link wins over being signed in", QStringLiteral("kestro://login?c=tg-7"), true, "login", "tg-7", ""},
      {"signed in without a link", std::nullopt, true, "home", "", ""},
      {"not signed in", std::nullopt, false, "login", "", ""},
      {"a link of another scheme", QStringLiteral("https://auth?code=x"), true, "home", "", ""},
      {"a kestro link of another host", QStringLiteral("kestro://show?code=x&c=y"), true, "home", "", ""},
      {"an auth link without its code", QStringLiteral("kestro://auth?c=y"), true, "home", "", ""},
      {"a login link keeps only c", QStringLiteral("kestro://login?c=t1&code=g1"), false, "login", "t1", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ManualClock clock;
    SplashModel::Deps deps{.clock = clock, .initialLink = {}, .signedIn = [&k] { return k.signedIn; }};
    // A row without a url leaves initialLink an empty std::function, which the model has to take
    // as "no link" instead of calling it.
    if (k.url) deps.initialLink = linkAfter(clock, 0, *k.url);
    SplashModel model(deps);
    QSignalSpy finished(&model, &SplashModel::finished);
    model.start();
    clock.advance(SplashModel::kPauseMs);
    // An ASSERT and not an EXPECT, because the next lines read finished[0], which does not exist
    // when nothing was emitted.
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0][0].toString(), k.screen);
    EXPECT_EQ(finished[0][1].toString(), k.c);
    EXPECT_EQ(finished[0][2].toString(), k.code);
  }
}

// signedIn is true in each row, so "login" can only come from the link. At 790 ms the link beats
// the 800 ms limit and its code leads to login; at 810 ms the wait has been given up and the
// answer is "home". The moment of leaving stays the same in both.
TEST(SplashModel, LeavesAfterThePauseAndWaitsForTheLinkAtMost800Ms) {
  const struct {
    const char* what;
    std::optional<qint64> linkAfterMs;
    QString screen;
  } cases[] = {
      {"no link", std::nullopt, "home"},               // the wait gives up at 800 ms
      {"a link at 790 ms is used", 790, "login"},
      {"a link at 810 ms is too late", 810, "home"},
      {"a link at 1500 ms is too late", 1500, "home"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ManualClock clock;
    SplashModel model({.clock = clock,
                       .initialLink = linkAfter(clock, k.linkAfterMs, QStringLiteral("kestro://auth?code=late")),
                       .signedIn = [] { return true; }});
    QSignalSpy finished(&model, &SplashModel::finished);
    model.start();
    // One millisecond before the end of the pause nothing may have been emitted, even when the
    // link has long arrived; the next millisecond must bring exactly one signal.
    clock.advance(SplashModel::kPauseMs - 1);
    EXPECT_EQ(finished.size(), 0);
    clock.advance(1);
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0][0].toString(), k.screen);
  }
}

TEST(SplashModel, AFailingLinkCountsAsNone) {
  ManualClock clock;
  SplashModel model({.clock = clock,
                     .initialLink = []() -> QCoro::Task<std::optional<QUrl>> {
                       throw KestroError(QStringLiteral("no link service"));
                       // Never reached, but it makes the lambda a coroutine. Without a co_ keyword
                       // the exception would leave the call itself instead of coming out of the
                       // returned task when it is awaited.
                       co_return std::nullopt;
                     },
                     .signedIn = [] { return true; }});
  QSignalSpy finished(&model, &SplashModel::finished);
  model.start();
  clock.advance(SplashModel::kPauseMs);
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished[0][0].toString(), QStringLiteral("home"));
}

TEST(SplashModel, SaysNothingOnceTheSplashIsGone) {
  ManualClock clock;
  // Held by pointer so that the test can destroy the model in the middle of its pause.
  auto model = std::make_unique<SplashModel>(SplashModel::Deps{.clock = clock, .initialLink = {}, .signedIn = [] { return true; }});
  int finished = 0;
  QObject::connect(model.get(), &SplashModel::finished, [&finished] { ++finished; });
  model->start();
  clock.advance(500);
  model.reset();
  // This passes the moment at which finished would have been due. The wait that was under way when
  // the model died must neither emit nor touch the deleted object.
  clock.advance(SplashModel::kPauseMs);
  EXPECT_EQ(finished, 0);
}

// ---------------------------------------------------------------- configs list

namespace {

// Counts what a list model told its views.
struct ListSignals {
  // The lambdas capture this and have no context object, so a ListSignals must not be copied or
  // moved, and the model must not signal after it is gone.
  explicit ListSignals(QAbstractItemModel* m) {
    // first and last are both inclusive: {0, 0} is a single row at the top, not an empty range.
    QObject::connect(m, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int first, int last) {
      inserted << std::pair{first, last};
    });
    QObject::connect(m, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int first, int last) {
      removed << std::pair{first, last};
    });
    QObject::connect(m, &QAbstractItemModel::dataChanged, [this](const QModelIndex& a, const QModelIndex& b) {
      changed << std::pair{a.row(), b.row()};
    });
    // Resets and layout changes share one counter, because either tells a view to look at the
    // whole list again, which a row-by-row update has to avoid.
    QObject::connect(m, &QAbstractItemModel::modelReset, [this] { ++resets; });
    QObject::connect(m, &QAbstractItemModel::layoutChanged, [this] { ++resets; });
  }
  void clear() {
    inserted.clear();
    removed.clear();
    changed.clear();
    resets = 0;
  }
  QList<std::pair<int, int>> inserted, removed, changed;
  int resets = 0;
};

// Subtitle and icon are the same for each row, so two rows differ only in id, name or shown, and
// an expected dataChanged can be traced to one of these.
ConfigList::Row row(qint64 id, const QString& name, bool shown = false) {
  return {.id = id, .name = name, .subtitle = QStringLiteral("V2Ray"), .icon = QStringLiteral("link"), .shown = shown};
}

}  // namespace

TEST(ConfigList, SyncChangesOnlyTheRowsThatDiffer) {
  ConfigList list;
  // The tester checks the model's consistency as its signals arrive and, being Fatal, aborts on
  // the first breach. It has to be attached before the first sync() to watch the rows come in.
  QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::Fatal);
  ListSignals seen(&list);
  list.sync({row(1, "a"), row(2, "b"), row(3, "c")});
  // Three new rows are told as three inserts of one row each, not as one range from 0 to 2.
  EXPECT_EQ(seen.inserted.size(), 3);

  // The steps build on each other: each list is compared with the one the step before left behind,
  // so reordering them changes the expected signals. Rows are matched by id, which is why "b"
  // turning into "B" is a change of row 1 and not a removal with an insert.
  const struct {
    const char* what;
    QList<ConfigList::Row> next;
    // The pairs stand in the order of the signals, with row numbers as they are at that moment.
    // "all go" expects 2, 1, 0: removing from the bottom up keeps the numbers of the remaining
    // rows unchanged.
    QList<std::pair<int, int>> inserted, removed, changed;
  } steps[] = {
      {"nothing new", {row(1, "a"), row(2, "b"), row(3, "c")}, {}, {}, {}},
      {"one renamed", {row(1, "a"), row(2, "B"), row(3, "c")}, {}, {}, {{1, 1}}},
      {"one shown", {row(1, "a"), row(2, "B", true), row(3, "c")}, {}, {}, {{1, 1}}},
      {"the shown one moves", {row(1, "a", true), row(2, "B"), row(3, "c")}, {}, {}, {{0, 0}, {1, 1}}},
      {"a new one on top", {row(4, "d"), row(1, "a", true), row(2, "B"), row(3, "c")}, {{0, 0}}, {}, {}},
      {"one in the middle goes", {row(4, "d"), row(1, "a", true), row(3, "c")}, {}, {{2, 2}}, {}},
      {"all go", {}, {}, {{2, 2}, {1, 1}, {0, 0}}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    seen.clear();
    list.sync(s.next);
    EXPECT_EQ(list.rows(), s.next);
    EXPECT_EQ(seen.inserted, s.inserted);
    EXPECT_EQ(seen.removed, s.removed);
    EXPECT_EQ(seen.changed, s.changed);
    EXPECT_EQ(seen.resets, 0);
  }
}

class ConfigsModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run(local.load());
    // The order of import decides the order of the list: "three" comes last, is the newest and
    // stands on top after load().
    for (const char* name : {"one", "two", "three"})
      run(local.importBytes(QString::fromLatin1(name) + QStringLiteral(".txt"),
                            link(QString::fromLatin1(name) + QStringLiteral(".example.net"), QString::fromLatin1(name)).toUtf8()));
  }
  QList<QString> names() {
    QList<QString> out;
    for (const ConfigList::Row& r : model.configs()->rows()) out << r.name;
    return out;
  }

  // The members below hold references to those above them: local uses data and clock, vpn also
  // uses core, and model uses local and vpn. Their order must stay, as it sets both construction
  // and destruction.
  test::FreshData data;
  ManualClock clock;
  test::StandInCore core;
  LocalServices local{{.secure = data.secure, .clock = clock}};
  Vpn vpn{{.core = core, .prefs = data.prefs(), .secure = data.secure, .clock = clock}};
  // With signedIn saying no, a successful connection leads to a reminder, so the model also has to
  // cope with notify being empty.
  ConfigsModel model{{.local = local, .vpn = vpn, .signedIn = [] { return false; }, .notify = {}, .clipboard = {}}};
};

TEST_F(ConfigsModelTest, EachChangeTouchesOnlyItsRows) {
  QAbstractItemModelTester tester(model.configs(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  ListSignals seen(model.configs());
  run(model.load());
  EXPECT_EQ(names(), (QList<QString>{"three", "two", "one"}));  // newest first
  ASSERT_TRUE(model.configs()->rows()[0].shown);
  EXPECT_EQ(seen.resets, 0);
  // Rows move as configs come and go, so the id is kept; tap(), rename() and remove() take ids,
  // not row numbers.
  const qint64 one = model.configs()->rows()[2].id;

  seen.clear();
  model.tap(one);
  EXPECT_EQ(seen.changed, (QList<std::pair<int, int>>{{0, 0}, {2, 2}}));  // the old and the new shown card

  seen.clear();
  // Only the row of "one" may change: the name is not part of the order, so the renamed card stays
  // at the bottom.
  EXPECT_TRUE(run(model.rename(one, QStringLiteral("uno"))));
  EXPECT_EQ(seen.changed, (QList<std::pair<int, int>>{{2, 2}}));

  seen.clear();
  model.addSheet()->addTyped(link(QStringLiteral("four.example.net"), QStringLiteral("four")));
  // The import is not awaited here, so the event loop gets a turn to bring its result into the
  // list.
  QCoreApplication::processEvents();
  EXPECT_EQ(seen.inserted, (QList<std::pair<int, int>>{{0, 0}}));
  EXPECT_TRUE(seen.removed.isEmpty());
  // A typed link is listed under the general title for manual configs, not under the "four" of its
  // fragment.
  EXPECT_EQ(names(), (QList<QString>{t().manualConfig(), "three", "two", "uno"}));
  EXPECT_TRUE(model.configs()->rows()[0].shown);  // the new one is shown

  seen.clear();
  // Row 1 is "three", which is not the shown card, so the removal is the only thing to tell and no
  // shown flag has to move.
  run(model.remove(model.configs()->rows()[1].id));
  EXPECT_EQ(seen.removed, (QList<std::pair<int, int>>{{1, 1}}));
  EXPECT_EQ(names(), (QList<QString>{t().manualConfig(), "two", "uno"}));

  // Another language rewrites each subtitle in its row.
  seen.clear();
  {
    test::ScopedLanguage english(QStringLiteral("en"));
    // One config was added and one deleted, so three are left, and each of them gets a signal of
    // its own.
    EXPECT_EQ(seen.changed.size(), 3);
    EXPECT_TRUE(model.configs()->rows()[0].subtitle.contains(QStringLiteral("on this device")));
  }
  EXPECT_EQ(seen.resets, 0);
}

TEST_F(ConfigsModelTest, TheConnectControlIsOfferedOnceAConfigIsThere) {
  // A device without configs: the first import makes the connect control usable, and says so
  // (the view's binding follows the signal), and deleting it takes the control away again.
  MemorySecureStore none;
  LocalServices empty{{.secure = none, .clock = clock}};
  run(empty.load());
  ConfigsModel screen({.local = empty, .vpn = vpn, .signedIn = [] { return false; }, .notify = {}, .clipboard = {}});
  run(screen.load());
  EXPECT_FALSE(screen.canToggle());
  // What a binding to canToggle reads each time it is told to read again.
  QList<bool> read;
  QObject::connect(&screen, &ConfigsModel::statusChanged, &screen, [&] { read << screen.canToggle(); });
  screen.addSheet()->addTyped(link(QStringLiteral("four.example.net"), QStringLiteral("four")));
  QCoreApplication::processEvents();
  ASSERT_EQ(screen.configs()->rows().size(), 1);
  EXPECT_TRUE(screen.canToggle());
  ASSERT_FALSE(read.isEmpty());
  EXPECT_TRUE(read.last());
  read.clear();
  run(screen.remove(screen.configs()->rows()[0].id));
  EXPECT_FALSE(screen.canToggle());
  ASSERT_FALSE(read.isEmpty());
  EXPECT_FALSE(read.last());
}

TEST_F(ConfigsModelTest, SelectingTheConfigInUseKeepsTheControllersServers) {
  run(model.load());
  // Connecting first puts the top config in use; only then can select() meet a config that the
  // controller already runs.
  run(model.toggle());
  ASSERT_TRUE(vpn.connected());
  const auto servers = vpn.servers();
  model.select(model.configs()->rows()[0].id);
  // servers() gives a pointer to the list, so this compares identity and not content. Handing the
  // same config over again would create an equal but new list and fail here.
  EXPECT_EQ(vpn.servers(), servers);  // the very same list: nothing was handed over
  model.select(model.configs()->rows()[1].id);
  EXPECT_NE(vpn.servers(), servers);
}

TEST_F(ConfigsModelTest, ASuccessfulConnectionRemindsOnlyWithoutASignIn) {
  for (const bool signedIn : {false, true}) {
    SCOPED_TRACE(signedIn);
    QStringList notified;
    // A second model over the same local store and vpn, because the fixture's own has a fixed
    // signedIn and no notify to listen to.
    ConfigsModel screen({.local = local,
                         .vpn = vpn,
                         .signedIn = [signedIn] { return signedIn; },
                         .notify = [&notified](QString title, QString, QString link) { notified << title + u' ' + link; },
                         .clipboard = {}});
    QSignalSpy reminded(&screen, &ConfigsModel::remindRequested);
    run(screen.load());
    run(screen.toggle());
    ASSERT_TRUE(vpn.connected());
    EXPECT_EQ(reminded.size(), signedIn ? 0 : 1);
    EXPECT_EQ(notified, signedIn ? QStringList() : QStringList{t().remindTitle() + QStringLiteral(" kestro://show")});
    // vpn belongs to the fixture and outlives this pass, and toggle() turns a live connection off.
    // Without this call the second pass would disconnect where it means to connect.
    run(screen.toggle());  // disconnects
    ASSERT_FALSE(vpn.connected());
  }
}

TEST_F(ConfigsModelTest, DeletingTheConfigInUseWhileConnectingDisconnectsFirst) {
  run(model.load());
  // The core now holds back each start, which keeps the controller in its connecting state until
  // something cancels it.
  core.holdStarts = true;
  // Not awaited with run() as toggle() is in the other tests, since this connect cannot finish
  // while starts are held.
  model.pressToggle();
  QCoreApplication::processEvents();
  ASSERT_TRUE(model.connecting());
  core.calls.clear();
  const qint64 shown = model.configs()->rows()[0].id;
  run(model.remove(shown));
  // The calls were cleared just before, so the first entry comes from remove(). value(0) gives an
  // empty text when no call was made, which fails the comparison instead of reading past the end.
  EXPECT_EQ(core.calls.value(0), QStringLiteral("cancel"));
  QCoreApplication::processEvents();  // the connect that was cut short comes back
  EXPECT_FALSE(model.connecting());
  EXPECT_EQ(names(), (QList<QString>{"two", "one"}));
  ASSERT_TRUE(model.shownId());
  EXPECT_EQ(*model.shownId(), model.configs()->rows()[0].id);  // the newest left is shown
}

TEST_F(ConfigsModelTest, RenamingToTheSameNameOrToBlanksIsNoChange) {
  run(model.load());
  const qint64 id = model.configs()->rows()[0].id;
  // Names are trimmed before they are compared: "  three " becomes "three", the name it already
  // has, and blanks leave nothing to store. In both cases rename() answers false, while " drei "
  // is stored as "drei".
  for (const QString& name : {QStringLiteral("three"), QStringLiteral("  three "), QStringLiteral("   "), QString()})
    EXPECT_FALSE(run(model.rename(id, name))) << name.toStdString();
  EXPECT_TRUE(run(model.rename(id, QStringLiteral(" drei "))));
  EXPECT_EQ(names().first(), QStringLiteral("drei"));
}

// An import that left links out says how many in the same message as the success.
TEST_F(ConfigsModelTest, TheAddedToastCountsTheLinksLeftOut) {
  run(model.load());
  QSignalSpy toasts(&Feedback::I(), &Feedback::toastShown);
  const auto spinUntil = [](const std::function<bool()>& done) {
    // At most 500 rounds of up to 10 ms each, about 5 s, so a toast that never comes fails the
    // test instead of hanging it.
    for (int i = 0; i < 500 && !done(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
  };
  // This vless link of type h2 is the one left out. The trojan link on the second line is
  // imported, so the toast reports the success and, on a line of its own, one skipped link.
  const QString h2 = QStringLiteral("vless://%1@h.example.com:443?type=h2#H2").arg(QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811"));
  model.addSheet()->addTyped(h2 + QLatin1Char('\n') + link(QStringLiteral("four.example.net"), QStringLiteral("four")));
  ASSERT_TRUE(spinUntil([&] { return !toasts.isEmpty(); }));
  const QString shown = toasts.last()[0].toString();
  EXPECT_TRUE(shown.endsWith(QLatin1Char('\n') + t().importSkipped(faDigits(1)))) << shown.toStdString();
  // A clean import says nothing of left-out links.
  model.addSheet()->addTyped(link(QStringLiteral("five.example.net"), QStringLiteral("five")));
  // Waiting for a second toast makes sure that the check below does not read the first one again.
  ASSERT_TRUE(spinUntil([&] { return toasts.size() == 2; }));
  EXPECT_FALSE(toasts.last()[0].toString().contains(QLatin1Char('\n')));
}

// ---------------------------------------------------------------- add sheet

class AddSheetTest : public ::testing::Test {
 public:
  // The members are public, unlike those of the other fixtures, because the table of cases works
  // on an AddSheetTest&, and C++ lets a derived test reach protected members only through its own
  // type.
  void SetUp() override { run(local.load()); }
  // Runs the event loop until the sheet is idle again.
  void settle() {
    // An empty running() means idle. The limit of 50 turns lets a stuck action show up in the
    // checks that follow instead of looping forever.
    for (int i = 0; i < 50 && !sheet.running().isEmpty(); ++i) QCoreApplication::processEvents();
  }

  test::FreshData data;
  ManualClock clock;
  LocalServices local{{.secure = data.secure, .clock = clock}};
  QString clipboard;
  // The clipboard is read through a lambda, so a test can set the text after the sheet was built.
  AddSheetModel sheet{{.local = local, .clipboard = [this] { return clipboard; }}};
  QSignalSpy added{&sheet, &AddSheetModel::added};
};

TEST_F(AddSheetTest, EachWayShowsItsOwnErrorAndKeepsTheSheet) {
  const struct {
    const char* what;
    std::function<void(AddSheetTest&)> act;
    QString error;
  } cases[] = {
      {"an empty clipboard", [](AddSheetTest& s) { s.clipboard = QStringLiteral(" \n "); s.sheet.pasteClipboard(); }, t().clipboardEmpty()},
      {"typed blanks", [](AddSheetTest& s) { s.sheet.addTyped(QStringLiteral("   ")); }, t().addTypedHint()},
      {"a cancelled picker", [](AddSheetTest& s) { s.sheet.addFile(QString()); }, QString()},
      {"a file that is not there", [](AddSheetTest& s) { s.sheet.addFile(QStringLiteral("file:///nonexistent/kestro.conf")); }, t().importFailed()},
      {"a store that cannot be written", [](AddSheetTest& s) {
         // The link itself is good and only the write fails, so this row shows that a config which
         // could not be stored is not kept in memory either.
         s.data.secure.failWrites = true;
         s.sheet.addTyped(link(QStringLiteral("a.example.net"), QStringLiteral("a")));
       }, t().importFailed()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The rows share one fixture, and the last of them turns write failures on, so each round
    // starts from a working store.
    data.secure.failWrites = false;
    k.act(*this);
    settle();
    EXPECT_EQ(sheet.running(), QString());
    // The row before can leave its error behind: typed blanks set a hint, and the cancelled picker
    // that follows expects none. A new action therefore clears the old text.
    EXPECT_EQ(sheet.error(), k.error);
    EXPECT_EQ(added.size(), 0);
    EXPECT_TRUE(local.items().empty());
  }
}

TEST_F(AddSheetTest, ASuccessClearsTheErrorAndNamesTheNewConfig) {
  // Sets an error first, so that the later check proves it was cleared and not just never set.
  sheet.addTyped(QString());
  settle();
  ASSERT_EQ(sheet.error(), t().addTypedHint());
  clipboard = QStringLiteral("  ") + link(QStringLiteral("b.example.net"), QStringLiteral("bee")) + QStringLiteral("\n");
  sheet.pasteClipboard();
  settle();
  EXPECT_EQ(sheet.error(), QString());
  ASSERT_EQ(added.size(), 1);
  EXPECT_EQ(added[0][0].toString(), jsonText(*local.items().back(), "name"));
}

TEST_F(AddSheetTest, ASecondActionWhileOneRunsIsIgnored) {
  Deferred<std::optional<QString>> slow;
  spawn(sheet.run(QStringLiteral("zip"), [slow]() -> QCoro::Task<std::optional<QString>> {
    // The copy lives in the coroutine's own frame, while the capture lives in the lambda object,
    // which may be gone when the wait resumes. Copies of a Deferred share one state, so resolving
    // slow wakes this one too.
    Deferred<std::optional<QString>> wait = slow;
    co_return co_await wait;
  }));
  ASSERT_EQ(sheet.running(), QStringLiteral("zip"));
  // Both texts are valid links that would be imported if the sheet were idle, so an empty store
  // afterwards shows that the two actions were dropped and not queued.
  clipboard = link(QStringLiteral("c.example.net"), QStringLiteral("c"));
  sheet.pasteClipboard();
  sheet.addTyped(link(QStringLiteral("d.example.net"), QStringLiteral("d")));
  QCoreApplication::processEvents();
  EXPECT_EQ(sheet.running(), QStringLiteral("zip"));
  slow.resolve(QStringLiteral("from the file"));
  settle();
  EXPECT_TRUE(local.items().empty());  // neither of the others ran
  ASSERT_EQ(added.size(), 1);
  // run() announces the name that its action returns; storing the config is the action's own work,
  // which this one leaves out.
  EXPECT_EQ(added[0][0].toString(), QStringLiteral("from the file"));
  // Nothing to add (a cancelled picker inside the action) adds nothing and shows nothing.
  spawn(sheet.run(QStringLiteral("zip"), []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }));
  settle();
  EXPECT_EQ(added.size(), 1);
  EXPECT_EQ(sheet.error(), QString());
}

// ---------------------------------------------------------------- theme reveal

class RevealTest : public ::testing::Test {
 protected:
  test::FreshData data;
  Theme theme{{.prefs = &data.prefs()}};
  bool reduced = false;
  // reduced is read through a lambda, so a test can switch it after the reveal was built.
  ThemeReveal reveal{{.theme = theme, .reducedMotion = [this] { return reduced; }}};
  QSignalSpy started{&reveal, &ThemeReveal::started};
  QSignalSpy themeChanged{&theme, &Theme::changed};
};

TEST_F(RevealTest, ReducedMotionSwitchesAtOnceWithoutTheCircle) {
  reduced = true;
  reveal.toggle({10, 10});
  EXPECT_TRUE(theme.darkMode());
  EXPECT_EQ(started.size(), 0);
  EXPECT_FALSE(reveal.running());
  // No reveal was started, so nothing is busy and the second toggle takes effect at once.
  reveal.toggle({10, 10});
  EXPECT_FALSE(theme.darkMode());
}

TEST_F(RevealTest, TwoQuickTogglesGiveOneRevealAndOneSwitch) {
  reveal.toggle({360, 20});
  // A toggle while a reveal is running is dropped. The view is expected to answer started with
  // switchTheme() once it has its snapshot, and with finish() at the end.
  reveal.toggle({360, 20});
  EXPECT_EQ(started.size(), 1);
  EXPECT_EQ(started[0][0].toPointF(), QPointF(360, 20));
  EXPECT_TRUE(reveal.running());
  EXPECT_FALSE(theme.darkMode());  // not before the view has its snapshot
  reveal.switchTheme();
  // The switch happens once for each reveal. If each call flipped the theme, this second one would
  // bring back the light one.
  reveal.switchTheme();
  reveal.toggle({360, 20});
  EXPECT_TRUE(theme.darkMode());
  reveal.finish();
  EXPECT_FALSE(reveal.running());
  EXPECT_TRUE(theme.darkMode());
  EXPECT_EQ(themeChanged.size(), 1);
  // The next toggle runs again.
  reveal.toggle({360, 20});
  EXPECT_EQ(started.size(), 2);
}

TEST_F(RevealTest, AFailedRevealStillSwitchesAndClearsBusy) {
  reveal.toggle({0, 0});
  // finish() makes the switch itself when switchTheme() never came, so the user's toggle is not
  // lost with the picture.
  reveal.finish();  // the snapshot failed: no switchTheme()
  EXPECT_TRUE(theme.darkMode());
  EXPECT_FALSE(reveal.running());
  EXPECT_EQ(themeChanged.size(), 1);
  reveal.finish();  // a late second end changes nothing
  EXPECT_TRUE(theme.darkMode());
  EXPECT_EQ(themeChanged.size(), 1);
}

TEST(ThemeRevealMaths, RadiusReachesTheFarthestCornerAndEaseIsInOutCubic) {
  // From x = 382 the farther side is 382 away (the other 18), from y = 28 it is 692, so the radius
  // is about 790.4. From the centre in the next line the four corners are equally far, about
  // 411.8.
  EXPECT_DOUBLE_EQ(ThemeReveal::radiusFor({400, 720}, {382, 28}), std::hypot(382.0, 692.0));
  EXPECT_DOUBLE_EQ(ThemeReveal::radiusFor({400, 720}, {200, 360}), std::hypot(200.0, 360.0));
  // The first half follows 4t³, so 0.25 gives 0.0625; the second mirrors it, so 0.75 gives 1 −
  // 0.0625 = 0.9375. Inputs outside 0 to 1 are clamped to the ends.
  const struct {
    double t, want;
  } points[] = {{-1, 0}, {0, 0}, {0.25, 0.0625}, {0.5, 0.5}, {0.75, 0.9375}, {1, 1}, {2, 1}};
  for (const auto& p : points) EXPECT_DOUBLE_EQ(ThemeReveal::ease(p.t), p.want) << p.t;
}

// ---------------------------------------------------------------- pull cord

TEST(Cord, PullsWithinItsRangeAndSwitchesOnlyPastTheMark) {
  // The pull is the drag held between 0 and 34, so −8 gives 0 and 50 gives 34. It switches above
  // 16, not at 16. The amplitude is 3 plus a fifth of the pull, 8 at most: 10 gives 5, 16.5 gives
  // 6.3, and 34 would give 9.8 but stays at 8.
  const struct {
    double drag, pull;
    bool switches;
    double amplitude;
  } cases[] = {
      {10, 10, false, 5},  {20, 20, true, 7},   {16, 16, false, 6.2}, {16.5, 16.5, true, 6.3},
      {-8, 0, false, 3},   {50, 34, true, 8},   {34, 34, true, 8},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.drag);
    Cord cord;
    cord.drag(k.drag);
    EXPECT_DOUBLE_EQ(cord.pull(), k.pull);
    EXPECT_EQ(cord.release(), k.switches);
    EXPECT_NEAR(cord.amplitude(), k.amplitude, 1e-9);
    // The swing starts and ends at rest, and dies down as (1 − t)².
    EXPECT_NEAR(cord.swing(0), 0, 1e-9);
    EXPECT_NEAR(cord.swing(1), 0, 1e-9);
    // At t = 1/14 the oscillating factor is 1, so only the decay is left: an amplitude of 5 gives
    // 5 × (13/14)², about 4.31.
    EXPECT_NEAR(cord.swing(1.0 / 14), k.amplitude * std::pow(1 - 1.0 / 14, 2), 1e-9);
    cord.rest();
    EXPECT_EQ(cord.pull(), 0);
    EXPECT_EQ(cord.amplitude(), 3);
  }
}

TEST(Cord, TellsOnlyRealChangesOfThePull) {
  Cord cord;
  QSignalSpy changed(&cord, &Cord::pullChanged);
  // The pull goes to 34 and tells it, stays at 34 for 60, falls to 0 for −3 and tells it again.
  // drag(0) and rest() find it at 0 already, which makes two signals in all.
  cord.drag(40);
  cord.drag(60);  // still 34
  cord.drag(-3);
  cord.drag(0);
  cord.rest();
  EXPECT_EQ(changed.size(), 2);
}

// ---------------------------------------------------------------- stored theme

TEST(Theme, LoadAppliesOnlyAStoredDark) {
  // Only the exact lower-case "dark" counts. Another spelling, an unknown word or no stored value
  // leaves the theme light.
  const struct {
    std::optional<QString> stored;
    bool dark;
  } cases[] = {{QStringLiteral("dark"), true}, {QStringLiteral("light"), false}, {QStringLiteral("Dark"), false},
               {QStringLiteral("night"), false}, {std::nullopt, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.stored.value_or(QStringLiteral("(none)")).toStdString());
    // Fresh stores for each row, so the row without a value cannot find the one stored by the row
    // before.
    test::FreshData data;
    if (k.stored) run(data.prefs().set(keys::theme, *k.stored));
    Theme theme({.prefs = &data.prefs()});
    run(theme.load());
    EXPECT_EQ(theme.darkMode(), k.dark);
    EXPECT_EQ(theme.bg(), QColor::fromRgba(k.dark ? 0xFF06060A : 0xFFF5F6FC));
  }
}

TEST(Theme, DarkSurvivesARestartAndTheCurrentThemeWritesNothing) {
  test::FreshData data;
  const QString file = data.dataDir() + QStringLiteral("/prefs.json");
  {
    Theme theme({.prefs = &data.prefs()});
    QSignalSpy changed(&theme, &Theme::changed);
    theme.setDark(false);  // already light
    EXPECT_EQ(changed.size(), 0);
    EXPECT_FALSE(data.prefs().contains(keys::theme));
    theme.setDark(true);
    EXPECT_EQ(changed.size(), 1);
    // setDark() is not awaited, so the event loop gets some turns to bring the write to the file
    // before a second Prefs reads it.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
  Prefs reopened(file);
  Theme restarted({.prefs = &reopened});
  EXPECT_FALSE(restarted.darkMode());  // light until the stored theme is applied at start
  run(restarted.load());
  EXPECT_TRUE(restarted.darkMode());
}
