#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "kit/keys.h"
#include "kit/log.h"
#include "net_hosts.h"
#include "support/backend_stand_in.h"
#include "test_support.h"

namespace kestro {
namespace {

using test::ScopedEnv;
using test::SigningKey;

// Built-in domains, the mirror key and fresh stores for one test.
struct Fixture {
  // The order of the members matters. The signer must exist before its public key goes into the
  // environment, and net comes last because it is built from data and clock; it is therefore also
  // destroyed first.
  ScopedEnv main{"KESTRO_MAIN_DOMAIN", "main.test"};
  ScopedEnv f1{"KESTRO_FALLBACK1_DOMAIN", "first.test"};
  ScopedEnv f2{"KESTRO_FALLBACK2_DOMAIN", "second.test"};
  SigningKey signer;
  ScopedEnv key{"KESTRO_MIRROR_KEY", signer.publicBase64()};
  test::FreshData data;
  ManualClock clock;
  Net net{{.prefs = data.prefs(), .clock = clock}};

  Json list(const QStringList& domains, const QStringList& all = {}) const {
    // Started as arrays, because a default Json is null and an empty list would not be written as
    // [].
    Json d = Json::array(), a = Json::array();
    for (const QString& n : domains) d.push_back(toStd(n));
    for (const QString& n : all) a.push_back(toStd(n));
    return Json{{"domains", d}, {"all", a}};
  }
};

QStringList qs(std::initializer_list<const char*> l) {
  QStringList out;
  for (const char* s : l) out << QString::fromLatin1(s);
  return out;
}

TEST(NetHosts, WithNoStateTheBuiltInDomainsComeInOrder) {
  Fixture f;
  f.net.load();
  EXPECT_EQ(f.net.hosts(), qs({"main.test", "first.test", "second.test"}));
  EXPECT_EQ(f.net.primary(), QStringLiteral("first.test"));
  EXPECT_EQ(f.net.webHost(), QStringLiteral("first.test"));
  EXPECT_FALSE(f.net.remembered());

  ScopedEnv extra("KESTRO_EXTRA_HOSTS", "x1.test, Second.test");
  // The extra hosts are read at the time of the call, since net was loaded before they were set.
  // Names are trimmed and put in lower case, and second.test, already built in, appears once.
  EXPECT_EQ(f.net.hosts(), qs({"main.test", "first.test", "x1.test", "second.test"}));
}

TEST(NetHosts, AVerifiedListSetsThePrimaryAndTheOrder) {
  Fixture f;
  ASSERT_TRUE(f.net._use(f.signer.document(f.list(qs({"mirror-a.test", "mirror-b.test"})))));
  f.net._worked(QStringLiteral("www.main.test"));
  EXPECT_EQ(f.net.primary(), QStringLiteral("mirror-a.test"));
  // The host that last worked leads, followed by the main domain and the primary host. After that
  // come the first fallback, the rest of the signed list and the second fallback.
  EXPECT_EQ(f.net.hosts(), qs({"www.main.test", "main.test", "mirror-a.test", "first.test", "mirror-b.test", "second.test"}));
  EXPECT_EQ(f.net.webHost(), QStringLiteral("www.main.test"));

  // The main domain first in the list is no primary host.
  ASSERT_TRUE(f.net._use(f.signer.document(f.list(qs({"main.test", "mirror-c.test"})))));
  EXPECT_EQ(f.net.primary(), QStringLiteral("first.test"));
  // first.test now stands in the place of the primary host and is not repeated as a fallback; nor
  // is main.test repeated from the list.
  EXPECT_EQ(f.net.hosts(), qs({"www.main.test", "main.test", "first.test", "mirror-c.test", "second.test"}));
}

TEST(NetHosts, OnlyWellFormedNamesSurvive) {
  Fixture f;
  // A capital letter disqualifies a name instead of being lowered, so ours("all.test") below is
  // true thanks to the second entry. Entries that are not strings are skipped without refusing the
  // document.
  Json l = f.list(qs({"Upper.test", "abc", "a_b.test", "good.test", "x.y", "ok-1.test"}), qs({"All.test", "all.test"}));
  l["domains"].push_back(5);
  l["domains"].push_back(nullptr);
  ASSERT_TRUE(f.net._use(f.signer.document(l)));
  EXPECT_EQ(f.net.signedDomains(), qs({"good.test", "ok-1.test"}));
  EXPECT_TRUE(f.net.ours(QStringLiteral("all.test")));

  // Missing or non-array lists are empty lists, not a refusal.
  ASSERT_TRUE(f.net._use(f.signer.document(Json{{"domains", "good.test"}})));
  // An accepted document replaces both lists, so the names from the earlier one are gone,
  // including those from "all".
  EXPECT_TRUE(f.net.signedDomains().isEmpty());
  EXPECT_FALSE(f.net.ours(QStringLiteral("all.test")));
}

TEST(NetHosts, AHugeListIsCappedAndLogged) {
  Fixture f;
  QStringList many;
  for (int i = 0; i < 5000; ++i) many << QStringLiteral("m%1.test").arg(i);
  const test::LogMark before;
  ASSERT_TRUE(f.net._use(f.signer.document(f.list(many))));
  EXPECT_EQ(f.net.signedDomains(), many.mid(0, Net::kMaxNames));
  const QStringList lines = before.since();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) { return l.contains(QLatin1String("net mirrors: domains")); }));
}

