// The backend's API stand-in (tests/stand-ins/backend) behind the stand-in cluster, reached
// through the real transport as the app reaches the backend: sign-in flows, tokens, the
// stamp's long poll, scripted answers and the records the app relies on.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <QUrlQuery>
#include <functional>

#include "kit/settings.h"
#include "net.h"
#include "stand-ins/backend/backend_api.h"
#include "support/backend_stand_in.h"
#include "test_support.h"

namespace kestro {
namespace {

using test::BackendApiStandIn;
using test::BackendWorld;
using test::ScriptedAnswer;

using test::pumpUntil;

// Sample world shared by the tests below, which count on its details. Notice 9 is for android
// only, so a windows client sees 7 as the latest. Service 12 has no entry under "renew", which is
// what makes its renewal answer 409. The third account has no password, so only the Telegram way
// signs it in. The second account's address is in mixed case here, while the tests name it in
// lower case.
const char* kWorld = R"json({
  "accounts": [
    {"email": "plain@example.com", "password": "pass-1", "me": {"id": 1, "name": "Plain", "balance": 5000},
     "services": [{"id": 11, "name": "A", "status": "active", "renew": true, "subscription": "{origin}/sub/key11",
                   "servers": [{"name": "s1", "link": "vless://u1@h1.example:443#s1"}, {"name": "s2", "link": "vless://u2@h2.example:443#s2"}]},
                  {"id": 12, "name": "B", "status": "finished", "renew": false}],
     "renew": {"11": {"site": "{origin}/app#/renew/11", "bot": null}}},
    {"email": "Two@Example.com", "password": "pass-2", "totp": "123456", "google_code": "g-two", "me": {"id": 2},
     "services": [],
     "wireguard": [{"id": 21, "name": "WG", "status": "active", "total_bytes": 1073741824, "used_bytes": 0,
                    "remaining_bytes": 1073741824, "waiting": false, "configs": [{"name": "nl", "conf": "[Interface]\n"}]}]},
    {"email": "tg@example.com", "telegram": true, "me": {"id": 3}}
  ],
  "stamp": "a1-m1",
  "notices": [{"id": 5, "kind": "info", "title": "five", "platform": "windows"},
              {"id": 7, "kind": "update", "title": "seven"},
              {"id": 9, "kind": "info", "title": "android only", "platform": "android"}],
  "banner": {"id": "b1", "text": "sale", "url": "{origin}/app#/buy"},
  "windows_latest": {"versionCode": 121, "exe_url": "{origin}/dl/setup.exe", "sha256": "auto"},
  "files": {"/dl/setup.exe": "installer bytes"},
  "mirrors": {"domains": ["m1.second.test"], "all": ["m1.second.test"]}
})json";

// The cluster serving the stand-in, with the main domain remembered and not due: each request
// goes to one host first, so the stand-in's log holds one entry per request.
struct Stage {
  // Members are built in the order they are declared, not the order written here: clock, then
  // world, then api. The world takes the clock and the api is then attached to the world's
  // cluster, so that order must stay.
  explicit Stage(const Json& w = parseJson(QByteArray(kWorld))) : world(clock), api(w) {
    api.serveOn(world.cluster);
    world.net->_worked(QStringLiteral("main.test"));
    world.net->_triedMain();
  }
  // Closes the clients first, then runs the event loop for 50 ms with a condition that never
  // holds, so work the closing has queued can finish while the api and the world still exist.
  ~Stage() {
    for (auto& c : clients) c->close(true);
    pumpUntil([] { return false; }, 50);
  }

  // A request as the app sends it; status -1 when the transport failed or nothing came.
  TaskProbe<HttpReply> start(const QByteArray& method, const QString& path, const Json& body = Json::object(),
                             const QString& token = {}) {
    // Each request gets a client of its own, kept in the Stage because the request is still
    // running when this method returns. A local client would be destroyed under it.
    clients.push_back(std::make_unique<NetClient>(world.deps()));
    HttpHeaders h{{"X-Kestro", "1"}, {"Content-Type", "application/json"}, {"User-Agent", "KestroApp/1.0 (Windows)"}};
    // An empty token leaves the header out altogether, so calls without a token test the
    // signed-out case and not an empty header.
    if (!token.isEmpty()) h << qMakePair(QByteArray("X-Kestro-App"), token.toUtf8());
    const QUrl url = world.url(QStringLiteral("/api") + path);
    // The body is dropped for GET, and any method other than GET goes out as POST.
    if (method == "GET") return TaskProbe<HttpReply>(clients.back()->get(url, h));
    return TaskProbe<HttpReply>(clients.back()->post(url, toJsonBytes(body), h));
  }
  // Runs start() to its end by pumping the event loop. A timeout and a failed transport both come
  // back as status -1, so a check against an HTTP status fails plainly and no exception escapes.
  // Use start() instead when the answer is expected to be held.
  HttpReply call(const QByteArray& method, const QString& path, const Json& body = Json::object(), const QString& token = {}) {
    TaskProbe<HttpReply> p = start(method, path, body, token);
    if (!pumpUntil([&] { return p.done(); }) || p.failed()) return HttpReply{-1, {}, {}, {}};
    return p.get();
  }
  // A body that is not JSON gives a null value here, not an exception. Reading a field with a
  // default from a null value does throw, so tests that may meet such a body check is_object()
  // first.
  Json value(const HttpReply& r) { return tryParseJson(r.body).value_or(Json()); }
  // Signs in by e-mail and returns the token, or an empty string when the answer carries none, as
  // when a two-step code is needed and was not given. The status is not looked at.
  QString login(const QString& email, const QString& password, const QString& code = {}) {
    Json body{{"email", toStd(email)}, {"password", toStd(password)}, {"device", "کامپیوتر ویندوز"}};
    if (!code.isEmpty()) body["code"] = toStd(code);
    return jsonText(value(call("POST", QStringLiteral("/app/login"), body)), "token");
  }

