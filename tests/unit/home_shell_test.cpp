// The home shell's duties against recording seams and the manual clock: the background refresh
// and its second attempt, the sign-out (once), the refresh triggers, handed files and the ways
// out to buy.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "api_error.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/settings.h"
#include "local_services.h"
#include "screens/home_shell_model.h"
#include "support/fake_core.h"
#include "support/zip_writer.h"
#include "test_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {

// The text holds one interface and one peer but no server name, so an import has to take the name
// from elsewhere, such as the file's path.
const QString kWg = QStringLiteral(
    "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.0.0.2/32\n"
    "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.7:51820\n");

// A refresh whose outcomes the test queues; with none queued it succeeds at once.
struct Refresh {
  // Counted before the hold and before the queued failure, so an attempt that hangs or fails still
  // counts as one.
  int calls = 0;
  QList<std::exception_ptr> failures;
  std::optional<Deferred<>> held;
  bool hold = false;

  QCoro::Task<> once() {
    ++calls;
    // With `hold` set the coroutine stays suspended on a Deferred that no test resolves, so only
    // the model's own time limit can end the wait.
    if (hold) {
      Deferred<> d;
      held = d;
      co_await d;
    }
    // Failures leave the queue one per attempt: a single queued failure breaks the first attempt
    // and lets the second succeed.
    if (!failures.isEmpty()) std::rethrow_exception(failures.takeFirst());
  }
};

// Fixture that wires the model's dependencies to lambdas writing into plain fields, so a test sets
// the inputs, runs the model and reads the effects back. The declaration order matters: `data` and
// `clock` come before the core, controller and local services, whose initialisers use them.
class HomeShellTest : public ::testing::Test {
 protected:
  HomeShellTest() : core(clock), vpn({.core = core, .prefs = data.prefs(), .secure = data.secure, .clock = clock}) {
    run(local.load());
  }

  // Builds a shell on the fixture's recorders. The lambdas capture `this`, so a shell must not
  // outlive the fixture; tests hold it in a local, which is destroyed first. `shell` follows the
  // most recently made model because clearToken has to call back into it.
  std::unique_ptr<HomeShellModel> make() {
    HomeShellModel::Deps d{.clock = clock, .local = local, .vpn = vpn};
    // The 2 returned here is the first number in the log line "services: 2, servers 0".
    d.refreshServices = [this]() -> QCoro::Task<int> {
      co_await services.once();
      co_return 2;
    };
    d.refreshAccount = [this]() -> QCoro::Task<> { co_await account.once(); };
    // The co_return after the throw is never reached, but it makes the lambda a coroutine: the
    // error then travels inside the task, as a real failed clear's would, instead of leaving the
    // call itself.
    d.clearServices = [this]() -> QCoro::Task<> {
      ++servicesCleared;
      throw KestroError(QStringLiteral("disk full"));  // must not keep the account's clear
      co_return;
    };
    d.clearAccount = [this]() -> QCoro::Task<> {
      ++accountCleared;
      co_return;
    };
    d.localChanged = [this](qint64 id) { selected << id; };
    d.tokenHeld = [this] { return token; };
    // Calls back into the model while its sign-out is still going on. The token is dropped first,
    // so the nested signedOut() already finds none held, and the tests can check that one sign-out
    // is not carried out twice.
    d.clearToken = [this] {
      token = false;
      // As the API client does: the sign-out counter moves.
      shell->signedOut();
    };
    d.setServersTab = [this](const QString& tab) { serversTab = tab; };
    // Hands the waiting paths over once and leaves the list empty, so a later shell does not
    // import the same files again.
    d.takeFiles = [this] { return std::exchange(waiting, {}); };
    // Records every attempt, including refused ones. Only a tg address can be refused, and only
    // while `tgInstalled` is false; that refusal is what sends the model to its web address.
    d.openUrl = [this](const QUrl& url) {
      opened << url.toString();
      return !url.scheme().startsWith(QLatin1String("tg")) || tgInstalled;
    };
    d.toast = [this](const QString& text) { toasts << text; };
    d.webHost = [] { return QStringLiteral("kestro.example"); };
    // The request is noted before the failure, so `asked` also shows calls that got no link. The
    // form is the recorder's own: page "topup" with 250000 becomes "topup?250000". An empty
    // `webLink` plays a backend that cannot be reached.
    d.webLink = [this](QString page, std::optional<qint64> amount) -> QCoro::Task<QString> {
      asked << page + (amount ? QStringLiteral("?") + QString::number(*amount) : QString());
      if (!webLink) throw KestroError(QStringLiteral("offline"));
      co_return *webLink;
    };
    auto made = std::make_unique<HomeShellModel>(std::move(d));
    shell = made.get();
    return made;
  }

  // Lets background work that waits on nothing but the event loop go on.
  void settle() {
    // Several passes, because work finished in one pass may queue more for the next. The advance
    // by 0 then runs what is already due without moving time, so the millisecond counts in the
    // tests stay exact.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    clock.advance(0);
  }

  // Returns the full path; the file is closed on return, so its bytes are there for the import.
  // EXPECT is used because gtest's ASSERT macros need a function returning void.
  QString writeFile(const QString& name, const QByteArray& bytes) {
    const QString path = data.dataDir() + QStringLiteral("/") + name;
    QDir().mkpath(data.dataDir());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }

  QStringList log() { return logTail(data.dataDir()); }
  bool logged(const QString& text) {
    // Matches any part of a line, so callers need not know what the log puts around the message.
    for (const QString& line : log())
      if (line.contains(text)) return true;
    return false;
  }

  // Fixes the language, since one test compares a toast with literal English text.
  ScopedLanguage english{QStringLiteral("en")};
  FreshData data;
  ManualClock clock;
  FakeCore core;
  Vpn vpn;
  LocalServices local{{.secure = data.secure, .clock = clock}};
  HomeShellModel* shell = nullptr;

  Refresh services, account;
  int servicesCleared = 0, accountCleared = 0;
  bool token = true;
  bool tgInstalled = false;
  std::optional<QString> webLink;
  QList<qint64> selected;
  QString serversTab;
  QStringList waiting, opened, toasts, asked;
};

