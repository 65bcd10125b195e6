#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestro
