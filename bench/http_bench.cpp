// GETs against a loopback server in this process, on the one event loop: 1,000 one after
// the other, 100 at once, and 100 at once over HTTPS with fresh connections. Prints
// requests per second, CPU time against wall time (the loop must not spin) and peak RSS.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "kit/http_client.h"
#include "support/http_test_server.h"
#include "bench_support.h"

using namespace kestro;
using kestro::test::TestConn;
using kestro::test::TestRequest;
using kestro::test::TestServer;

using kestro::bench::cpuSeconds;
using kestro::bench::peakRssKb;

namespace {

// requests counts every attempt, including the failed ones, so failures is a part of it and not an
// addition.
struct Figures {
  int requests = 0;
  int failures = 0;
};

// The wall time is raised to at least 1 ms to keep the divisions defined. For example, 100
// requests in 20 ms give 5,000 req/s, and 0.01 s of CPU in that time gives 50%. The CPU time
// covers client and server together, and the peak RSS is that of the process so far, so it cannot
// fall from one line to the next.
void report(const char* name, const Figures& f, qint64 wallMs, double cpu) {
  const double wall = double(std::max<qint64>(wallMs, 1)) / 1000.0;
  std::printf("%-34s %5d requests %3d failed  %9.0f req/s  wall %7.3f s  cpu %7.3f s (%3.0f%%)  peak RSS %ld KiB\n", name,
              f.requests, f.failures, f.requests / wall, wall, cpu, 100.0 * cpu / wall, peakRssKb());
}

// fn is called after both clocks have started, because the coroutine may begin its work in the
// call itself. It stays alive as a parameter until runSync() returns, which a lambda that is
// itself a coroutine needs for its captures.
template <class Fn>
void measure(const char* name, Fn fn) {
  QElapsedTimer wall;
  const double cpu0 = cpuSeconds();
  wall.start();
  const Figures f = runSync(fn());
  report(name, f, wall.elapsed(), cpuSeconds() - cpu0);
}

// base is taken by value so that it lives in the coroutine frame; a reference to the caller's
// temporary would dangle after the first suspension. One client serves all requests, which lets a
// connection be used again. An exception counts as one failure and the loop goes on.
QCoro::Task<Figures> sequential(QString base, int n) {
  HttpClient client;
  Figures f;
  for (int i = 0; i < n; ++i) {
    try {
      const HttpReply r = co_await client.get(QUrl(base + QStringLiteral("/seq/") + QString::number(i)));
      if (r.status != 200 || r.body.size() != 1024) ++f.failures;
    } catch (...) {
      ++f.failures;
    }
    ++f.requests;
  }
  co_return f;
}

// All requests are created before the first is awaited, so they overlap. Awaiting them in order
// does not slow the run, as its length depends on the slowest one. The client is declared before
// the tasks and is therefore destroyed after them.
QCoro::Task<Figures> concurrent(QString base, int n) {
  HttpClient client;
  std::vector<QCoro::Task<HttpReply>> tasks;
  for (int i = 0; i < n; ++i) tasks.push_back(client.get(QUrl(base + QStringLiteral("/par/") + QString::number(i))));
  Figures f;
  for (auto& t : tasks) {
    try {
      const HttpReply r = co_await std::move(t);
      if (r.status != 200 || r.body.size() != 1024) ++f.failures;
    } catch (...) {
      ++f.failures;
    }
    ++f.requests;
  }
  co_return f;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The size has to match the 1,024 bytes that sequential() and concurrent() check, or every
  // request counts as failed.
  const QByteArray body(1024, 'k');
  const TestServer::Handler handler = [body](std::shared_ptr<TestConn> c, TestRequest) -> QCoro::Task<> {
    c->respond(200, body);
    co_return;
  };
  TestServer plain(handler);

  kestro::test::TestCa ca;
  const kestro::test::TestCert cert = ca.issue({QStringLiteral("localhost")});
  // The server gets a pointer to cert, so cert is declared first and outlives it.
  TestServer secure(handler, &cert);
  QTemporaryDir dir;
  const QString caPath = dir.path() + QStringLiteral("/ca.pem");
  QFile caFile(caPath);
  caFile.open(QIODevice::WriteOnly);
  caFile.write(ca.pem());
  // Closing writes out buffered data, so the PEM file is complete before the first HTTPS request.
  // dir removes it when main() ends.
  caFile.close();
  qputenv("KESTRO_CA_FILE", caPath.toUtf8());

  std::printf("http_bench: one thread, client and server on the same event loop, 1 KiB bodies\n");
  measure("1000 sequential GETs (keep-alive)", [&] { return sequential(plain.origin(), 1000); });
  measure("100 concurrent GETs", [&] { return concurrent(plain.origin(), 100); });
  // Each round waits for its 100 requests before the next begins and makes its own client, so
  // 1,000 requests run with at most 100 under way.
  measure("10 x 100 concurrent GETs", [&]() -> QCoro::Task<Figures> {
    Figures all;
    for (int round = 0; round < 10; ++round) {
      const Figures f = co_await concurrent(plain.origin(), 100);
      all.requests += f.requests;
      all.failures += f.failures;
    }
    co_return all;
  });
  const QString https = QStringLiteral("https://localhost:%1").arg(secure.port());
  measure("100 concurrent HTTPS GETs (new TLS)", [&] { return concurrent(https, 100); });
  measure("1000 sequential HTTPS GETs", [&] { return sequential(https, 1000); });
  return 0;
}
