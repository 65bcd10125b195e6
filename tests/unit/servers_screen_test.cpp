// The servers screen's model over the real services (fetched from the backend's stand-in
// through the real transport) and the controller on a scripted core: category tabs and the tab
// choice, cards that fold and unfold, the order of the tiles, the automatic card, connecting
// from a tile, the rows that change one at a time while pings come in, refreshing and deleting.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "api.h"
#include "engine/wireguard.h"
#include "geo.h"
#include "kit/keys.h"
#include "local_services.h"
#include "screens/servers_model.h"
#include "services.h"
#include "stand-ins/backend/backend_api.h"
#include "support/screens_stage.h"
#include "test_support.h"

namespace kestro {
namespace {


// The name goes into the link's fragment percent-encoded because the samples hold spaces and
// flags. The host differs from server to server, which keeps the links distinct; the tests use the
// link to identify a server.
QString trojan(const QString& host, const QString& name) {
  return QStringLiteral("trojan://secret@%1:443?security=tls#%2").arg(host, QString::fromLatin1(QUrl::toPercentEncoding(name)));
}

// The pairs hold the name first and the host second, while trojan() takes them the other way
// round.
Json entries(const QList<std::pair<QString, QString>>& servers) {
  Json list = Json::array();
  for (const auto& [name, host] : servers) list.push_back(Json{{"name", toStd(name)}, {"link", toStd(trojan(host, name))}});
  return list;
}

// The placeholder takes the endpoint as host and port. The endpoint is the one thing that differs
// between the two sample configs.
const QString kWgConf = QStringLiteral(
    "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.7.0.2/32\n"
    "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = %1\nAllowedIPs = 0.0.0.0/0\n");

// Gold (two active services and a finished one of the type "⭐ Gold"), a service without a
// type, and a WireGuard service on a host of the maker.
Json sampleWorld() {
  // The four services cover the ways a service lands on the servers screen: 11 and 12 share a type
  // and can be used, 13 has the same type but has finished and carries no servers, and 14 has no
  // type and so falls into the general "v2" category.
  Json services = Json::array();
  services.push_back(Json{{"id", 11},
                          {"name", "Gold · Family"},
                          {"type", "⭐ Gold"},
                          {"status", "active"},
                          {"servers", entries({{"🇩🇪 Germany 1", "de1.example"},
                                               {"🇩🇪 Germany 2.5x", "de2.example"},
                                               {"🇳🇱 Netherlands", "nl.example"},
                                               {"🇫🇮 Finland", "fi.example"}})}});
  services.push_back(Json{{"id", 12},
                          {"name", "Gold · Work"},
                          {"type", "⭐ Gold"},
                          {"status", "active"},
                          {"servers", entries({{"🇺🇸 USA", "us.example"}, {"🇬🇧 UK", "uk.example"}})}});
  services.push_back(Json{{"id", 13}, {"name", "Gold · Old"}, {"type", "⭐ Gold"}, {"status", "finished"}, {"renew", true}});
  services.push_back(Json{{"id", 14}, {"name", "Plain"}, {"status", "active"}, {"servers", entries({{"Tehran", "ir.example"}})}});
  // The remaining 2684354560 bytes are 2.5 times 1024³, which the card shows as "2.5 GB left". The
  // two configs sit on different hosts so that one can match the maker's host suffix and the other
  // cannot.
  Json wg = Json::array();
  wg.push_back(Json{{"id", 21},
                    {"name", "kestro-wireguard_7"},
                    {"status", "active"},
                    {"total_bytes", 10737418240LL},
                    {"remaining_bytes", 2684354560LL},
                    {"days_left", 12},
                    {"expires_at", "2027-03-01T00:00:00Z"},
                    {"configs", Json::array({Json{{"name", "WG 1"}, {"conf", toStd(kWgConf.arg("vs7.wg.example.net:51820"))}},
                                             Json{{"name", "WG 2"}, {"conf", toStd(kWgConf.arg("wg.other.example:51820"))}}})}});
  return Json{{"accounts", Json::array({Json{{"email", "u@example.com"}, {"me", Json{{"id", 7}}}, {"services", services}, {"wireguard", wg}}})}};
}

// Models built by make() share the stage's controller, services, preferences and tab choice. Two
// of them therefore act like the home tab and the sheet open over the same data.
struct Stage : test::ScreensStage {
  Stage() : ScreensStage(sampleWorld()) {}
  std::unique_ptr<ServersScreenModel> make(bool sheet = false) {
    ServersScreenModel::Deps d{.vpn = vpn, .services = services, .prefs = world.data.prefs(), .tab = tab};
    d.inSheet = sheet;
    // This takes the place of the connect button's action. The count lets a test tell a connection
    // started this way from a switch the model makes on the controller itself.
    d.connectIfIdle = [this] {
      ++idleConnects;
      spawn(vpn.connect());
    };
    d.toast = [this](const QString& text) { toasts << text; };
    return std::make_unique<ServersScreenModel>(std::move(d));
  }
  void drive(QCoro::Task<> task) { ScreensStage::drive(std::move(task)); }

