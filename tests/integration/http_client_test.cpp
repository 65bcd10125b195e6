// The HTTP client against real servers on 127.0.0.1: plain HTTP, HTTPS with a CA made at
// test time, and a CONNECT proxy, all running on this test's event loop.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include "kit/http_client.h"
#include "support/http_test_server.h"
#include "test_support.h"

using namespace kestro;
using kestro::test::TestCa;
using kestro::test::TestConn;
using kestro::test::TestRequest;
using kestro::test::TestServer;
using Conn = std::shared_ptr<TestConn>;

namespace {

// A port where nothing listens.
int closedPort() {
  // Port 0 lets the system pick a free port. The number has to be read before close(), after which
  // serverPort() no longer reports it.
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  const int port = s.serverPort();
  s.close();
  return port;
}

// Rethrows the stored exception to get at its type. The pointer must not be null, so callers check
// it first.
HttpErrorKind kindOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const HttpError& h) {
    return h.kind();
  } catch (const std::exception& other) {
    ADD_FAILURE() << "not an HttpError: " << other.what();
  }
  // Reached only after the failure above has been recorded. The function just needs some value to
  // return, and a caller that happens to expect Protocol still does not pass.
  return HttpErrorKind::Protocol;
}

// Runs a task and returns its failure (nullptr when it succeeded).
template <class T>
std::exception_ptr failureOf(QCoro::Task<T> task) {
  // Runs the task to its end on a turning event loop and drops its result. It is also called from
  // inside running coroutines, where that loop is nested and the server handlers keep going.
  try {
    test::run(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The same bytes on every run, but without a short repeating pattern, so a lost, doubled or
// swapped piece changes the hash of the file.
QByteArray pseudoRandom(qsizetype size) {
  QByteArray out(size, Qt::Uninitialized);
  // The start value must not be zero: shifts and XORs of zero give zero again, and the whole body
  // would be zeros.
  quint32 x = 0x12345678;
  for (qsizetype i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = char(x);
  }
  return out;
}

// The handler captures its arguments by copy because the server calls it later, when the arguments
// of this function are gone, and possibly several times.
TestServer::Handler answer(int status, QByteArray body, QList<QPair<QByteArray, QByteArray>> headers = {}) {
  return [=](Conn c, TestRequest) -> QCoro::Task<> {
    c->respond(status, body, headers);
    co_return;
  };
}

// The test CA trusted through KESTRO_CA_FILE for the scope.
struct TrustedCa {
  // Members are destroyed in reverse order, so the environment variable is taken back before the
  // folder with the file it names disappears. `env` is optional so that a test can also withdraw
  // the trust earlier.
  TestCa ca;
  QTemporaryDir dir;
  std::optional<test::ScopedEnv> env;
  // The variable is set last, after the file has been closed, so it never names a certificate file
  // that is still incomplete.
  TrustedCa() {
    const QString path = dir.path() + QStringLiteral("/ca.pem");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(ca.pem());
    f.close();
    env.emplace("KESTRO_CA_FILE", path.toUtf8());
  }
};

}  // namespace

TEST(HttpClient, StreamsHeadFirstThenALargeBodyToAFile) {
  // 24 MiB and 123 bytes make 96 full pieces of 256 KiB and a last one of 123 bytes, so the end of
  // the body does not fall on a piece boundary.
  const QByteArray body = pseudoRandom(24 * 1024 * 1024 + 123);
  Deferred<> release;
  TestServer server([&](Conn c, TestRequest) -> QCoro::Task<> {
    c->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nX-Kind: blob\r\n\r\n");
    co_await release;  // the body only comes once the client has seen the head
    // mid() stops at the end of the data, so the last round writes the remaining 123 bytes without
    // a special case.
    for (qsizetype at = 0; at < body.size(); at += 256 * 1024) {
      c->write(body.mid(at, 256 * 1024));
      co_await c->drain();
    }
  });
  QTemporaryDir dir;
  const QString path = dir.path() + QStringLiteral("/blob.part");
  HttpClient client;
  test::run([&]() -> QCoro::Task<> {
    // This await must finish while the server still holds the body back. A client that waited for
    // the whole body would hang here, since the release comes only after it.
    HttpResponse r = co_await client.send(HttpRequest(QUrl(server.origin() + QStringLiteral("/blob"))));
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("x-kind"), "blob");
    release.resolve();
    const qint64 written = co_await r.writeTo(path, 5000);
    EXPECT_EQ(written, body.size());
  }());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Hashing reads the file back from disk, so the check covers what was written and not only the
  // count that writeTo returned.
  QCryptographicHash sha(QCryptographicHash::Sha256);
  ASSERT_TRUE(sha.addData(&f));
  EXPECT_EQ(sha.result().toHex(), QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
}

TEST(HttpClient, ManyRequestsAtOnceReuseConnections) {
  TestServer server([](Conn c, TestRequest r) -> QCoro::Task<> {
    // The short pause keeps the requests overlapping, so they cannot simply follow one another
    // over a single connection.
    co_await sleepFor(5);
    c->respond(200, r.target);
  });
  HttpClient client;
  test::run([&]() -> QCoro::Task<> {
    // A QCoro task starts running when it is created, so all twenty requests are under way before
    // the first one is awaited.
    std::vector<QCoro::Task<HttpReply>> tasks;
    for (int i = 0; i < 20; ++i)
      tasks.push_back(client.get(QUrl(server.origin() + QStringLiteral("/n/") + QString::number(i))));
    for (int i = 0; i < 20; ++i) {
      const HttpReply reply = co_await std::move(tasks[i]);
      // The server answers with the path it was asked for, so an answer handed to the wrong
      // request would show, whatever order they arrive in.
      EXPECT_EQ(reply.body, "/n/" + QByteArray::number(i));
    }
    // Sequential requests after that go over the kept connections.
    const int before = server.record().connections;
    // Each request is awaited before the next begins, so one idle connection is enough and the
    // count must not rise at all.
    for (int i = 0; i < 5; ++i) co_await client.get(QUrl(server.origin() + QStringLiteral("/again")));
    EXPECT_EQ(server.record().connections, before);
  }());
  EXPECT_LE(server.record().connections, 20);
}

TEST(HttpClient, SendsMethodBodyAndHeadersButNoInjectedLines) {
  TestServer server([](Conn c, TestRequest r) -> QCoro::Task<> {
    c->respond(201, r.method + " " + r.header("content-type") + " " + r.body);
    co_return;
  });
  HttpClient client;
  const HttpReply reply = test::run(client.post(QUrl(server.origin() + QStringLiteral("/p")), "{\"a\":1}",
                                                {{"Content-Type", "application/json"}}));
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "POST application/json {\"a\":1}");
  // A value with a line break would add a header of its own: refused before anything is sent.
  HttpRequest smuggled(QUrl(server.origin() + QStringLiteral("/p")), "PUT");
  // Written out unchanged, this value would end its own header line and start a second one,
  // "X-Admin: 1".
  smuggled.headers = {{"X-Token", "abc\r\nX-Admin: 1"}};
  const auto e = failureOf(client.fetch(smuggled));
  ASSERT_TRUE(e);
  EXPECT_EQ(kindOf(e), HttpErrorKind::Protocol);
  // The one recorded request is the POST from above, which shows that nothing of the PUT reached
  // the server.
  EXPECT_EQ(server.record().requests.size(), 1);
}

// The three servers fail at different points of an answer: before the first byte, in the status
// line, and in the middle of the body.
TEST(HttpClient, FailuresCarryTheirKind) {
  TestServer silentClose([](Conn c, TestRequest) -> QCoro::Task<> {
    c->close();
    co_return;
  });
  TestServer garbage([](Conn c, TestRequest) -> QCoro::Task<> {
    c->write("hello there\r\n\r\n");
    c->close();
    co_return;
  });
  TestServer cutShort([](Conn c, TestRequest) -> QCoro::Task<> {
    // Promises 100 bytes and sends 9. The head is valid, so only the missing rest of the body
    // shows that the answer is incomplete, and it must count as Closed instead of a short success.
    c->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    c->close();
    co_return;
  });
  // Bytes that are not HTTP and a scheme the client does not speak are both Protocol, while a
  // connection that ends too early is Closed, with or without a head before it.
  const struct {
    QString url;
    HttpErrorKind kind;
  } cases[] = {
      {QStringLiteral("http://127.0.0.1:%1/").arg(closedPort()), HttpErrorKind::ConnectionRefused},
      {silentClose.origin() + QStringLiteral("/"), HttpErrorKind::Closed},
      {garbage.origin() + QStringLiteral("/"), HttpErrorKind::Protocol},
      {cutShort.origin() + QStringLiteral("/"), HttpErrorKind::Closed},
      {QStringLiteral("ftp://127.0.0.1/x"), HttpErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    HttpClient client;
    const auto e = failureOf(client.get(QUrl(c.url)));
    ASSERT_TRUE(e) << c.url.toStdString();
    EXPECT_EQ(kindOf(e), c.kind) << c.url.toStdString() << ": " << errorText(e).toStdString();
    // Error texts have to stay on one line, whatever the server sent.
    EXPECT_FALSE(errorText(e).contains(QLatin1Char('\n')));
  }
}

TEST(HttpClient, ConnectTimeoutCoversAHandshakeThatNeverAnswers) {
  // Accepts TCP and then says nothing, so the TLS handshake hangs.
  TestServer mute([](Conn, TestRequest) -> QCoro::Task<> { co_return; });
  // Holds each connection open until the client leaves, so the client's own limit of 300 ms is the
  // only thing that can end the attempt.
  mute.onConnection([](Conn c) -> QCoro::Task<> { co_await c->waitGone(); });
  HttpClient client;
  client.setConnectTimeout(300);
  // An https URL on a server without a certificate: TCP connects at once and the client then waits
  // for a handshake answer. A limit that covered only the TCP connect would never fire here.
  const auto e = failureOf(client.get(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(mute.port()))));
  ASSERT_TRUE(e);
  EXPECT_EQ(kindOf(e), HttpErrorKind::Timeout) << errorText(e).toStdString();
  EXPECT_TRUE(isTimeout(e));
  EXPECT_EQ(errorKindName(e), QStringLiteral("timeout"));
}

TEST(HttpClient, ConnectTimeoutBoundsTheConnectionSetup) {
  HttpClient client;
  client.setConnectTimeout(200);
  // The hook would take a minute to supply the address, against a limit of 200 ms. The limit
  // therefore has to run while the hook does, not only from the moment an address is known.
  client.setConnectionSetup([](QString, int) -> QCoro::Task<QHostAddress> {
    co_await sleepFor(60'000);
    co_return QHostAddress::LocalHost;
  });
  const auto e = failureOf(client.get(QUrl(QStringLiteral("http://slow.test/"))));
  ASSERT_TRUE(e);
  EXPECT_EQ(kindOf(e), HttpErrorKind::Timeout) << errorText(e).toStdString();
}

TEST(HttpClient, InactivityTimeoutEndsAStalledBodyAndRemovesTheFile) {
  TestServer stalls([](Conn c, TestRequest) -> QCoro::Task<> {
    // 1000 of the promised 100000 bytes, then silence on an open connection, so neither an end nor
    // an error arrives from the server.
    c->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + QByteArray(1000, 'x'));
    co_await c->waitGone();
  });
  QTemporaryDir dir;
  const QString path = dir.path() + QStringLiteral("/stalled.part");
  HttpClient client;
  const auto e = failureOf([&]() -> QCoro::Task<> {
    HttpResponse r = co_await client.send(HttpRequest(QUrl(stalls.origin() + QStringLiteral("/"))));
    // The 300 ms count the time without new data, not the length of the whole download.
    co_await r.writeTo(path, 300);
  }());
  ASSERT_TRUE(e);
  EXPECT_EQ(kindOf(e), HttpErrorKind::Timeout) << errorText(e).toStdString();
  // A failed writeTo leaves no partial file behind, so a caller never finds a cut-off download
  // under this path.
  EXPECT_FALSE(QFile::exists(path));
  // The stalled request has been given up as well; without that it would stay open after its
  // reader had failed.
  EXPECT_EQ(client.running(), 0);
}

TEST(HttpClient, ProxyChoices) {
  TestServer origin(answer(200, "hello"));
  const QUrl url(origin.origin() + QStringLiteral("/via"));
  test::TestConnectProxy proxy;
  const int dead = closedPort();

  {  // the proxy first, directly when nothing listens on its port
    HttpClient client;
    // The list is tried from left to right: the refused connection to the dead port leads on to
    // DIRECT. parse() gives an optional, dereferenced here because the text is known to be well
    // formed.
    client.setProxy(*ProxyChoice::parse(QStringLiteral("PROXY 127.0.0.1:%1; DIRECT").arg(dead)));
    EXPECT_EQ(test::run(client.get(url)).body, "hello");
    EXPECT_EQ(origin.record().connections, 1);
  }
  {  // only the proxy: its closed port is the failure
    HttpClient client;
    HttpRequest r(url);
    // The choice is set on the request and not on the client, and only() has no second entry, so
    // the refusal reaches the caller.
    r.proxy = ProxyChoice::only(QStringLiteral("127.0.0.1"), dead);
    const auto e = failureOf(client.fetch(r));
    ASSERT_TRUE(e);
    EXPECT_EQ(kindOf(e), HttpErrorKind::ConnectionRefused) << errorText(e).toStdString();
  }
  {  // a working proxy carries the request, with or without the fallback
    HttpClient client;
    for (const auto& choice : {ProxyChoice::only(QStringLiteral("127.0.0.1"), proxy.port()),
                               ProxyChoice::thenDirect(QStringLiteral("127.0.0.1"), proxy.port())}) {
      HttpRequest r(url);
      r.proxy = choice;
      EXPECT_EQ(test::run(client.fetch(r)).body, "hello");
    }
    // The proxy was asked for host and port, which shows that a plain http URL goes through a
    // CONNECT tunnel too.
    EXPECT_EQ(proxy.targets().value(0), QStringLiteral("127.0.0.1:%1").arg(origin.port()));
  }
  // One request went directly after the dead proxy and two through the working one. The attempt
  // with only the dead proxy must not have arrived, or there would be four.
  EXPECT_EQ(origin.record().requests.size(), 3);
}

TEST(HttpClient, RedirectsAreFollowedUpToTheLimit) {
  TestServer server([](Conn c, TestRequest r) -> QCoro::Task<> {
    if (r.target.startsWith("/loop/")) {
      // Cuts off "/loop/" and sends the client to the next number: /loop/2 leads to /loop/3. The
      // chain has no end, so only the client's limit can stop it.
      const int n = r.target.mid(6).toInt();
      c->respond(302, "moved", {{"Location", "/loop/" + QByteArray::number(n + 1)}});
    } else if (r.target == "/see-other") {
      c->respond(303, {}, {{"Location", "/landing"}});
    } else {
      c->respond(200, r.method + " " + r.target + " " + r.body);
    }
    co_return;
  });
  HttpClient client;
  {
    HttpRequest r(QUrl(server.origin() + QStringLiteral("/loop/0")));
    // With three hops allowed the client asks for /loop/0 to /loop/3. The fourth answer is a
    // redirect again, and that one is the failure.
    r.maxRedirects = 3;
    const auto e = failureOf(client.fetch(r));
    ASSERT_TRUE(e);
    EXPECT_EQ(kindOf(e), HttpErrorKind::Protocol);
    EXPECT_TRUE(errorText(e).contains(QStringLiteral("redirect"))) << errorText(e).toStdString();
    EXPECT_EQ(server.record().requests.size(), 4);  // the first request and three followed hops
  }
  {
    HttpRequest r(QUrl(server.origin() + QStringLiteral("/loop/0")));
    // With following switched off a redirect is a normal result: the 302 and its Location come
    // back and nothing is thrown.
    r.followRedirects = false;
    const HttpReply reply = test::run(client.fetch(r));
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("location"), "/loop/1");
  }
  {
    // A 303 turns the POST into a GET without a body. The landing page echoes method, target and
    // body, hence the space at the end of the expected text, with nothing after it.
    HttpRequest r(QUrl(server.origin() + QStringLiteral("/see-other")), "POST");
    r.body = "data";
    const HttpReply reply = test::run(client.fetch(r));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "GET /landing ");
    // The reply carries the URL that finally answered, not the one first asked for.
    EXPECT_EQ(reply.url, QUrl(server.origin() + QStringLiteral("/landing")));
  }
}

