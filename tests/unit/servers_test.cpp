// Server records: made from links, identified by link, grouped for the best latency.
#include <gtest/gtest.h>

#include "servers.h"

using namespace kestro;

// Covers the two kinds of record fromLink() makes. A proxy link fills url and takes its host from
// there; a WireGuard link leaves url empty, so host() has to take the address from the tunnel's
// endpoint.
TEST(Server, FromLinks) {
  const auto proxy = Server::fromLink(7, QStringLiteral("🇩🇪 Germany"), QStringLiteral("trojan://pw@t.example.com:443"));
  EXPECT_EQ(proxy->id, 7);
  EXPECT_FALSE(proxy->isWireguard());
  ASSERT_TRUE(proxy->url.has_value());
  EXPECT_EQ(proxy->host(), QStringLiteral("t.example.com"));
  EXPECT_FALSE(proxy->ping.has_value());

  // The endpoint is IPv6 in brackets with a port: host() must drop both and give 2001:db8::2.
  const QString conf = QStringLiteral(
      "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.0.0.2\n"
      "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = [2001:db8::2]:51820\n");
  const auto wg = Server::fromLink(-3, QStringLiteral("WG"), WgConfig::toLink(conf, QStringLiteral("WG")));
  EXPECT_TRUE(wg->isWireguard());
  EXPECT_FALSE(wg->url.has_value());
  EXPECT_EQ(wg->host(), QStringLiteral("2001:db8::2"));

  // Identity is the link alone.
  const auto same = Server::fromLink(9, QStringLiteral("other name"), QStringLiteral("trojan://pw@t.example.com:443"));
  // The ids (7 and 9) and the names differ while the link text is the same, so equality must not
  // look at either.
  EXPECT_TRUE(*proxy == *same);
  EXPECT_FALSE(*proxy == *wg);

  EXPECT_THROW(Server::fromLink(1, QString(), QStringLiteral("wireguard://broken!")), WgFormatError);
  EXPECT_THROW(Server::fromLink(1, QString(), QStringLiteral("ftp://x")), LinkError);
}

TEST(ServerGroup, BestIgnoresMissingAndFailedPings) {
  ServerGroup g;
  EXPECT_FALSE(g.best().has_value());
  // Absent, 0 and -1 do not count as measured; of the remaining 240, 85 and 1000 the smallest
  // wins.
  for (const std::optional<int> ping : {std::optional<int>(), std::optional<int>(0), std::optional<int>(-1),
                                        std::optional<int>(240), std::optional<int>(85), std::optional<int>(1000)}) {
    auto s = Server::fromLink(1, QString(), QStringLiteral("socks://h.example.com:%1").arg(g.servers.size() + 1));
    s->ping = ping;
    g.servers << s;
  }
  EXPECT_EQ(g.best(), 85);
  ServerGroup none;
  for (int p : {0, -5}) {
    // p + 10 gives ports 10 and 5, so both links stay valid although the pings are not positive.
    auto s = Server::fromLink(1, QString(), QStringLiteral("socks://h.example.com:%1").arg(p + 10));
    s->ping = p;
    none.servers << s;
  }
  EXPECT_FALSE(none.best().has_value());
}