  // The order of these four matters: they are built from the top down and destroyed from the
  // bottom up, so the clock outlives the world that uses it.
  ManualClock clock;
  BackendWorld world;
  BackendApiStandIn api;
  // Declared last so that the clients go first, while the world whose deps() they were made from
  // is still there.
  std::vector<std::unique_ptr<NetClient>> clients;
};

TEST(BackendApiStandIn, EmailSignInChecksThePasswordThenTheTwoStepCode) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  // One sign-in attempt and the answer it must get. The totp field is the flag expected in the
  // answer, which tells a client to ask for the two-step code; a signsIn of 0 means no token may
  // come.
  struct Case {
    const char* email;
    const char* password;
    const char* code;  // nullptr: none sent
    int status;
    bool totp;
    const char* error;  // part of the error, or nullptr
    qint64 signsIn;     // the account's id when a token comes
  };
  // The second row signs in to account 1 with blanks and capitals in the address, so addresses are
  // trimmed and compared without case. The two-step code is trimmed as well. Wrong credentials
  // give 409, while an empty password gives 400.
  const Case cases[] = {
      {"plain@example.com", "pass-1", nullptr, 200, false, nullptr, 1},
      {"  PLAIN@example.com ", "pass-1", nullptr, 200, false, nullptr, 1},
      {"plain@example.com", "pass-2", nullptr, 409, false, "اشتباه", 0},
      {"nobody@example.com", "pass-1", nullptr, 409, false, "اشتباه", 0},
      {"tg@example.com", "anything", nullptr, 409, false, "اشتباه", 0},  // no password: never by e-mail
      {"two@example.com", "pass-2", nullptr, 409, true, BackendApiStandIn::kTotpNeeded, 0},
      {"two@example.com", "pass-2", "654321", 409, true, BackendApiStandIn::kTotpWrong, 0},
      {"two@example.com", "wrong", "123456", 409, false, "اشتباه", 0},  // the password comes first
      {"two@example.com", "pass-2", " 123456 ", 200, false, nullptr, 2},
      {"plain@example.com", "", nullptr, 400, false, nullptr, 0},
  };
  for (const Case& c : cases) {
    // The null check is needed: adding a null char pointer to a std::string is undefined
    // behaviour.
    SCOPED_TRACE(std::string(c.email) + " / " + c.password + " / " + (c.code ? c.code : "-"));
    Json body{{"email", c.email}, {"password", c.password}, {"device", "کامپیوتر ویندوز"}};
    // The key is left out when there is no code, as login() does, instead of being sent as null.
    if (c.code) body["code"] = c.code;
    const HttpReply r = s.call("POST", QStringLiteral("/app/login"), body);
    EXPECT_EQ(r.status, c.status);
    const Json v = s.value(r);
    // ASSERT and not EXPECT, because the field reads below throw on a value that is not an object.
    ASSERT_TRUE(v.is_object()) << r.body.toStdString();
    EXPECT_EQ(v.value("totp", false), c.totp);
    if (c.error) {
      EXPECT_TRUE(jsonText(v, "error").contains(QString::fromUtf8(c.error))) << v.dump();
    }
    // A refused attempt must not carry a token at all, not even an empty one. The remaining checks
    // are for attempts that sign in.
    if (!c.signsIn) {
      EXPECT_FALSE(v.contains("token"));
      continue;
    }
    const QString token = jsonText(v, "token");
    EXPECT_GE(token.size(), 32);
    const Json me = s.value(s.call("GET", QStringLiteral("/app/me"), {}, token));
    EXPECT_EQ(me.value("id", 0), c.signsIn);
  }
  // Secrets never reach the log's lines; what the app identifies itself with does.
  for (const test::ServedRequest& r : s.api.served(QStringLiteral("/api/app/login"))) {
    // The fragment is common to both passwords of the world, so one check covers the two accounts.
    EXPECT_FALSE(r.line().contains(QStringLiteral("pass-"))) << r.line().toStdString();
    EXPECT_FALSE(r.line().contains(QStringLiteral("123456"))) << r.line().toStdString();
    EXPECT_EQ(r.header("user-agent"), "KestroApp/1.0 (Windows)");
  }
}

