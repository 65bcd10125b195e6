// The apps screen's model against a scripted core runner and a catalogue the test hands in:
// what it lists and in which order, search in English and Persian, the browser warning, web
// apps and their domains, sites, picked programs, and the apply question on leaving.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QBuffer>
#include <QSignalSpy>

#include "kit/keys.h"
#include "screens/apps_model.h"
#include "screens/screens.h"
#include "support/fake_core.h"
#include "test_support.h"

using namespace kestro;
using namespace kestro::test;
using Row = AppRows::Row;

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) { *os << '"' << list.join(QStringLiteral("\", \"")).toStdString() << '"'; }

namespace {

const QString kMail = QStringLiteral("aaaabbbbccccddddeeeeffffgggghhhh");
const QString kChat = QStringLiteral("ppppoooonnnnmmmmllllkkkkjjjjiiii");
const QString kGone = QStringLiteral("abcdabcdabcdabcdabcdabcdabcdabcd");

std::vector<os::PcApp> catalogue() {
  return {{"Telegram.exe", "C:\\Users\\me\\AppData\\Roaming\\Telegram Desktop\\Telegram.exe", "Telegram Desktop", false},
          {"bankmellat.exe", "C:\\Program Files\\Mellat\\bankmellat.exe", "بانک ملت", false},
          {"chrome.exe", "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "Google Chrome", false},
          {"chrome_proxy.exe", "C:\\Program Files\\Google\\Chrome\\Application\\chrome_proxy.exe", "chrome_proxy", false},
          {"OneDrive.exe", "C:\\Users\\me\\AppData\\Local\\Microsoft\\OneDrive\\OneDrive.exe", "Microsoft OneDrive", true},
          {"updater.exe", "C:\\Program Files\\Vendor\\updater.exe", "updater", true},
          {"anydesk.exe", "C:\\Program Files\\AnyDesk\\anydesk.exe", "AnyDesk", false}};
}

QList<webapps::WebApp> webApps() {
  return {{kMail, "Proton Mail", "Chrome", "C:\\icons\\mail.png", QString("proton.me")},
          {kChat, "بله", "Edge", "", std::nullopt}};
}

QStringList titles(const AppsScreenModel& m, const QString& kind = {}) {
  QStringList out;
  for (const Row& r : m.rows()->rows())
    if (kind.isEmpty() || r.kind == kind) out << r.title;
  return out;
}

QStringList kinds(const AppsScreenModel& m) {
  QStringList out;
  for (const Row& r : m.rows()->rows()) out << r.kind;
  return out;
}

const Row* rowOf(const AppsScreenModel& m, const QString& value) {
  for (const Row& r : m.rows()->rows())
    if (r.value == value) return &r;
  return nullptr;
}

// A name set apart inside a line of another direction (Unicode's first-strong isolate).
QString isolated(const char* text) { return QChar(0x2068) + QString::fromUtf8(text) + QChar(0x2069); }

Json service() {
  return Json{{"id", 7},
              {"name", "svc"},
              {"type", "🚀 Pro"},
              {"status", "active"},
              {"servers", Json::array({Json{{"name", "🇩🇪 One"}, {"link", "socks://one.example.com:1080"}}})}};
}

class AppsScreen : public ::testing::Test {
 protected:
  AppsScreen() : core(clock), vpn({.core = core, .prefs = data.prefs(), .secure = data.secure, .clock = clock}) {
    run(vpn.init());
  }

  std::unique_ptr<AppsScreenModel> make(bool loaded = true) {
    AppsScreenModel::Deps d{.vpn = vpn, .icons = icons};
    d.listApps = [this] { return apps; };
    d.listWebApps = [this]() -> QList<webapps::WebApp> {
      if (webAppsFail) throw webapps::WebAppsError(QStringLiteral("cannot list"));
      return found;
    };
    d.friendlyName = [](const QString& path) -> std::optional<QString> {
      if (path.endsWith(QLatin1String("Sadad.exe"))) return QStringLiteral("Sadad Pay");
      return std::nullopt;
    };
    d.toast = [this](const QString& text) { toasts << text; };
    auto m = std::make_unique<AppsScreenModel>(std::move(d));
    if (loaded) run(m->load());
    return m;
  }
  void saved(QSet<QString> entries) { run(vpn.saveBypass(std::move(entries))); }
  void connect() {
    vpn.setService(service());
    run(vpn.choose(QStringLiteral("socks://one.example.com:1080")));
    ASSERT_EQ(run(vpn.connect()), std::nullopt);
    ASSERT_TRUE(vpn.connected());
  }
  static void settle() {
    for (int i = 0; i < 30; ++i) QCoreApplication::processEvents();
  }

  ScopedLanguage english{QStringLiteral("en")};
  FreshData data;
  ManualClock clock;
  FakeCore core;
  Vpn vpn;
  AppIcons icons{AppIcons::Deps{.iconOf = [](const std::string& path) -> std::optional<std::string> {
                    if (path.find("Telegram") == std::string::npos) return std::nullopt;
                    QImage image(32, 32, QImage::Format_ARGB32);
                    image.fill(Qt::blue);
                    QByteArray png;
                    QBuffer b(&png);
                    image.save(&b, "PNG");
                    return png.toStdString();
                  },
                  .readFile = [](const QString&) { return std::optional<QByteArray>(); }}};
  std::vector<os::PcApp> apps = catalogue();
  QList<webapps::WebApp> found = webApps();
  bool webAppsFail = false;
  QStringList toasts;
};

}  // namespace

TEST_F(AppsScreen, ListsTheGroupsInOrder) {
  saved({"site:digikala.com", "webapp:" + kGone + ":old.example.com", "site:aparat.com", "webapp:" + kChat + ":bale.ai",
         "anydesk.exe", "Skype.exe", "telegram.exe", "iran:sites"});
  auto m = make(false);
  EXPECT_TRUE(m->loading());
  EXPECT_TRUE(m->rows()->rows().isEmpty());  // nothing but the loading mark
  run(m->load());
  EXPECT_FALSE(m->loading());
  EXPECT_TRUE(m->iranOn());
  EXPECT_EQ(kinds(*m), (QStringList{"header", "site", "site", "site", "webapp", "webapp", "divider", "program", "program",
                                     "divider", "program", "program", "program", "systemToggle"}));
  // Sites by entry text, the uninstalled web app's entry among them; web apps kept earlier first.
  EXPECT_EQ(titles(*m), (QStringList{"Sites and web apps without VPN", "aparat.com", "digikala.com", "old.example.com", "بله",
                                      "Proton Mail", "", "AnyDesk", "Skype", "", "Google Chrome", "Telegram Desktop", "بانک ملت",
                                      "System and background programs (2)"}));
  EXPECT_EQ(rowOf(*m, "webapp:" + kGone + ":old.example.com")->icon, "globe");
  // A saved program that is neither installed nor running, with a generic icon.
  const Row* skype = rowOf(*m, "Skype.exe");
  ASSERT_NE(skype, nullptr);
  EXPECT_EQ(skype->subtitle, "Skype.exe");
  EXPECT_EQ(skype->icon, "app");
  EXPECT_TRUE(skype->on);
  // Letter case: the saved "telegram.exe" is the listed Telegram.exe (no second row), whose
  // switch is off, since membership is exact.
  EXPECT_EQ(titles(*m).count("Telegram Desktop"), 1);
  EXPECT_FALSE(rowOf(*m, "Telegram.exe")->on);
  EXPECT_EQ(rowOf(*m, "chrome_proxy.exe"), nullptr);  // a web-app launcher is no program
  // Web apps: the saved entry's domain, else the discovered one.
  EXPECT_EQ(rowOf(*m, kChat)->subtitle, isolated("Edge") + " web app · " + isolated("bale.ai"));
  EXPECT_TRUE(rowOf(*m, kChat)->on);
  EXPECT_EQ(rowOf(*m, kMail)->subtitle, isolated("Chrome") + " web app · " + isolated("proton.me"));
  EXPECT_FALSE(rowOf(*m, kMail)->on);

  m->toggleSystem();
  EXPECT_EQ(titles(*m, "system"), (QStringList{"Microsoft OneDrive", "updater"}));
  m->toggleSystem();
  EXPECT_TRUE(titles(*m, "system").isEmpty());

  ScopedLanguage persian(QStringLiteral("fa"));
  EXPECT_EQ(titles(*m, "systemToggle"), QStringList{"برنامه‌های سیستمی و پس‌زمینه (۲)"});
}

TEST_F(AppsScreen, SearchInEnglishAndPersian) {
  saved({"site:digikala.com", "site:bankmellat.ir"});
  auto m = make();
  struct Case {
    QString typed;
    QStringList shown;
  };
  const Case cases[] = {
      {"  BANK ", {"Sites and web apps without VPN", "bankmellat.ir", "", "بانک ملت"}},  // the path names it
      {"بانک", {"", "بانک ملت"}},
      {"بانك", {"", "بانک ملت"}},  // typed with an Arabic kaf
      {"site", {"Sites and web apps without VPN", "bankmellat.ir", "digikala.com", ""}},  // every site entry's text
      {"proton.me", {"Sites and web apps without VPN", "Proton Mail", ""}},  // a web app by its domain
      {"بله", {"Sites and web apps without VPN", "بله", ""}},
      {"onedrive", {"", "System and background programs (1)"}},
      {"nothing like it", {""}},
  };
  for (const Case& c : cases) {
    m->setQuery(c.typed);
    EXPECT_EQ(titles(*m), c.shown) << c.typed.toStdString();
  }
  m->setQuery(QString());
  EXPECT_EQ(titles(*m, "program").size(), 4);
}

TEST_F(AppsScreen, EveryChangeIsSavedAtOnce) {
  auto m = make();
  const int rev = vpn.bypassRev();
  m->setIran(true);
  run(m->switchProgram(QStringLiteral("anydesk.exe"), true));
  settle();
  EXPECT_EQ(vpn.bypass(), (QSet<QString>{"iran:sites", "anydesk.exe"}));
  EXPECT_EQ(vpn.bypassRev(), rev + 2);
  QStringList stored = data.prefs().get(keys::bypass);
  stored.sort();
  EXPECT_EQ(stored, (QStringList{"anydesk.exe", "iran:sites"}));
  EXPECT_TRUE(rowOf(*m, "anydesk.exe")->on);
  run(m->switchProgram(QStringLiteral("anydesk.exe"), false));
  m->setIran(false);
  settle();
  EXPECT_TRUE(vpn.bypass().isEmpty());
  EXPECT_TRUE(data.prefs().get(keys::bypass).isEmpty());
}

TEST_F(AppsScreen, ABrowserIsAddedOnlyAfterTheWarning) {
  auto m = make();
  for (const std::optional<bool> answer : {std::optional<bool>(false), std::optional<bool>()}) {
    auto step = m->switchProgram(QStringLiteral("chrome.exe"), true);
    settle();
    ASSERT_TRUE(m->question()->open());
    EXPECT_EQ(m->question()->text(), t().browserWarn());
    EXPECT_EQ(m->question()->noText(), "Cancel");
    EXPECT_EQ(m->question()->yesText(), "Add");
    if (answer) m->question()->answer(*answer);
    else m->question()->dismiss();  // closed: no
    run(std::move(step));
    EXPECT_FALSE(vpn.bypass().contains("chrome.exe"));
    EXPECT_FALSE(rowOf(*m, "chrome.exe")->on);
  }
  auto step = m->switchProgram(QStringLiteral("chrome.exe"), true);
  settle();
  m->question()->answer(true);
  run(std::move(step));
  EXPECT_TRUE(vpn.bypass().contains("chrome.exe"));
  // Programs that are no browser need no question.
  run(m->switchProgram(QStringLiteral("Telegram.exe"), true));
  EXPECT_TRUE(vpn.bypass().contains("Telegram.exe"));
}

TEST_F(AppsScreen, WebAppsAskForTheirSiteAndKeepOneEntry) {
  auto m = make();
  auto step = m->switchWebApp(kMail, true);
  settle();
  ASSERT_TRUE(m->domainDialog()->open());
  EXPECT_EQ(m->domainDialog()->title(), "Proton Mail");
  EXPECT_EQ(m->domainDialog()->text(), t().webAppSiteInfo());
  EXPECT_EQ(m->domainDialog()->initial(), "proton.me");
  m->domainDialog()->submit(QStringLiteral("not a site"));
  EXPECT_TRUE(m->domainDialog()->open());
  EXPECT_EQ(m->domainDialog()->error(), "That is not a valid site address; type it like digikala.com.");
  m->domainDialog()->submit(QStringLiteral("https://mail.proton.me/u/0/inbox"));
  run(std::move(step));
  EXPECT_EQ(vpn.bypass(), QSet<QString>{"webapp:" + kMail + ":mail.proton.me"});
  EXPECT_EQ(rowOf(*m, kMail)->subtitle, isolated("Chrome") + " web app · " + isolated("mail.proton.me"));
  // On again with another domain: still one entry for the app.
  step = m->switchWebApp(kMail, true);
  settle();
  m->domainDialog()->submit(QStringLiteral("proton.me"));
  run(std::move(step));
  EXPECT_EQ(vpn.bypass(), QSet<QString>{"webapp:" + kMail + ":proton.me"});
  // Cancelled: nothing changes.
  step = m->switchWebApp(kChat, true);
  settle();
  EXPECT_EQ(m->domainDialog()->initial(), "");  // its site was not found
  m->domainDialog()->cancel();
  run(std::move(step));
  EXPECT_EQ(vpn.bypass().size(), 1);
  run(m->switchWebApp(kMail, false));
  EXPECT_TRUE(vpn.bypass().isEmpty());
}

TEST_F(AppsScreen, SitesAreAddedCleanAndDeleted) {
  auto m = make();
  auto step = m->askSite();
  settle();
  EXPECT_EQ(m->domainDialog()->title(), "Add site");
  EXPECT_EQ(m->domainDialog()->hint(), "e.g. digikala.com");
  m->domainDialog()->submit(QStringLiteral("  HTTPS://WWW.Digikala.com:443/product?id=1 "));
  run(std::move(step));
  EXPECT_EQ(vpn.bypass(), QSet<QString>{"site:digikala.com"});
  EXPECT_EQ(titles(*m, "site"), QStringList{"digikala.com"});
  m->deleteSite(QStringLiteral("site:digikala.com"));
  EXPECT_TRUE(vpn.bypass().isEmpty());
  EXPECT_TRUE(titles(*m, "site").isEmpty());
}

TEST_F(AppsScreen, PickedProgramsWebAppLaunchersAndBrowsers) {
  auto m = make();
  run(m->addPicked(QStringLiteral("D:\\Pay\\Sadad.exe")));
  EXPECT_TRUE(vpn.bypass().contains("Sadad.exe"));
  EXPECT_TRUE(m->top().contains("Sadad.exe"));
  // Pinned above the others, with the name its version resource gives.
  EXPECT_EQ(titles(*m, "program").value(0), "Sadad Pay");
  EXPECT_EQ(rowOf(*m, "Sadad.exe")->subtitle, "D:\\Pay\\Sadad.exe");

  // A web-app launcher of Chrome: the choice among Chrome's web apps, then its site.
  auto step = m->addPicked(QStringLiteral("C:\\Program Files\\Google\\Chrome\\Application\\chrome_proxy.exe"));
  settle();
  ASSERT_TRUE(m->picker()->open());
  ASSERT_EQ(m->picker()->options().size(), 1);
  EXPECT_EQ(m->picker()->options()[0].toMap()[QStringLiteral("name")], "Proton Mail");
  m->picker()->choose(0);
  settle();
  ASSERT_TRUE(m->domainDialog()->open());
  m->domainDialog()->submit(QStringLiteral("proton.me"));
  run(std::move(step));
  EXPECT_TRUE(vpn.bypass().contains("webapp:" + kMail + ":proton.me"));
  EXPECT_FALSE(vpn.bypass().contains("chrome_proxy.exe"));

  // Brave has none: a note with one button.
  step = m->addPicked(QStringLiteral("C:\\Brave\\Application\\brave_proxy.exe"));
  settle();
  ASSERT_TRUE(m->question()->open());
  EXPECT_EQ(m->question()->text(), t().webAppNone());
  EXPECT_EQ(m->question()->noText(), "");
  m->question()->answer(true);
  run(std::move(step));
  EXPECT_FALSE(vpn.bypass().contains("brave_proxy.exe"));

  // A browser picked as a file asks first, too.
  step = m->addPicked(QStringLiteral("C:\\Mozilla Firefox\\firefox.exe"));
  settle();
  ASSERT_TRUE(m->question()->open());
  m->question()->answer(false);
  run(std::move(step));
  EXPECT_FALSE(vpn.bypass().contains("firefox.exe"));
}

TEST_F(AppsScreen, AFailedWebAppListingStillListsPrograms) {
  webAppsFail = true;
  auto m = make();
  EXPECT_TRUE(m->webApps().isEmpty());
  EXPECT_EQ(titles(*m, "program").size(), 4);
  EXPECT_TRUE(titles(*m, "webapp").isEmpty());
}

TEST_F(AppsScreen, IconsLoadWhenTheirRowIsBuilt) {
  auto m = make();
  const Row* telegram = rowOf(*m, "Telegram.exe");
  EXPECT_EQ(telegram->icon, "");  // an empty space until it is known
  EXPECT_EQ(telegram->iconKey, "exe:" + QString::fromStdString(catalogue()[0].path));
  EXPECT_EQ(icons.state(telegram->iconKey), AppIcons::State::Unknown);  // nothing is read before a row asks
  m->wantIcon(telegram->iconKey);
  m->wantIcon(rowOf(*m, "anydesk.exe")->iconKey);
  settle();
  EXPECT_TRUE(rowOf(*m, "Telegram.exe")->icon.startsWith("image://appicon/"));
  EXPECT_EQ(AppIcons::imageOfId(rowOf(*m, "Telegram.exe")->icon.mid(16)).size(), QSize(64, 64));
  EXPECT_EQ(rowOf(*m, "anydesk.exe")->icon, "app");  // no icon: the generic one
  // Known to every later opening of the screen.
  auto again = make();
  EXPECT_TRUE(rowOf(*again, "Telegram.exe")->icon.startsWith("image://appicon/"));
}

TEST_F(AppsScreen, TheApplyQuestionOnlyWhenSomethingChangedWhileConnected) {
  // Disconnected: no question.
  {
    auto m = make();
    m->setIran(true);
    EXPECT_TRUE(m->leave());
    m->closed();
  }
  connect();
  // Connected, changed and changed back: the same set, no question.
  {
    auto m = make();
    m->setIran(false);
    m->setIran(true);
    m->setIran(false);
    m->setIran(true);
    EXPECT_TRUE(m->leave());
    m->closed();
  }
  const int starts = core.started.size();
  // "Later": the change waits for the next connection.
  {
    auto m = make();
    int closes = 0;
    QObject::connect(m.get(), &AppsScreenModel::closeRequested, [&] { ++closes; });
    run(m->switchProgram(QStringLiteral("anydesk.exe"), true));
    EXPECT_FALSE(m->leave());
    settle();
    ASSERT_TRUE(m->question()->open());
    EXPECT_EQ(m->question()->title(), "Apps without VPN");
    EXPECT_EQ(m->question()->noText(), "Later");
    EXPECT_EQ(m->question()->yesText(), "Apply now");
    EXPECT_FALSE(m->leave());  // asked once, not twice
    m->question()->dismiss();  // closed without a button: the page stays
    settle();
    EXPECT_EQ(closes, 0);
    EXPECT_FALSE(m->leave());
    settle();
    m->question()->answer(false);
    settle();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(toasts, QStringList{t().bypassNextTime()});
    EXPECT_TRUE(m->leave());
    m->closed();
    settle();
    EXPECT_EQ(core.started.size(), starts);
    EXPECT_TRUE(vpn.bypass().contains("anydesk.exe"));
  }
  // "Apply now": the connection is rebuilt with the new list once the page is gone.
  {
    auto m = make();
    m->setIran(false);
    EXPECT_FALSE(m->leave());
    settle();
    m->question()->answer(true);
    settle();
    EXPECT_EQ(core.started.size(), starts);  // not while the page is open
    m->closed();
    for (int i = 0; i < 5; ++i) {
      settle();
      clock.advance(1000);
    }
    ASSERT_EQ(core.started.size(), starts + 1);
    EXPECT_EQ(core.bypasses.last(), QSet<QString>{"anydesk.exe"});
    EXPECT_TRUE(vpn.connected());
  }
}

TEST_F(AppsScreen, WorkThatEndsAfterThePageClosedDoesNothing) {
  auto m = make();
  auto step = m->askSite();
  settle();
  m->closed();
  m->domainDialog()->submit(QStringLiteral("digikala.com"));  // too late: the dialog went with the page
  run(std::move(step));
  EXPECT_TRUE(vpn.bypass().isEmpty());
  // A catalogue that finishes reading after the page closed shows nothing.
  auto late = make(false);
  late->closed();
  run(late->load());
  EXPECT_TRUE(late->loading());
}

// Removals, moves and insertions bring the rows to any list, and every step is a change the
// views can follow (Qt's own model checker watches them).
TEST(AppRowsSync, ReachesAnyListThroughConsistentChanges) {
  AppRows rows;
  QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  int inserts = 0, removes = 0, moves = 0;
  QObject::connect(&rows, &QAbstractItemModel::rowsInserted, [&] { ++inserts; });
  QObject::connect(&rows, &QAbstractItemModel::rowsRemoved, [&] { ++removes; });
  QObject::connect(&rows, &QAbstractItemModel::rowsMoved, [&] { ++moves; });
  for (int round = 0; round < 300; ++round) {
    QList<Row> want;
    QSet<int> used;
    const int n = int(next() % 25);
    for (int i = 0; i < n; ++i) {
      const int key = int(next() % 40);
      if (used.contains(key)) continue;
      used.insert(key);
      want.push_back({QStringLiteral("program"), QString::number(key), {}, QStringLiteral("t%1").arg(next() % 3), {}, {}, {}, false});
    }
    rows.sync(want);
    ASSERT_EQ(rows.rows(), want) << "round " << round;
  }
  EXPECT_GT(inserts, 0);
  EXPECT_GT(removes, 0);
  EXPECT_GT(moves, 0);
}

// The connect screen's options ("Apps without VPN") reach the apps screen: the screen the
// views make asks the root view to open it.
TEST(AppsScreenOpening, TheConnectScreensOptionsAskForTheAppsScreen) {
  Screens* screens = Screens::create(nullptr, nullptr);
  QSignalSpy asked(screens, &Screens::appsRequested);
  std::unique_ptr<ConnectScreenModel> connect(screens->connectScreen());
  connect->openApps();
  EXPECT_EQ(asked.count(), 1);
  std::unique_ptr<AppsScreenModel> apps(screens->apps());
  EXPECT_TRUE(apps->loading());  // read once it is shown, not when it is made
}
