// The account tab's model: what the profile and linked rows say of a record, the wallet's
// amounts at and beyond their limits, proxy-only mode through the controller, the report with
// nothing secret in it, and signing out through the real API client against the backend's
// stand-in, which clears every account cache and keeps the local configs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "account.h"
#include "api.h"
#include "kit/log.h"
#include "l10n/lang.h"
#include "local_services.h"
#include "screens/account_model.h"
#include "screens/home_shell_model.h"
#include "services.h"
#include "stand-ins/backend/backend_api.h"
#include "support/backend_stand_in.h"
#include "support/fake_core.h"
#include "test_support.h"

namespace kestro {
namespace {

using test::BackendApiStandIn;
using test::BackendWorld;
using test::FakeCore;

using test::pumpUntil;

// An account model over an Account whose record is what the cache held, with every way out
// recorded.
struct Local {
  explicit Local(const char* me = nullptr) : core(clock), vpn({.core = core, .prefs = data.prefs(), .secure = data.secure, .clock = clock}) {
    if (me) test::run(data.prefs().set(keys::meCache, QString::fromUtf8(me)));
    account.loadSaved();
    AccountModel::Deps d{.account = account, .api = api, .vpn = vpn, .clock = clock};
    d.refresh = [this](qint64 ms) -> QCoro::Task<> {
      refreshes << ms;
      co_return;
    };
    d.openBuy = [this] { out << QStringLiteral("buy sheet"); };
    d.openBot = [this] { out << QStringLiteral("bot"); };
    d.openSite = [this](QString page, std::optional<qint64> amount) -> QCoro::Task<> {
      out << QStringLiteral("site %1 %2").arg(page, amount ? QString::number(*amount) : QStringLiteral("-"));
      co_return;
    };
    d.autostartOn = [this] { return autostart; };
    d.setAutostart = [this](bool on) -> QCoro::Task<> {
      autostart = on;
      out << QStringLiteral("autostart %1").arg(on);
      co_return;
    };
    d.openUrl = [this](const QUrl& url) {
      out << url.toString();
      return true;
    };
    d.webHost = [] { return QStringLiteral("kestro.example"); };
    d.copy = [this](const QString& text) { copied << text; };
    d.toast = [this](const QString& text) { toasts << text; };
    d.version = QStringLiteral("1.0.18");
    model = std::make_unique<AccountModel>(std::move(d));
  }
  WalletSheetModel& wallet() { return *model->wallet(); }