TEST(HttpClient, ForceCloseEndsEveryConnectionAtOnce) {
  // Covers both states a request can be in: /hang never gets a head, any other target gets a head
  // and then a slow body.
  TestServer drips([](Conn c, TestRequest r) -> QCoro::Task<> {
    if (r.target == "/hang") {
      co_await c->waitGone();
      co_return;
    }
    // At 100 bytes every 20 ms the promised million would take 200 seconds, so the body is certain
    // to be unfinished when the client is closed.
    c->write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    while (!c->gone()) {
      c->write(QByteArray(100, 'd'));
      co_await sleepFor(20);
    }
  });
  HttpClient client;
  test::run([&]() -> QCoro::Task<> {
    HttpResponse r = co_await client.send(HttpRequest(QUrl(drips.origin() + QStringLiteral("/drip"))));
    const auto first = co_await r.next();
    EXPECT_TRUE(first && !first->isEmpty());
    // The probe holds the running task so that the test can go on and look at its outcome later;
    // awaiting it here would block on an answer that never comes.
    TaskProbe<HttpResponse> waiting(client.send(HttpRequest(QUrl(drips.origin() + QStringLiteral("/hang")))));
    while (drips.record().requests.size() < 2) co_await sleepFor(5);
    EXPECT_EQ(drips.open(), 2);
    client.forceClose();
    try {
      // Pieces received before the close may still be handed out, so the loop reads on until the
      // failure. An empty result would mean a regular end of the body, which must not happen here.
      while (co_await r.next()) {
      }
      ADD_FAILURE() << "the body went on after the force-close";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpErrorKind::Closed);
    }
    while (!waiting.done()) co_await sleepFor(5);
    EXPECT_TRUE(waiting.failed());
    if (waiting.failed()) {
      EXPECT_EQ(kindOf(waiting.error()), HttpErrorKind::Closed);
    }
    // The server learns of the closed connections through its own events, so it gets up to 200
    // turns of 5 ms, about a second, to notice.
    for (int i = 0; i < 200 && drips.open() > 0; ++i) co_await sleepFor(5);
    EXPECT_EQ(drips.open(), 0);
    // A client that has been force-closed stays closed: later requests fail instead of opening a
    // new connection.
    const auto late = failureOf(client.get(QUrl(drips.origin() + QStringLiteral("/after"))));
    EXPECT_TRUE(late);
  }());
  EXPECT_EQ(client.running(), 0);
}