TEST(NetHosts, RefusedDocumentsChangeNothing) {
  Fixture f;
  const Json good = f.signer.document(f.list(qs({"mirror-a.test"})));
  ASSERT_TRUE(f.net._use(good));
  const QString stored = f.data.prefs().get(keys::netMirrors);
  // Moves time on, so a refused document that still updated the stored time would be noticed at
  // the end.
  f.clock.advance(1000);

  const QByteArray payload = toJsonBytes(f.list(qs({"evil.test"})));
  Json changed = f.signer.document(payload);
  std::string p = changed["payload"];
  // The payload stays valid JSON with a well-formed name, "fvil.test", so nothing but the
  // signature check can refuse it.
  p[p.find("evil")] = 'f';  // one byte after signing
  changed["payload"] = p;
  Json shortSig = f.signer.document(payload);
  // Proper Base64 of a signature one byte short, so the length decides and not the decoding. The
  // next case does the same with one byte too many.
  shortSig["sig"] = f.signer.sign(payload).left(63).toBase64().toStdString();
  Json longSig = f.signer.document(payload);
  longSig["sig"] = (f.signer.sign(payload) + '\0').toBase64().toStdString();
  Json notBase64 = f.signer.document(payload);
  // Keeps the length of the text. A lenient decoder that skips foreign characters would not report
  // the two exclamation marks.
  notBase64["sig"] = "!!" + notBase64["sig"].get<std::string>().substr(2);
  Json sigNumber = f.signer.document(payload);
  sigNumber["sig"] = 5;
  Json payloadObject = f.signer.document(payload);
  payloadObject["payload"] = f.list(qs({"evil.test"}));
  SigningKey other;

  struct Case {
    const char* name;
    Json doc;
  };
  const Case cases[] = {
      {"payload changed by one byte", changed},
      {"signature of 63 bytes", shortSig},
      {"signature of 65 bytes", longSig},
      {"signature not Base64", notBase64},
      {"signature a number", sigNumber},
      {"payload an object", payloadObject},
      {"no signature", Json{{"payload", payload.toStdString()}}},
      {"another key's signature", other.document(payload)},
      {"signed text that is not JSON", f.signer.document(QByteArray("evil.test"))},
      {"signed JSON that is not an object", f.signer.document(QByteArray(R"(["evil.test"])"))},
      {"not an object", Json::array({payload.toStdString()})},
  };
  // A refusal must leave the earlier list in force, not just return false, so the state is checked
  // after each case.
  for (const Case& c : cases) {
    EXPECT_FALSE(f.net._use(c.doc)) << c.name;
    EXPECT_EQ(f.net.signedDomains(), qs({"mirror-a.test"})) << c.name;
    EXPECT_FALSE(f.net.ours(QStringLiteral("evil.test"))) << c.name;
  }
  EXPECT_EQ(f.data.prefs().get(keys::netMirrors), stored);
  EXPECT_EQ(f.data.prefs().get(keys::netMirrorsAt), f.clock.nowMs() - 1000);
}

TEST(NetHosts, WhichHostsAreOurs) {
  Fixture f;
  ScopedEnv extra("KESTRO_EXTRA_HOSTS", "x1.test");
  ASSERT_TRUE(f.net._use(f.signer.document(f.list(qs({"mirror-a.test"}), qs({"only-all.test"})))));
  for (const char* h : {"main.test", "www.main.test", "WWW.Main.Test", "first.test", "second.test", "x1.test",
                        "mirror-a.test", "www.mirror-a.test", "only-all.test"})
    EXPECT_TRUE(f.net.ours(QString::fromLatin1(h))) << h;
  for (const char* h : {"other.test", "www.www.main.test", "api.main.test", "main.test.evil", "sub.first.test"})
    EXPECT_FALSE(f.net.ours(QString::fromLatin1(h))) << h;
}

TEST(NetHosts, ARememberedHostThatLeftTheListIsForgotten) {
  Fixture f;
  ASSERT_TRUE(f.net._use(f.signer.document(f.list(qs({"mirror-a.test"})))));
  f.net._worked(QStringLiteral("mirror-a.test"));
  EXPECT_EQ(f.data.prefs().get(keys::netHost), QStringLiteral("mirror-a.test"));
  ASSERT_TRUE(f.net._use(f.signer.document(f.list(qs({"mirror-b.test"})))));
  EXPECT_FALSE(f.net.remembered());
  // Only in memory: the stored host is replaced when the next host answers.
  EXPECT_EQ(f.data.prefs().get(keys::netHost), QStringLiteral("mirror-a.test"));

  f.net._worked(QStringLiteral("main.test"));
  ASSERT_TRUE(f.net._use(f.signer.document(f.list(qs({"mirror-c.test"})))));
  // main.test is not in the new list either, but it is built in and so stays remembered.
  EXPECT_EQ(f.net.remembered(), QStringLiteral("main.test"));
  f.net._worked(QStringLiteral("mirror-c.test"));
  ASSERT_TRUE(f.net._use(f.signer.document(f.list(qs({"mirror-d.test"}), qs({"mirror-c.test"})))));
  EXPECT_EQ(f.net.remembered(), QStringLiteral("mirror-c.test"));  // still ours through "all"
}