  int idleConnects = 0;
  QStringList toasts;
};

// rows() is not a const method, hence the cast; the rows are only read here.
QStringList kinds(const ServersScreenModel& m) {
  QStringList out;
  for (const ServerRow& r : const_cast<ServersScreenModel&>(m).rows()->rows()) out << r.kind;
  return out;
}

// The pointer leads into the model's own list, so look the row up again after anything that may
// rebuild the rows. A key that is not there gives null, which some tests use to show that a card
// is gone.
const ServerRow* row(ServersScreenModel& m, const QString& key) {
  for (const ServerRow& r : m.rows()->rows())
    if (r.key == key) return &r;
  return nullptr;
}

// Only tiles that are in the list at the moment count, so a folded card contributes none and the
// order is the one on screen.
QStringList tileNames(ServersScreenModel& m) {
  QStringList out;
  for (const ServerRow& r : m.rows()->rows())
    if (r.kind == QLatin1String("server")) out << r.title;
  return out;
}

// The title is the one shown on the tile, without the flag: "Germany 1" and not the full name from
// the record. The server's card must be open, or the result is empty.
QString linkOf(ServersScreenModel& m, const QString& title) {
  for (const ServerRow& r : m.rows()->rows())
    if (r.kind == QLatin1String("server") && r.title == title) return r.link;
  return {};
}

}  // namespace

// The type "⭐ Gold" is split into the icon and the category "Gold". Of its three services only 11
// and 12 count, so the badge is 2.
TEST(ServersScreen, TabsOfTheCategoriesWithTheirBadges) {
  Stage s;
  const auto m = s.make();
  QStringList cats, labels, badges;
  for (const QVariant& v : m->categories()) {
    const QVariantMap tab = v.toMap();
    cats << tab[QStringLiteral("cat")].toString();
    labels << tab[QStringLiteral("label")].toString();
    badges << tab[QStringLiteral("badge")].toString();
  }
  EXPECT_EQ(cats, (QStringList{QStringLiteral("Gold"), QStringLiteral("v2"), QStringLiteral("wg")}));
  EXPECT_EQ(labels, (QStringList{QStringLiteral("Gold"), QStringLiteral("Servers"), QStringLiteral("WireGuard")}));
  // The finished Gold service has no badge share.
  EXPECT_EQ(badges, (QStringList{QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("1")}));
  EXPECT_EQ(m->categories()[0].toMap()[QStringLiteral("icon")].toString(), QStringLiteral("⭐"));
  EXPECT_TRUE(m->showCategories());
  {
    test::ScopedLanguage fa{QStringLiteral("fa")};
    // Badges are text in the digits of the current language, so the same count of two reads
    // differently here. The inner block gives the language back before the checks that follow.
    EXPECT_EQ(categoryTabs(s.services.list())[0].toMap()[QStringLiteral("badge")].toString(), QStringLiteral("۲"));
  }

  // One category only: no bar.
  s.backend.setServices(QStringLiteral("u@example.com"), Json::array());
  // With both account lists empty and one imported config, "mine" is the only category left. The
  // tab shown until now no longer exists, so the model has to move to it by itself.
  s.backend.setWireguard(QStringLiteral("u@example.com"), Json::array());
  test::run(s.services.refresh());
  ASSERT_TRUE(test::run(s.local.importText(trojan(QStringLiteral("x.example"), QStringLiteral("mine")))).size() > 0);
  // The import changes only the local store; this call makes the services list take the new config
  // in.
  test::run(s.services.localChanged());
  EXPECT_EQ(m->categories().size(), 1);
  EXPECT_FALSE(m->showCategories());
  EXPECT_EQ(m->tab(), QStringLiteral("mine"));
}

TEST(ServersScreen, TheTabIsTheRunsTheRememberedTheChosenServicesOrTheFirst) {
  // The rows go down the order of precedence. In the third one both the run's tab and the
  // remembered one name categories that do not exist, so service 21 decides and the WireGuard tab
  // opens.
  const struct {
    const char* what;
    std::optional<QString> run, saved;
    qint64 selected;
    QString tab;
  } cases[] = {
      {"the tab chosen in this run", QStringLiteral("wg"), QStringLiteral("v2"), 11, "wg"},
      {"the remembered tab", std::nullopt, QStringLiteral("v2"), 11, "v2"},
      {"a remembered tab that is gone: the chosen service's", QStringLiteral("mine"), QStringLiteral("Bronze"), 21, "wg"},
      {"nothing remembered: the chosen service's", std::nullopt, std::nullopt, 14, "v2"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Stage s;
    if (k.saved) test::run(s.world.data.prefs().set(keys::serversCat, *k.saved));
    s.tab.set(k.run);
    s.choose(k.selected);
    EXPECT_EQ(s.make()->tab(), k.tab);
  }
  // Nothing to go by: the first category.
  Stage s;
  // A paused service cannot be the chosen one, so there is nothing selected to take a tab from.
  // Its type still makes a category, and that is the one shown.
  s.backend.setServices(QStringLiteral("u@example.com"), Json::array({Json{{"id", 31}, {"name", "A"}, {"type", "Bronze"}, {"status", "paused"}}}));
  s.backend.setWireguard(QStringLiteral("u@example.com"), Json::array());
  test::run(s.services.refresh());
  EXPECT_EQ(s.services.selected(), std::nullopt);
  EXPECT_EQ(s.make()->tab(), QStringLiteral("Bronze"));
}

TEST(ServersScreen, PickingATabIsSharedAndRemembered) {
  Stage s;
  // Both models hold the same tab object, so the pick in the sheet shows in the other at once. The
  // preference is written by a task and is checked only after settle().
  const auto tabScreen = s.make();
  const auto sheet = s.make(true);
  sheet->pickCategory(QStringLiteral("wg"));
  EXPECT_EQ(tabScreen->tab(), QStringLiteral("wg"));
  s.settle();
  EXPECT_EQ(s.world.data.prefs().get(keys::serversCat), QStringLiteral("wg"));
  // The WireGuard tab: its line, the card, the import button; no Ping all there.
  EXPECT_EQ(kinds(*tabScreen), (QStringList{QStringLiteral("note"), QStringLiteral("service"), QStringLiteral("import")}));
  EXPECT_EQ(row(*tabScreen, QStringLiteral("note"))->title,
            QStringLiteral("WireGuard servers (national internet) · Use each WireGuard config on one device only."));
}

TEST(ServersScreen, EmptyTabsSayWhyAndOfferWhatHelps) {
  // A service that is being set up gives both an explanation and its own inactive card, whereas
  // one that has run out gives the card alone.
  const struct {
    const char* what;
    Json services;  // the account's; no WireGuard services
    QStringList rows;
    QString text, action;
  } cases[] = {
      {"nothing at all", Json::array(), {"empty"}, "You have no active service; buy one from the “Buy” tab.", "Buy a service"},
      {"a proxy tab whose services are all being set up",
       Json::array({Json{{"id", 1}, {"name", "Soon"}, {"type", "Gold"}, {"status", "pending"}}}), {"empty", "inactive"},
       "Your service is being set up; the servers will appear here in a few seconds.", ""},
      {"a tab of services that ran out", Json::array({Json{{"id", 1}, {"name", "Old"}, {"type", "Gold"}, {"status", "finished"}}}),
       {"inactive"}, "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Stage s;
    s.backend.setServices(QStringLiteral("u@example.com"), k.services);
    s.backend.setWireguard(QStringLiteral("u@example.com"), Json::array());
    test::run(s.services.refresh());
    const auto m = s.make();
    EXPECT_EQ(kinds(*m), k.rows);
    // Without an "empty" row the first row is an inactive card, to which the checks below do not
    // apply.
    if (k.rows.first() != QLatin1String("empty")) continue;
    const ServerRow& empty = m->rows()->rows()[0];
    EXPECT_EQ(empty.icon, QStringLiteral("⚡"));
    EXPECT_EQ(empty.subtitle, k.text);
    EXPECT_EQ(empty.action, k.action);
    EXPECT_FALSE(empty.importButton);
  }
}

TEST(ServersScreen, CardsOfTheTabTheirLinesAndTheInactiveOnes) {
  Stage s;
  s.choose(11);
  const auto m = s.make();
  EXPECT_EQ(m->tab(), QStringLiteral("Gold"));
  // Service 11 is the chosen one, so its card is open with four tiles. Service 12 is folded to a
  // single row, and the finished 13 comes last as an inactive card.
  EXPECT_EQ(kinds(*m), (QStringList{QStringLiteral("header"), QStringLiteral("auto"), QStringLiteral("service"), QStringLiteral("server"),
                                    QStringLiteral("server"), QStringLiteral("server"), QStringLiteral("server"),
                                    QStringLiteral("service"), QStringLiteral("inactive")}));
  // The key's prefix tells the kinds of rows apart: "c:" for the card of a usable service, "i:"
  // for an inactive one and "s:" for a server's tile, followed by the service's id or the server's
  // link.
  const ServerRow& gold = *row(*m, QStringLiteral("c:11"));
  EXPECT_EQ(gold.title, QStringLiteral("Gold"));
  EXPECT_EQ(gold.icon, QStringLiteral("⭐"));
  // The two invisible characters isolate the name's writing direction, so a right-to-left name
  // cannot reorder the text around it. They are part of the expected string.
  EXPECT_EQ(gold.subtitle, QStringLiteral("\u2068Gold · Family\u2069 · 4 servers"));
  EXPECT_TRUE(gold.selected && gold.expanded);
  // Another service: folded, counted from its record.
  const ServerRow& work = *row(*m, QStringLiteral("c:12"));
  EXPECT_FALSE(work.selected || work.expanded);
  EXPECT_EQ(work.subtitle, QStringLiteral("\u2068Gold · Work\u2069 · 2 servers"));
  const ServerRow& old = *row(*m, QStringLiteral("i:13"));
  EXPECT_EQ(old.chip, QStringLiteral("Ran out"));
  EXPECT_EQ(old.tone, QStringLiteral("err"));
  EXPECT_EQ(old.action, QStringLiteral("🔄 Renew service"));
  EXPECT_EQ(old.subtitle, QStringLiteral("Gold · Old"));

  // The WireGuard card: cleaned title, data and days left, its place under a known host's tile.
  test::ScopedEnv suffix{"KESTRO_WG_HOST_SUFFIX", QByteArray(".wg.example.net")};
  // With the suffix set above, vs7.wg.example.net counts as the maker's host and wg.other.example
  // does not. The tab is then switched on the same model, which must rebuild its rows for it.
  s.choose(21);
  s.tab.set(QStringLiteral("wg"));
  const ServerRow& wg = *row(*m, QStringLiteral("c:21"));
  EXPECT_EQ(wg.title, QStringLiteral("WireGuard · national internet"));
  EXPECT_EQ(wg.subtitle, QStringLiteral("2.5 GB left · 12 days · 2 servers"));
  EXPECT_TRUE(wg.wireguard);
  // The tab's rows are the note, the card and then the two tiles, so the indexes 2 and 3 below are
  // WG 1 and WG 2.
  ASSERT_EQ(tileNames(*m), (QStringList{QStringLiteral("WG 1"), QStringLiteral("WG 2")}));
  EXPECT_EQ(m->rows()->rows()[2].subtitle, QStringLiteral("France · Gravelines"));
  EXPECT_EQ(m->rows()->rows()[3].subtitle, QString());
  // The maker's host shows its country; another host the globe until its exit is learned.
  EXPECT_EQ(m->rows()->rows()[2].icon, QStringLiteral("🇫🇷"));
  EXPECT_EQ(m->rows()->rows()[3].icon, servers::kGlobe);
}

TEST(ServersScreen, TilesSortByLatencyWithCostlyServersLast) {
  Stage s;
  s.choose(11);
  const auto m = s.make();
  // Nothing has been measured yet, so the tiles keep the order of the record, except that the 2.5x
  // server goes from second place to last.
  EXPECT_EQ(tileNames(*m), (QStringList{QStringLiteral("Germany 1"), QStringLiteral("Netherlands"), QStringLiteral("Finland"),
                                        QStringLiteral("Germany 2.5x")}));
  // Finland answers fast, the Netherlands does not answer, Germany 1 is never measured, and
  // the costly server is the fastest of all.
  s.core.answers[linkOf(*m, QStringLiteral("Finland"))] = {120, 0};
  s.core.answers[linkOf(*m, QStringLiteral("Netherlands"))] = {-1, 0};
  s.core.answers[linkOf(*m, QStringLiteral("Germany 2.5x"))] = {40, 0};
  // Each scripted answer is a latency and the wait on the manual clock before it arrives. This
  // test never moves the clock, so Germany 1 stays unmeasured while the test runs.
  s.core.answers[linkOf(*m, QStringLiteral("Germany 1"))] = {900, 1'000'000};
  spawn(s.vpn.testAll());
  s.settle();
  s.settle();
  // The order is a measured server, one without a result yet, one that did not answer, and then
  // the costly one, whose 40 ms does not lift it.
  EXPECT_EQ(tileNames(*m), (QStringList{QStringLiteral("Finland"), QStringLiteral("Germany 1"), QStringLiteral("Netherlands"),
                                        QStringLiteral("Germany 2.5x")}));
  const ServerRow* fi = nullptr;
  for (const ServerRow& r : m->rows()->rows())
    if (r.title == QLatin1String("Finland")) fi = &r;
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->ping.toInt(), 120);
  EXPECT_EQ(fi->bars, 3);
  EXPECT_TRUE(fi->fastest);  // the costly one is the fastest only when nobody else answered
  // The card's best figure does count the costly server, while the automatic card names the
  // fastest of the others. That is why one says 40 ms and the other Finland, with its 120 ms.
  EXPECT_EQ(row(*m, QStringLiteral("c:11"))->subtitle, QStringLiteral("\u2068Gold · Family\u2069 · 4 servers · best 40 ms"));
  EXPECT_EQ(row(*m, QStringLiteral("auto"))->subtitle, QStringLiteral("Fastest now: \u2068Finland\u2069"));
  // Germany 1's answer is still due, so the test counts as running and the list ends with the row
  // that says so.
  EXPECT_TRUE(m->testing());
  EXPECT_EQ(kinds(*m).last(), QStringLiteral("waiting"));
}

TEST(ServersScreen, SignalBarsAndTheOrderRule) {
  // The limits belong to the weaker side: 299 still lights three bars and 300 only two, 799 two
  // and 800 one. Zero, a negative value and no value at all light none.
  const std::pair<std::optional<int>, int> bars[] = {{std::nullopt, 0}, {0, 0}, {-2, 0}, {1, 3}, {299, 3}, {300, 2}, {799, 2}, {800, 1}, {5000, 1}};
  for (const auto& [ping, lit] : bars) EXPECT_EQ(signalBars(ping), lit) << ping.value_or(-99);
}

TEST(ServersScreen, APingResultChangesOnlyItsTile) {
  Stage s;
  s.choose(11);
  const auto m = s.make();
  // The tester watches the model's signals against its contents and ends the run at the first
  // contradiction, so a wrong move or removal fails here before a view would show it.
  QAbstractItemModelTester tester(m->rows(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  const QString de = linkOf(*m, QStringLiteral("Germany 1"));
  const QString fi = linkOf(*m, QStringLiteral("Finland"));
  const QString nl = linkOf(*m, QStringLiteral("Netherlands"));
  const QString costly = linkOf(*m, QStringLiteral("Germany 2.5x"));
  // On the manual clock Germany 1 and Finland answer at once, the Netherlands after 3,000 and the
  // costly server after 4,000. Each later step of the clock thus brings exactly one new result.
  s.core.answers[de] = {100, 0};
  s.core.answers[fi] = {2000, 0};
  s.core.answers[nl] = {150, 3'000};
  s.core.answers[costly] = {100, 4'000};
  spawn(s.vpn.testAll());
  s.settle();
  ASSERT_EQ(tileNames(*m), (QStringList{QStringLiteral("Germany 1"), QStringLiteral("Finland"), QStringLiteral("Netherlands"),
                                        QStringLiteral("Germany 2.5x")}));
  // The spies are made only after the first two answers are in, so what they record belongs to the
  // later ones.
  QSignalSpy changed(m->rows(), &QAbstractItemModel::dataChanged);
  QSignalSpy moved(m->rows(), &QAbstractItemModel::rowsMoved);
  QSignalSpy inserted(m->rows(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(m->rows(), &QAbstractItemModel::rowsRemoved);
  QSignalSpy reset(m->rows(), &QAbstractItemModel::modelReset);
  // Every change must cover a single row. The row number is looked up in the list as it is now, so
  // the key is right only if no row has moved since the signal was sent.
  const auto changedKeys = [&] {
    QStringList keys;
    for (const QList<QVariant>& args : changed) {
      EXPECT_EQ(args[0].toModelIndex(), args[1].toModelIndex());
      keys << m->rows()->rows()[args[0].toModelIndex().row()].key;
    }
    return keys;
  };
  // The Netherlands answers: its tile changes and takes its place above Finland in one move;
  // the best and the fastest stay Germany's, so no other row changes.
  s.clock.advance(3'000);
  s.settle();
  EXPECT_EQ(changedKeys(), QStringList{QStringLiteral("s:") + nl});
  EXPECT_EQ(moved.size(), 1);
  // A rebuild by reset, or a move done as a removal and an insertion, would end in the same order
  // but show up here.
  EXPECT_EQ(inserted.size() + removed.size() + reset.size(), 0);
  EXPECT_EQ(tileNames(*m), (QStringList{QStringLiteral("Germany 1"), QStringLiteral("Netherlands"), QStringLiteral("Finland"),
                                        QStringLiteral("Germany 2.5x")}));

  // The last answer: the costly server's tile changes where it is; the test is over, so the
  // waiting row goes.
  changed.clear();
  moved.clear();
  s.clock.advance(1'000);
  s.settle();
  // The costly server's 100 ms only equals Germany 1's, so the card's best figure and the fastest
  // mark stay as they were. Its place is last with or without a result, so nothing moves.
  EXPECT_EQ(changedKeys(), QStringList{QStringLiteral("s:") + costly});
  EXPECT_EQ(moved.size(), 0);
  EXPECT_EQ(removed.size(), 1);
  EXPECT_FALSE(row(*m, QStringLiteral("waiting")));
}

TEST(ServersScreen, FoldedCardsStaySoAcrossARefresh) {
  Stage s;
  s.choose(11);
  const auto m = s.make();
  // A folded card of another service: selected and shown open.
  m->tapCard(12);
  // Choosing another service takes a task, hence the settle(). Folding the card that is already
  // chosen, further down, works at once.
  s.settle();
  EXPECT_EQ(s.services.selected(), 12);
  EXPECT_TRUE(row(*m, QStringLiteral("c:12"))->expanded);
  EXPECT_FALSE(row(*m, QStringLiteral("c:11"))->expanded);
  EXPECT_EQ(tileNames(*m), (QStringList{QStringLiteral("USA"), QStringLiteral("UK")}));
  // Again: folded, its tiles go.
  m->tapCard(12);
  EXPECT_FALSE(row(*m, QStringLiteral("c:12"))->expanded);
  EXPECT_TRUE(tileNames(*m).isEmpty());
  // The set holds only what was folded by hand. Card 11 is closed too, but because it is no longer
  // the chosen service, so it is not in there.
  EXPECT_EQ(m->collapsed(), (std::set<qint64>{12}));
  // A refresh brings a new list; the card stays folded.
  test::run(m->refresh());
  // The refresh replaces the service records, so the folded state has to hang on the id and not on
  // a row or a record.
  s.settle();
  EXPECT_FALSE(row(*m, QStringLiteral("c:12"))->expanded);
  EXPECT_TRUE(row(*m, QStringLiteral("c:12"))->selected);
  // Open again.
  m->tapCard(12);
  EXPECT_TRUE(row(*m, QStringLiteral("c:12"))->expanded);
  // An inactive card does not react.
  m->tapCard(13);
  s.settle();
  EXPECT_EQ(s.services.selected(), 12);
}

TEST(ServersScreen, TheAutomaticCardChoosesTheTabsFirstServiceAndNoServer) {
  Stage s;
  // The chosen service lies on another tab and has a fixed server. automatic() therefore has to
  // change both: the service to one of this tab, and the server to none.
  s.choose(14);
  test::run(s.vpn.choose(s.vpn.servers()->first()->link));
  s.tab.set(QStringLiteral("Gold"));
  const auto m = s.make();
  // Not chosen here: neither highlighted nor naming a fastest server.
  EXPECT_FALSE(row(*m, QStringLiteral("auto"))->selected);
  EXPECT_EQ(row(*m, QStringLiteral("auto"))->subtitle, QStringLiteral("The fastest server is picked when you connect"));
  // The controller holds the servers of service 14, none of which are on this tab, so there is
  // nothing here to measure.
  EXPECT_FALSE(m->canPingAll());
  test::run(m->automatic());
  // Service 11 is the first on the Gold tab. The empty server link means that no server is fixed,
  // which is what the highlighted automatic card stands for.
  EXPECT_EQ(s.services.selected(), 11);
  EXPECT_EQ(s.vpn.serverLink(), std::nullopt);
  EXPECT_TRUE(row(*m, QStringLiteral("auto"))->selected);
  EXPECT_TRUE(m->canPingAll());
  // Choosing a server takes the highlight away.
  test::run(m->pick(linkOf(*m, QStringLiteral("Finland"))));
  EXPECT_FALSE(row(*m, QStringLiteral("auto"))->selected);
  EXPECT_EQ(s.vpn.serverLink(), linkOf(*m, QStringLiteral("Finland")));
  for (const ServerRow& r : m->rows()->rows()) {
    if (r.kind != QLatin1String("server")) continue;
    EXPECT_EQ(r.selected, r.title == QLatin1String("Finland")) << r.title.toStdString();
  }
}

TEST(ServersScreen, PingAllWhileOneRunsStartsNoSecond) {
  Stage s;
  s.choose(11);
  const auto m = s.make();
  // All four answers wait 3,000 on the manual clock, which keeps the first test running while the
  // others are attempted.
  for (const ServerPtr& server : *s.vpn.servers()) s.core.answers[server->link] = {100, 3'000};
  EXPECT_TRUE(m->canPingAll());
  m->pingAll();
  s.settle();
  EXPECT_TRUE(m->testing());
  EXPECT_FALSE(m->canPingAll());
  // The count is taken in the middle of the test. A second test would measure the servers again
  // and raise it; in the end it is four, once for each server.
  const qsizetype measured = s.core.measured.size();
  m->pingAll();
  test::run(s.vpn.testAll());  // a test started elsewhere meanwhile returns at once
  s.settle();
  EXPECT_EQ(s.core.measured.size(), measured);
  s.clock.advance(3'000);
  s.settle();
  EXPECT_FALSE(m->testing());
  EXPECT_EQ(s.core.measured.size(), 4);
  EXPECT_TRUE(m->canPingAll());
}

TEST(ServersScreen, ConnectNowChoosesAndConnectsOrSwitchesTheRunningOne) {
  Stage s;
  s.choose(11);
  // Built as a sheet, so connecting must also ask for the sheet to be closed.
  const auto m = s.make(true);
  QSignalSpy closed(m.get(), &ServersScreenModel::closeRequested);
  QSignalSpy tabs(m.get(), &ServersScreenModel::tabRequested);
  // Disconnected: the server is chosen, the connect tab shows, and the button's connect runs.
  const QString fi = linkOf(*m, QStringLiteral("Finland"));
  s.drive(m->connectTo(fi));
  s.settle();
  EXPECT_EQ(closed.size(), 1);
  ASSERT_EQ(tabs.size(), 1);
  EXPECT_EQ(tabs[0][0].toInt(), 0);
  // Nothing was connected, so the model went through connectIfIdle once. The server was chosen
  // before that, since the core was started with Finland and nothing else.
  EXPECT_EQ(s.idleConnects, 1);
  EXPECT_EQ(s.vpn.serverLink(), fi);
  EXPECT_EQ(s.vpn.state(), ConnectionStatus::kConnected);
  EXPECT_EQ(s.core.started, QStringList{fi});
  ASSERT_TRUE(row(*m, QStringLiteral("s:") + fi));
  EXPECT_TRUE(row(*m, QStringLiteral("s:") + fi)->connected);
  EXPECT_TRUE(row(*m, QStringLiteral("c:11"))->connected);
  EXPECT_EQ(row(*m, QStringLiteral("c:11"))->tone, QStringLiteral("ok"));

  // Connected: another service's tile switches the running connection, without the button.
  s.choose(12);
  // linkOf() finds USA only because choosing service 12 opened its card; the check below stops the
  // test if the tile is missing.
  const QString us = linkOf(*m, QStringLiteral("USA"));
  ASSERT_FALSE(us.isEmpty());
  // While connected the chosen service leads its tab.
  EXPECT_EQ(m->rows()->rows()[2].key, QStringLiteral("c:12"));
  s.drive(m->connectTo(us));
  s.settle();
  // The count stays at one because the running connection is switched on the controller directly.
  // Asking for a connect here as well would go through the idle path a second time.
  EXPECT_EQ(s.idleConnects, 1);
  EXPECT_EQ(s.vpn.current()->link, us);
  EXPECT_EQ(s.vpn.current()->id, 12);
  EXPECT_EQ(s.services.selected(), 12);
  EXPECT_EQ(s.core.started, (QStringList{fi, us}));
}

TEST(ServersScreen, APickInTheSheetClosesItFirst) {
  Stage s;
  s.choose(11);
  const auto m = s.make(true);
  bool closedBeforeTheSwitch = false;
  // The flag turns true only if no server is fixed at the moment the signal arrives. Choosing
  // first and closing afterwards would leave it false.
  QObject::connect(m.get(), &ServersScreenModel::closeRequested, [&] { closedBeforeTheSwitch = !s.vpn.serverLink().has_value(); });
  test::run(m->pick(linkOf(*m, QStringLiteral("Netherlands"))));
  EXPECT_TRUE(closedBeforeTheSwitch);
  // The home tab does not close anything.
  const auto tab = s.make(false);
  QSignalSpy closed(tab.get(), &ServersScreenModel::closeRequested);
  // No value means the automatic choice, so this also takes back the server picked in the sheet
  // above.
  test::run(tab->pick(std::nullopt));
  EXPECT_EQ(closed.size(), 0);
  EXPECT_EQ(s.vpn.serverLink(), std::nullopt);
}

TEST(ServersScreen, AFailedRefreshSaysSoAndStillMeasures) {
  Stage s;
  s.choose(11);
  const auto m = s.make();
  s.backend.script(QStringLiteral("/api/app/services"), test::ScriptedAnswer{500, R"({"error": "down"})"});
  test::run(m->refresh());
  s.settle();
  EXPECT_EQ(s.toasts, QStringList{QStringLiteral("Couldn't reach the server.")});
  // The measuring starts even though the fetch failed, on the servers already loaded. The refresh
  // counts as done without waiting for it, so the two flags differ.
  EXPECT_TRUE(s.vpn.testing());
  EXPECT_FALSE(m->refreshing());
  // The old list stays.
  EXPECT_TRUE(row(*m, QStringLiteral("c:11")));
}

TEST(ServersScreen, DeletingTheWireguardServiceInUseDisconnectsAndHidesIt) {
  Stage s;
  s.choose(21);
  const auto m = s.make();
  s.tab.set(QStringLiteral("wg"));
  test::run(s.vpn.connect());
  ASSERT_EQ(s.vpn.current()->id, 21);
  QSignalSpy asked(m.get(), &ServersScreenModel::deleteAsked);
  m->askDelete(21);
  ASSERT_EQ(asked.size(), 1);
  // The question names the service as its record does, not by the tidied title on the card, so the
  // user sees which one is meant.
  EXPECT_EQ(asked[0][1].toString(), QStringLiteral("kestro-wireguard_7"));
  test::run(m->removeService(21));
  // Service 21 is the one connected, so removing it has to stop the core as well as take the card
  // away.
  EXPECT_EQ(s.core.calls.last(), QStringLiteral("stop"));
  EXPECT_EQ(s.vpn.state(), ConnectionStatus::kDisconnected);
  EXPECT_FALSE(row(*m, QStringLiteral("c:21")));
  // The hidden services are stored as text with the ids in quotes. Searching with the quotes keeps
  // 21 from matching inside a longer number.
  EXPECT_TRUE(s.world.data.prefs().get(keys::wgHidden).contains(QLatin1String("\"21\"")));
  // Hidden while unchanged: a refresh keeps it away.
  test::run(s.services.refresh());
  // This reads the account's list anew, so the card would return if only the loaded list had been
  // changed.
  EXPECT_FALSE(row(*m, QStringLiteral("c:21")));
}

}  // namespace kestro

namespace kestro {

// The compact list needs just a controller and a ping action, so the test builds its own
// controller on a fake core, with no account or backend behind it.
TEST(CompactServerList, RowsNameTheirLatencyAndChooseTheServer) {
  test::ScopedLanguage english{QStringLiteral("en")};
  test::FreshData data;
  ManualClock clock;
  test::FakeCore core{clock};
  Vpn vpn{{.core = core, .prefs = data.prefs(), .secure = data.secure, .clock = clock}};
  Json service{{"id", -1001}, {"name", "Mine"}, {"local", true},
               {"servers", entries({{"🇩🇪 Berlin", "b.example"}, {"Fast", "f.example"}, {"Slow", "s.example"}, {"Gone", "g.example"}})}};
  vpn.setService(service);
  int pings = 0;
  ServerListModel list({.vpn = vpn, .pingAll = [&pings] { ++pings; }});
  QAbstractItemModelTester tester(list.rows(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  // The index counts the controller's servers. The list has the automatic row in front of them, so
  // link(i) belongs to row i + 1.
  const auto link = [&](int i) { return (*vpn.servers())[i]->link; };
  // The pair 399 and 400 marks the limit at which the tone goes from "ok" to "warn". The first
  // server's answer is put so far off that it has no result when the rows are compared.
  core.answers[link(1)] = {399, 0};
  core.answers[link(2)] = {400, 0};
  core.answers[link(3)] = {-1, 0};
  core.answers[link(0)] = {100, 1'000'000};
  spawn(vpn.testAll());
  // The tasks go on through the event loop, so a few rounds of it let the immediate answers
  // arrive. The clock stands still meanwhile, so the test cannot end.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  const struct {
    QString name, latency, tone;
    bool selected;
  } rows[] = {{"Automatic (fastest)", "", "", true},
              // The name as the service gives it, flag and all; never measured so far.
              {"🇩🇪 Berlin", "—", "muted", false},
              {"Fast", "399 ms", "ok", false},
              {"Slow", "400 ms", "warn", false},
              {"Gone", "Down", "err", false}};
  ASSERT_EQ(list.rows()->rowCount(), 5);
  for (int i = 0; i < 5; ++i) {
    const CompactServerRow& r = list.rows()->rows()[i];
    EXPECT_EQ(r.name, rows[i].name);
    EXPECT_EQ(r.latency, rows[i].latency);
    EXPECT_EQ(r.tone, rows[i].tone);
    EXPECT_EQ(r.selected, rows[i].selected);
  }
  // Ping all waits for the running test.
  EXPECT_TRUE(list.testing());
  // The list must drop this call itself, since the action given to it would count every call it
  // receives.
  list.pingAll();
  EXPECT_EQ(pings, 0);
  // Berlin's answer is due at 1,000,000, yet the test is over after 5,000: a server that stays
  // silent does not hold it open until its answer comes.
  clock.advance(5'000);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(list.testing());
  list.pingAll();
  EXPECT_EQ(pings, 1);

  list.pick(link(2));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  // link(2) is "Slow", which stands in row 3. The automatic row loses its highlight in the same
  // step.
  EXPECT_EQ(vpn.serverLink(), link(2));
  EXPECT_TRUE(list.rows()->rows()[3].selected);
  EXPECT_FALSE(list.rows()->rows()[0].selected);
  // A null string is how the automatic row is picked; it must arrive at the controller as no link
  // at all, not as a link without text.
  list.pick(QString());
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(vpn.serverLink(), std::nullopt);
  EXPECT_TRUE(list.rows()->rows()[0].selected);
}

}  // namespace kestro