TEST(HttpClient, CloseLetsRunningRequestsFinish) {
  TestServer server([](Conn c, TestRequest) -> QCoro::Task<> {
    // The pause keeps the first request unanswered while the client is closed and a second request
    // is tried.
    co_await sleepFor(100);
    c->respond(200, "late but whole");
  });
  HttpClient client;
  test::run([&]() -> QCoro::Task<> {
    auto pending = client.get(QUrl(server.origin() + QStringLiteral("/")));
    TaskProbe<HttpReply> probe(std::move(pending));
    while (server.record().requests.isEmpty()) co_await sleepFor(5);
    // Called only once the server has the request, so it is certainly running and not just queued.
    // Unlike forceClose(), close() lets it finish and only turns new ones away.
    client.close();
    const auto refused = failureOf(client.get(QUrl(server.origin() + QStringLiteral("/"))));
    EXPECT_TRUE(refused);
    if (refused) {
      EXPECT_EQ(kindOf(refused), HttpErrorKind::Closed);
    }
    while (!probe.done()) co_await sleepFor(5);
    EXPECT_EQ(probe.get().body, "late but whole");
    // After the last answer the kept connection has to go too, since a closed client will not use
    // it again.
    for (int i = 0; i < 200 && server.open() > 0; ++i) co_await sleepFor(5);
    EXPECT_EQ(server.open(), 0);
  }());
}

