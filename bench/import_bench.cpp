// Import speed: a 10,000-link subscription body (mixed protocols, Base64), pasted and fetched
// from a server on 127.0.0.1, and a ZIP archive with 500 WireGuard files. Prints ms per import
// and the peak resident memory. Goal: under 300 ms for 10,000 links.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "net.h"
#include "support/http_test_server.h"
#include "support/zip_writer.h"
#include "test_support.h"
#include "local_services.h"
#include "bench_support.h"

using namespace kestro;
using LS = LocalServices;

using kestro::bench::peakRssKb;

namespace {

const QString kId = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");

// Deals the five protocols out in turn, so 10,000 links hold 2,000 of each, every one with its own
// host. For i = 255 the host is s255.example.com and the name ends in ks_0000ff, the number in hex
// padded to six digits.
QString link(int i) {
  const QString host = QStringLiteral("s%1.example.com").arg(i);
  const QString name = QStringLiteral("Server%20%1%20%F0%9F%91%A4%20ks_%2").arg(i).arg(i, 6, 16, QLatin1Char('0'));
  switch (i % 5) {
    case 0:
      // Host and name go in through one arg() call, which replaces all markers in a single pass.
      // The name holds escapes such as %20 and %91, which a further chained arg() could take for
      // markers.
      return QStringLiteral("vless://%1@%2:443?encryption=none&security=tls&sni=%2&type=ws&path=/ws#%3").arg(kId, host, name);
    case 1: {
      // The port is a string here, and the name is plain text without percent escapes, because it
      // travels inside the JSON and not in a URL fragment.
      const Json body = {{"v", "2"}, {"ps", toStd(QStringLiteral("vm %1").arg(i))}, {"add", toStd(host)}, {"port", "443"},
                         {"id", toStd(kId)}, {"net", "tcp"}, {"tls", "tls"}};
      return QStringLiteral("vmess://") + QString::fromLatin1(QByteArray::fromStdString(body.dump()).toBase64());
    }
    case 2:
      return QStringLiteral("trojan://secret%1@%2:443?sni=%2#%3").arg(i).arg(host, name);
    case 3:
      return QStringLiteral("ss://%1@%2:8388#%3")
          .arg(QString::fromLatin1(QByteArray("chacha20-ietf-poly1305:pw").toBase64()), host, name);
    default:
      return QStringLiteral("hysteria2://pw@%1:443?sni=%1#%2").arg(host, name);
  }
}

QString wg(int i) {
  return QStringLiteral("[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.7.%1.%2/32\n"
                        "DNS = 1.1.1.1\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                        "Endpoint = wg%3.example.com:51820\nAllowedIPs = 0.0.0.0/0\n")
      .arg(i / 250)
      .arg(i % 250 + 1)
      .arg(i);
}

// Runs an import `rounds` times on an empty list; prints min and median ms.
template <class F>
void measure(const char* what, int rounds, F importOnce) {
  // rounds must be at least 1, since the first and the middle element are read without a check.
  // With five rounds the median is the third fastest. The server count printed is that of the last
  // round.
  std::vector<double> ms;
  int servers = 0;
  for (int i = 0; i < rounds; ++i) {
    // A new store and new services for each round keep earlier imports from affecting the time.
    // Both are set up before the clock starts and torn down after it is read, and the store is
    // declared first because the services use it until they are destroyed.
    MemorySecureStore store;
    // Nothing listens on port 9: subscriptions go directly.
    LS local({.secure = store, .net = {.plainProxy = ProxyChoice::thenDirect(QStringLiteral("127.0.0.1"), 9)}});
    QElapsedTimer t;
    t.start();
    servers = importOnce(local);
    ms.push_back(double(t.nsecsElapsed()) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s %6d servers  min %8.1f ms  median %8.1f ms\n", what, servers, ms.front(), ms[ms.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show up as they come
  test::FreshData data;

  QStringList links;
  for (int i = 0; i < 10'000; ++i) links << link(i);
  // The whole list is encoded once more, so the vmess links are Base64 inside Base64 and the
  // import has to decode both layers.
  const QByteArray body = links.join(QLatin1Char('\n')).toUtf8().toBase64();
  const QString pasted = QString::fromLatin1(body);
  std::printf("subscription body: %lld bytes of Base64\n", qint64(body.size()));
  measure("10,000 links, pasted Base64", 5, [&](LS& local) {
    runSync(local.importText(pasted));
    // Reads the count from the last item in the list, so an import that adds nothing would leave
    // back() without an element.
    return int(local.items().back()->at("servers").size());
  });

  // The handler holds body by reference; body is declared earlier in main() and so outlives the
  // server. The server runs in this process, so its work on the shared event loop is part of the
  // measured time.
  test::TestServer server([&body](std::shared_ptr<test::TestConn> c, test::TestRequest) -> QCoro::Task<> {
    c->respond(200, body);
    co_return;
  });
  const QString url = server.origin() + QStringLiteral("/sub");
  measure("10,000 links, subscription over HTTP", 5, [&](LS& local) {
    runSync(local.importText(url));
    return int(local.items().back()->at("servers").size());
  });

  QList<QPair<QString, QByteArray>> entries;
  for (int i = 0; i < 500; ++i) entries.append({QStringLiteral("wg/server-%1.conf").arg(i), wg(i).toUtf8()});
  const QByteArray zip = test::makeZip(entries);
  std::printf("ZIP archive: %lld bytes\n", qint64(zip.size()));
  // Here the count comes from the second value of the import's own result, not from the item list.
  measure("ZIP with 500 WireGuard files", 5, [&](LS& local) { return runSync(local.importBytes(QStringLiteral("national.zip"), zip)).second; });

  // This is the peak of the whole process, including the test inputs and the HTTP server. The
  // division drops the fraction: 204,799 KB prints as 199.
  std::printf("peak RSS: %ld MiB\n", peakRssKb() / 1024);
  return 0;
}
