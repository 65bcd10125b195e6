/*
 * Runs the resolver's steps against a fake system resolver: address literals, filtering of system
 * answers, fixed addresses for backend domains, the time limit and the cache. Each resolving test
 * builds a Dns from a FakeResolver, whose answers it sets and whose asked list it may check, and a
 * ManualClock, so limits and cache ages pass only when the test moves the clock. Environment
 * overrides are put in place before the Dns is built and last until the test ends. A look-up that
 * finds nothing usable would go on to DNS over HTTPS, so tests that can get there hold a NoDoh.
 */
#include <gtest/gtest.h>

#include "dns.h"
#include "kit/log.h"
#include "kit/settings.h"
#include "support/fake_resolver.h"
#include "test_support.h"

namespace kestro {
namespace {

using test::FakeResolver;
using test::ScopedEnv;

// Keeps order and duplicates, so the comparisons below check both.
QStringList texts(const QList<QHostAddress>& list) {
  QStringList out;
  for (const QHostAddress& a : list) out << a.toString();
  return out;
}

// Nothing here may reach a real DNS-over-HTTPS endpoint: a closed loopback port refuses at once.
struct NoDoh {
  ScopedEnv doh{"KESTRO_DOH_URLS", "https://127.0.0.1:1/dns-query"};
};

TEST(Dns, BogusAddresses) {
  struct Case {
    const char* address;
    bool bogus;
  };
  const Case cases[] = {
      {"0.1.2.3", true},       {"10.10.34.35", true},    {"127.0.0.1", true},      {"127.255.0.9", true},
      {"224.0.0.1", true},     {"255.255.255.255", true}, {"100.64.0.1", true},     {"100.127.255.255", true},
      {"169.254.1.1", true},   {"172.16.0.1", true},     {"172.31.255.255", true}, {"192.168.1.1", true},
      {"::1", true},           {"fe80::1", true},        {"fc00::1", true},        {"fd12:3456::1", true},
      {"::ffff:10.0.0.1", true},
      // Just outside every range.
      {"1.1.1.1", false},      {"9.255.255.255", false}, {"11.0.0.1", false},      {"100.63.255.255", false},
      {"100.128.0.0", false},  {"126.255.255.255", false}, {"128.0.0.1", false},   {"169.253.255.255", false},
      {"172.15.255.255", false}, {"172.32.0.0", false},  {"192.167.255.255", false}, {"192.169.0.0", false},
      {"223.255.255.255", false}, {"104.16.1.1", false}, {"2606:4700::1111", false}, {"fe00::1", false},
      {"::ffff:104.16.1.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Dns::bogus(QHostAddress(QString::fromLatin1(c.address))), c.bogus) << c.address;
}

TEST(Dns, AnIpLiteralBypassesEveryStep) {
  ManualClock clock;
  FakeResolver system;
  Dns dns({.system = system, .clock = clock});
  // Even a loopback literal: the caller named the address itself.
  EXPECT_EQ(texts(test::run(dns.resolve(QStringLiteral("127.0.0.7")))), QStringList{QStringLiteral("127.0.0.7")});
  EXPECT_EQ(texts(test::run(dns.resolve(QStringLiteral("2606:4700::1")))), QStringList{QStringLiteral("2606:4700::1")});
  EXPECT_TRUE(system.asked.isEmpty());
}

TEST(Dns, SystemAnswerKeepsOnlyUsableAddresses) {
  NoDoh noDoh;
  ManualClock clock;
  FakeResolver system;
  system.answers[QStringLiteral("api.example")] = {QStringLiteral("10.10.34.35"), QStringLiteral("93.184.216.34"),
                                                     QStringLiteral("127.0.0.1"), QStringLiteral("93.184.216.34"),
                                                     QStringLiteral("198.51.100.4")};
  Dns dns({.system = system, .clock = clock});
  EXPECT_EQ(texts(test::run(dns.resolve(QStringLiteral("api.example")))),
            (QStringList{QStringLiteral("93.184.216.34"), QStringLiteral("198.51.100.4")}));
}

// A poisoned or empty system answer for a backend domain gives its fixed addresses.
TEST(Dns, BackendDomainsFallBackToTheirFixedAddresses) {
  NoDoh noDoh;
  ScopedEnv main("KESTRO_MAIN_DOMAIN", "main.example");
  ScopedEnv f1("KESTRO_FALLBACK1_DOMAIN", "first.example");
  ScopedEnv f2("KESTRO_FALLBACK2_DOMAIN", "second.example");
  // The three lists share no address, so a result shows which domain was matched.
  ScopedEnv mainIps("KESTRO_MAIN_DOMAIN_IPS", "104.16.0.1,104.16.0.2");
  ScopedEnv f1Ips("KESTRO_FALLBACK1_DOMAIN_IPS", "198.51.100.1");
  ScopedEnv f2Ips("KESTRO_FALLBACK2_DOMAIN_IPS", "104.16.0.3,104.16.0.4");
  struct Case {
    const char* host;
    QStringList want;
  };
  // Matching ignores case. The main and second fallback domains also cover their www name, but no
  // other subdomain such as api.main.example.
  const Case cases[] = {
      {"main.example", {"104.16.0.1", "104.16.0.2"}},
      {"www.main.example", {"104.16.0.1", "104.16.0.2"}},
      {"Main.Example", {"104.16.0.1", "104.16.0.2"}},
      {"second.example", {"104.16.0.3", "104.16.0.4"}},
      {"www.second.example", {"104.16.0.3", "104.16.0.4"}},
      {"first.example", {"198.51.100.1"}},
      // Only the first fallback domain itself has an address; anything else goes on to DoH.
      {"www.first.example", {}},
      {"api.main.example", {}},
      {"other.example", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // A new clock, resolver and Dns for each row, so no cached answer carries over.
    ManualClock clock;
    FakeResolver system;
    system.answers[QString::fromLatin1(c.host)] = {QStringLiteral("10.10.34.35")};  // poisoned
    Dns dns({.system = system, .clock = clock});
    // Must come before the look-up, whose log lines are searched below.
    const test::LogMark before;
    EXPECT_EQ(texts(test::run(dns.resolve(QString::fromLatin1(c.host)))), c.want);
    const QStringList lines = before.lines();
    const QString line = QStringLiteral("dns ") + QString::fromLatin1(c.host) + QStringLiteral(": system answer unusable, Cloudflare IPs");
    // The log line has to appear exactly when fixed addresses are expected. Only its end is
    // compared, so text in front of the message doesn't matter.
    EXPECT_EQ(std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.endsWith(line); }), !c.want.isEmpty());
  }
  // A usable system answer wins over the fixed addresses.
  ManualClock clock;
  FakeResolver system;
  // Not one of the fixed addresses set above, so the result can't be mistaken for the fallback.
  system.answers[QStringLiteral("main.example")] = {QStringLiteral("203.0.113.9")};
  Dns dns({.system = system, .clock = clock});
  EXPECT_EQ(texts(test::run(dns.resolve(QStringLiteral("main.example")))), QStringList{QStringLiteral("203.0.113.9")});
}

TEST(Dns, ASilentSystemResolverIsGivenFourSeconds) {
  NoDoh noDoh;
  ScopedEnv main("KESTRO_MAIN_DOMAIN", "main.example");
  ScopedEnv mainIps("KESTRO_MAIN_DOMAIN_IPS", "104.16.0.1,104.16.0.2");
  ManualClock clock;
  FakeResolver system;
  // The resolver never answers, so only the time limit can end this step.
  system.stall = true;
  Dns dns({.system = system, .clock = clock});
  TaskProbe<QList<QHostAddress>> probe(dns.resolve(QStringLiteral("main.example")));
  clock.advance(3'999);
  EXPECT_FALSE(probe.done());
  clock.advance(1);
  // Adds no time; it only gives the steps after the limit up to ten more rounds to finish. The
  // total stays at exactly 4000 ms.
  for (int i = 0; i < 10 && !probe.done(); ++i) clock.advance(0);
  ASSERT_TRUE(probe.done());
  EXPECT_EQ(texts(probe.get()), (QStringList{QStringLiteral("104.16.0.1"), QStringLiteral("104.16.0.2")}));
}

TEST(Dns, NonEmptyAnswersAreCachedForTwentyMinutes) {
  NoDoh noDoh;
  ManualClock clock;
  FakeResolver system;
  system.answers[QStringLiteral("api.example")] = {QStringLiteral("93.184.216.34")};
  Dns dns({.system = system, .clock = clock});
  EXPECT_EQ(texts(test::run(dns.resolve(QStringLiteral("api.example")))), QStringList{QStringLiteral("93.184.216.34")});
  // A changed system answer tells a cached result (.34) from a fresh one (.35).
  system.answers[QStringLiteral("api.example")] = {QStringLiteral("93.184.216.35")};
  clock.advance(Dns::kCacheMs - 1);
  // Every hit gives the cached addresses, not only the first one.
  for (int hit = 0; hit < 3; ++hit)
    EXPECT_EQ(texts(test::run(dns.resolve(QStringLiteral("api.example")))), QStringList{QStringLiteral("93.184.216.34")}) << hit;
  EXPECT_EQ(system.asked.size(), 1);
  // The entry's age is now exactly kCacheMs, which already counts as expired. The three hits one
  // millisecond earlier didn't extend its life.
  clock.advance(1);
  EXPECT_EQ(texts(test::run(dns.resolve(QStringLiteral("api.example")))), QStringList{QStringLiteral("93.184.216.35")});
  EXPECT_EQ(system.asked.size(), 2);

  // Nothing found is not remembered: the next look-up asks again.
  EXPECT_TRUE(test::run(dns.resolve(QStringLiteral("gone.example"))).isEmpty());
  // The clock doesn't move between the two look-ups, so a remembered empty result would hide this
  // address.
  system.answers[QStringLiteral("gone.example")] = {QStringLiteral("198.51.100.8")};
  EXPECT_EQ(texts(test::run(dns.resolve(QStringLiteral("gone.example")))), QStringList{QStringLiteral("198.51.100.8")});
}

}  // namespace
}  // namespace kestro