TEST(HttpClient, TlsIsVerifiedAgainstTheUrlHost) {
  TrustedCa trusted;
  // The certificate names good.test and nothing else; the blocks below depend on that when they
  // ask for another name or an address.
  const test::TestCert good = trusted.ca.issue({QStringLiteral("good.test")});
  TestServer server(answer(200, "secure"), &good);
  const QUrl url(QStringLiteral("https://good.test:%1/").arg(server.port()));
  const auto toLoopback = [](QString, int) -> QCoro::Task<QHostAddress> { co_return QHostAddress::LocalHost; };
  {
    HttpClient client;
    client.setConnectionSetup(toLoopback);
    EXPECT_EQ(test::run(client.get(url)).body, "secure");
    // The server sees the name from the URL in the handshake, although the client was told to
    // connect to a bare address.
    EXPECT_EQ(server.record().snis.value(0), QStringLiteral("good.test"));
  }
  {  // the same certificate under another name
    HttpClient client;
    client.setConnectionSetup(toLoopback);
    const auto e = failureOf(client.get(QUrl(QStringLiteral("https://other.test:%1/").arg(server.port()))));
    ASSERT_TRUE(e);
    EXPECT_EQ(kindOf(e), HttpErrorKind::Tls) << errorText(e).toStdString();
  }
  {  // and by address, which the certificate does not name either
    HttpClient client;
    // No connection setup this time: the URL itself holds the address, so that is what the
    // certificate has to match.
    const auto e = failureOf(client.get(QUrl(server.origin() + QStringLiteral("/"))));
    ASSERT_TRUE(e);
    EXPECT_EQ(kindOf(e), HttpErrorKind::Tls) << errorText(e).toStdString();
  }
  trusted.env.reset();  // without the test CA the chain itself is refused
  {
    HttpClient client;
    client.setConnectionSetup(toLoopback);
    const auto e = failureOf(client.get(url));
    ASSERT_TRUE(e);
    EXPECT_EQ(kindOf(e), HttpErrorKind::Tls) << errorText(e).toStdString();
  }
}