TEST(BackendApiStandIn, ATokenSignsInUntilLogoutEndsIt) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  // Two sign-ins to one account must give two different tokens, both live at once. The second is
  // used at the end to show that logout ends a token and not the account's other sessions.
  const QString token = s.login(QStringLiteral("plain@example.com"), QStringLiteral("pass-1"));
  const QString other = s.login(QStringLiteral("plain@example.com"), QStringLiteral("pass-1"));
  ASSERT_FALSE(token.isEmpty());
  ASSERT_NE(token, other);

  for (const QString& bad : {QString(), QStringLiteral("not-a-token")}) {
    const HttpReply r = s.call("GET", QStringLiteral("/app/services"), {}, bad);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(s.value(r).value("signed_out", false), true) << r.body.toStdString();
    EXPECT_FALSE(jsonText(s.value(r), "error").isEmpty());
  }
  const HttpReply services = s.call("GET", QStringLiteral("/app/services"), {}, token);
  ASSERT_EQ(services.status, 200);
  // Copied into a value on purpose of lifetime: the parsed answer is a temporary that is gone
  // after this statement, so a reference into it would dangle.
  const Json items = s.value(services)["items"];
  ASSERT_EQ(items.size(), 2u);
  // "{origin}" is the host the request named.
  EXPECT_EQ(items[0]["subscription"], toStd(s.world.url(QStringLiteral("/sub/key11")).toString()));
  // The request's token is in the log, masked in its line.
  const test::ServedRequest seen = s.api.served(QStringLiteral("/api/app/services")).last();
  EXPECT_EQ(QString::fromUtf8(seen.header("x-kestro-app")), token);
  EXPECT_FALSE(seen.line().contains(token));
  // The line keeps the first four characters of the token and an ellipsis, enough to tell sessions
  // apart.
  EXPECT_TRUE(seen.line().contains(QStringLiteral("app=") + token.left(4) + QStringLiteral("…")));

  EXPECT_EQ(s.call("POST", QStringLiteral("/app/logout"), Json::object(), token).status, 200);
  const HttpReply after = s.call("GET", QStringLiteral("/app/me"), {}, token);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(s.value(after).value("signed_out", false), true);
  EXPECT_FALSE(s.api.accountOf(token));
  // Only that token ended.
  EXPECT_EQ(s.call("GET", QStringLiteral("/app/me"), {}, other).status, 200);
  // A second logout with the same token is refused with 401 like any other use of an ended token;
  // it does not count as a success.
  EXPECT_EQ(s.call("POST", QStringLiteral("/app/logout"), Json::object(), token).status, 401);
}

// The flow is start, poll until the bot confirms, then one poll that brings the token. The test
// plays the bot through confirmTelegram, refuseTelegram and expireTelegram.
TEST(BackendApiStandIn, TelegramSignInWaitsForTheBot) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  // Starts a sign-in, checks that the link ends with the very code that was returned, and hands
  // the code on. Each call leaves one more code pending until it is confirmed, refused or expired.
  auto startCode = [&] {
    const Json v = s.value(s.call("POST", QStringLiteral("/app/tg/start"), Json{{"device", "کامپیوتر ویندوز"}}));
    const QString code = jsonText(v, "code");
    // The host comes from the settings, so the check follows the link host in use. It is filled in
    // before the code is appended, so nothing in the code can be taken for a place marker.
    EXPECT_EQ(jsonText(v, "url"), QStringLiteral("https://%1/KestroBot?start=app_").arg(settings::tgLinkHost()) + code);
    return code;
  };
  auto poll = [&](const QString& code) { return s.call("POST", QStringLiteral("/app/tg/poll"), Json{{"code", toStd(code)}}); };

  const QString code = startCode();
  ASSERT_FALSE(code.isEmpty());
  EXPECT_EQ(s.api.pendingTelegramCodes(), QStringList{code});
  // Polling early does not use the code up: two polls in a row get 200 with an empty object, and
  // the code can still be confirmed.
  for (int i = 0; i < 2; ++i) {
    const HttpReply waiting = poll(code);
    EXPECT_EQ(waiting.status, 200);
    EXPECT_EQ(s.value(waiting), Json::object());
  }
  // Confirming for an unknown account, or with an unknown code, returns false and leaves the real
  // code waiting, as the confirmation two lines down depends on.
  EXPECT_FALSE(s.api.confirmTelegram(code, QStringLiteral("nobody@example.com")));
  EXPECT_FALSE(s.api.confirmTelegram(QStringLiteral("unknown"), QStringLiteral("tg@example.com")));
  ASSERT_TRUE(s.api.confirmTelegram(code, QStringLiteral("tg@example.com")));
  // This poll takes the token and spends the code, which the "used" row below relies on.
  const QString token = jsonText(s.value(poll(code)), "token");
  ASSERT_GE(token.size(), 32);
  EXPECT_EQ(s.value(s.call("GET", QStringLiteral("/app/me"), {}, token)).value("id", 0), 3);

  // A code signs in once; unknown, refused and expired codes end the wait with 409.
  struct Ending {
    // A way for a code to end, and the error a poll must then give. The code is made by a function
    // so that it is started and ended inside the loop, just before it is polled.
    const char* what;
    std::function<QString()> make;
    const char* error;
  };
  const Ending endings[] = {
      {"used", [&] { return code; }, BackendApiStandIn::kTgUnknown},
      {"never issued", [] { return QStringLiteral("abcdefgh"); }, BackendApiStandIn::kTgUnknown},
      {"refused", [&] { const QString c = startCode(); s.api.refuseTelegram(c); return c; }, BackendApiStandIn::kTgRefused},
      {"expired", [&] { const QString c = startCode(); s.api.expireTelegram(c); return c; }, BackendApiStandIn::kTgExpired},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.what);
    const QString c = e.make();
    const HttpReply r = poll(c);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(jsonText(s.value(r), "error"), QString::fromUtf8(e.error));
    // Only the status is compared the second time; the first poll has checked the wording.
    EXPECT_EQ(poll(c).status, 409);  // and stays ended
  }
  // Used, refused and expired codes must all have left the pending list by now.
  EXPECT_TRUE(s.api.pendingTelegramCodes().isEmpty());
}

