// The API client through the real transport against the stand-in cluster of backend hosts:
// headers, the token, error answers, sign-out answers and answers of the wrong shape.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "api.h"
#include "kit/log.h"
#include "l10n/lang.h"
#include "support/backend_stand_in.h"
#include "test_support.h"

namespace kestro {
namespace {

using test::BackendWorld;

using test::pumpUntil;

using test::settle;

// Runs the call and returns the ApiError it failed with.
template <class T>
ApiError refusal(QCoro::Task<T> task) {
  // The probe holds the outcome of the task, and get() throws the stored error once the event loop
  // has run the call to its end. An exception other than ApiError is not caught here and leaves
  // the helper.
  TaskProbe<T> probe(std::move(task));
  EXPECT_TRUE(pumpUntil([&] { return probe.done(); }));
  try {
    probe.get();
  } catch (const ApiError& e) {
    return e;
  }
  // ADD_FAILURE records the failure without leaving the function, so a placeholder error with
  // status 0 still has to be returned.
  ADD_FAILURE() << "the call did not fail with ApiError";
  return ApiError(QString(), 0);
}

// One client with its own clock, stores and hosts. Members are built in the order they are
// declared: the world takes the clock and the client takes both, so `clock`, `world` and `api`
// must stay in this order.
struct Stage {
  Stage() : world(clock) {}
  // The condition is never true, so this runs the event loop for the whole 100 ms. Work still
  // under way can finish while the client and the hosts exist; the members are destroyed only
  // afterwards. Tests that make a Stage per case pay this wait each time.
  ~Stage() { pumpUntil([] { return false; }, 100); }
  // Every host answers alike, so whichever wins the race the answer is the same.
  void answer(int status, const QByteArray& body) {
    for (int i = 0; i < 8; ++i) world.cluster[i].answer(status, body);
  }
  // The requests of the API (the transport's own look for the mirror list left out).
  QList<test::TestRequest> requests() {
    // Gathered host by host, so the order in the list is not the order of arrival across hosts.
    QList<test::TestRequest> all;
    for (int i = 0; i < 8; ++i)
      for (const test::TestRequest& r : world.cluster[i].requests())
        if (!r.target.startsWith(settings::mirrorsPath().toUtf8())) all << r;
    return all;
  }
  ManualClock clock;
  BackendWorld world;
  // Version and build differ from the first user agent's 1.0, so a test can tell the headers
  // before identify() from those after it. The two are joined as "2.3.4+57" in X-Kestro-Version.
  Api api{{.secure = world.data.secure, .prefs = world.data.prefs(), .clock = clock, .net = world.deps(), .version = "2.3.4",
           .build = "57"}};
};


// Keeps order and duplicates, so comparing with a list checks the sequence of the headers and that
// there are no extra ones.
QList<QByteArray> names(const HttpHeaders& h) {
  QList<QByteArray> out;
  for (const auto& [name, value] : h) out << name;
  return out;
}

// The first exact match, case included. A missing header and an empty one both give an empty
// array; names() tells them apart.
QByteArray value(const HttpHeaders& h, const QByteArray& name) {
  for (const auto& [n, v] : h)
    if (n == name) return v;
  return {};
}

}  // namespace

TEST(Api, HeadersBeforeAndAfterIdentifyAndTheInstallId) {
  Stage s;
  // Before identify: the first user agent and none of the product headers.
  EXPECT_EQ(names(s.api.headers()), (QList<QByteArray>{"X-Kestro", "Content-Type", "User-Agent"}));
  EXPECT_EQ(value(s.api.headers(), "User-Agent"), "KestroApp/1.0 (Windows)");

  // A stored id that is too short is replaced by a new one of 22 characters.
  test::run(s.world.data.prefs().set(keys::appInstallId, QStringLiteral("0123456789")));
  // The stored id has 10 characters, so identify() makes a new one and writes it back to the
  // prefs, where the next run finds it.
  test::run(s.api.identify());
  const QString id = s.api.installId();
  EXPECT_EQ(id.size(), 22);
  EXPECT_NE(id, QStringLiteral("0123456789"));
  EXPECT_EQ(s.world.data.prefs().get(keys::appInstallId), id);
  EXPECT_FALSE(id.contains(QLatin1Char('='))) << id.toStdString();

  test::run(s.api.saveToken(QStringLiteral("tok-1234567890")));
  const HttpHeaders h = s.api.headers();
  EXPECT_EQ(names(h), (QList<QByteArray>{"X-Kestro", "Content-Type", "User-Agent", "X-Kestro-Platform", "X-Kestro-Version",
                                        "X-Kestro-Install", "X-Kestro-App"}));
  EXPECT_EQ(value(h, "User-Agent"), "KestroApp/2.3.4 (Windows)");
  EXPECT_EQ(value(h, "X-Kestro-Platform"), "windows");
  EXPECT_EQ(value(h, "X-Kestro-Version"), "2.3.4+57");
  EXPECT_EQ(value(h, "X-Kestro-Install"), id.toUtf8());
  EXPECT_EQ(value(h, "X-Kestro-App"), "tok-1234567890");
  // The update check sends the user agent alone.
  EXPECT_EQ(names(s.api.headers(true)), QList<QByteArray>{"User-Agent"});

  // The next run keeps a good id and signs in with the stored token.
  Api again{{.secure = s.world.data.secure, .prefs = s.world.data.prefs(), .clock = s.clock, .net = s.world.deps()}};
  // This second client shares only the stores with the first and saveToken() is not called on it,
  // so its id and token can come only from what was saved.
  test::run(again.identify());
  EXPECT_EQ(again.installId(), id);
  EXPECT_EQ(test::run(again.load()), QStringLiteral("tok-1234567890"));
  EXPECT_EQ(again.token(), QStringLiteral("tok-1234567890"));
  EXPECT_EQ(value(again.headers(), "X-Kestro-App"), "tok-1234567890");
}

TEST(Api, APostWithoutBodySendsAnEmptyObjectWithTheHeaders) {
  Stage s;
  s.answer(200, R"({"subscription":"https://sub.example/new"})");
  // Without identify() the version header checked below would be absent.
  test::run(s.api.identify());
  test::run(s.api.saveToken(QStringLiteral("tok-abcdefgh")));
  const Json v = settle(s.api.post(QStringLiteral("/app/service/7/rotate")));
  EXPECT_EQ(jsonText(v, "subscription"), QStringLiteral("https://sub.example/new"));
  const QList<test::TestRequest> got = s.requests();
  ASSERT_EQ(got.size(), 1);  // a POST goes to one host at a time
  EXPECT_EQ(got[0].method, "POST");
  // The client puts "/api" before the path it was given.
  EXPECT_EQ(got[0].target, "/api/app/service/7/rotate");
  EXPECT_EQ(got[0].body, "{}");
  EXPECT_EQ(got[0].header("x-kestro"), "1");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("x-kestro-app"), "tok-abcdefgh");
  EXPECT_EQ(got[0].header("x-kestro-version"), "2.3.4+57");
}

TEST(Api, ErrorAnswersBecomeApiErrors) {
  // The fallback text is compared as an English literal, so the language is fixed for the test.
  const test::ScopedLanguage en(QStringLiteral("en"));
  struct Case {
    const char* what;
    int status;
    QByteArray body;
    QString error;
    bool totp;
  };
  // An `error` that is text is passed on as it stands. With an empty body, a body that is not
  // JSON, or an `error` of another type, the general connection text takes its place, while the
  // status is kept in each case.
  const Case cases[] = {
      {"403 without a body", 403, "", QStringLiteral("Connection error; please try again."), false},
      {"409 asking for the code", 409, R"({"error":"کد لازم است","totp":true})", QStringLiteral("کد لازم است"), true},
      {"500 with a text that is not JSON", 500, "<html>oops</html>", QStringLiteral("Connection error; please try again."), false},
      {"400 whose error is not text", 400, R"({"error":{"code":3}})", QStringLiteral("Connection error; please try again."), false},
      {"401 without signed_out", 401, R"({"error":"nope"})", QStringLiteral("nope"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new stage per case, so the token and the sign-out counter start afresh.
    Stage s;
    test::run(s.api.saveToken(QStringLiteral("tok-stays-here")));
    s.answer(c.status, c.body);
    const ApiError e = refusal(s.api.get(QStringLiteral("/app/me")));
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.error, c.error);
    EXPECT_EQ(e.totp, c.totp);
    EXPECT_FALSE(e.signedOut);
    // Only a sign-out answer ends the sign-in.
    EXPECT_EQ(s.api.token(), QStringLiteral("tok-stays-here"));
    EXPECT_EQ(s.api.signOut(), 0);
  }
}

TEST(Api, ASignOutAnswerEndsOnlyTheSignInItWasSentWith) {
  Stage s;
  test::run(s.api.saveToken(QStringLiteral("tok-first-one")));
  s.answer(401, R"({"signed_out":true,"error":"signed out"})");
  const ApiError e = refusal(s.api.get(QStringLiteral("/app/me")));
  EXPECT_TRUE(e.signedOut);
  EXPECT_FALSE(s.api.token().has_value());
  EXPECT_EQ(s.api.signOut(), 1);
  // The call may fail before the stored token is gone, so the removal is waited for.
  EXPECT_TRUE(pumpUntil([&] { return !s.world.data.secure.values().contains(keys::appToken.name); }));

  // A request made with the old token comes back after a new sign-in: the new one stays.
  test::run(s.api.saveToken(QStringLiteral("tok-old-one")));
  // Held hosts take the request but give no answer until release(), which leaves time to sign in
  // again in between.
  for (int i = 0; i < 8; ++i) s.world.cluster[i].hold(401, R"({"signed_out":true})");
  TaskProbe<Json> late(s.api.get(QStringLiteral("/app/services")));
  // At least one host must have the request before the new token is saved. Otherwise the request
  // could go out with the new token, and the 401 would then end the sign-in that has to stay.
  ASSERT_TRUE(pumpUntil([&] {
    int held = 0;
    for (int i = 0; i < 8; ++i) held += s.world.cluster[i].held();
    return held > 0;
  }));
  test::run(s.api.saveToken(QStringLiteral("tok-new-one")));
  for (int i = 0; i < 8; ++i) s.world.cluster[i].release();
  ASSERT_TRUE(pumpUntil([&] { return late.done(); }));
  EXPECT_TRUE(late.failed());
  EXPECT_EQ(s.api.token(), QStringLiteral("tok-new-one"));
  // Still 1 from the first part: the late answer fails its own call but is not counted as another
  // sign-out.
  EXPECT_EQ(s.api.signOut(), 1);
  EXPECT_EQ(s.world.data.secure.values().value(keys::appToken.name), QStringLiteral("tok-new-one"));
}

TEST(Api, AnswersOfTheWrongShapeFailWithTheNetworkText) {
  const test::ScopedLanguage en(QStringLiteral("en"));
  // All are sent with status 200, so only the body can make the call fail: the top level, the type
  // of `items`, an entry without an id, an entry that is not an object, an id given as text, and
  // bytes that are not JSON.
  const QByteArray bodies[] = {
      R"("a string")",
      R"({"items":{"id":1}})",
      R"({"items":[{"name":"no id"}]})",
      R"({"items":["text"]})",
      R"({"items":[{"id":"7"}]})",
      "not json at all",
      "\xff\xfe{}",
  };
  for (const QByteArray& body : bodies) {
    SCOPED_TRACE(body.toStdString());
    Stage s;
    s.answer(200, body);
    TaskProbe<QList<Json>> probe(s.api.services());
    ASSERT_TRUE(pumpUntil([&] { return probe.done(); }));
    // get() throws the stored error. Reaching the line after it means a malformed list was taken
    // as good.
    try {
      probe.get();
      ADD_FAILURE() << "accepted";
    } catch (const BadAnswer& e) {
      EXPECT_EQ(e.message(), QStringLiteral("Connection error; please try again."));
    }
  }
}

TEST(Api, AnAnswerLargerThanTheLimitIsNotDecoded) {
  Stage s;
  QByteArray big = R"({"items":[)";
  while (big.size() <= Api::kMaxAnswerBytes) big += R"({"id":1,"name":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},)";
  // The last entry has no comma after it, so the whole body is well-formed JSON and its size is
  // the only reason left to refuse it.
  big += R"({"id":2}]})";
  s.answer(200, big);
  TaskProbe<QList<Json>> probe(s.api.services());
  ASSERT_TRUE(pumpUntil([&] { return probe.done(); }));
  EXPECT_TRUE(probe.failed());
}

TEST(Api, LogoutClearsHereFirstAndTellsTheBackendWithTheOldToken) {
  Stage s;
  // Signed out: the stores are cleared and nothing is sent.
  s.world.data.secure.failReads = false;
  // A session under the older key has to go too, even when there is no current token.
  test::run(s.world.data.secure.write(keys::oldSession, QStringLiteral("older")));
  test::run(s.api.logout());
  // Waiting for pending logout messages first makes the empty request list below mean something:
  // one still on its way would otherwise be missed.
  test::run(s.api.logoutsSent());
  EXPECT_FALSE(s.world.data.secure.values().contains(keys::oldSession.name));
  EXPECT_TRUE(s.requests().isEmpty());

  test::run(s.api.saveToken(QStringLiteral("tok-leaving-now")));
  s.answer(200, "{}");
  // The token is checked before the event loop runs again, so logout() must drop it in its first
  // stretch, before it waits for anything.
  TaskProbe<void> out(s.api.logout());
  // The local sign-out does not wait for the backend.
  EXPECT_FALSE(s.api.token().has_value());
  ASSERT_TRUE(pumpUntil([&] { return out.done(); }));
  EXPECT_FALSE(s.world.data.secure.values().contains(keys::appToken.name));
  TaskProbe<void> told(s.api.logoutsSent());
  ASSERT_TRUE(pumpUntil([&] { return told.done(); }));
  const QList<test::TestRequest> got = s.requests();
  ASSERT_EQ(got.size(), 1);
  EXPECT_EQ(got[0].target, "/api/app/logout");
  EXPECT_EQ(got[0].body, "{}");
  // The client no longer has a token by now, so the request must carry the one taken before it was
  // cleared.
  EXPECT_EQ(got[0].header("x-kestro-app"), "tok-leaving-now");
}

TEST(Api, SecretsNeverReachTheLogOrTheReport) {
  Stage s;
  // Nothing here registers the token with the log by hand; saving it has to be enough.
  test::run(s.api.saveToken(QStringLiteral("tok-secret-9f8e7d")));
  wlog(QStringLiteral("test: a line that holds tok-secret-9f8e7d by mistake"));
  EXPECT_FALSE(logLines().last().contains(QStringLiteral("tok-secret-9f8e7d"))) << logLines().last().toStdString();
  EXPECT_TRUE(logLines().last().contains(QStringLiteral("<hidden>")));

  // Whatever a request or an answer spells, the report hides.
  const QString report = scrubLog(QStringLiteral(
      R"(x {"email":"a@b.c","password":"hunter22","code":"123456","token":"abc.def"} X-Kestro-App: zzz-token-1)"));
  // None of these values was saved or registered, so scrubLog() has to find them by the field or
  // header name in front of them.
  for (const char* secret : {"hunter22", "123456", "abc.def", "zzz-token-1"})
    EXPECT_FALSE(report.contains(QLatin1String(secret))) << secret << " in " << report.toStdString();
  // The address stays, which shows that single values are replaced and not the whole line.
  EXPECT_TRUE(report.contains(QStringLiteral("a@b.c")));
}

}  // namespace kestro
