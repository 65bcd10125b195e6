// Connection diagnostics: the per-attempt files, the verification's probes and decision, and the
// details written after it. Probes go to small servers of the test on loopback; the tunnel runs
// in TUN mode here (probes go directly) with the interface check replaced.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>
#include <map>

#include "kit/files.h"
#include "kit/http_client.h"
#include "servers.h"
#include "test_support.h"
#include "engine/diag.h"

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;

namespace {

// Runs the event loop for real milliseconds (sockets, processes).
void spin(int ms) {
  // The timer is set before the loop starts. Socket signals are delivered only while an event loop
  // runs, so the tests call this between steps of a manual clock too.
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Port 0 lets the system pick a free port. The number is read while the server listens, and the
// server closes on return, so a later connection to that port is refused at once rather than
// timing out.
quint16 refusedPort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

// A tiny HTTP server: `answer` gives status and body per path, or nullopt to never answer.
class FakeHttp {
 public:
  using Answer = std::function<std::optional<std::pair<int, QByteArray>>(const QByteArray& path, const QByteArray& auth)>;
  // Each connection gets its own buffer, shared with its handler, because a request may arrive in
  // several pieces. The answer is sent once the blank line after the headers is there; a request
  // body is not waited for.
  explicit FakeHttp(Answer answer) : _answer(std::move(answer)) {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this]() {
      while (QTcpSocket* s = _server.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer]() {
          *buffer += s->readAll();
          const qsizetype end = buffer->indexOf("\r\n\r\n");
          if (end < 0) return;
          const QList<QByteArray> lines = buffer->left(end).split('\n');
          // The second word of the request line: "GET /connections HTTP/1.1" gives "/connections".
          const QByteArray path = lines.first().split(' ').value(1);
          QByteArray auth;
          // Header names are matched in lower case, but the value is cut from the original line,
          // so the token keeps its case. 14 is the length of "authorization:", and trimming also
          // removes the carriage return left by the split.
          for (const QByteArray& l : lines)
            if (l.toLower().startsWith("authorization:")) auth = l.mid(14).trimmed();
          // Recorded before the answer is chosen, so requests that never get one are counted too.
          _paths << path;
          buffer->clear();
          const auto a = _answer(path, auth);
          // Returning here leaves the socket open: the client sees a server that accepted the
          // request and then says nothing.
          if (!a) return;
          s->write("HTTP/1.1 " + QByteArray::number(a->first) + " X\r\nContent-Length: " + QByteArray::number(a->second.size()) +
                   "\r\nConnection: close\r\n\r\n" + a->second);
          // Closes only after the pending bytes have been written, so the answer isn't cut short.
          s->disconnectFromHost();
        });
      }
    });
  }
  QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path); }
  quint16 port() const { return _server.serverPort(); }
  int count(const QByteArray& path) const { return int(_paths.count(path)); }

 private:
  Answer _answer;
  QTcpServer _server;
  QList<QByteArray> _paths;
};

// Returns a fixed delay without starting anything, and counts the calls so a test can tell that
// the measurement was skipped.
class FakeRunner : public DiagRunner {
 public:
  explicit FakeRunner(int delay) : _delay(delay) {}
  QCoro::Task<int> connectedDelay() override {
    ++calls;
    co_return _delay;
  }
  int calls = 0;

 private:
  int _delay;
};

using Answers = std::map<QString, QStringList>;

// Look-ups and an interface check for the diagnostics of one test; counts the look-ups.
class FakeNetwork {
 public:
  explicit FakeNetwork(std::map<QString, QStringList> answers = {}) : _answers(std::move(answers)) {}
  // The look-up function works on this object, so the object must outlive the diagnostics that use
  // it. The interface check answers yes at once, as no real tunnel exists here. A test that steps
  // time itself passes its ManualClock.
  Diag::Deps deps(Clock& clock = Clock::I()) {
    return {.resolve = [this](QString host) -> QCoro::Task<QStringList> {
              // Noted before the search, so a look-up that fails is counted as well.
              lookups << host;
              const auto it = _answers.find(host);
              // An unlisted host fails like an unknown name; the details then show it as "error
              // dns".
              if (it == _answers.end()) throw HttpError(HttpErrorKind::NameResolution, QStringLiteral("no such host"));
              co_return it->second;
            },
            .tunnelUp = [] { return true; },
            .clock = clock};
  }
  QStringList lookups;