TEST(BackendApiStandIn, GoogleSignInSendsTheBrowserBackWithACodeToExchange) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  // The browser's view: the page answers with the app link, not followed.
  HttpClient browser;
  // The hook gives the loopback address for whatever host is asked, so the test domain needs no
  // DNS entry.
  browser.setConnectionSetup([](QString, int) -> QCoro::Task<QHostAddress> { co_return QHostAddress(QStringLiteral("127.0.0.2")); });
  HttpRequest page(s.world.url(QStringLiteral("/api/google/start?app=1")));
  // The target has the app's own scheme, which an HTTP client cannot fetch. With redirects off,
  // the 302 itself is the reply and its location can be read.
  page.followRedirects = false;
  TaskProbe<HttpReply> probe(browser.fetch(page));
  ASSERT_TRUE(pumpUntil([&] { return probe.done(); }));
  const HttpReply redirect = probe.get();
  EXPECT_EQ(redirect.status, 302);
  const QUrl link(QString::fromUtf8(redirect.header("location")));
  EXPECT_EQ(link.scheme(), QStringLiteral("kestro"));
  EXPECT_EQ(link.host(), QStringLiteral("auth"));
  // The code is read from the link the way an app opened by it would, instead of being taken from
  // the world.
  const QString code = QUrlQuery(link).queryItemValue(QStringLiteral("code"));
  EXPECT_EQ(code, QStringLiteral("g-two"));

  // That account has a two-step code: the exchange asks for it, then signs in.
  const Json device{{"code", toStd(code)}, {"device", "کامپیوتر ویندوز"}};
  const HttpReply first = s.call("POST", QStringLiteral("/app/exchange"), device);
  EXPECT_EQ(first.status, 409);
  EXPECT_EQ(s.value(first).value("totp", false), true);
  // The same Google code is sent three times: without a two-step code, with a wrong one and with
  // the right one. A refusal for the two-step code must not use it up, or the last exchange would
  // fail.
  Json withCode = device;
  withCode["totp"] = "000000";
  EXPECT_EQ(s.value(s.call("POST", QStringLiteral("/app/exchange"), withCode)).value("totp", false), true);
  withCode["totp"] = "123456";
  const QString token = jsonText(s.value(s.call("POST", QStringLiteral("/app/exchange"), withCode)), "token");
  ASSERT_GE(token.size(), 32);
  EXPECT_EQ(s.api.accountOf(token), QStringLiteral("two@example.com"));

  const HttpReply wrong = s.call("POST", QStringLiteral("/app/exchange"), Json{{"code", "g-nobody"}});
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(jsonText(s.value(wrong), "error"), QString::fromUtf8(BackendApiStandIn::kGoogleWrong));
  // Without the totp flag, an unknown Google code cannot be mistaken for a request for the
  // two-step code.
  EXPECT_FALSE(s.value(wrong).value("totp", false));
}

