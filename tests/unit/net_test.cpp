#include <gtest/gtest.h>

#include "kit/prefs.h"
#include "net.h"
#include "test_support.h"

namespace kestro {
namespace {

TEST(NetClient, CdnRanges) {
  struct Case {
    const char* address;
    bool cdn;
  };
  // Each range's first and last address, and the neighbours just outside.
  const Case cases[] = {
      {"104.16.0.0", true},      {"104.31.255.255", true},  {"104.15.255.255", false}, {"104.32.0.0", false},
      {"172.64.0.0", true},      {"172.71.255.255", true},  {"172.63.255.255", false}, {"172.72.0.0", false},
      {"188.114.96.0", true},    {"188.114.111.255", true}, {"188.114.95.255", false}, {"188.114.112.0", false},
      {"162.158.0.0", true},     {"162.159.255.255", true}, {"162.157.255.255", false}, {"162.160.0.0", false},
      {"141.101.64.0", true},    {"141.101.127.255", true}, {"141.101.63.255", false}, {"141.101.128.0", false},
      {"108.162.192.0", true},   {"108.162.255.255", true}, {"108.162.191.255", false},
      {"190.93.240.0", true},    {"190.93.255.255", true},  {"190.93.239.255", false},
      {"198.41.128.0", true},    {"198.41.255.255", true},  {"198.41.127.255", false},
      {"173.245.48.0", true},    {"173.245.63.255", true},  {"173.245.47.255", false}, {"173.245.64.0", false},
      {"1.1.1.1", false},
      // IPv6 never, not even the CDN's own.
      {"2606:4700::6810:1", false}, {"::ffff:104.16.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NetClient::cloudflare(QHostAddress(QString::fromLatin1(c.address))), c.cdn) << c.address;

  // Tests put loopback stand-ins in the ranges.
  test::ScopedEnv ranges("KESTRO_CDN_RANGES", "127.0.0.4/30");
  EXPECT_TRUE(NetClient::cloudflare(QHostAddress(QStringLiteral("127.0.0.7"))));
  EXPECT_FALSE(NetClient::cloudflare(QHostAddress(QStringLiteral("127.0.0.8"))));
  EXPECT_FALSE(NetClient::cloudflare(QHostAddress(QStringLiteral("104.16.0.1"))));
}

TEST(NetClient, FrontedBackendHostsGetTheCdnEdgesAfterTheirOwnAddresses) {
  test::ScopedEnv main("KESTRO_MAIN_DOMAIN", "main.test");
  test::ScopedEnv first("KESTRO_FALLBACK1_DOMAIN", "first.test");
  test::ScopedEnv second("KESTRO_FALLBACK2_DOMAIN", "second.test");
  test::ScopedEnv extra("KESTRO_EXTRA_HOSTS", "mirror.test,www.mirror.test");
  test::ScopedEnv edges("KESTRO_CDN_EDGES", "104.16.132.229,104.16.133.229,172.64.155.249");
  test::FreshData data;
  ManualClock clock;
  Net net({.prefs = data.prefs(), .clock = clock});
  const auto list = [](std::initializer_list<const char*> l) {
    QList<QHostAddress> out;
    for (const char* a : l) out << QHostAddress(QString::fromLatin1(a));
    return out;
  };
  const QList<QHostAddress> allEdges = list({"104.16.132.229", "104.16.133.229", "172.64.155.249"});
  struct Case {
    const char* host;
    QList<QHostAddress> resolved;
    QList<QHostAddress> tried;
  };
  const Case cases[] = {
      // Every address in the CDN's ranges: the edges follow, without the one already there.
      {"mirror.test", list({"104.16.133.229", "104.21.1.1"}), list({"104.16.133.229", "104.21.1.1", "104.16.132.229", "172.64.155.249"})},
      // One address outside the ranges: not fronted.
      {"mirror.test", list({"104.21.1.1", "203.0.113.5"}), list({"104.21.1.1", "203.0.113.5"})},
      // Nothing resolved: not fronted, unless the name says so.
      {"mirror.test", {}, {}},
      {"main.test", {}, allEdges},
      // Under the second domain, but not one of the backend's own hosts.
      {"api.second.test", {}, {}},
      {"www.main.test", list({"198.51.100.1"}), list({"198.51.100.1", "104.16.132.229", "104.16.133.229", "172.64.155.249"})},
      // The first fallback domain never, even on CDN addresses.
      {"first.test", list({"104.21.1.1"}), list({"104.21.1.1"})},
      // A fronted name that is not the backend's own gets nothing.
      {"elsewhere.test", list({"104.21.1.1"}), list({"104.21.1.1"})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NetClient::_withEdges(net, QString::fromLatin1(c.host), c.resolved), c.tried) << c.host;
}

}  // namespace
}  // namespace kestro