 private:
  std::map<QString, QStringList> _answers;
};

QString readText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// Texts of the lines (without the time stamps); a line continues until the next time stamp.
QStringList entries(const QString& path) {
  // The stamp is 13 characters with its final space, as in "08:05:07.042 ", which is why the text
  // is taken from position 13.
  static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
  QString text = readText(path);
  // Without this the split would yield an empty last line, which would be joined to the final
  // entry as a stray line break.
  if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
  QStringList out;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    if (stamp.match(line).hasMatch())
      out << line.mid(13);
    else if (!out.isEmpty())
      out.last() += QLatin1Char('\n') + line;
  }
  return out;
}

// Compares beginnings only, because many entries end in measured times that differ from run to
// run.
bool hasEntry(const QStringList& lines, const QString& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(prefix); });
}

std::shared_ptr<Server> proxyServer() {
  return Server::fromLink(1, QStringLiteral("Frankfurt 1"), QStringLiteral("trojan://pw@de1.example.com:443"));
}

// The probe and detail targets of one test, all on loopback.
struct ProbeEnv {
  // The trace URL and the Telegram host default to refused ports, so those probes fail fast and
  // stay on this machine. The tests build this before Diag::start and keep it until the end, so
  // the whole run sees the same targets.
  explicit ProbeEnv(const QString& checkUrl, const QString& traceUrl = QStringLiteral("http://127.0.0.1:%1/cdn-cgi/trace").arg(refusedPort()))
      : check("KESTRO_CHECK_HTTP_URL", checkUrl.toUtf8()),
        trace("KESTRO_TRACE_URL", traceUrl.toUtf8()),
        host("KESTRO_CHECK_HOST", "check.example.com"),
        telegram("KESTRO_TELEGRAM_API_HOST", "127.0.0.1:" + QByteArray::number(refusedPort())) {}
  ScopedEnv check, trace, host, telegram;
};

}  // namespace