TEST(HttpClient, ConnectionSetupServesEveryHopWithTheUrlHostAsSni) {
  TrustedCa trusted;
  const test::TestCert certA = trusted.ca.issue({QStringLiteral("a.test")});
  const test::TestCert certB = trusted.ca.issue({QStringLiteral("b.test")});
  // Server b must exist before a, because its port goes into the Location header that a sends.
  TestServer b(answer(200, "from b"), &certB);
  TestServer a(answer(302, {}, {{"Location", QStringLiteral("https://b.test:%1/end").arg(b.port()).toUtf8()}}), &certA);
  QStringList asked;
  HttpClient client;
  // Called anew for the second hop with the new host and port; an address kept from the first hop
  // would be wrong for another host.
  client.setConnectionSetup([&asked](QString host, int port) -> QCoro::Task<QHostAddress> {
    asked << host + QLatin1Char(':') + QString::number(port);
    co_await sleepFor(1);  // a real set-up races connections first
    co_return QHostAddress::LocalHost;
  });
  const HttpReply reply = test::run(client.get(QUrl(QStringLiteral("https://a.test:%1/start").arg(a.port()))));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "from b");
  EXPECT_EQ(reply.url.host(), QStringLiteral("b.test"));
  // Exactly two calls in the order of the hops. The two checks after it show that each server was
  // greeted by its own name and not by that of the first URL.
  EXPECT_EQ(asked, QStringList({QStringLiteral("a.test:%1").arg(a.port()), QStringLiteral("b.test:%1").arg(b.port())}));
  EXPECT_EQ(a.record().snis, QStringList{QStringLiteral("a.test")});
  EXPECT_EQ(b.record().snis, QStringList{QStringLiteral("b.test")});
}

