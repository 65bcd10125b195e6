// The services screen's model and its details sheet over the real services (the backend's
// stand-in through the real transport) and the controller on a scripted core: what the cards
// show, placeholders and errors of the refresh, choosing, renaming and deleting, copying the
// subscription link, the QR code and the change of the link.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "widgets/qr_image.h"
#include "screens/services_model.h"
#include "support/screens_stage.h"

namespace kestro {
namespace {

// Drives the services screen's model through the calls a user's actions would make, then compares
// its cards, toasts, copied texts and details with the state of the services underneath. Each test
// builds a Stage, which stores and loads two local configs beside the sample account and records
// what the model copies or says. Cards are found by key: "s:" or "l:" followed by the id. Work is
// asynchronous, so a test either runs a task to its end or pumps events until a condition holds;
// holding or scripting a backend answer exposes the loading and failure states.
QString trojan(const QString& host, const QString& name) { return QStringLiteral("trojan://secret@%1:443?security=tls#%2").arg(host, name); }

// Each host serves as the server's name, the link's host and the name after its '#'.
Json servers(std::initializer_list<const char*> hosts) {
  Json list = Json::array();
  for (const char* h : hosts) list.push_back(Json{{"name", h}, {"link", toStd(trojan(QString::fromLatin1(h), QString::fromLatin1(h)))}});
  return list;
}

Json sampleWorld() {
  Json services = Json::array();
  services.push_back(Json{{"id", 11}, {"name", "Gold"}, {"type", "⭐ Gold"}, {"status", "active"}, {"total_gb", 10}, {"left_gb", 2.5},
                          {"used_gb", 7.5}, {"days_left", 12}, {"renew", true}, {"subscription", "{origin}/sub/gold-key"},
                          {"servers", servers({"de.example", "nl.example"})}});
  services.push_back(Json{{"id", 12}, {"name", "Old"}, {"type", "Basic"}, {"status", "finished"}, {"gb", 50}, {"renew", true}});
  // Has neither a type nor a known remainder, and its fractional total shows the rounding: 150.4
  // becomes "150" on the card.
  services.push_back(Json{{"id", 13}, {"name", "Paused"}, {"status", "paused"}, {"total_gb", 150.4}});
  Json wg = Json::array();
  // Carries no byte counts, which is why its card shows "0" GB and no ring.
  wg.push_back(Json{{"id", 21}, {"name", "WG"}, {"status", "active"}, {"expires_at", "2027-03-01T00:00:00Z"},
                    {"configs", Json::array({Json{{"name", "WG 1"},
                                                  {"conf", "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
                                                           "Address = 10.7.0.2/32\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                                           "Endpoint = wg.example:51820\nAllowedIPs = 0.0.0.0/0\n"}}})}});
  return Json{{"accounts", Json::array({Json{{"email", "u@example.com"}, {"me", Json{{"id", 7}}}, {"services", services}, {"wireguard", wg}}})}};
}

struct Stage : test::ScreensStage {
  Stage() : ScreensStage(sampleWorld()) {
    // Two local configs: a subscription and a plain link.
    Json sub{{"id", -1001}, {"name", "sub.example"}, {"type", "V2Ray"}, {"status", "active"}, {"local", true}, {"protocol", "v2ray"},
             {"servers", servers({"s1.example"})}, {"sub_url", "https://sub.example/s/abc"}, {"sub_at", "2027-01-01T11:00:00.000"}};
    // Without a sub_url this config has no link to copy, so its card's link flag is false and no
    // details open for it.
    Json mine{{"id", -1002}, {"name", "Home"}, {"type", "V2Ray"}, {"status", "active"}, {"local", true}, {"protocol", "v2ray"},
              {"servers", servers({"h1.example", "h2.example"})}};
    // The order matters: the store is written before the local configs load from it, and only then
    // are the services told to merge them into the list.
    test::run(world.data.secure.write(keys::localServices, toJsonText(Json::array({sub, mine}))));
    test::run(local.load());
    test::run(services.localChanged());
  }
  // The callbacks capture this Stage, so it must outlive the model. The tests declare the Stage
  // first, which destroys the model before it.
  std::unique_ptr<ServicesScreenModel> make() {
    ServicesScreenModel::Deps d{.services = services, .local = local, .vpn = vpn, .api = api};
    d.copy = [this](const QString& text) { copied << text; };
    d.toast = [this](const QString& text) { toasts << text; };
    return std::make_unique<ServicesScreenModel>(std::move(d));
  }
  QStringList copied, toasts;
};

// The pointer leads into the model's own rows, so look the card up again after anything that may
// change them. An unknown key gives null, which the deletion test uses to show that a card is
// gone.
const ServiceCard* card(ServicesScreenModel& m, const QString& key) {
  for (const ServiceCard& c : m.cards()->rows())
    if (c.key == key) return &c;
  return nullptr;
}

}  // namespace

TEST(ServicesScreen, CardsShowDataTimeAndStatus) {
  Stage s;
  const auto m = s.make();
  QStringList keys;
  for (const ServiceCard& c : m->cards()->rows()) keys << c.key;
  // The account's services come first, then its WireGuard ones, then the local configs in stored
  // order.
  EXPECT_EQ(keys, (QStringList{"s:11", "s:12", "s:13", "s:21", "l:-1001", "l:-1002"}));
  const struct {
    QString key;
    // The share of data left, from 0 to 1: 2.5 of 10 GB gives 0.25. It is -1 when the remainder
    // isn't known, and the value then shows the total instead.
    double ring;
    QString value, caption, used, time, status, tone;
  } cases[] = {
      // A quarter of 10 GB left.
      {"s:11", 0.25, "2.5", "GB left of 10", "7.5 GB", "12 days", "Active", "ok"},
      // An older answer's `gb`, nothing left known: an empty ring with the total.
      {"s:12", -1, "50", "GB", "—", "Unlimited", "Ran out", "err"},
      {"s:13", -1, "150", "GB", "—", "Unlimited", "Paused", "warn"},
      {"s:21", -1, "0", "GB", "—", "Unlimited", "Active", "ok"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key.toStdString());
    const ServiceCard* c = card(*m, k.key);
    // Stops the test before the null pointer would be dereferenced below.
    ASSERT_TRUE(c);
    EXPECT_DOUBLE_EQ(c->ring, k.ring);
    EXPECT_EQ(c->ringValue, k.value);
    EXPECT_EQ(c->ringCaption, k.caption);
    EXPECT_EQ(c->used, k.used);
    EXPECT_EQ(c->time, k.time);
    EXPECT_EQ(c->status, k.status);
    EXPECT_EQ(c->statusTone, k.tone);
  }
  const ServiceCard& gold = *card(*m, "s:11");
  EXPECT_TRUE(gold.selected && gold.tappable && gold.renew && gold.link);
  EXPECT_FALSE(gold.wireguard);
  EXPECT_TRUE(card(*m, "s:12")->finished);
  EXPECT_FALSE(card(*m, "s:12")->link);
  EXPECT_TRUE(card(*m, "s:21")->wireguard);
  const ServiceCard& sub = *card(*m, "l:-1001");
  EXPECT_EQ(sub.kind, QStringLiteral("local"));
  EXPECT_EQ(sub.icon, QStringLiteral("link"));
  // The two escapes are Unicode's first strong isolate and its closing mark. They keep the Latin
  // type name from disturbing the order of a right-to-left sentence, as in the Persian text below.
  EXPECT_EQ(sub.subtitle, QStringLiteral("\u2068V2Ray\u2069 · 1 servers · on this device"));
  EXPECT_TRUE(sub.link);  // a subscription of this device
  EXPECT_FALSE(card(*m, "l:-1002")->link);
  {
    // The same model is read again without a refresh, so its card texts must follow the current
    // language, digits and decimal separator included. The block keeps the switch to these two
    // checks.
    test::ScopedLanguage fa{QStringLiteral("fa")};
    EXPECT_EQ(card(*m, "s:11")->ringValue, QStringLiteral("۲٫۵"));
    EXPECT_EQ(card(*m, "l:-1002")->subtitle, QStringLiteral("\u2068V2Ray\u2069 · ۲ سرور · روی این دستگاه"));
  }
}

TEST(ServicesScreen, PlaceholdersWhileTheFirstListLoadsAndTheRefreshesError) {
  Stage s;
  // A fresh start: nothing listed yet, and the first refresh held by the backend.
  test::run(s.services.clearSaved());
  // Both local configs have to go as well; otherwise the list would not be empty and no
  // placeholders would be expected.
  test::run(s.local.remove(-1001));
  test::run(s.local.remove(-1002));
  test::run(s.services.localChanged());
  const auto m = s.make();
  // Watches the model's signals and row changes for the rest of the test and aborts on the first
  // inconsistency, such as rows replaced without notice.
  QAbstractItemModelTester tester(m->cards(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  EXPECT_TRUE(m->empty());
  // Held before the refresh starts, so that the loading state lasts long enough to be examined.
  s.backend.hold(QStringLiteral("/api/app/services"));
  TaskProbe<void> refresh(m->refresh());
  ASSERT_TRUE(test::pumpUntil([&] { return s.backend.held(QStringLiteral("/api/app/services")) == 1; }));
  EXPECT_TRUE(s.services.loading());
  // The list counts as not empty while it loads, although no service is known yet; three
  // placeholder cards stand in its place.
  EXPECT_FALSE(m->empty());
  EXPECT_TRUE(m->refreshing());
  QStringList kinds;
  for (const ServiceCard& c : m->cards()->rows()) kinds << c.kind;
  EXPECT_EQ(kinds, (QStringList{"placeholder", "placeholder", "placeholder"}));
  s.backend.release();
  ASSERT_TRUE(test::pumpUntil([&] { return refresh.done(); }));
  // Only the account's four services: the placeholders are gone and the local configs were removed
  // above.
  EXPECT_EQ(m->cards()->rowCount(), 4);
  EXPECT_EQ(m->cards()->rows()[0].key, QStringLiteral("s:11"));
  EXPECT_FALSE(m->refreshing());

  // Failures: the backend's own text, else the short network text; a refresh that works clears it.
  const struct {
    const char* what;
    std::optional<test::ScriptedAnswer> answer;
    QString error;
  } cases[] = {
      {"the backend refuses", test::ScriptedAnswer{403, R"({"error": "حساب مسدود است"})"}, QStringLiteral("حساب مسدود است")},
      {"an answer that is no list", test::ScriptedAnswer{200, R"({"items": 5})"}, QStringLiteral("Couldn't reach the server.")},
      {"it works again", std::nullopt, QString()},
  };
  // The cases share one model and depend on their order: the last has to clear the error left by
  // the one before it.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.answer) s.backend.script(QStringLiteral("/api/app/services"), *k.answer);
    // Emptied for each case, so the comparison below also proves that a failure is said exactly
    // once and a success not at all.
    s.toasts.clear();
    test::run(m->refresh());
    EXPECT_EQ(m->error(), k.error);
    EXPECT_EQ(m->cards()->rowCount(), 4);  // the list stays, and the error is said over it
    EXPECT_EQ(s.toasts, k.error.isEmpty() ? QStringList() : QStringList{k.error});
  }
}

TEST(ServicesScreen, OnlyActiveServicesAndLocalConfigsAreChosenByATap) {
  Stage s;
  const auto m = s.make();
  // 12 is finished and 13 is paused, so neither tap may move the choice away from 11.
  for (const qint64 id : {12, 13}) {
    m->tapCard(id);
    // Lets any work started by the tap finish first; a selection that came late would otherwise go
    // unnoticed.
    s.settle();
    EXPECT_EQ(s.services.selected(), 11) << id;
  }
  m->tapCard(-1002);
  s.settle();
  EXPECT_EQ(s.services.selected(), -1002);
  EXPECT_TRUE(card(*m, "l:-1002")->selected);
  EXPECT_FALSE(card(*m, "s:11")->selected);
  m->tapCard(21);
  s.settle();
  EXPECT_EQ(s.services.selected(), 21);
}

TEST(ServicesScreen, RenameTrimsAndRefusesEmptyOrTheSameName) {
  Stage s;
  const auto m = s.make();
  QSignalSpy asked(m.get(), &ServicesScreenModel::renameAsked);
  m->askRename(11);  // the account's services are not renamed here
  m->askRename(-1002);
  // Two requests but one signal: only the local config's request got through. Its second argument
  // is the current name.
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked[0][1].toString(), QStringLiteral("Home"));
  const struct {
    QString typed;
    bool changed;
    QString name;
  } cases[] = {{"   ", false, "Home"}, {" Home ", false, "Home"}, {"  Office  ", true, "Office"}, {"Office", false, "Office"}};
  // The cases build on each other. Trimming comes before the comparison, so " Home " equals the
  // present name and changes nothing, while "  Office  " is saved as "Office" and makes the last
  // case a repeat.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.typed.toStdString());
    EXPECT_EQ(test::run(m->rename(-1002, k.typed)), k.changed);
    EXPECT_EQ(card(*m, "l:-1002")->name, k.name);
    // The record in the services list has to agree with the card; the stored text is checked after
    // the loop.
    EXPECT_EQ(jsonText(*s.record(-1002), "name"), k.name);
  }
  EXPECT_TRUE(s.world.data.secure.values().value(keys::localServices.name).contains(QLatin1String("Office")));
}

TEST(ServicesScreen, DeletingTheSelectedLocalConfigMovesTheChoice) {
  Stage s;
  s.choose(-1002);
  const auto m = s.make();
  // Removing the selected config must leave a valid choice, here 11, the first active service.
  test::run(m->remove(-1002));
  EXPECT_FALSE(card(*m, "l:-1002"));
  EXPECT_EQ(s.services.selected(), 11);
  EXPECT_TRUE(card(*m, "s:11")->selected);
  EXPECT_EQ(s.local.items().size(), 1u);

  // The account's WireGuard service, while connected through it: the tunnel goes first.
  s.choose(21);
  test::run(s.vpn.connect());
  // Makes sure that the tunnel really runs through the service about to be removed; otherwise the
  // disconnected state below would prove nothing.
  ASSERT_EQ(s.vpn.current()->id, 21);
  test::run(m->remove(21));
  EXPECT_EQ(s.vpn.state(), ConnectionStatus::kDisconnected);
  EXPECT_FALSE(card(*m, "s:21"));
  EXPECT_EQ(s.services.selected(), 11);
}

TEST(ServicesScreen, CopyingTheLinkAndTheDetailsQrCode) {
  Stage s;
  const auto m = s.make();
  const QString gold = jsonText(*s.record(11), "subscription");
  ASSERT_TRUE(gold.startsWith(QLatin1String("https://main.test:"))) << gold.toStdString();
  m->copyLink(11);
  m->copyLink(12);  // no link: nothing
  // One entry in each list after two calls: the service without a link causes neither a copy nor a
  // toast.
  EXPECT_EQ(s.copied, QStringList{gold});
  EXPECT_EQ(s.toasts, QStringList{QStringLiteral("Subscription link copied ✓")});

  m->openDetails(11);
  ServiceDetailsModel* d = m->details();
  ASSERT_TRUE(d);
  // Loading has to be set as soon as openDetails returns, so this check comes before any events
  // are pumped.
  EXPECT_TRUE(d->loading());
  ASSERT_TRUE(test::pumpUntil([&] { return !d->loading(); }));
  EXPECT_EQ(d->error(), QString());
  // The decoded images are compared, with the expected PNG built from the same link.
  EXPECT_EQ(d->qr(), QImage::fromData(test::qrPng(gold.toUtf8())));
  EXPECT_TRUE(d->canRotate());

  // An answer whose data URL is cut before the comma: the QR error, and a retry that works.
  s.backend.script(QStringLiteral("/api/app/service/11/qr"), test::ScriptedAnswer{200, R"({"qr": "data:image/png;base64"})"});
  // A failed load also drops the QR code shown before, so no old picture stays beside the error.
  test::run(d->loadQr());
  EXPECT_TRUE(d->qr().isNull());
  EXPECT_EQ(d->error(), QStringLiteral("The QR code couldn't be made; try again."));
  test::run(d->loadQr());
  EXPECT_FALSE(d->qr().isNull());

  // A subscription of this device: its QR is drawn here, and only the backend's links change.
  m->openDetails(-1001);
  // Ask for the details again after opening another service; the earlier pointer belongs to the
  // sheet of service 11.
  d = m->details();
  ASSERT_TRUE(test::pumpUntil([&] { return !d->loading(); }));
  EXPECT_EQ(d->link(), QStringLiteral("https://sub.example/s/abc"));
  EXPECT_EQ(d->qr(), qr::image(QStringLiteral("https://sub.example/s/abc"), 8));
  EXPECT_FALSE(d->canRotate());
  m->openDetails(-1002);  // no link, no details
  // The same pointer as before: a request that can't be met leaves the open sheet in place.
  EXPECT_EQ(m->details(), d);
}

TEST(ServicesScreen, ChangingTheLinkReplacesTheLinkAndTheQrAndMovesTheConnection) {
  Stage s;
  const auto m = s.make();
  // Connected through the service whose link changes.
  test::run(s.vpn.connect());
  // Rules out a connection through another service, for which the change of link would not need a
  // new start.
  ASSERT_EQ(s.vpn.current()->id, 11);
  m->openDetails(11);
  ServiceDetailsModel* d = m->details();
  ASSERT_TRUE(test::pumpUntil([&] { return !d->loading(); }));
  const QString old = d->link();
  // The connection above already started the core, so the later check looks for growth over this
  // count and not for a fixed number.
  const int starts = int(s.core.started.size());

  TaskProbe<void> rotate(d->rotateLink());
  // Busy is set as soon as the task starts, before the backend can have answered.
  EXPECT_TRUE(d->busy());
  ASSERT_TRUE(test::pumpUntil([&] {
    // Each pass moves the stage's clock on by 100, so that waits timed by it while the connection
    // moves can end. Pumping events alone would not advance it.
    s.clock.advance(100);
    return rotate.done();
  }));
  EXPECT_FALSE(d->busy());
  EXPECT_NE(d->link(), old);
  EXPECT_TRUE(d->link().startsWith(QLatin1String("https://main.test:"))) << d->link().toStdString();
  EXPECT_TRUE(d->link().contains(QLatin1String("/sub/")));
  // The list has the new link; the controller moved the running connection to it.
  EXPECT_EQ(jsonText(*s.record(11), "subscription"), d->link());
  EXPECT_GT(s.core.started.size(), starts);
  // The QR code is loaded separately from the change of link, so wait for it before comparing it
  // with the new link's image.
  ASSERT_TRUE(test::pumpUntil([&] { return !d->loading(); }));
  EXPECT_EQ(d->qr(), QImage::fromData(test::qrPng(d->link().toUtf8())));
  EXPECT_EQ(s.toasts.last(), QStringLiteral("New link created ✓ The Kestro app uses it automatically."));

  // Refused by the backend: its own text; the link stays.
  const QString now = d->link();
  s.backend.script(QStringLiteral("/api/app/service/11/rotate"), test::ScriptedAnswer{429, R"({"error": "لطفاً کمی بعد دوباره امتحان کنید"})"});
  // A refusal ends up as a toast and does not fail the task, so the run returns normally.
  test::run(d->rotateLink());
  EXPECT_EQ(s.toasts.last(), QStringLiteral("لطفاً کمی بعد دوباره امتحان کنید"));
  EXPECT_EQ(d->link(), now);
  // An answer without a link: the network text.
  s.backend.script(QStringLiteral("/api/app/service/11/rotate"), test::ScriptedAnswer{200, R"({"ok": true})"});
  // Status 200 alone isn't enough: without a link in the answer this counts as a failure, and busy
  // must still be cleared so that another try is possible.
  test::run(d->rotateLink());
  EXPECT_EQ(s.toasts.last(), QStringLiteral("Couldn't reach the server; please try again."));
  EXPECT_FALSE(d->busy());
}

}  // namespace kestro
