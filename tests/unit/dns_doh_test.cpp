// The resolver's DNS-over-HTTPS step against stand-in endpoints on loopback addresses.
#include <gtest/gtest.h>

#include <QFile>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>

#include "dns.h"
#include "support/doh_stand_in.h"
#include "support/fake_resolver.h"
#include "test_support.h"

namespace kestro {
namespace {

using test::DohStandIn;
using test::FakeResolver;
using test::ScopedEnv;

QStringList texts(const QList<QHostAddress>& list) {
  QStringList out;
  for (const QHostAddress& a : list) out << a.toString();
  return out;
}

// The test CA, trusted through KESTRO_CA_FILE, and the endpoints the resolver asks.
struct Endpoints {
  test::TestCa ca;
  QTemporaryDir dir;
  std::optional<ScopedEnv> caEnv, urlsEnv;
  std::vector<std::unique_ptr<DohStandIn>> list;

  explicit Endpoints(int n) {
    const QString path = dir.path() + QStringLiteral("/ca.pem");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(ca.pem());
    f.close();
    caEnv.emplace("KESTRO_CA_FILE", path.toUtf8());
    QStringList urls;
    for (int i = 0; i < n; ++i) {
      list.push_back(std::make_unique<DohStandIn>(ca, QStringLiteral("127.0.0.%1").arg(2 + i)));
      urls << list.back()->url();
    }
    urlsEnv.emplace("KESTRO_DOH_URLS", urls.join(QLatin1Char(',')).toUtf8());
  }
  DohStandIn& operator[](int i) { return *list[size_t(i)]; }
};

using test::pumpUntil;

template <class T>
bool settles(TaskProbe<T>& probe) {
  return pumpUntil([&] { return probe.done(); });
}

// Real time for loopback traffic that nothing observable marks (a head reaching the client).
void letTrafficFlow() {
  pumpUntil([] { return false; }, 300);
}

TEST(DnsOverHttps, FirstUsableAnswerWinsWithoutWaitingForStalledEndpoints) {
  Endpoints e(3);
  e[0].empty();
  e[1].stall();
  e[2].answer({QStringLiteral("203.0.113.7"), QStringLiteral("203.0.113.8")});
  ManualClock clock;
  FakeResolver system;
  Dns dns({.system = system, .clock = clock});
  TaskProbe<QList<QHostAddress>> probe(dns.doh(QStringLiteral("api.example")));
  ASSERT_TRUE(settles(probe));  // the clock never moved: nobody waited for the stalled one
  EXPECT_EQ(texts(probe.get()), (QStringList{QStringLiteral("203.0.113.7"), QStringLiteral("203.0.113.8")}));
  // The JSON API's question and media type.
  ASSERT_EQ(e[2].record().requests.size(), 1);
  const test::TestRequest& r = e[2].record().requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/dns-query?name=api.example&type=A");
  EXPECT_EQ(r.header("accept"), "application/dns-json");
  // The stalled endpoint's connection is ended rather than left open.
  EXPECT_TRUE(pumpUntil([&] { return e[1].open() == 0; }));
}

TEST(DnsOverHttps, AllEmptyAnswersGiveNothingAtOnce) {
  Endpoints e(3);
  for (int i = 0; i < 3; ++i) e[i].empty();
  ManualClock clock;
  FakeResolver system;
  Dns dns({.system = system, .clock = clock});
  TaskProbe<QList<QHostAddress>> probe(dns.doh(QStringLiteral("api.example")));
  ASSERT_TRUE(settles(probe));
  EXPECT_TRUE(probe.get().isEmpty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e[i].record().requests.size(), 1);
}

TEST(DnsOverHttps, AStalledEndpointIsGivenUpAfterSixSeconds) {
  Endpoints e(2);
  e[0].empty();
  e[1].stall();
  ManualClock clock;
  FakeResolver system;
  Dns dns({.system = system, .clock = clock});
  TaskProbe<QList<QHostAddress>> probe(dns.doh(QStringLiteral("api.example")));
  ASSERT_TRUE(pumpUntil([&] { return !e[1].record().requests.isEmpty(); }));
  clock.advance(Dns::kDohStepMs - 1);
  EXPECT_FALSE(probe.done());
  clock.advance(1);
  ASSERT_TRUE(settles(probe));
  EXPECT_TRUE(probe.get().isEmpty());
}

// A head that comes late and a body that never does would keep one endpoint busy for 6 s
// per step; the whole look-up still ends at 7 s.
TEST(DnsOverHttps, TheWholeLookUpEndsAfterSevenSeconds) {
  Endpoints e(2);
  e[0].empty();
  e[1].headThenStall();
  ManualClock clock;
  FakeResolver system;
  Dns dns({.system = system, .clock = clock});
  TaskProbe<QList<QHostAddress>> probe(dns.doh(QStringLiteral("api.example")));
  ASSERT_TRUE(pumpUntil([&] { return !e[1].record().requests.isEmpty(); }));
  clock.advance(5'000);
  e[1].release();
  letTrafficFlow();
  clock.advance(Dns::kDohOverallMs - 5'000 - 1);
  EXPECT_FALSE(probe.done());
  clock.advance(1);
  ASSERT_TRUE(settles(probe));
  EXPECT_TRUE(probe.get().isEmpty());
}

TEST(DnsOverHttps, MalformedAnswersGiveNothing) {
  // Padding that pushes a valid answer past the read bound.
  const QByteArray huge = R"({"Status":0,"Comment":")" + QByteArray(int(Dns::kDohMaxBody), 'a') +
                          R"(","Answer":[{"type":1,"data":"203.0.113.7"}]})";
  struct Case {
    const char* name;
    QByteArray body;
  };
  const Case cases[] = {
      {"data not an address", R"({"Answer":[{"type":1,"data":"not-an-ip"}]})"},
      {"data in a short form", R"({"Answer":[{"type":1,"data":"203.1"}]})"},
      {"data with leading zeros", R"({"Answer":[{"type":1,"data":"203.000.113.7"}]})"},
      {"data IPv6 in an A record", R"({"Answer":[{"type":1,"data":"2606:4700::1"}]})"},
      {"data a number", R"({"Answer":[{"type":1,"data":3405803783}]})"},
      {"type a string", R"({"Answer":[{"type":"1","data":"203.0.113.7"}]})"},
      {"only a CNAME", R"({"Answer":[{"type":5,"data":"203.0.113.7"}]})"},
      {"only poisoned", R"({"Answer":[{"type":1,"data":"10.10.34.35"}]})"},
      {"Answer not a list", R"({"Answer":{"type":1,"data":"203.0.113.7"}})"},
      {"not an object", R"([{"type":1,"data":"203.0.113.7"}])"},
      {"not JSON", "203.0.113.7"},
      {"invalid UTF-8", "{\"Comment\":\"\xff\",\"Answer\":[{\"type\":1,\"data\":\"203.0.113.7\"}]}"},
      {"huge body", huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints e(1);
    e[0].body(c.body);
    ManualClock clock;
    FakeResolver system;
    Dns dns({.system = system, .clock = clock});
    TaskProbe<QList<QHostAddress>> probe(dns.doh(QStringLiteral("api.example")));
    ASSERT_TRUE(settles(probe));
    EXPECT_TRUE(probe.get().isEmpty()) << texts(probe.get()).join(QLatin1Char(' ')).toStdString();
  }
  // The same records among good ones: only the usable ones are kept.
  Endpoints e(1);
  e[0].body(R"({"Answer":[{"type":5,"data":"cdn.example."},{"type":1,"data":"10.10.34.35"},)"
            R"({"type":1,"data":"203.0.113.7"},{"type":1,"data":"203.1"},{"type":1,"data":"198.51.100.3"}]})");
  ManualClock clock;
  FakeResolver system;
  Dns dns({.system = system, .clock = clock});
  EXPECT_EQ(texts(test::run(dns.doh(QStringLiteral("api.example")))),
            (QStringList{QStringLiteral("203.0.113.7"), QStringLiteral("198.51.100.3")}));
}

// A poisoned system answer for a name without fixed addresses: DNS over HTTPS takes its place,
// and the answer is cached.
TEST(DnsOverHttps, ReplacesAPoisonedSystemAnswerAndIsCached) {
  Endpoints e(2);
  e[0].stall();
  e[1].answer({QStringLiteral("198.51.100.20")});
  ManualClock clock;
  FakeResolver system;
  system.answers[QStringLiteral("mirror.example")] = {QStringLiteral("10.10.34.35")};
  Dns dns({.system = system, .clock = clock});
  TaskProbe<QList<QHostAddress>> probe(dns.resolve(QStringLiteral("mirror.example")));
  ASSERT_TRUE(settles(probe));
  EXPECT_EQ(texts(probe.get()), QStringList{QStringLiteral("198.51.100.20")});
  EXPECT_EQ(texts(test::run(dns.resolve(QStringLiteral("mirror.example")))), QStringList{QStringLiteral("198.51.100.20")});
  EXPECT_EQ(e[1].record().requests.size(), 1);
  EXPECT_EQ(system.asked.size(), 1);
}

}  // namespace
}  // namespace kestro