TEST(HttpClient, HttpsThroughTheProxyTunnelKeepsTheUrlHost) {
  TrustedCa trusted;
  const test::TestCert cert = trusted.ca.issue({QStringLiteral("localhost")});
  TestServer server(answer(200, "tunnelled"), &cert);
  test::TestConnectProxy proxy;
  HttpClient client;
  // only() leaves no direct way, so an answer proves that the tunnel was used.
  client.setProxy(ProxyChoice::only(QStringLiteral("127.0.0.1"), proxy.port()));
  const HttpReply reply = test::run(client.get(QUrl(QStringLiteral("https://localhost:%1/").arg(server.port()))));
  EXPECT_EQ(reply.body, "tunnelled");
  // The proxy receives the name and not an address looked up beforehand, so resolving is left to
  // the proxy.
  EXPECT_EQ(proxy.targets(), QStringList{QStringLiteral("localhost:%1").arg(server.port())});
  EXPECT_EQ(server.record().snis, QStringList{QStringLiteral("localhost")});
}

TEST(HttpClient, RunsUnderAManualClockWithoutAdvancingIt) {
  // curl keeps real time for itself; only our own time-outs follow the client's clock.
  ManualClock manual;
  TestServer server(answer(200, "real time"));
  // Nothing in this test moves the manual clock, so a transfer that waited for it would never
  // finish.
  HttpClient client(manual);
  EXPECT_EQ(test::run(client.get(QUrl(server.origin() + QStringLiteral("/")))).body, "real time");
}