TEST(Diag, StartWritesTheFirstLineAndKeepsTheTenNewestFiles) {
  FreshData data;
  ManualClock clock;
  // Local time with milliseconds: 08:05:07.042 becomes 080507 in the file name, which stops at
  // seconds, and appears in full in the line's stamp.
  clock.setNow(QDateTime(QDate(2026, 3, 9), QTime(8, 5, 7, 42)).toMSecsSinceEpoch());
  const auto first = Diag::start(*proxyServer(), false, {.clock = clock});
  EXPECT_EQ(QFileInfo(first->file()).fileName(), QStringLiteral("connect-20260309-080507.txt"));
  EXPECT_EQ(QFileInfo(first->file()).absolutePath(), QDir(data.dataDir()).absoluteFilePath(QStringLiteral("diag")));
  EXPECT_EQ(readText(first->file()), QStringLiteral("08:05:07.042 connect: Frankfurt 1 (de1.example.com) Xray, mode proxy only\n"));
  // -1 stands for "not known yet", which is different from a tunnel that downloaded 0 bytes.
  EXPECT_EQ(first->downloadTotal(), -1);

  // 07.042 plus 1.001 seconds gives the 08.043 expected below. Only the first line of a note is
  // stamped; its line break is kept as it is.
  clock.advance(1001);
  first->note(QStringLiteral("two\nlines"));
  EXPECT_TRUE(readText(first->file()).endsWith(QStringLiteral("08:05:08.043 two\nlines\n")));

  const QString conf = QStringLiteral(
      "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.0.0.2\n"
      "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = wg.example.com:51820\n");
  const auto wg = Server::fromLink(-3, QStringLiteral("WG home"), WgConfig::toLink(conf, QStringLiteral("WG home")));
  QStringList names;
  // Ten more attempts after the first make eleven files, one over the limit.
  for (int i = 0; i < 10; ++i) {
    // A minute apart, so the names, which are exact to the second, can't collide.
    clock.advance(60'000);  // across midnight too: names still sort by time
    // The sixth attempt is at 23:59:59 on the 10th; the next step lands at 00:00:59 on the 11th.
    // Names begin with the date, so sorting by name still gives the order of time.
    if (i == 5) clock.setNow(QDateTime(QDate(2026, 3, 10), QTime(23, 59, 59)).toMSecsSinceEpoch());
    const auto d = Diag::start(*wg, true, {.clock = clock});
    EXPECT_TRUE(d->tun());
    EXPECT_EQ(entries(d->file()), QStringList{QStringLiteral("connect: WG home (wg.example.com) WireGuard, mode full VPN (TUN)")});
    names << QFileInfo(d->file()).fileName();
  }
  // The eleventh attempt removed the oldest file, and only that one.
  QStringList left = QDir(Diag::folder()).entryList(QDir::Files, QDir::Name);
  // The folder listing sorted by name must equal the names in order of creation, which checks both
  // the sorting and which file was removed.
  EXPECT_EQ(left, names);
  EXPECT_FALSE(QFile::exists(first->file()));
  // Notes to a file that has gone are ignored.
  first->note(QStringLiteral("late"));
}

TEST(Diag, AnyHttpAnswerOfTheCheckUrlCountsAsTraffic) {
  // An error status is enough: any reply shows that bytes went out and came back.
  for (const int status : {204, 404, 503}) {
    SCOPED_TRACE(status);
    FreshData data;
    FakeNetwork net;
    FakeHttp check([status](const QByteArray&, const QByteArray&) { return std::make_pair(status, QByteArray()); });
    ProbeEnv env(check.url(QStringLiteral("/generate_204")));
    const auto diag = Diag::start(*proxyServer(), true, net.deps());
    // The port and text after the runner belong to the sing-box connections API, refused here. No
    // DNS server is given and the trace URL is refused, so only the check URL can make this
    // succeed within the 5 seconds.
    const bool ok = run(diag->verify(std::make_shared<FakeRunner>(42), refusedPort(), QStringLiteral("s"), [] { return false; },
                                     std::nullopt, 5s));
    EXPECT_TRUE(ok);
    // After a success verify returns while the details are still being written. Without this wait
    // the file would be read too early, and the work could outlast the objects it uses.
    run(diag->detailsWritten());
    const QStringList lines = entries(diag->file());
    EXPECT_TRUE(hasEntry(lines, QStringLiteral("tunnel interface ready at ")));
    EXPECT_TRUE(hasEntry(lines, QStringLiteral("HTTP %1 → %2 in ").arg(check.url(QStringLiteral("/generate_204"))).arg(status)));
    EXPECT_TRUE(hasEntry(lines, QStringLiteral("RESULT: traffic passes ✓ in ")));
    // The details follow in the background.
    EXPECT_TRUE(hasEntry(lines, QStringLiteral("sing-box connections: ")));
    EXPECT_TRUE(hasEntry(lines, QStringLiteral("routes:")));
  }
}

TEST(Diag, ProbesTickEvery200MsWithHttpOnEverySecondTickAndCancellationWritesNoResult) {
  FreshData data;
  FakeNetwork net;
  ManualClock clock;
  // Both URLs lead to the same server, which takes requests and never replies, so each probe stays
  // open and the paths show how many were sent.
  FakeHttp silent([](const QByteArray&, const QByteArray&) { return std::nullopt; });
  ProbeEnv env(silent.url(QStringLiteral("/generate_204")), silent.url(QStringLiteral("/cdn-cgi/trace")));
  const auto diag = Diag::start(*proxyServer(), true, net.deps(clock));
  bool cancelled = false;
  TaskProbe<bool> verify(diag->verify(std::make_shared<FakeRunner>(42), refusedPort(), QStringLiteral("s"),
                                      [&] { return cancelled; }, std::nullopt, 15s));
  // Ten steps of 100 ms bring the manual clock to 1000 ms. The real wait before each step gives
  // the sockets time to deliver what the previous tick sent.
  for (int t = 0; t < 1000; t += 100) {
    spin(30);
    clock.advance(100);
  }
  // Lets the last requests reach the server before they are counted.
  spin(100);
  // Ticks at 0, 400 and 800 ms sent probes; those at 200, 600 and 1000 ms did not. Earlier
  // probes still wait: they overlap.
  EXPECT_EQ(silent.count("/generate_204"), 3);
  EXPECT_EQ(silent.count("/cdn-cgi/trace"), 3);
  EXPECT_FALSE(verify.done());

  const QString before = readText(diag->file());
  cancelled = true;
  // Cancelling takes effect at a tick, so the clock has to move one full interval of 200 ms.
  clock.advance(200);
  spin(50);
  ASSERT_TRUE(verify.done());
  EXPECT_FALSE(verify.get());
  // Nothing more: no RESULT line, no details, and the stopped probes stay silent.
  clock.advance(5000);
  spin(50);
  EXPECT_EQ(readText(diag->file()), before);
  EXPECT_FALSE(before.contains(QStringLiteral("RESULT")));
  // The DNS step of the details would have asked for the check host, so an empty list shows that
  // it never ran.
  EXPECT_TRUE(net.lookups.isEmpty());
}

TEST(Diag, FailsOnceTheVerificationTimeIsOverAndAwaitsTheDetails) {
  FreshData data;
  // A public address, so the DNS line must come without the warning about poisoned answers.
  FakeNetwork net(Answers{{QStringLiteral("check.example.com"), {QStringLiteral("93.184.216.34")}}});
  ManualClock clock;
  const QString checkUrl = QStringLiteral("http://127.0.0.1:%1/generate_204").arg(refusedPort());
  ProbeEnv env(checkUrl);
  const auto diag = Diag::start(*proxyServer(), true, net.deps(clock));
  // A negative delay means that the measurement failed.
  auto runner = std::make_shared<FakeRunner>(-1);
  TaskProbe<bool> verify(diag->verify(runner, refusedPort(), QStringLiteral("s"), [] { return false; }, std::nullopt, 2s));
  // 21 steps bring the clock to 2100 ms. The tick at 2000 ms is not yet past the limit and the
  // next is due at 2200 ms, so no result may be there.
  for (int t = 0; t < 2100; t += 100) {
    spin(5);
    clock.advance(100);
  }
  spin(20);
  EXPECT_FALSE(readText(diag->file()).contains(QStringLiteral("RESULT")));
  clock.advance(100);  // the tick at 2200 ms is past the 2 s
  spin(20);
  EXPECT_TRUE(readText(diag->file()).contains(QStringLiteral("RESULT: no traffic after 2 s → disconnecting\n")));
  // Details need both socket time and clock time, so each round gives a little of both. The bound
  // of 200 rounds makes a hang fail the test instead of blocking it.
  for (int i = 0; i < 200 && !verify.done(); ++i) {
    spin(5);
    clock.advance(100);
  }
  ASSERT_TRUE(verify.done());
  EXPECT_FALSE(verify.get());
  // The details were written before verify returned.
  const QStringList lines = entries(diag->file());
  EXPECT_TRUE(hasEntry(lines, QStringLiteral("HTTP %1 → refused: ").arg(checkUrl)));
  EXPECT_TRUE(hasEntry(lines, QStringLiteral("sing-box connections: ")));
  // The connections API was refused, so the total stays unknown. Delay and DNS are still tried in
  // that case; only a known 0 skips them.
  EXPECT_EQ(diag->downloadTotal(), -1);
  EXPECT_TRUE(hasEntry(lines, QStringLiteral("server delay: failed")));
  EXPECT_TRUE(hasEntry(lines, QStringLiteral("DNS check.example.com → 93.184.216.34")));
  EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("poisoned")));
  EXPECT_TRUE(hasEntry(lines, QStringLiteral("routes:")));
  EXPECT_TRUE(hasEntry(lines, QStringLiteral("sing-box log")));
}