TEST(BackendApiStandIn, TheStampLongPollHoldsUntilTheStampMoves) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  // One minute is far beyond the waits in this test, so an answer to a held poll has to come from
  // a change and not from the hold running out.
  s.api.setStampHoldMs(60'000);
  // Makes a token directly, with no request and no password, for tests that are not about signing
  // in.
  const QString token = s.api.signIn(QStringLiteral("plain@example.com"));

  // No stamp given, or an old one: at once.
  Json first = s.value(s.call("GET", QStringLiteral("/app/stamp"), {}, token));
  EXPECT_EQ(first, (Json{{"s", "a1-m1"}, {"changed", false}, {"support", 0}}));
  Json stale = s.value(s.call("GET", QStringLiteral("/app/stamp?s=a0-m1"), {}, token));
  // The answer carries the current stamp, a1-m1, with changed set because the caller named a0-m1.
  // With no stamp given, as above, changed stays false.
  EXPECT_EQ(stale, (Json{{"s", "a1-m1"}, {"changed", true}, {"support", 0}}));

  // The current one: held until an account change.
  TaskProbe<HttpReply> held = s.start("GET", QStringLiteral("/app/stamp?s=a1-m1"), {}, token);
  // Two polls were answered above, so the third entry is the held one. Waiting for it matters: if
  // the services changed before the poll arrived, a1-m1 would already be old and the answer would
  // come at once, with no hold tested.
  ASSERT_TRUE(pumpUntil([&] { return s.api.served(QStringLiteral("/api/app/stamp")).size() == 3; }));
  // The condition never holds, so this just lets 100 ms of events pass, time in which a wrongly
  // released answer would show up.
  pumpUntil([] { return false; }, 100);
  EXPECT_FALSE(held.done());
  // Replacing the services moves the part before "-m" from a1 to a2 and leaves m1 alone, even
  // though the new list is empty.
  s.api.setServices(QStringLiteral("plain@example.com"), Json::array());
  ASSERT_TRUE(pumpUntil([&] { return held.done(); }));
  EXPECT_EQ(s.value(held.get()), (Json{{"s", "a2-m1"}, {"changed", true}, {"support", 0}}));

  // A support message moves the part after "-m" and the count.
  TaskProbe<HttpReply> support = s.start("GET", QStringLiteral("/app/stamp?s=a2-m1"), {}, token);
  // The same wait as before, now for the fourth poll, so that the support change finds it already
  // held.
  ASSERT_TRUE(pumpUntil([&] { return s.api.served(QStringLiteral("/api/app/stamp")).size() == 4; }));
  s.api.setSupport(QStringLiteral("plain@example.com"), 2);
  ASSERT_TRUE(pumpUntil([&] { return support.done(); }));
  EXPECT_EQ(s.value(support.get()), (Json{{"s", "a2-m2"}, {"changed", true}, {"support", 2}}));

  // Nothing moves: the hold runs out and the answer says so.
  s.api.setStampHoldMs(50);
  const Json quiet = s.value(s.call("GET", QStringLiteral("/app/stamp?s=a2-m2"), {}, token));
  EXPECT_EQ(quiet, (Json{{"s", "a2-m2"}, {"changed", false}, {"support", 2}}));
  // The token is checked before the hold: a current stamp with an unknown token gets 401, not a
  // wait.
  EXPECT_EQ(s.call("GET", QStringLiteral("/app/stamp?s=a2-m2"), {}, QStringLiteral("ended")).status, 401);
}

TEST(BackendApiStandIn, ScriptedAnswersComeFirstThenTheRealOne) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  const QString token = s.api.signIn(QStringLiteral("plain@example.com"));
  // 9 << 20 is 9,437,184 bytes, so the reply is large enough to arrive in many pieces.
  const QByteArray huge(9 << 20, 'x');
  // Scripts for one path queue up in the order given. These three give four answers, since the 403
  // is set to come twice: HTML, 403, 403, the large body. The fifth request gets the real record.
  s.api.script(QStringLiteral("/api/app/me"), ScriptedAnswer{200, "<html>not json</html>"});
  s.api.script(QStringLiteral("/api/app/me"), ScriptedAnswer{403, ""}, 2);
  s.api.script(QStringLiteral("/api/app/me"), ScriptedAnswer{200, huge});
  // Another query of the same path is not this script's.
  s.api.script(QStringLiteral("/api/app/notices?platform=android&after=0"), ScriptedAnswer{500, "{\"error\":\"down\"}"});

  const HttpReply notJson = s.call("GET", QStringLiteral("/app/me"), {}, token);
  EXPECT_EQ(notJson.status, 200);
  EXPECT_EQ(notJson.body, "<html>not json</html>");
  for (int i = 0; i < 2; ++i) {
    const HttpReply empty = s.call("GET", QStringLiteral("/app/me"), {}, token);
    EXPECT_EQ(empty.status, 403);
    EXPECT_TRUE(empty.body.isEmpty());
  }
  // Compares sizes only, so a failure does not print megabytes of text.
  EXPECT_EQ(s.call("GET", QStringLiteral("/app/me"), {}, token).body.size(), huge.size());
  const HttpReply real = s.call("GET", QStringLiteral("/app/me"), {}, token);
  EXPECT_EQ(s.value(real).value("name", ""), "Plain");
  // This path has a script for another query, which must neither answer this request nor be used
  // up by it; the request after it still gets the 500.
  EXPECT_EQ(s.call("GET", QStringLiteral("/app/notices?platform=windows&after=0")).status, 200);
  EXPECT_EQ(s.call("GET", QStringLiteral("/app/notices?platform=android&after=0")).status, 500);

  // Held: the real answer once released. Stalled: none at all.
  s.api.hold(QStringLiteral("/api/app/services"));
  s.api.stall(QStringLiteral("/api/app/banner"));
  // Both use start(), since call() would pump until its time limit waiting for answers that are
  // not meant to come yet.
  TaskProbe<HttpReply> held = s.start("GET", QStringLiteral("/app/services"), {}, token);
  TaskProbe<HttpReply> stalled = s.start("GET", QStringLiteral("/app/banner?platform=windows"));
  ASSERT_TRUE(pumpUntil([&] { return s.api.held() == 1 && s.api.served(QStringLiteral("/api/app/banner")).size() == 1; }));
  pumpUntil([] { return false; }, 100);
  EXPECT_FALSE(held.done());
  // A status of 0 in the log marks a request that has arrived but has no answer yet. It becomes
  // 200 after the release.
  EXPECT_EQ(s.api.served(QStringLiteral("/api/app/services")).last().status, 0);
  s.api.release(QStringLiteral("/api/app/services"));
  ASSERT_TRUE(pumpUntil([&] { return held.done(); }));
  EXPECT_EQ(s.value(held.get())["items"].size(), 2u);
  EXPECT_EQ(s.api.served(QStringLiteral("/api/app/services")).last().status, 200);
  // Releasing one path does not free the other. The stalled request stays open until the Stage
  // closes its client.
  EXPECT_FALSE(stalled.done());
  EXPECT_EQ(s.api.served(QStringLiteral("/api/app/banner")).last().status, 0);
  // Scripts are used up: the next banner is the real one.
  EXPECT_EQ(s.value(s.call("GET", QStringLiteral("/app/banner?platform=windows")))["banner"]["id"], "b1");
}