// Only the account fails at first, yet the second attempt repeats both refreshes, which is why the
// services' count also reaches 2.
TEST_F(HomeShellTest, BackgroundRefreshTriesTwiceSixSecondsApartAndStopsOnSuccess) {
  account.failures << std::make_exception_ptr(KestroError(QStringLiteral("timeout")));
  auto s = make();
  s->start();
  settle();
  EXPECT_EQ(account.calls, 1);
  EXPECT_EQ(services.calls, 1);  // both run together
  EXPECT_TRUE(logged(QStringLiteral("me: timeout")));
  EXPECT_TRUE(logged(QStringLiteral("services: 2, servers 0")));

  // One millisecond short of the wait nothing may run; the last millisecond starts the second
  // attempt.
  clock.advance(HomeShellModel::kSecondTryAfterMs - 1);
  EXPECT_EQ(account.calls, 1);
  clock.advance(1);
  settle();
  EXPECT_EQ(account.calls, 2);
  EXPECT_EQ(services.calls, 2);

  // The second attempt succeeded: no third.
  clock.advance(60'000);
  EXPECT_EQ(account.calls, 2);
}

TEST_F(HomeShellTest, BackgroundRefreshGivesUpAfterTwoAttemptsAndNotWhenHidden) {
  // Three failures for two expected attempts: a third attempt would fail too and show up as a
  // count of 3, so the limit is what stops the calls, not a success.
  for (int i = 0; i < 3; ++i) services.failures << std::make_exception_ptr(KestroError(QStringLiteral("no route")));
  auto s = make();
  s->start();
  settle();
  clock.advance(HomeShellModel::kSecondTryAfterMs);
  settle();
  clock.advance(HomeShellModel::kSecondTryAfterMs);
  settle();
  EXPECT_EQ(services.calls, 2);
  EXPECT_TRUE(logged(QStringLiteral("services: no route")));

  // A shell that is gone makes no second attempt.
  HomeShellTest::services = Refresh{};
  // The first shell is still alive and shares these fresh counters, so the final count of 1 also
  // requires it to stay quiet after its two attempts.
  HomeShellTest::account = Refresh{};
  account.failures << std::make_exception_ptr(KestroError(QStringLiteral("timeout")));
  auto other = make();
  other->start();
  settle();
  other->hide();
  clock.advance(HomeShellModel::kSecondTryAfterMs);
  settle();
  EXPECT_EQ(account.calls, 1);
}

// Runs the same sequence for a 401 and for a 403 built with its extra flag set. The fixture is
// shared between the rounds, so token, counters and queues are put back at the start of each.
TEST_F(HomeShellTest, SignInEndedByTheBackendClearsEverythingOnceAndReturnsToSignIn) {
  for (const ApiError& e : {ApiError(QStringLiteral("unauthorized"), 401), ApiError(QStringLiteral("session ended"), 403, true)}) {
    SCOPED_TRACE(e.status);
    token = true;
    servicesCleared = accountCleared = 0;
    HomeShellTest::services = Refresh{};
    HomeShellTest::account = Refresh{};
    account.failures << std::make_exception_ptr(e);
    auto s = make();
    int toSignIn = 0;
    // Connected before start(), so a signal sent during the first refresh is not missed.
    QObject::connect(s.get(), &HomeShellModel::signInNeeded, [&] { ++toSignIn; });
    s->start();
    settle();
    EXPECT_FALSE(token);
    EXPECT_EQ(toSignIn, 1);
    EXPECT_EQ(servicesCleared, 1);
    EXPECT_EQ(accountCleared, 1);  // although the services' clear failed
    EXPECT_TRUE(logged(QStringLiteral("me: %1 %2").arg(e.status).arg(e.error)));

    // Later triggers change nothing, and neither the second attempt nor the timer runs.
    s->signedOut();
    settle();
    // The timer's period is far longer than the wait for the second attempt, so this one step
    // gives both a chance to run.
    clock.advance(HomeShellModel::kTimerMs);
    settle();
    EXPECT_EQ(toSignIn, 1);
    EXPECT_EQ(servicesCleared, 1);
    EXPECT_EQ(account.calls, 1);
    EXPECT_EQ(services.calls, 1);
  }
}

// With no token held there is no sign-in left to end: the 401 must still cancel the second
// attempt, but signInNeeded stays silent.
TEST_F(HomeShellTest, ASignOutWithoutATokenStopsTheRefreshButDoesNotSignOutAgain) {
  token = false;
  account.failures << std::make_exception_ptr(ApiError(QStringLiteral("unauthorized"), 401));
  auto s = make();
  int toSignIn = 0;
    QObject::connect(s.get(), &HomeShellModel::signInNeeded, [&] { ++toSignIn; });
  s->start();
  settle();
  clock.advance(HomeShellModel::kSecondTryAfterMs * 2);
  settle();
  EXPECT_EQ(toSignIn, 0);
  EXPECT_EQ(account.calls, 1);
}

TEST_F(HomeShellTest, TriggersRefreshWhatTheyShould) {
  auto s = make();
  s->start();
  settle();
  // Services first, account second; the expected pairs below are running totals since start().
  const auto counts = [&] { return std::pair{services.calls, account.calls}; };
  ASSERT_EQ(counts(), (std::pair{1, 1}));

  // Focus: both, every time.
  s->focused();
  // Two calls with no settling between them must give two refreshes of each kind, from 1 and 1 to
  // 3 and 3: they are not merged.
  s->focused();
  settle();
  EXPECT_EQ(counts(), (std::pair{3, 3}));
  // A tab: the services; the account tab the account too.
  s->selectTab(HomeShellModel::Servers);
  settle();
  EXPECT_EQ(counts(), (std::pair{4, 3}));
  EXPECT_EQ(s->tab(), HomeShellModel::Servers);
  s->selectTab(HomeShellModel::Account);
  settle();
  EXPECT_EQ(counts(), (std::pair{5, 4}));
  // Buy opens the sheet and leaves the tab.
  int buy = 0;
  QObject::connect(s.get(), &HomeShellModel::buyRequested, [&] { ++buy; });
  s->openBuy();
  EXPECT_EQ(buy, 1);
  EXPECT_EQ(s->tab(), HomeShellModel::Account);
  // The 12-minute timer and a stalled connection: the services.
  clock.advance(HomeShellModel::kTimerMs);
  settle();
  EXPECT_EQ(counts(), (std::pair{6, 4}));
  // Checked with ASSERT because the next step calls the hook directly.
  ASSERT_TRUE(vpn.onStalled);
  vpn.onStalled();
  settle();
  EXPECT_EQ(counts(), (std::pair{7, 4}));
  // Resumed: both.
  s->resumed();
  settle();
  EXPECT_EQ(counts(), (std::pair{8, 5}));

  // Gone: the timer stops and the controller's hook is cleared.
  s.reset();
  // The controller outlives the model here, so a hook left in place would lead into a destroyed
  // object.
  EXPECT_FALSE(vpn.onStalled);
  clock.advance(HomeShellModel::kTimerMs);
  settle();
  EXPECT_EQ(counts(), (std::pair{8, 5}));
}

// The services' refresh never finishes by itself, so the logged time-out can only come from the
// limit the model sets.
TEST_F(HomeShellTest, AHungRefreshIsBoundedByItsLimit) {
  services.hold = true;
  auto s = make();
  s->start();
  settle();
  clock.advance(15'000);
  settle();
  EXPECT_TRUE(logged(QStringLiteral("services: services refresh timed out")));
}

TEST_F(HomeShellTest, AHandedConfFileGoesToTheServersTabsWireGuardCategory) {
  // Named by the last segment of the path, at either kind of slash.
  waiting << writeFile(QStringLiteral("Downloads\\home.conf"), kWg.toUtf8());
  auto s = make();
  s->start();
  settle();
  // ASSERT, because back() on an empty list would be undefined.
  ASSERT_EQ(local.items().size(), 1u);
  // From "Downloads\home.conf" the part up to the backslash and the extension are dropped, leaving
  // "home".
  EXPECT_EQ(jsonText(*local.items().back(), "name"), QStringLiteral("home"));
  EXPECT_EQ(selected, QList<qint64>{jsonInt(*local.items().back(), "id")});
  EXPECT_EQ(s->tab(), HomeShellModel::Servers);
  EXPECT_EQ(serversTab, QStringLiteral("wg"));
  EXPECT_EQ(toasts, QStringList{QStringLiteral("1 WireGuard servers added")});
}

// Each round makes a new shell, which starts on the connect tab and so makes the switch to the
// servers tab visible. The local services are shared, so earlier imports remain and the newest one
// is the last item.
TEST_F(HomeShellTest, AnImportOfTheAddSheetSelectsItAndShowsItsCategory) {
  const struct {
    const char* what;
    QString typed;
    QString category;
  } cases[] = {
      {"a share link", QStringLiteral("trojan://secret@nl.example:443?security=tls#Rotterdam"), QStringLiteral("mine")},
      {"a WireGuard config", kWg, QStringLiteral("wg")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    selected.clear();
    toasts.clear();
    auto s = make();
    s->start();
    settle();
    ASSERT_EQ(s->tab(), HomeShellModel::Connect);
    s->addSheet()->addTyped(k.typed);
    // Ends as soon as the sheet reports no running work. The bound of 50 turns an import that
    // never ends into a failed check below instead of a hang.
    for (int i = 0; i < 50 && !s->addSheet()->running().isEmpty(); ++i) settle();
    const Json& made = *local.items().back();
    EXPECT_EQ(selected, QList<qint64>{jsonInt(made, "id")});
    EXPECT_EQ(serversTab, k.category);
    EXPECT_EQ(s->tab(), HomeShellModel::Servers);
    // U+2068 and U+2069 are Unicode's isolate marks; they keep a name written in the other
    // direction from reordering the sentence around it.
    EXPECT_EQ(toasts, QStringList{t().importedSelected(QChar(0x2068) + jsonText(made, "name") + QChar(0x2069))});
  }
  // A screen's own tab change does not refresh (Connect now shows the connect tab).
  auto s = make();
  // The count carries over from the shells above, so only the difference means anything.
  const int before = services.calls;
  s->showTab(HomeShellModel::Connect);
  // 7 is no tab; the shell has to stay where it was.
  s->showTab(7);
  settle();
  EXPECT_EQ(s->tab(), HomeShellModel::Connect);
  EXPECT_EQ(services.calls, before);
}

TEST_F(HomeShellTest, AFailedImportSaysWhyAndLeavesTheTab) {
  // OwnMessage means the import explains the failure itself; the other two show the general text,
  // and the last also leaves a log line.
  enum Said { OwnMessage, ImportFailed, ImportFailedAndLogged };
  struct Case {
    QString file;
    QByteArray bytes;  // empty: no such file
    Said said;
    bool readBreaks = false;
  };
  const QList<Case> cases{
      {QStringLiteral("empty.zip"), makeZip({{QStringLiteral("readme.md"), "nothing here"}}), OwnMessage},
      {QStringLiteral("broken.zip"), QByteArray("PK\x03\x04 not really a zip"), OwnMessage},
      {QStringLiteral("gone.conf"), {}, ImportFailed},
      {QStringLiteral("notes.txt"), QByteArray("vless://not handed over"), ImportFailed},
      {QStringLiteral("work.conf"), kWg.toUtf8(), ImportFailedAndLogged, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file.toStdString());
    toasts.clear();
    // With no bytes the path is only put together, never written, so the import meets a missing
    // file.
    const QString path = k.bytes.isEmpty() ? data.dataDir() + QStringLiteral("/") + k.file : writeFile(k.file, k.bytes);
    auto s = make();
    s->start();
    settle();
    // Replaces the shell with one whose reader throws a plain runtime_error, although work.conf
    // exists and holds a valid config.
    if (k.readBreaks) {
      // Not one of the import's own failures: logged, and the general message shown.
      HomeShellModel::Deps d{.clock = clock, .local = local, .vpn = vpn};
      d.toast = [this](const QString& text) { toasts << text; };
      d.readFile = [](const QString&) -> QByteArray { throw std::runtime_error("device went away"); };
      s = std::make_unique<HomeShellModel>(std::move(d));
    }
    run(s->importFlow(path));
    EXPECT_EQ(s->tab(), HomeShellModel::Connect);
    EXPECT_TRUE(local.items().empty());
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts[0] == t().importFailed(), k.said != OwnMessage) << toasts[0].toStdString();
    // The log is not cleared between the cases, so the one with the breaking reader has to stay
    // last; any case after it would find its line.
    EXPECT_EQ(logged(QStringLiteral("import file: device went away")), k.said == ImportFailedAndLogged);
  }
}

// The tg address is tried first and the https one follows only when that is refused, so with
// Telegram installed a single address is recorded.
TEST_F(HomeShellTest, TheBotOpensInTelegramElseOnTheWeb) {
  auto s = make();
  s->openBot();
  EXPECT_EQ(opened, (QStringList{QStringLiteral("tg://resolve?domain=KestroBot"), QStringLiteral("https://") + settings::tgLinkHost() + QStringLiteral("/KestroBot")}));
  opened.clear();
  tgInstalled = true;
  s->openBot();
  EXPECT_EQ(opened, QStringList{QStringLiteral("tg://resolve?domain=KestroBot")});
}

// A plain http link and a failed request both end at the address built from the web host: "buy"
// gives /app#/buy, and "topup" with 250000 gives /app#/topup?amount=250000.
TEST_F(HomeShellTest, TheSiteOpensThePersonalLinkOnlyWhenItIsHttps) {
  struct Case {
    std::optional<QString> link;
    std::optional<qint64> amount;
    QString opened;
  };
  const QList<Case> cases{
      {QStringLiteral("https://kestro.example/app#/buy?t=abc"), std::nullopt, QStringLiteral("https://kestro.example/app#/buy?t=abc")},
      {QStringLiteral("http://kestro.example/plain"), std::nullopt, QStringLiteral("https://kestro.example/app#/buy")},
      {std::nullopt, std::nullopt, QStringLiteral("https://kestro.example/app#/buy")},
      {std::nullopt, 250000, QStringLiteral("https://kestro.example/app#/topup?amount=250000")},
  };
  auto s = make();
  for (const Case& k : cases) {
    opened.clear();
    webLink = k.link;
    const QString page = k.amount ? QStringLiteral("topup") : QStringLiteral("buy");
    run(s->openSiteFlow(page, k.amount));
    EXPECT_EQ(opened, QStringList{k.opened});
  }
  // The amount also went to the backend with the link request, not just into the fallback address.
  EXPECT_EQ(asked.last(), QStringLiteral("topup?250000"));
}

}  // namespace