// With nothing downloaded at all, the delay, DNS and HTTPS steps are left out; interface, routes
// and log are still written.
TEST(Diag, ZeroBytesDownloadedSkipDelayDnsAndHttpsButKeepNetworkAndLog) {
  FreshData data;
  FakeNetwork net(Answers{{QStringLiteral("check.example.com"), {QStringLiteral("93.184.216.34")}}});
  // Only the right token on the right path gets a 200, so the totals found below prove that both
  // were sent correctly.
  FakeHttp clash([](const QByteArray& path, const QByteArray& auth) -> std::optional<std::pair<int, QByteArray>> {
    if (auth != "Bearer k7Hn2PqR9sTw") return std::make_pair(401, QByteArray());
    if (path != "/connections") return std::make_pair(404, QByteArray());
    return std::make_pair(200, QByteArray(R"({"downloadTotal":0,"uploadTotal":312,"connections":[]})"));
  });
  ProbeEnv env(QStringLiteral("http://127.0.0.1:%1/generate_204").arg(refusedPort()));
  const auto diag = Diag::start(*proxyServer(), true, net.deps());
  auto runner = std::make_shared<FakeRunner>(42);
  // A limit of 0 s goes almost straight to the failure, and a failed verify returns after its
  // details are written, so the file can be read right away.
  EXPECT_FALSE(run(diag->verify(runner, clash.port(), QStringLiteral("k7Hn2PqR9sTw"), [] { return false; }, std::nullopt, 0s)));
  EXPECT_EQ(diag->downloadTotal(), 0);
  const QStringList lines = entries(diag->file());
  EXPECT_TRUE(hasEntry(lines, QStringLiteral("RESULT: no traffic after 0 s → disconnecting")));
  EXPECT_TRUE(hasEntry(lines, QStringLiteral("sing-box totals ↓0 ↑312")));
  // Neither the runner nor the resolver may be asked, not merely left out of the file.
  EXPECT_EQ(runner->calls, 0);
  EXPECT_TRUE(net.lookups.isEmpty());
  EXPECT_FALSE(hasEntry(lines, QStringLiteral("server delay")));
  EXPECT_FALSE(hasEntry(lines, QStringLiteral("DNS ")));
  EXPECT_FALSE(hasEntry(lines, QStringLiteral("HTTP https://")));
  EXPECT_TRUE(hasEntry(lines, QStringLiteral("interface ")));
  EXPECT_TRUE(hasEntry(lines, QStringLiteral("routes:")));
  EXPECT_TRUE(hasEntry(lines, QStringLiteral("sing-box log")));
  // The log comes last, after everything that was measured.
  EXPECT_TRUE(lines.last().startsWith(QStringLiteral("sing-box log")));
}