TEST(BackendApiStandIn, ServiceRecordsRotationQrAndRenewal) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  const QString plain = s.api.signIn(QStringLiteral("plain@example.com"));
  const QString two = s.api.signIn(QStringLiteral("two@example.com"));

  // WireGuard: 404 for an account without, the items for one with; run-time edits show.
  EXPECT_EQ(s.call("GET", QStringLiteral("/app/wireguard"), {}, plain).status, 404);
  const Json wg = s.value(s.call("GET", QStringLiteral("/app/wireguard"), {}, two));
  ASSERT_EQ(wg["items"].size(), 1u);
  EXPECT_EQ(wg["items"][0]["configs"][0]["conf"], "[Interface]\n");
  // A null value takes the WireGuard record away, so the account answers 404 like one that never
  // had it.
  s.api.setWireguard(QStringLiteral("two@example.com"), Json());
  EXPECT_EQ(s.call("GET", QStringLiteral("/app/wireguard"), {}, two).status, 404);

  // The subscription serves the service's links until it is rotated.
  const QString oldLink = s.world.url(QStringLiteral("/sub/key11")).toString();
  // A plain client with no app headers or token: the key in the path alone selects the service.
  HttpClient subscriber;
  subscriber.setConnectionSetup([](QString, int) -> QCoro::Task<QHostAddress> { co_return QHostAddress(QStringLiteral("127.0.0.2")); });
  auto fetch = [&](const QString& url) {
    TaskProbe<HttpReply> p(subscriber.get(QUrl(url)));
    pumpUntil([&] { return p.done(); });
    return p.failed() ? HttpReply{-1, {}, {}, {}} : p.get();
  };
  const HttpReply before = fetch(oldLink);
  EXPECT_EQ(before.status, 200);
  // The body is the base64 of the service's links, one per line in the world's order, with no
  // newline after the last.
  EXPECT_EQ(QByteArray::fromBase64(before.body), "vless://u1@h1.example:443#s1\nvless://u2@h2.example:443#s2");
  const QString fresh = jsonText(s.value(s.call("POST", QStringLiteral("/app/service/11/rotate"), Json::object(), plain)), "subscription");
  EXPECT_TRUE(fresh.startsWith(s.world.url(QStringLiteral("/sub/")).toString())) << fresh.toStdString();
  EXPECT_NE(fresh, oldLink);
  // The list must show the new link as well, since the app reads it from there and not only from
  // the rotation's answer.
  EXPECT_EQ(jsonText(s.value(s.call("GET", QStringLiteral("/app/services"), {}, plain))["items"][0], "subscription"), fresh);
  EXPECT_EQ(fetch(oldLink).status, 404);
  // Rotation changes the address and nothing else: the old link gives 404 and the new one serves
  // the same bytes.
  EXPECT_EQ(fetch(fresh).body, before.body);

  // QR: a data URL of a real PNG.
  const QString qr = jsonText(s.value(s.call("GET", QStringLiteral("/app/service/11/qr"), {}, plain)), "qr");
  ASSERT_TRUE(qr.startsWith(QStringLiteral("data:image/png;base64,"))) << qr.left(40).toStdString();
  QImage image;
  // Base64 has no comma, so the last comma-separated part is the whole image data. Naming the
  // format makes loading fail for any other image type.
  ASSERT_TRUE(image.loadFromData(QByteArray::fromBase64(qr.section(QLatin1Char(','), -1).toLatin1()), "PNG"));
  EXPECT_EQ(image.width(), image.height());
  EXPECT_GE(image.width(), 150);

  // Renewal: the account's record; a service that cannot be renewed here says why; one of
  // another account is not found.
  EXPECT_EQ(s.value(s.call("POST", QStringLiteral("/app/service/11/renew"), Json::object(), plain)),
            (Json{{"site", toStd(s.world.url(QStringLiteral("/app#/renew/11")).toString())}, {"bot", nullptr}}));
  // Service 12 is the account's own but has no renewal record, hence 409 with an error text.
  // Service 21 below belongs to the other account and gets 404, the answer for something that does
  // not exist.
  const HttpReply noRenew = s.call("POST", QStringLiteral("/app/service/12/renew"), Json::object(), plain);
  EXPECT_EQ(noRenew.status, 409);
  EXPECT_FALSE(jsonText(s.value(noRenew), "error").isEmpty());
  EXPECT_EQ(s.call("POST", QStringLiteral("/app/service/21/renew"), Json::object(), plain).status, 404);
  EXPECT_EQ(s.call("POST", QStringLiteral("/app/service/11/rotate"), Json::object(), two).status, 404);
  // The service does exist; the unknown token is what decides the answer.
  EXPECT_EQ(s.call("GET", QStringLiteral("/app/service/11/qr"), {}, QStringLiteral("ended")).status, 401);
}