  test::FreshData data;
  ManualClock clock;
  Api api{{.secure = data.secure, .prefs = data.prefs(), .clock = clock}};
  Account account{{.api = api, .prefs = data.prefs()}};
  FakeCore core;
  Vpn vpn;
  bool autostart = true;
  QList<qint64> refreshes;
  QStringList out, copied, toasts;
  std::unique_ptr<AccountModel> model;
};

}  // namespace

TEST(AccountModel, TheProfileAndLinkedRowsFollowTheRecord) {
  const test::ScopedLanguage en(QStringLiteral("en"));
  const QChar lrm(0x200E);
  struct Case {
    const char* me;
    QString avatar, name, detail;
    bool telegram, site;
    QString telegramStatus, balance;
  };
  const QList<Case> cases{
      {R"({"id": 52841, "name": " sara ", "username": "sara_m", "balance": 1250000.4})", QStringLiteral("S"), QStringLiteral("sara"),
       lrm + QStringLiteral("#52841 · @sara_m"), true, false, lrm + QStringLiteral("✓ @sara_m"), QStringLiteral("1,250,000 Toman")},
      {R"({"id": -3107, "name": "Reza", "balance": 0})", QStringLiteral("R"), QStringLiteral("Reza"),
       lrm + QStringLiteral("#3107 · Kestro website account"), false, true, QStringLiteral("✓ Connected"), QStringLiteral("0 Toman")},
      // No name, a Telegram link without a user name, a balance that is not a number.
      {R"({"id": 9, "name": "  ", "balance": "lots"})", QStringLiteral("K"), QStringLiteral("Kestro user"), lrm + QStringLiteral("#9"),
       true, false, QStringLiteral("✓ Connected"), QStringLiteral("—")},
      {R"({"id": 0})", QStringLiteral("K"), QStringLiteral("Kestro user"), lrm + QStringLiteral("Kestro website account"), false, true,
       QStringLiteral("✓ Connected"), QStringLiteral("—")},
      // The first letter is a whole grapheme: an accented letter made of two code points, an emoji.
      {R"({"id": 4, "name": "e\u0301lodie"})", QStringLiteral("E\u0301"), QStringLiteral("e\u0301lodie"), lrm + QStringLiteral("#4"), true,
       false, QStringLiteral("✓ Connected"), QStringLiteral("—")},
      {R"({"id": 4, "name": "👩‍💻 Dev"})", QStringLiteral("👩‍💻"), QStringLiteral("👩‍💻 Dev"), lrm + QStringLiteral("#4"), true, false,
       QStringLiteral("✓ Connected"), QStringLiteral("—")},
      // No record yet.
      {nullptr, QStringLiteral("K"), QStringLiteral("…"), QString(), false, false, QStringLiteral("✓ Connected"), QStringLiteral("—")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.me ? c.me : "no record");
    Local l(c.me);
    EXPECT_EQ(l.model->hasRecord(), c.me != nullptr);
    EXPECT_EQ(l.model->avatar(), c.avatar);
    EXPECT_EQ(l.model->name(), c.name);
    EXPECT_EQ(l.model->detail(), c.detail);
    EXPECT_EQ(l.model->telegramLinked(), c.telegram);
    EXPECT_EQ(l.model->siteLinked(), c.site);
    EXPECT_EQ(l.model->telegramStatus(), c.telegramStatus);
    EXPECT_EQ(l.model->balanceText(), c.balance);
    EXPECT_EQ(l.wallet().balanceText(), c.balance);
  }
  // In Persian the amounts take Persian digits with ASCII commas.
  const test::ScopedLanguage fa(QStringLiteral("fa"));
  Local l(cases[0].me);
  EXPECT_EQ(l.model->balanceText(), QStringLiteral("۱,۲۵۰,۰۰۰ تومان"));
  EXPECT_EQ(l.model->aboutText(), t().aboutLine(QStringLiteral("۱.۰.۱۸")) + t().linuxSuffix());
}

TEST(AccountModel, TelegramLinkingAsksFirstAndOnlyWithARecord) {
  Local none;
  int asked = 0, signIn = 0;
  QObject::connect(none.model.get(), &AccountModel::linkTelegramAsked, [&] { ++asked; });
  none.model->askLinkTelegram();
  none.model->openWallet();
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(none.refreshes.isEmpty());  // without a record the wallet row does nothing

  Local l(R"({"id": -3})");
  QObject::connect(l.model.get(), &AccountModel::linkTelegramAsked, [&] { ++asked; });
  QObject::connect(l.model.get(), &AccountModel::signInRequested, [&] { ++signIn; });
  l.model->askLinkTelegram();
  EXPECT_EQ(asked, 1);
  l.model->linkTelegram();
  EXPECT_EQ(signIn, 1);
  // The screen went away before "Connect" was pressed: nothing is pushed.
  l.model->hide();
  l.model->linkTelegram();
  EXPECT_EQ(signIn, 1);
}

TEST(WalletSheet, TheAmountComesFromTheFieldElseThePreset) {
  const test::ScopedLanguage en(QStringLiteral("en"));
  struct Case {
    int preset;  // index, -1: none picked
    QString typed;
    QString outcome;  // "site topup N" or the error
  };
  const QList<Case> cases{
      {2, QStringLiteral("۱۲۰,۰۰۰"), QStringLiteral("site topup 120000")},  // Persian digits, a group separator
      {-1, QStringLiteral("٣٠٠ ٠٠٠ Toman"), QStringLiteral("site topup 300000")},  // Arabic-Indic digits, blanks, letters
      {1, QStringLiteral("abc"), QStringLiteral("site topup 200000")},
      {-1, QStringLiteral("abc"), t().walletAmountMissing()},
      {0, QStringLiteral("0"), QStringLiteral("site topup 100000")},  // below 1: the preset
      {-1, QStringLiteral("000"), t().walletAmountMissing()},
      {-1, QStringLiteral("1"), QStringLiteral("site topup 1")},
      {3, QStringLiteral("  "), QStringLiteral("site topup 1000000")},
      {-1, QStringLiteral("9007199254740991"), QStringLiteral("site topup 9007199254740991")},
      // Beyond what the page can carry: said so, and not quietly the hidden preset.
      {1, QStringLiteral("9007199254740992"), t().walletAmountTooLarge()},
      {-1, QStringLiteral("99999999999999999999999999"), t().walletAmountTooLarge()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    Local l(R"({"id": 1, "balance": 5})");
    int closes = 0;
    QObject::connect(&l.wallet(), &WalletSheetModel::closeRequested, [&] { ++closes; });
    l.model->openWallet();
    EXPECT_EQ(l.refreshes, QList<qint64>{WalletSheetModel::kRefreshMs});
    if (c.preset >= 0) l.wallet().pick(c.preset);
    l.wallet().setCustom(c.typed);
    test::run(l.wallet().topUpFlow());
    if (c.outcome.startsWith(QLatin1String("site "))) {
      EXPECT_EQ(l.out, QStringList{c.outcome});
      EXPECT_EQ(l.wallet().error(), QString());
      EXPECT_EQ(closes, 1);
      EXPECT_TRUE(l.wallet().busy());  // until the sheet closes
      l.wallet().closed();
      EXPECT_FALSE(l.wallet().busy());
    } else {
      EXPECT_EQ(l.wallet().error(), c.outcome);
      EXPECT_TRUE(l.out.isEmpty());
      EXPECT_EQ(closes, 0);
      EXPECT_FALSE(l.wallet().busy());
    }
  }
}

TEST(WalletSheet, PresetsHighlightOnlyWithAnEmptyFieldAndEachEditClearsTheError) {
  const test::ScopedLanguage en(QStringLiteral("en"));
  Local l(R"({"id": 1})");
  l.model->openWallet();
  test::run(l.wallet().topUpFlow());
  EXPECT_EQ(l.wallet().error(), t().walletAmountMissing());
  l.wallet().pick(1);
  EXPECT_EQ(l.wallet().error(), QString());
  const auto picked = [&] {
    QList<bool> out;
    for (const QVariant& p : l.wallet().presets()) out << p.toMap().value(QStringLiteral("picked")).toBool();
    return out;
  };
  EXPECT_EQ(picked(), (QList<bool>{false, true, false, false}));
  EXPECT_EQ(l.wallet().presets()[1].toMap().value(QStringLiteral("amount")).toString(), QStringLiteral("200,000 Toman"));
  l.wallet().setCustom(QStringLiteral("5"));
  EXPECT_EQ(picked(), (QList<bool>{false, false, false, false}));
  l.wallet().setCustom(QStringLiteral("x"));
  test::run(l.wallet().topUpFlow());  // letters: the preset still counts
  EXPECT_EQ(l.out, QStringList{QStringLiteral("site topup 200000")});
  // Picking empties the field; a fresh opening forgets the pick.
  l.wallet().pick(0);
  EXPECT_EQ(l.wallet().custom(), QString());
  l.wallet().closed();
  l.model->openWallet();
  EXPECT_FALSE(l.wallet().picked());
  EXPECT_FALSE(l.wallet().busy());
  // The bot's button closes the sheet and opens the bot.
  int closes = 0;
  QObject::connect(&l.wallet(), &WalletSheetModel::closeRequested, [&] { ++closes; });
  l.wallet().topUpInBot();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(l.out.last(), QStringLiteral("bot"));
}

TEST(AccountModel, TheContactRowsAndLinksGoWhereTheySay) {
  Local l(R"({"id": -1})");
  for (int i = 0; i < 7; ++i) l.model->contact(i);
  l.model->openWebsiteAccount();
  l.model->openBuy();
  const QString domain = settings::mainDomain();
  EXPECT_EQ(l.out, (QStringList{QStringLiteral("https://kestro.example"), QStringLiteral("site buy -"),
                                QStringLiteral("https://%1/kestroofficial").arg(settings::tgLinkHost()), QStringLiteral("bot"),
                                QStringLiteral("bot"), QStringLiteral("https://kestro.example/guide"),
                                QStringLiteral("mailto:support@") + domain, QStringLiteral("https://kestro.example/app"),
                                QStringLiteral("buy sheet")}));
  ASSERT_EQ(l.model->contacts().size(), 7);
  EXPECT_EQ(l.model->contacts()[5].toMap().value(QStringLiteral("sub")).toString(), domain + QStringLiteral("/guide"));
}

TEST(AccountModel, AutostartShowsWhatTheDesktopHasAndFlipsThroughIt) {
  Local l(R"({"id": 1})");
  EXPECT_TRUE(l.model->autostart());
  test::run(l.model->setAutostart(false));
  EXPECT_FALSE(l.model->autostart());
  EXPECT_EQ(l.out, QStringList{QStringLiteral("autostart 0")});
  // Read once when made: a change outside the app shows in the next model.
  l.autostart = true;
  EXPECT_FALSE(l.model->autostart());
}

TEST(AccountModel, ProxyOnlyIsStoredByTheRunnerAndAConnectionComesBackInTheNewMode) {
  const test::ScopedLanguage en(QStringLiteral("en"));
  Local l(R"({"id": 1})");
  EXPECT_FALSE(l.model->proxyOnly());
  // Not connected: the flag and the message, nothing started.
  test::run(l.model->setProxyOnly(true));
  EXPECT_TRUE(l.model->proxyOnly());
  EXPECT_TRUE(l.core.proxyOnly());
  EXPECT_TRUE(l.core.started.isEmpty());
  EXPECT_EQ(l.toasts, QStringList{t().proxyOnlyOn()});

  // Connected: the mode change reconnects.
  l.vpn.setService(Json{{"id", 1}, {"name", "svc"}, {"servers", Json::array({Json{{"name", "A"}, {"link", "socks://h1.example.com:1080"}}})}});
  TaskProbe<std::optional<QString>> connecting(l.vpn.connect());
  ASSERT_TRUE(pumpUntil([&] { return connecting.done(); }, 5'000));
  ASSERT_TRUE(l.vpn.connected());
  ASSERT_EQ(l.core.started.size(), 1);
  // The reconnect waits on the clock: it is moved until the switch is done.
  const auto finish = [&l](QCoro::Task<> task) {
    TaskProbe<void> probe(std::move(task));
    for (int i = 0; i < 200 && !probe.done(); ++i) {
      l.clock.advance(50);
      QCoreApplication::processEvents();
    }
    return probe.done();
  };
  ASSERT_TRUE(finish(l.model->setProxyOnly(false)));
  EXPECT_FALSE(l.core.proxyOnly());
  EXPECT_EQ(l.core.started.size(), 2);
  EXPECT_TRUE(l.vpn.connected());
  EXPECT_EQ(l.toasts.last(), t().fullVpnOn());
  // Switched elsewhere (the connection-service dialog connects proxy-only): the switch follows.
  test::run(l.core.setProxyOnly(true));
  l.core.report(FakeCore::kConnected);
  EXPECT_TRUE(l.model->proxyOnly());
  test::run(l.core.setProxyOnly(false));
  l.core.report(FakeCore::kConnected);
  EXPECT_FALSE(l.model->proxyOnly());
  // A screen gone by the time the reconnect ends shows nothing.
  l.model->hide();
  ASSERT_TRUE(finish(l.model->setProxyOnly(true)));
  EXPECT_EQ(l.core.started.size(), 3);
  EXPECT_EQ(l.toasts.size(), 2);
}

TEST(AccountModel, TheReportAsksFirstAndHoldsNoSecret) {
  Local l(R"({"id": 1})");
  int asked = 0;
  QObject::connect(l.model.get(), &AccountModel::reportAsked, [&] { ++asked; });
  l.model->askReport();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(l.copied.isEmpty());  // asking copies nothing

  // What a run may have logged: a token, a password and a code being sent, sign-in links, a
  // server link with its key, a WireGuard key.
  const QString token = QStringLiteral("tok-8f3b2a9c1d7e6f50");
  const QString password = QStringLiteral("Sara-secret-1403");
  const QString code = QStringLiteral("246810");
  hideInLog(token);
  hideInLog(password);
  hideInLog(code);
  wlog(QStringLiteral("net POST /api/app/login X-Kestro-App: ") + token);
  wlog(QStringLiteral("login body {\"email\":\"a@b.c\",\"password\":\"") + password + QStringLiteral("\",\"code\":\"") + code + "\"}");
  wlog(QStringLiteral("start kestro://auth?code=g-CodeFromTheBrowser kestro://login?c=TgCode12345"));
  wlog(QStringLiteral("connect vless://3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f@de1.example.com:443?security=tls#A"));
  wlog(QStringLiteral("wg PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="));
  l.model->copyReport();
  ASSERT_EQ(l.copied.size(), 1);
  const QString report = l.copied[0];
  EXPECT_TRUE(report.startsWith(QStringLiteral("Kestro 1.0.18 ") + reportPlatform() + QLatin1Char(' ')));
  EXPECT_TRUE(report.contains(QStringLiteral("\nstate DISCONNECTED · server -\n--- app\n")));
  for (const QString& secret : {token, password, code, QStringLiteral("g-CodeFromTheBrowser"), QStringLiteral("TgCode12345"),
                                QStringLiteral("3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"),
                                QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=")})
    EXPECT_FALSE(report.contains(secret)) << secret.toStdString();
  EXPECT_TRUE(report.contains(QStringLiteral("de1.example.com")));  // the rest of the line stays
  EXPECT_EQ(l.toasts, QStringList{t().reportCopied()});

  // The server part of the second line.
  EXPECT_EQ(AccountModel::reportServer(nullptr), QStringLiteral("-"));
  EXPECT_EQ(AccountModel::reportServer(Server::fromLink(1, QStringLiteral("A"), QStringLiteral("socks://h1.example.com:1080"))),
            QStringLiteral("socks"));
  const QString wg = WgConfig::toLink(QStringLiteral("[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
                                                     "Address = 10.0.0.2\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                                     "Endpoint = 192.0.2.7:51820\n"),
                                      QStringLiteral("wg"));
  EXPECT_EQ(AccountModel::reportServer(Server::fromLink(2, QStringLiteral("W"), wg)), QStringLiteral("wireguard 192.0.2.7:51820"));
}

// ---------------------------------------------------------------- signing out, end to end

TEST(AccountModel, SignOutClearsEveryAccountCacheKeepsTheLocalConfigsAndLandsOnSignIn) {
  ManualClock clock;
  BackendWorld world(clock);
  BackendApiStandIn backend(parseJson(QByteArray(R"json({"accounts": [{"email": "sara@example.com", "password": "pw-sara-1",
    "me": {"id": 1001, "name": "Sara", "balance": 250000},
    "services": [{"id": 501, "name": "Monthly", "status": "active", "servers": [{"name": "DE", "link": "socks://de1.example.com:1080"}]}]}]})json")));
  backend.serveOn(world.cluster);
  world.net->_worked(QStringLiteral("main.test"));
  world.net->_triedMain();
  Api api{{.secure = world.data.secure, .prefs = world.data.prefs(), .clock = clock, .net = world.deps()}};
  LocalServices local{{.secure = world.data.secure, .clock = clock, .net = world.deps()}};
  Services services{{.api = api, .local = local, .prefs = world.data.prefs(), .secure = world.data.secure, .clock = clock}};
  Account account{{.api = api, .prefs = world.data.prefs()}};
  FakeCore core(clock);
  Vpn vpn({.core = core, .prefs = world.data.prefs(), .secure = world.data.secure, .clock = clock});

  test::run(local.load());
  test::run(local.importText(QStringLiteral("socks://my-own.example.com:1080#Mine")));
  const QString token = backend.signIn(QStringLiteral("sara@example.com"));
  test::run(api.saveToken(token));
  test::run(account.refresh());
  test::run(services.refresh());
  ASSERT_TRUE(world.data.prefs().contains(keys::meCache));
  ASSERT_TRUE(world.data.secure.values().contains(keys::servicesCache.name));

  // The home shell as the app makes it, listening to the sign-out counter.
  HomeShellModel::Deps d{.clock = clock, .local = local, .vpn = vpn};
  d.clearServices = [&] { return services.clearSaved(); };
  d.clearAccount = [&] { return account.clearSaved(); };
  HomeShellModel shell(std::move(d));
  QObject::connect(&api, &Api::signOutChanged, &shell, &HomeShellModel::signedOut);
  int landed = 0;
  QObject::connect(&shell, &HomeShellModel::signInNeeded, [&] { ++landed; });
  AccountModel model({.account = account, .api = api, .vpn = vpn, .clock = clock, .autostartOn = [] { return false; }});
  ASSERT_EQ(model.name(), QStringLiteral("Sara"));

  model.signOut();
  EXPECT_TRUE(model.signingOut());
  model.signOut();  // a second press while it runs
  ASSERT_TRUE(pumpUntil([&] { return landed == 1; }));
  test::run(api.logoutsSent());
  EXPECT_FALSE(api.token());
  EXPECT_FALSE(world.data.secure.values().contains(keys::appToken.name));
  EXPECT_FALSE(world.data.prefs().contains(keys::meCache));
  EXPECT_FALSE(world.data.secure.values().contains(keys::servicesCache.name));
  EXPECT_FALSE(account.me());
  EXPECT_EQ(model.name(), QStringLiteral("…"));
  // The configs of this device stay, and are all that is left to connect with.
  ASSERT_EQ(local.items().size(), 1u);
  EXPECT_TRUE(world.data.secure.values().contains(keys::localServices.name));
  ASSERT_EQ(services.list().size(), 1u);
  EXPECT_EQ(jsonText(*services.list().front(), "name"), jsonText(*local.items().front(), "name"));
  // The backend was told once, with the token that ended.
  const QList<test::ServedRequest> told = backend.served(QStringLiteral("/api/app/logout"));
  ASSERT_EQ(told.size(), 1);
  EXPECT_EQ(told[0].header("x-kestro-app"), token.toUtf8());
  EXPECT_FALSE(backend.accountOf(token));
  EXPECT_EQ(api.signOut(), 1);
}

}  // namespace kestro