TEST(HttpClient, InactivityFollowsTheClientsClock) {
  TestServer stalls([](Conn c, TestRequest) -> QCoro::Task<> {
    c->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    co_await c->waitGone();
  });
  ManualClock manual;
  HttpClient client(manual);
  QTemporaryDir dir;
  const QString path = dir.path() + QStringLiteral("/slow.part");
  // Started through a probe instead of test::run because the test has to turn the event loop
  // itself and move the clock in between.
  TaskProbe<qint64> probe([&]() -> QCoro::Task<qint64> {
    HttpResponse r = co_await client.send(HttpRequest(QUrl(stalls.origin() + QStringLiteral("/"))));
    co_return co_await r.writeTo(path, 600'000);
  }());
  // Real time passes only for the loopback exchange; the ten minutes are the manual clock's.
  QElapsedTimer real;
  real.start();
  // The reader has the first bytes and waits for more once its inactivity timer is armed.
  while (manual.pending() == 0 && real.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  // The clock may only be moved once the timer is armed, or the advance would pass before the
  // timer counts. Exactly one pending timer also means that no connect timer is left which the
  // jump could set off.
  ASSERT_EQ(manual.pending(), 1);
  // One millisecond short of the 600000 given to writeTo, so a limit that fires too early is
  // noticed.
  manual.advance(599'999);
  EXPECT_FALSE(probe.done());
  // Completes the ten minutes. The failure still needs a few turns of the event loop to reach the
  // probe, so the loop after this waits in real time.
  manual.advance(1);
  while (!probe.done() && real.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  ASSERT_TRUE(probe.failed());
  EXPECT_EQ(kindOf(probe.error()), HttpErrorKind::Timeout) << errorText(probe.error()).toStdString();
  EXPECT_FALSE(QFile::exists(path));
}

TEST(HttpClient, ProxyRefusingTheTunnelIsAProtocolFailureWithoutFallback) {
  test::TestConnectProxy proxy;  // answers 502 when it cannot reach the target
  HttpClient client;
  HttpRequest r(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort())));
  // The fallback is for a proxy that cannot be reached. This one answers, and its refusal is
  // final: trying directly would give ConnectionRefused from the closed port instead of Protocol.
  r.proxy = ProxyChoice::thenDirect(QStringLiteral("127.0.0.1"), proxy.port());
  const auto e = failureOf(client.fetch(r));
  ASSERT_TRUE(e);
  EXPECT_EQ(kindOf(e), HttpErrorKind::Protocol) << errorText(e).toStdString();
  EXPECT_TRUE(errorText(e).contains(QStringLiteral("502"))) << errorText(e).toStdString();
  // A single connection shows that the refused tunnel was not tried again.
  EXPECT_EQ(proxy.connections(), 1);
}

TEST(HttpClient, CallerBoundsTheWaitForTheAnswerWithTheKitTimeout) {
  TestServer silent([](Conn c, TestRequest) -> QCoro::Task<> { co_await c->waitGone(); });
  HttpClient client;
  const auto e = failureOf([&]() -> QCoro::Task<> {
    // The client's own limits cover the connection setup and a stalled body. A server that accepts
    // the request and never answers falls under neither, so the caller puts a limit around send().
    HttpResponse r = co_await withTimeout(client.send(HttpRequest(QUrl(silent.origin() + QStringLiteral("/")))), 200,
                                          QStringLiteral("answer"));
    ADD_FAILURE() << "an answer came: " << r.status();
  }());
  ASSERT_TRUE(e);
  EXPECT_TRUE(isTimeout(e));
  // The label passed to withTimeout becomes the start of the message, so it should name what was
  // being waited for.
  EXPECT_EQ(errorText(e), QStringLiteral("answer timed out"));
  EXPECT_EQ(client.running(), 1);  // the request runs on until the client is closed
  // The time-out ended only the waiting, so the request has to be cancelled explicitly, and the
  // count drops to zero as soon as the call returns.
  client.forceClose();
  EXPECT_EQ(client.running(), 0);
}