TEST(NetHosts, StateSurvivesARestartAndIsReverifiedOnLoad) {
  Fixture f;
  f.clock.advance(Net::kMainDueMs + 1);
  ASSERT_TRUE(f.net._use(f.signer.document(f.list(qs({"mirror-a.test"})))));
  f.net._worked(QStringLiteral("mirror-a.test"));
  f.net._triedMain();
  const qint64 at = f.clock.nowMs();

  // Shares the preferences and the clock with the first Net but none of its memory, so whatever it
  // knows after load was read from the store.
  Net again({.prefs = f.data.prefs(), .clock = f.clock});
  again.load();
  EXPECT_EQ(again.signedDomains(), qs({"mirror-a.test"}));
  EXPECT_EQ(again.remembered(), QStringLiteral("mirror-a.test"));
  EXPECT_EQ(again.mainAtMs(), at);
  EXPECT_EQ(again.mirrorsAtMs(), at);
  // load works once: a changed store is not read again.
  test::run(f.data.prefs().set(keys::netHost, QStringLiteral("second.test")));
  again.load();
  EXPECT_EQ(again.remembered(), QStringLiteral("mirror-a.test"));

  // After the key changed, the stored list no longer verifies and is ignored.
  SigningKey newKey;
  // Replaces the fixture's key until the end of the test. The stored signature was made with the
  // old key, so load must not take the list over and the primary host falls back to the built-in
  // one.
  ScopedEnv key("KESTRO_MIRROR_KEY", newKey.publicBase64());
  Net rekeyed({.prefs = f.data.prefs(), .clock = f.clock});
  rekeyed.load();
  EXPECT_TRUE(rekeyed.signedDomains().isEmpty());
  EXPECT_EQ(rekeyed.primary(), QStringLiteral("first.test"));
}

TEST(NetHosts, MainDomainScheduleAndItsFiveMinuteGuard) {
  Fixture f;
  f.net.load();
  EXPECT_TRUE(f.net._mainDue());  // never tried
  f.net._triedMain();
  const qint64 first = f.clock.nowMs();
  EXPECT_EQ(f.net.mainAtMs(), first);
  EXPECT_EQ(f.data.prefs().get(keys::netMainAt), first);
  EXPECT_FALSE(f.net._mainDue());

  // One millisecond before the gap has passed, another attempt does not move the recorded time; at
  // exactly the gap it does.
  f.clock.advance(Net::kMainRecordGapMs - 1);
  f.net._triedMain();
  EXPECT_EQ(f.net.mainAtMs(), first);
  f.clock.advance(1);
  f.net._triedMain();
  EXPECT_EQ(f.net.mainAtMs(), first + Net::kMainRecordGapMs);

  // The six hours run from the second recorded attempt, which was made at the current clock time.
  f.clock.advance(Net::kMainDueMs);
  EXPECT_FALSE(f.net._mainDue());  // exactly 6 hours: not more
  f.clock.advance(1);
  EXPECT_TRUE(f.net._mainDue());
}

TEST(NetHosts, AMirrorRefreshIsDueOnceInSixHours) {
  Fixture f;
  f.net.load();
  // Asking has a side effect: a true answer also marks the refresh as started, so the same
  // question straight afterwards is answered with false. Call it only when a fetch will follow.
  EXPECT_TRUE(f.net._mirrorsDue());
  EXPECT_FALSE(f.net._mirrorsDue());  // the first trigger marked it, even if its fetch fails
  f.clock.advance(Net::kMirrorsEveryMs - 1);
  EXPECT_FALSE(f.net._mirrorsDue());
  f.clock.advance(1);
  // Due at exactly the interval, unlike the main domain check, which needs one millisecond more.
  EXPECT_TRUE(f.net._mirrorsDue());

  // At the next start the stored time decides.
  test::run(f.data.prefs().set(keys::netMirrorsAt, f.clock.nowMs() - Net::kMirrorsEveryMs - 1));
  Net next({.prefs = f.data.prefs(), .clock = f.clock});
  next.load();
  EXPECT_TRUE(next._mirrorsDue());
  test::run(f.data.prefs().set(keys::netMirrorsAt, f.clock.nowMs() - 1000));
  Net recent({.prefs = f.data.prefs(), .clock = f.clock});
  recent.load();
  EXPECT_FALSE(recent._mirrorsDue());
}

}  // namespace
}  // namespace kestro