TEST(BackendApiStandIn, NoticesBannerUpdateWebLinkAndMirrors) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  const QString token = s.api.signIn(QStringLiteral("plain@example.com"));

  // Notices, the banner and the update record are asked for without a token, so they must answer
  // before anyone has signed in.
  const Json all = s.value(s.call("GET", QStringLiteral("/app/notices?platform=windows&after=0")));
  // The platform filter comes before the highest id is taken: 9 is for android only, which leaves
  // 5 and 7 and so a latest of 7.
  EXPECT_EQ(all["latest"], 7);
  ASSERT_EQ(all["items"].size(), 2u);
  EXPECT_EQ(all["items"][0]["id"], 5);
  // The platform only steers the filter and is not passed on to the client.
  EXPECT_FALSE(all["items"][0].contains("platform"));
  s.api.addNotice(Json{{"id", 8}, {"kind", "info"}, {"title", "eight"}});
  // The id given is left out: after=5 drops notice 5 and returns 7 and then 8, the one just added.
  const Json after = s.value(s.call("GET", QStringLiteral("/app/notices?platform=windows&after=5")));
  EXPECT_EQ(after["latest"], 8);
  ASSERT_EQ(after["items"].size(), 2u);
  EXPECT_EQ(after["items"][1]["title"], "eight");

  EXPECT_EQ(s.value(s.call("GET", QStringLiteral("/app/banner?platform=windows")))["banner"]["url"],
            toStd(s.world.url(QStringLiteral("/app#/buy")).toString()));
  // With no banner the answer is still an object, whose "banner" is null; it does not turn into a
  // 404 as the update record does below.
  s.api.setBanner(Json());
  EXPECT_TRUE(s.value(s.call("GET", QStringLiteral("/app/banner?platform=windows")))["banner"].is_null());

  // The update record names a file the stand-in serves, with that file's SHA-256.
  const Json latest = s.value(s.call("GET", QStringLiteral("/app/windows/latest")));
  EXPECT_EQ(latest["exe_url"], toStd(s.world.url(QStringLiteral("/dl/setup.exe")).toString()));
  EXPECT_EQ(latest["sha256"], QCryptographicHash::hash("installer bytes", QCryptographicHash::Sha256).toHex().toStdString());
  // Declared before its probe, so that the client is destroyed after it.
  NetClient download(s.world.deps());
  TaskProbe<HttpReply> file(download.get(QUrl(fromStd(latest["exe_url"].get<std::string>()))));
  ASSERT_TRUE(pumpUntil([&] { return file.done(); }));
  EXPECT_EQ(file.get().body, "installer bytes");
  s.api.setWindowsLatest(Json());
  EXPECT_EQ(s.call("GET", QStringLiteral("/app/windows/latest")).status, 404);

  // The target and the amount end up in the fragment of the link, here "#/wallet?amount=50000".
  const Json link = s.value(s.call("POST", QStringLiteral("/app/web-link"), Json{{"to", "wallet"}, {"amount", 50000}}, token));
  EXPECT_TRUE(jsonText(link, "url").startsWith(QStringLiteral("https://"))) << link.dump();
  EXPECT_TRUE(jsonText(link, "url").endsWith(QStringLiteral("#/wallet?amount=50000"))) << link.dump();
  // A target that is not a plain page name is refused with 400, and a request without a token with
  // 401.
  EXPECT_EQ(s.call("POST", QStringLiteral("/app/web-link"), Json{{"to", "../x"}}, token).status, 400);
  EXPECT_EQ(s.call("POST", QStringLiteral("/app/web-link"), Json{{"to", "wallet"}}).status, 401);

  // Mirrors: none until a key signs them; then a document the app's host list accepts.
  EXPECT_EQ(s.call("GET", QStringLiteral("/app/mirrors")).status, 404);
  s.api.signMirrorsWith(s.world.signer);
  const Json doc = s.value(s.call("GET", QStringLiteral("/app/mirrors")));
  // The document is checked by the app's own host list, which must accept the signature before the
  // domain shows up among the signed ones.
  EXPECT_TRUE(s.world.net->_use(doc, false)) << doc.dump();
  EXPECT_EQ(s.world.net->signedDomains(), QStringList{QStringLiteral("m1.second.test")});

  // The rest of the web: pages, and a 404 for the unknown; wrong methods are refused.
  EXPECT_EQ(s.call("GET", QStringLiteral("/app/nothing-here")).status, 404);
  // A known path with the wrong method gives 405, tried both ways round, which sets it apart from
  // the 404 of an unknown path.
  EXPECT_EQ(s.call("POST", QStringLiteral("/app/me"), Json::object(), token).status, 405);
  EXPECT_EQ(s.call("GET", QStringLiteral("/app/login")).status, 405);
}