TEST(Diag, DetailsListConnectionsDelayAndMarkPoisonedAnswers) {
  // 22 connections in all: two with different shapes, then 20 fillers to go over the number of
  // rows that is written.
  Json connections = Json::array();
  connections.push_back({{"metadata", {{"process", "chrome.exe"}, {"host", "example.com"}, {"destinationIP", "93.184.216.34"}, {"destinationPort", "443"}}},
                         {"chains", {"proxy"}}, {"rule", "final"}, {"download", 5120}, {"upload", 800}});
  // No process and an empty host: the row must show "?" and fall back to the destination address.
  connections.push_back({{"metadata", {{"host", ""}, {"destinationIP", "1.1.1.1"}, {"destinationPort", "53"}}},
                         {"chains", {"direct"}}, {"rule", "ip_is_private"}, {"download", 0}, {"upload", 60}});
  for (int i = 0; i < 20; ++i) connections.push_back({{"metadata", {{"host", "more.example"}, {"destinationPort", "80"}}}, {"chains", {"proxy"}}});
  const QByteArray body = toJsonBytes(Json{{"downloadTotal", 734512}, {"uploadTotal", 20480}, {"connections", connections}});
  FakeHttp clash([body](const QByteArray&, const QByteArray&) { return std::make_pair(200, body); });

  struct Case {
    QStringList checkHost;  // empty: the look-up fails
    int delay;
    QString dnsLine;
    QString delayLine;
  };
  const Case cases[] = {
      {{QStringLiteral("10.10.34.35")}, 42, QStringLiteral("DNS check.example.com → 10.10.34.35  ⚠ private/poisoned answer"),
       QStringLiteral("server delay: 42 ms")},
      {{QStringLiteral("93.184.216.34"), QStringLiteral("127.0.0.1")}, 0,
       QStringLiteral("DNS check.example.com → 93.184.216.34, 127.0.0.1  ⚠ private/poisoned answer"), QStringLiteral("server delay: failed")},
      {{QStringLiteral("0.0.0.0")}, 7, QStringLiteral("DNS check.example.com → 0.0.0.0  ⚠ private/poisoned answer"),
       QStringLiteral("server delay: 7 ms")},
      {{QStringLiteral("100.10.0.1"), QStringLiteral("172.217.16.3")}, 7, QStringLiteral("DNS check.example.com → 100.10.0.1, 172.217.16.3"),
       QStringLiteral("server delay: 7 ms")},
      {{}, 7, QStringLiteral("DNS check.example.com → error dns"), QStringLiteral("server delay: 7 ms")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dnsLine.toStdString());
    FreshData data;
    // The key has no port: the Telegram host is set as address and port, but only the address is
    // looked up.
    std::map<QString, QStringList> answers{{QStringLiteral("127.0.0.1"), {QStringLiteral("149.154.167.220")}}};
    // Leaving the host out makes the resolver throw, which is how the last case gets its failure.
    if (!k.checkHost.isEmpty()) answers[QStringLiteral("check.example.com")] = k.checkHost;
    FakeNetwork net(answers);
    ProbeEnv env(QStringLiteral("http://127.0.0.1:%1/generate_204").arg(refusedPort()));
    const auto diag = Diag::start(*proxyServer(), true, net.deps());
    EXPECT_FALSE(run(diag->verify(std::make_shared<FakeRunner>(k.delay), clash.port(), QStringLiteral("s"), [] { return false; },
                                  std::nullopt, 0s)));
    // Above zero, so unlike the test before, the delay, DNS and HTTPS steps all run.
    EXPECT_EQ(diag->downloadTotal(), 734512);
    const QStringList lines = entries(diag->file());
    EXPECT_TRUE(lines.contains(k.dnsLine)) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines.contains(k.delayLine));
    // The Telegram API host (here 127.0.0.1 with a port) is looked up and probed over HTTPS.
    EXPECT_TRUE(lines.contains(QStringLiteral("DNS 127.0.0.1 → 149.154.167.220")));
    EXPECT_TRUE(hasEntry(lines, QStringLiteral("HTTP https://") + qEnvironmentVariable("KESTRO_TELEGRAM_API_HOST") + QStringLiteral("/ → refused: ")));

    const qsizetype at = lines.indexOf(QStringLiteral("sing-box totals ↓734512 ↑20480"));
    // Stops here if the totals are missing: with -1 the rows below would be compared with the
    // start of the file.
    ASSERT_GE(at, 0);
    EXPECT_EQ(lines.value(at + 1), QStringLiteral("  chrome.exe → example.com:443 via proxy (rule final) ↓5120 ↑800"));
    EXPECT_EQ(lines.value(at + 2), QStringLiteral("  ? → 1.1.1.1:53 via direct (rule ip_is_private) ↓0 ↑60"));
    // Of the 22 connections only 15 rows are written; rows are told apart by their two leading
    // spaces.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const QString& l) { return l.startsWith(QStringLiteral("  ")); }), 15);
  }
}