TEST(BackendApiStandIn, WorldsOfTheWrongShapeAreRefusedWithTheReason) {
  // Each reason is a part of the message and not all of it. Accounts are counted from 1 in
  // messages, and the fourth row shows that two addresses differing only in blanks and capitals
  // count as the same.
  const struct {
    const char* world;
    const char* reason;
  } cases[] = {
      {R"([])", "not a JSON object"},
      {R"({"accounts": {}})", "\"accounts\" is not an array"},
      {R"({"accounts": [{"password": "x"}]})", "account 1 has no \"email\""},
      {R"({"accounts": [{"email": "a@b.c"}, {"email": " A@B.C"}]})", "is there twice"},
      {R"({"accounts": [{"email": "a@b.c", "services": [{"name": "no id"}]}]})", "no integer \"id\""},
      {R"({"accounts": [{"email": "a@b.c", "wireguard": {}}]})", "\"wireguard\" is not an array"},
      {R"({"notices": [{"title": "x"}]})", "a notice has no integer \"id\""},
      {R"({"files": {"relative": "x"}})", "needs a path from /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.world);
    try {
      // The constructor has to throw. If it returns, the next line records the failure and the
      // loop goes on to the other worlds.
      BackendApiStandIn api(parseJson(QByteArray(c.world)));
      ADD_FAILURE() << "accepted";
    } catch (const test::WorldError& e) {
      EXPECT_TRUE(e.message().contains(QString::fromUtf8(c.reason))) << e.message().toStdString();
    }
  }
}

// The sample world of scripts/dev-backend: every way in leads somewhere.
TEST(BackendApiStandIn, TheSampleWorldSignsEachAccountIn) {
  const Json sample = BackendApiStandIn::readWorld(QStringLiteral(KESTRO_STANDIN_DIR "/backend/sample-world.json"));
  Stage s(sample);
  ASSERT_TRUE(s.world.cluster.ready());
  const QString sara = s.login(QStringLiteral("sara@example.com"), QStringLiteral("kestro-sara-1"));
  EXPECT_FALSE(sara.isEmpty());
  // This account has a two-step code, so the right password alone brings no token; the next line
  // adds the code.
  EXPECT_TRUE(s.login(QStringLiteral("reza@example.com"), QStringLiteral("Reza-1403")).isEmpty());
  EXPECT_FALSE(s.login(QStringLiteral("reza@example.com"), QStringLiteral("Reza-1403"), QStringLiteral("246810")).isEmpty());
  // The bot confirms by itself after three polls, for the Telegram-linked account.
  const QString code = jsonText(s.value(s.call("POST", QStringLiteral("/app/tg/start"), Json::object())), "code");
  QString token;
  // Stops at the first token and polls three times at most, so the third poll is the last that can
  // bring it.
  for (int i = 0; i < 3 && token.isEmpty(); ++i)
    token = jsonText(s.value(s.call("POST", QStringLiteral("/app/tg/poll"), Json{{"code", toStd(code)}})), "token");
  EXPECT_EQ(s.api.accountOf(token), QStringLiteral("ali@example.com"));

  // Statuses the screens show, and a WireGuard service with configs.
  QStringList statuses;
  // An account without "services" counts as having an empty list. The list is returned by value,
  // and the loop keeps that copy alive while it runs.
  for (const QString& email : {QStringLiteral("sara@example.com"), QStringLiteral("reza@example.com"), QStringLiteral("ali@example.com")})
    for (const Json& svc : s.api.account(email)->value("services", Json::array())) statuses << jsonText(svc, "status");
  // The four statuses may be spread over the three accounts; each has to turn up at least once.
  for (const char* want : {"active", "finished", "pending", "paused"}) EXPECT_TRUE(statuses.contains(QLatin1String(want))) << want;
  const QString reza = s.api.signIn(QStringLiteral("reza@example.com"));
  const Json wg = s.value(s.call("GET", QStringLiteral("/app/wireguard"), {}, reza));
  ASSERT_FALSE(wg["items"].empty());
  EXPECT_FALSE(wg["items"][0]["configs"].empty());
  EXPECT_EQ(s.call("GET", QStringLiteral("/app/wireguard"), {}, sara).status, 404);
  // A SHA-256 is 32 bytes, so 64 hex digits; an "auto" left in place would have 4 characters.
  EXPECT_EQ(s.value(s.call("GET", QStringLiteral("/app/windows/latest")))["sha256"].get<std::string>().size(), 64u);
}

}  // namespace
}  // namespace kestro