TEST(Diag, DnsProbeAsksTheCheckHostAndNeedsAnAnswer) {
  enum Reply { Good, NoAnswer, NameError, WrongIdThenGood };
  // HTTP targets are all refused here, so the DNS reply alone decides whether the verification
  // succeeds.
  for (const Reply reply : {Good, NoAnswer, NameError, WrongIdThenGood}) {
    SCOPED_TRACE(int(reply));
    FreshData data;
    FakeNetwork net;
    ProbeEnv env(QStringLiteral("http://127.0.0.1:%1/generate_204").arg(refusedPort()));
    QUdpSocket server;
    ASSERT_TRUE(server.bind(QHostAddress::LocalHost, 0));
    QByteArray query;
    QObject::connect(&server, &QUdpSocket::readyRead, &server, [&]() {
      while (server.hasPendingDatagrams()) {
        QHostAddress from;
        quint16 port = 0;
        QByteArray d(server.pendingDatagramSize(), '\0');
        server.readDatagram(d.data(), d.size(), &from, &port);
        query = d;
        // The reply is the question with a changed header, so its id matches. Byte 2 marks it as a
        // response, the low bits of byte 3 hold the result code (3 is a name error), and byte 7 is
        // the low byte of the answer count. No record is appended, so the count in the header is
        // what says there is an answer.
        QByteArray answer = d;
        answer[2] = char(0x81);
        answer[3] = char(reply == NameError ? 0x83 : 0x80);
        answer[7] = char(reply == NoAnswer || reply == NameError ? 0 : 1);
        // A reply with another id comes first. It must be ignored without ending the wait, so that
        // the right one after it still counts.
        if (reply == WrongIdThenGood) {
          QByteArray wrong = answer;
          wrong[0] = char(~quint8(wrong[0]));
          server.writeDatagram(wrong, from, port);
        }
        server.writeDatagram(answer, from, port);
      }
    });
    const auto diag = Diag::start(*proxyServer(), true, net.deps());
    // The two replies that should pass get 3 s to arrive; the other two use 0 s, so the failure
    // doesn't have to be waited for.
    const bool ok = run(diag->verify(std::make_shared<FakeRunner>(1), refusedPort(), QStringLiteral("s"), [] { return false; },
                                     QStringLiteral("127.0.0.1:%1").arg(server.localPort()), reply == Good || reply == WrongIdThenGood ? 3s : 0s));
    EXPECT_EQ(ok, reply == Good || reply == WrongIdThenGood);
    EXPECT_EQ(hasEntry(entries(diag->file()), QStringLiteral("DNS through the tunnel → answer at ")), ok);
    // With no wait for the answer the probe can be over before the stand-in read the question.
    QDeadlineTimer asked(5000);
    while (query.isEmpty() && !asked.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // One question for the A record of the check host, recursion desired.
    const QByteArray name("\x05" "check" "\x07" "example" "\x03" "com" "\x00", 19);
    // 12 bytes of header, 19 of name and 4 of type and class make 35. The name is written as
    // labels with their lengths in front and a zero at the end. Its literal is split because a hex
    // escape would swallow the "c" of "check" as another digit.
    ASSERT_EQ(query.size(), 12 + name.size() + 4);
    // Starts after the two id bytes, which the test can't know. Then come the flags with only
    // recursion desired set, one question, and zero for the other three counts.
    EXPECT_EQ(query.mid(2, 10), QByteArray("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    EXPECT_EQ(query.mid(12, name.size()), name);
    // Type 1 is an A record, class 1 is the internet.
    EXPECT_EQ(query.right(4), QByteArray("\x00\x01\x00\x01", 4));
    // Needed for the passing replies, whose details are still being written in the background.
    run(diag->detailsWritten());
  }
}

// The rows of both platforms' route dumps that tell whether the tunnel took the default route.
TEST(DiagRoutes, KeepsTheDefaultItsHalvesAndTheTunnelSubnetOfBothFormats) {
  const QString routePrint = QStringLiteral(
      "===========================================================================\r\n"
      "Interface List\r\n"
      " 12...00 15 5d 01 02 03 ......Ethernet\r\n"
      "===========================================================================\r\n"
      "IPv4 Route Table\r\n"
      "===========================================================================\r\n"
      "Active Routes:\r\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
      "          0.0.0.0        128.0.0.0       172.19.0.2      172.19.0.1      0\r\n"
      "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n"
      "        128.0.0.0        128.0.0.0       172.19.0.2      172.19.0.1      0\r\n"
      "       172.19.0.0    255.255.255.252         On-link        172.19.0.1    256\r\n"
      "      192.168.1.0    255.255.255.0         On-link      192.168.1.20    281\r\n"
      "===========================================================================\r\n"
      "Persistent Routes:\r\n"
      "  None\r\n");
  // Rows come back whole and in their order, without the indentation and line ends. Headings, the
  // interface list, loopback and the local network are dropped.
  EXPECT_EQ(Diag::keptRoutes(routePrint),
            (QStringList{QStringLiteral("0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25"),
                         QStringLiteral("0.0.0.0        128.0.0.0       172.19.0.2      172.19.0.1      0"),
                         QStringLiteral("128.0.0.0        128.0.0.0       172.19.0.2      172.19.0.1      0"),
                         QStringLiteral("172.19.0.0    255.255.255.252         On-link        172.19.0.1    256")}));

  const QString ipRoute = QStringLiteral(
      "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n"
      "0.0.0.0/1 dev tun0 scope link\n"
      "10.0.0.0/8 via 192.168.1.1 dev eth0\n"
      "128.0.0.0/1 dev tun0 scope link\n"
      "172.19.0.0/30 dev tun0 proto kernel scope link src 172.19.0.1\n"
      "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.20\n"
      "1.0.0.0/8 via 192.168.1.1 dev eth0\n"
      "\tnexthop via 10.0.0.1 dev eth1 weight 1\n");
  // Four rows stay: the default, both halves through tun0 and the tunnel's own subnet.
  EXPECT_EQ(Diag::keptRoutes(ipRoute),
            (QStringList{QStringLiteral("default via 192.168.1.1 dev eth0 proto dhcp metric 100"),
                         QStringLiteral("0.0.0.0/1 dev tun0 scope link"), QStringLiteral("128.0.0.0/1 dev tun0 scope link"),
                         QStringLiteral("172.19.0.0/30 dev tun0 proto kernel scope link src 172.19.0.1")}));
}
