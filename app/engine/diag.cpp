/*
 * Writes a text log of one connection attempt and decides whether traffic really passes. start
 * claims a log file and creates the object; verify then launches overlapping DNS and HTTP probes
 * on a timer until the first success, the deadline or a cancellation settles their shared
 * Verification. Afterwards the details are appended: sing-box's connections, look-ups, interfaces,
 * routes and the end of its log. They run in the background after a success but are awaited after
 * a failure, and detailsWritten waits for them. The object has to be owned by a shared_ptr,
 * because its coroutines keep it alive through shared_from_this.
 */
#include "engine/diag.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QUdpSocket>
#include <QUrl>
#include <QtEndian>
#include <map>
#include <nlohmann/json.hpp>

#include "kit/files.h"
#include "kit/http_client.h"
#include "kit/json.h"
#include "kit/settings.h"
#include "engine/server.h"
#include "engine/clash.h"
#include "engine/cores.h"
#include "os/platform.h"
#include "os/service_paths.h"

namespace kestro {

namespace {

// Together these allow the interface 60 × 50 ms = 3 s to appear.
constexpr int kInterfaceChecks = 60;
constexpr qint64 kInterfacePauseMs = 50;
// A probe may last 2500 ms, longer than twelve ticks, so probes of several ticks are in flight
// together.
constexpr qint64 kTickMs = 200;
constexpr qint64 kProbeTimeoutMs = 2500;
constexpr qint64 kClashTimeoutMs = 3000;
constexpr qint64 kLookupTimeoutMs = 4000;
constexpr qint64 kRoutesWaitMs = 30 * 100;
constexpr int kMaxConnectionLines = 15;
constexpr int kLogTailLines = 40;
constexpr qint64 kLogTailBytes = 64 * 1024;

QString firstLine(const QString& text) { return text.section(QLatin1Char('\n'), 0, 0).trimmed(); }

// A short word for the kind of a failure, for the log lines.
QString errorType(std::exception_ptr e) {
  // The first matching handler wins, so the specific types have to stay above KestroError and the
  // catch-all last.
  try {
    std::rethrow_exception(e);
  } catch (const HttpError& err) {
    return err.kindName();
  } catch (const TimeoutError&) {
    return QStringLiteral("timeout");
  } catch (const FileError&) {
    return QStringLiteral("file");
  } catch (const nlohmann::json::exception&) {
    return QStringLiteral("json");
  } catch (const KestroError& err) {
    // Our plain errors say what went wrong in their first line ("Connection refused").
    const QString line = firstLine(err.message());
    return line.isEmpty() ? QStringLiteral("error") : line;
  } catch (...) {
    return QStringLiteral("error");
  }
}

// The host part of a setting that may carry ":port".
QString hostOnly(const QString& hostPort) {
  // "[::1]:443" gives "::1" and "example.org:443" gives "example.org". A bare IPv6 address has
  // more than one colon and is returned whole.
  if (hostPort.startsWith(QLatin1Char('['))) return hostPort.mid(1).section(QLatin1Char(']'), 0, 0);
  if (hostPort.count(QLatin1Char(':')) == 1) return hostPort.section(QLatin1Char(':'), 0, 0);
  return hostPort;
}

// A look-up answer that cannot be a public site: private, loopback or "nothing".
bool poisoned(const QStringList& addresses) {
  // One such address among several is enough to flag the answer; an empty list is not flagged.
  for (const QString& a : addresses)
    if (a.startsWith(QLatin1String("10.")) || a.startsWith(QLatin1String("127.")) || a == QLatin1String("0.0.0.0"))
      return true;
  return false;
}

QCoro::Task<QStringList> systemLookup(QString host) {
  Deferred<QStringList> answer;
  QHostInfo::lookupHost(host, QCoreApplication::instance(), [answer](const QHostInfo& info) mutable {
    // A look-up that succeeds without any address counts as a failure too, so a resolved answer
    // holds at least one.
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
      answer.reject(std::make_exception_ptr(HttpError(HttpErrorKind::NameResolution, info.errorString())));
      return;
    }
    QStringList out;
    for (const QHostAddress& a : info.addresses()) out << a.toString();
    answer.resolve(out);
  });
  co_return co_await answer;
}

// The tunnel interface: "Kestro" with 172.19.0.1. When the list cannot be had, the check must
// not hold the verification up, so that counts as present.
bool systemTunnelUp() {
  const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
  if (all.isEmpty()) return true;
  const QHostAddress tunAddress(QStringLiteral("172.19.0.1"));
  for (const QNetworkInterface& i : all) {
    // Both names are compared because on Windows the readable name and the system's own name of an
    // adapter differ. The name alone does not suffice: the interface counts only once the address
    // has been assigned.
    if (i.humanReadableName() != QLatin1String("Kestro") && i.name() != QLatin1String("Kestro")) continue;
    for (const QNetworkAddressEntry& e : i.addressEntries())
      if (e.ip() == tunAddress) return true;
  }
  return false;
}

// "A.B.C.D[:port]" (port 53 when missing).
std::optional<std::pair<QHostAddress, quint16>> dnsEndpoint(const QString& text) {
  QString host = text.trimmed();
  quint16 port = 53;
  if (host.count(QLatin1Char(':')) == 1) {
    bool ok = false;
    port = host.section(QLatin1Char(':'), 1).toUShort(&ok);
    if (!ok || port == 0) return std::nullopt;
    host = host.section(QLatin1Char(':'), 0, 0);
  }
  QHostAddress address;
  if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv4Protocol) return std::nullopt;
  return std::make_pair(address, port);
}

// A query for the A record of `name` with recursion desired.
QByteArray dnsQuery(quint16 id, const QString& name) {
  QByteArray q;
  // High byte first, the network order in which _dns reads the id back. The fields up to the
  // question make the 12-byte DNS header: 2 + 2 + 2 + 6.
  q.append(char(id >> 8)).append(char(id & 0xff));
  q.append('\x01').append('\x00');                      // flags: recursion desired
  q.append('\x00').append('\x01');                      // one question
  q.append(QByteArray(6, '\0'));                        // no answer, authority or extra records
  // Each label is written as its length and its bytes, and a zero byte ends the name: "a.example"
  // becomes 1 "a" 7 "example" 0. DNS allows 63 bytes a label, hence the cut.
  for (const QString& label : name.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
    const QByteArray l = QUrl::toAce(label);
    q.append(char(qMin<qsizetype>(l.size(), 63))).append(l.left(63));
  }
  q.append('\0');
  q.append('\x00').append('\x01');  // type A
  q.append('\x00').append('\x01');  // class IN
  return q;
}

}  // namespace

// Shared by the ticks and the probes of one verification. Probes still running when it is
// decided are stopped: their late results would only be ignored.
struct Diag::Verification {
  Deferred<bool> decided;
  int nextProbe = 0;
  std::map<int, std::function<void()>> running;  // stops of the probes in flight

  bool open() const { return !decided.settled(); }
  // Only the first verdict counts; later calls return without effect. It is settled before the
  // stops run, so a probe they wake finds open() false and leaves without a note.
  void decide(bool ok) {
    if (!open()) return;
    decided.resolve(ok);
    // The stops are moved out first, so the loop stays valid even if one of them reaches back into
    // `running`.
    auto stops = std::move(running);
    running.clear();
    for (auto& [id, stop] : stops) stop();
  }
  // Ids start at 1, which leaves 0 for a probe that was never registered.
  int add(std::function<void()> stop) {
    const int id = ++nextProbe;
    running.emplace(id, std::move(stop));
    return id;
  }
  void remove(int id) { running.erase(id); }
};

Diag::Diag(QString file, bool tun, Deps deps) : _file(std::move(file)), _tun(tun), _d(std::move(deps)) {
  if (!_d.resolve) _d.resolve = systemLookup;
  if (!_d.tunnelUp) _d.tunnelUp = systemTunnelUp;
  // Settled from the start, so detailsWritten does not hang when verify never gets as far as the
  // details.
  _detailsDone.resolve();
}

QString Diag::folder() { return dataDirPath() + QStringLiteral("/diag"); }

// With the tunnel the core belongs to the connection service and its log lies at the service's
// path; without it the log is in the app's own data folder.
QString Diag::singboxLogPath(bool tun) {
  if (!tun) return dataDirPath() + QStringLiteral("/sing-box.log");
  return osPath(serviceLogFile());
}

QStringList Diag::keptRoutes(const QString& dump) {
  // Rows of route print are indented; those of ip route start with the destination, in its
  // own notation.
  static const QRegularExpression keep(QStringLiteral(
      "^(\\s+(0\\.0\\.0\\.0|128\\.0\\.0\\.0|172\\.19\\.)|default|0\\.0\\.0\\.0/1|128\\.0\\.0\\.0/1|172\\.19\\.)"));
  QStringList lines;
  for (const QString& line : dump.split(QLatin1Char('\n')))
    if (keep.match(line).hasMatch()) lines << line.trimmed();
  return lines;
}

std::shared_ptr<Diag> Diag::start(const Server& server, bool tun, Deps deps) {
  const QString dir = folder();
  // A folder that cannot be made does not stop the connection; the notes are then dropped, since
  // note ignores a file it cannot open.
  try {
    makePrivateDir(dir);
  } catch (...) {
  }
  // Names sort by time, so the newest come first; with the new file there are kMaxFiles.
  QStringList files;
  // Every regular file here counts towards the limit, whatever its name and hidden ones included,
  // so nothing else should be stored in this folder.
  for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks))
    files << f.absoluteFilePath();
  std::sort(files.begin(), files.end(), std::greater<>());
  for (qsizetype i = kMaxFiles - 1; i < files.size(); ++i) QFile::remove(files[i]);

  // Each attempt its own file, also two in the same second: the first free name is claimed
  // (created) at once. "_NN" sorts after ".txt", so names keep the order of the attempts.
  const QString stamp = QStringLiteral("connect-") + deps.clock.now().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  QString path;
  for (int n = 1; n <= 99 && path.isEmpty(); ++n) {
    const QString candidate = dir + QLatin1Char('/') + stamp +
                              (n == 1 ? QString() : QStringLiteral("_%1").arg(n, 2, 10, QLatin1Char('0'))) +
                              QStringLiteral(".txt");
    QFile claim(candidate);
    // NewOnly fails when the file exists, so testing the name and taking it are one step and two
    // attempts cannot get the same file.
    if (claim.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      path = candidate;
      makePrivate(path);  // what was seen of a connection is the user's only
    }
  }
  // Reached when all 99 names are taken or no file could be created. Notes then go to the last
  // name, appended to whatever it already holds.
  if (path.isEmpty()) path = dir + QLatin1Char('/') + stamp + QStringLiteral("_99.txt");
  // deps is moved away here, so its clock has to be read for the stamp beforehand.
  auto diag = std::make_shared<Diag>(path, tun, std::move(deps));
  diag->note(QStringLiteral("connect: %1 (%2) %3, mode %4")
                 .arg(server.name, server.host(),
                      server.isWireguard() ? QStringLiteral("WireGuard") : QStringLiteral("Xray"),
                      tun ? QStringLiteral("full VPN (TUN)") : QStringLiteral("proxy only")));
  return diag;
}

// The file is opened, flushed and closed for each note, so the lines written so far survive a
// crash of the app. Failures are swallowed: a log that cannot be written must not disturb the
// connection.
void Diag::note(const QString& text) {
  try {
    QFile f(_file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    f.write((_d.clock.now().toString(QStringLiteral("HH:mm:ss.zzz")) + QLatin1Char(' ') + text + QLatin1Char('\n')).toUtf8());
    f.flush();
  } catch (...) {
  }
}

QCoro::Task<> Diag::detailsWritten() {
  // Waits on a copy, because verify replaces the member. A call made before that replacement
  // completes at once.
  Deferred<> done = _detailsDone;
  co_await done;
}

// Returns true only when a probe succeeded and nobody cancelled. The time limit runs from the
// call, so waiting for the interface uses it up: of 10 s, a wait of 3 s leaves 7 s for the probes.
QCoro::Task<bool> Diag::verify(std::shared_ptr<DiagRunner> runner, quint16 clashPort, QString secret,
                               std::function<bool()> cancelled, std::optional<QString> dnsServer,
                               std::chrono::milliseconds checkFor) {
  auto self = shared_from_this();
  if (!cancelled) cancelled = [] { return false; };
  Clock& clock = _d.clock;
  const qint64 began = clock.nowMs();
  const auto elapsed = [&clock, began]() { return clock.nowMs() - began; };

  if (_tun) {
    // When the interface has not appeared after the last check the probes start all the same, and
    // they alone decide.
    for (int i = 0; i < kInterfaceChecks; ++i) {
      if (cancelled()) co_return false;
      if (_d.tunnelUp()) break;
      co_await sleepFor(kInterfacePauseMs, clock);
    }
    if (cancelled()) co_return false;
    note(QStringLiteral("tunnel interface ready at %1 ms").arg(elapsed()));
  }

  auto v = std::make_shared<Verification>();
  int ticks = 0;
  // Captures the locals of this coroutine by reference, so the timer has to be stopped before
  // verify returns.
  const auto tick = [&, v]() {
    // A tick that comes between the verdict and the timer's stop must not launch new probes.
    if (!v->open()) return;
    ++ticks;
    // Deadline and cancellation are looked at only on a tick. With a limit of 10,000 ms, a tick at
    // exactly 10,000 still probes and the next, about 200 ms later, decides.
    if (elapsed() > qint64(checkFor.count()) || cancelled()) {
      v->decide(false);
      return;
    }
    // Only a success settles the verification. A failed probe is simply dropped, since later ticks
    // launch new ones until the deadline.
    const auto decideOnSuccess = [v](QCoro::Task<bool> probe) {
      // The probe and v are passed as parameters and not captured: a coroutine keeps its
      // parameters in its own frame, while captures would vanish with this temporary lambda.
      spawnQuiet([](QCoro::Task<bool> p, std::shared_ptr<Verification> v) -> QCoro::Task<> {
        if (co_await std::move(p)) v->decide(true);
      }(std::move(probe), v));
    };
    if (dnsServer) decideOnSuccess(_dns(*dnsServer, v));
    // DNS is asked on every tick but HTTP only on odd ones, so ticks 1, 3 and 5 send requests,
    // about 400 ms apart. The two addresses are tried side by side and either is enough.
    if (ticks % 2 == 1) {
      decideOnSuccess(_http(settings::checkHttpUrl(), kProbeTimeoutMs, v));
      decideOnSuccess(_http(settings::traceUrl(), kProbeTimeoutMs, v));
    }
  };
  Timer timer(clock);
  timer.start(kTickMs, tick, true);
  // The first round goes out now instead of after the first 200 ms.
  tick();
  const bool ok = co_await v->decided;
  timer.stop();

  // A cancellation overrides even a success, and it leaves neither a result line nor details.
  if (cancelled()) co_return false;
  if (ok)
    note(QStringLiteral("RESULT: traffic passes ✓ in %1 ms").arg(elapsed()));
  else
    note(QStringLiteral("RESULT: no traffic after %1 s → disconnecting").arg(checkFor.count() / 1000));

  // The fresh Deferred is stored before the details begin, so from here on detailsWritten really
  // waits.
  Deferred<> done;
  _detailsDone = done;
  auto details = [](std::shared_ptr<Diag> self, std::shared_ptr<DiagRunner> runner, quint16 port, QString secret,
                    Deferred<> done) mutable -> QCoro::Task<> {
    // Nothing may escape here: without the resolve below, whoever awaits detailsWritten would wait
    // forever.
    try {
      co_await self->_details(std::move(runner), port, std::move(secret));
    } catch (...) {
    }
    done.resolve();
  };
  // After a success the caller gets its answer at once. After a failure the details are awaited,
  // because they question the running core and the caller is expected to take it down next.
  if (ok)
    spawnQuiet(details(self, std::move(runner), clashPort, std::move(secret), done));
  else
    co_await details(self, std::move(runner), clashPort, std::move(secret), done);
  co_return ok;
}

// Serves both as a probe of a verification and, with a null v, as a plain request of the details.
QCoro::Task<bool> Diag::_http(QString url, qint64 timeoutMs, std::shared_ptr<Verification> v) {
  auto self = shared_from_this();
  auto client = std::make_shared<HttpClient>(_d.clock);
  client->setConnectTimeout(timeoutMs);
  // With the tunnel up the system's routes carry the request, so no proxy is set; otherwise it has
  // to go through the local mixed port to test the core at all.
  client->setProxy(_tun ? ProxyChoice::direct() : ProxyChoice::only(QStringLiteral("127.0.0.1"), cores::kMixedPort));
  int id = 0;
  // The weak pointer lets the verification end this request without keeping its client alive.
  if (v) id = v->add([weak = std::weak_ptr<HttpClient>(client)]() {
    if (auto c = weak.lock()) c->forceClose();
  });
  const qint64 t0 = _d.clock.nowMs();
  std::exception_ptr failure;
  int status = 0;
  try {
    HttpRequest request{QUrl(url)};
    request.followRedirects = false;  // any answer proves the path; a redirect is one
    HttpResponse response =
        co_await withTimeout(client->send(std::move(request)), timeoutMs, QStringLiteral("HTTP answer"), _d.clock);
    // Any status counts as success, a 500 as much as a 204: the question is whether an answer came
    // through, not what it says.
    status = response.status();
    response.setInactivityTimeout(timeoutMs);
    // The body is read to its end, so a connection that breaks after the headers does not count as
    // success.
    while (co_await response.next()) {
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (v) {
    // A probe stopped by the decision has nothing to add.
    if (!v->open()) co_return false;
    v->remove(id);
  }
  const qint64 ms = _d.clock.nowMs() - t0;
  if (failure) {
    note(QStringLiteral("HTTP %1 → %2: %3 (%4 ms)").arg(url, errorType(failure), firstLine(errorText(failure))).arg(ms));
    co_return false;
  }
  note(QStringLiteral("HTTP %1 → %2 in %3 ms").arg(url).arg(status).arg(ms));
  co_return true;
}

// Sends one query straight to the given server over UDP. Unlike _http it needs a verification,
// since v is used without a check. A server text that dnsEndpoint rejects fails before anything is
// registered.
QCoro::Task<bool> Diag::_dns(QString server, std::shared_ptr<Verification> v) {
  auto self = shared_from_this();
  const auto endpoint = dnsEndpoint(server);
  if (!endpoint) co_return false;
  const quint16 id = quint16(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() &
                             0xffff);
  auto socket = std::make_shared<QUdpSocket>();
  Deferred<bool> answered;
  const qint64 t0 = _d.clock.nowMs();
  // Three things can end the wait: this timeout, the stop registered below when another probe has
  // decided, or a matching reply.
  const auto timer = _d.clock.schedule(kProbeTimeoutMs, [answered]() mutable { answered.resolve(false); });
  const int probe = v->add([answered]() mutable { answered.resolve(false); });
  QObject::connect(socket.get(), &QUdpSocket::readyRead, socket.get(), [s = socket.get(), answered, id, endpoint]() mutable {
    // Drains everything that has arrived. A datagram that does not match is skipped and the wait
    // goes on, so a stray packet cannot fail the probe.
    while (s->hasPendingDatagrams()) {
      QHostAddress from;
      quint16 fromPort = 0;
      QByteArray d(qMax<qint64>(s->pendingDatagramSize(), 0), '\0');
      const qint64 n = s->readDatagram(d.data(), d.size(), &from, &fromPort);
      // Shorter than a DNS header; the reads of bytes 0 to 7 below depend on this check.
      if (n < 12) continue;
      // Only the server we asked, about our query.
      if (from.toIPv4Address() != endpoint->first.toIPv4Address() || fromPort != endpoint->second) continue;
      if (qFromBigEndian<quint16>(d.constData()) != id) continue;
      // The low four bits of byte 3 are the response code and bytes 6 and 7 the number of answers.
      // A byte of 0x83 gives code 3, no such name, and so false, as does a reply without answers.
      const bool ok = (quint8(d[3]) & 0x0f) == 0 && qFromBigEndian<quint16>(d.constData() + 6) != 0;
      answered.resolve(ok);
      return;
    }
  });
  bool ok = false;
  // Port 0 lets the system choose a free one. If binding or sending fails nothing is awaited, and
  // the probe ends as failed after the same clean-up.
  if (socket->bind(QHostAddress::AnyIPv4, 0) &&
      socket->writeDatagram(dnsQuery(id, hostOnly(settings::checkHost())), endpoint->first, endpoint->second) > 0)
    ok = co_await answered;
  _d.clock.cancel(timer);
  socket->close();
  if (!v->open()) co_return false;
  v->remove(probe);
  if (ok) note(QStringLiteral("DNS through the tunnel → answer at %1 ms").arg(_d.clock.nowMs() - t0));
  co_return ok;
}

QCoro::Task<> Diag::_details(std::shared_ptr<DiagRunner> runner, quint16 clashPort, QString secret) {
  auto self = shared_from_this();
  // Has to come first: it reads _downloadTotal, which decides on the checks below.
  co_await _connections(clashPort, secret);
  // A total of 0 means nothing has come in through the core, so checks that need traffic are left
  // out. A total missing from the answer reads as -1 and does not prevent them.
  if (_downloadTotal != 0) {
    int delay = -1;
    try {
      // A missing runner or an exception leaves -1, which is logged as failed like any delay that
      // is not positive.
      if (runner) delay = co_await runner->connectedDelay();
    } catch (...) {
    }
    note(QStringLiteral("server delay: ") + (delay > 0 ? QString::number(delay) + QStringLiteral(" ms") : QStringLiteral("failed")));
    co_await _lookup(hostOnly(settings::checkHost()));
    co_await _lookup(hostOnly(settings::telegramApiHost()));
    co_await _http(QStringLiteral("https://") + settings::telegramApiHost() + QLatin1Char('/'));
  }
  // Interfaces, routes and the log need no traffic, so they are written in either case.
  co_await _network();
  _singboxLog();
}

QCoro::Task<> Diag::_connections(quint16 clashPort, QString secret) {
  try {
    const Json answer = co_await cores::clashGet(clashPort, secret, QString::fromLatin1(cores::kConnectionsPath), kClashTimeoutMs, _d.clock);
    // Gives -1 for a field that is absent or not a number, which keeps it apart from a real 0.
    const auto number = [](const Json& j, const char* key) -> qint64 {
      if (!j.is_object()) return -1;
      const auto it = j.find(key);
      return it != j.end() && it->is_number() ? qint64(it->get<double>()) : -1;
    };
    // Stored before the connection list is looked at, so an answer without a list still sets it.
    _downloadTotal = number(answer, "downloadTotal");
    note(QStringLiteral("sing-box totals ↓%1 ↑%2").arg(_downloadTotal).arg(number(answer, "uploadTotal")));
    const auto list = answer.find("connections");
    if (list == answer.end() || !list->is_array()) co_return;
    int shown = 0;
    for (const Json& c : *list) {
      if (++shown > kMaxConnectionLines) break;
      // Without usable metadata an empty object stands in, and its fields come out as empty text
      // instead of throwing.
      const Json meta = c.is_object() && c.contains("metadata") && c["metadata"].is_object() ? c["metadata"] : Json::object();
      const auto text = [](const Json& j, const char* key) -> QString {
        if (!j.is_object()) return {};
        const auto it = j.find(key);
        if (it == j.end() || it->is_null()) return {};
        // Strings are taken as they are and other values as their JSON text, so a port of 443 and
        // one of "443" read the same.
        return it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump());
      };
      QString process = text(meta, "process");
      if (process.isEmpty()) process = QStringLiteral("?");
      QString host = text(meta, "host");
      // A connection opened by address carries no host name, so the destination address is shown
      // instead.
      if (host.isEmpty()) host = text(meta, "destinationIP");
      QStringList chains;
      if (c.is_object() && c.contains("chains") && c["chains"].is_array())
        for (const Json& hop : c["chains"]) chains << (hop.is_string() ? fromStd(hop.get<std::string>()) : fromStd(hop.dump()));
      // One arg call with all the texts fills the places in a single pass, so a "%1" inside a host
      // or rule is not replaced.
      note(QStringLiteral("  %1 → %2:%3 via %4 (rule %5) ↓%6 ↑%7")
               .arg(process, host, text(meta, "destinationPort"), chains.join(QLatin1Char('/')), text(c, "rule"),
                    text(c, "download"), text(c, "upload")));
    }
  } catch (...) {
    note(QStringLiteral("sing-box connections: ") + errorType(std::current_exception()));
  }
}

QCoro::Task<> Diag::_lookup(QString host) {
  try {
    QCoro::Task<QStringList> lookup = _d.resolve(host);
    // Bounded, so a resolver that does not answer delays the rest of the details by 4 s at most
    // for each name.
    const QStringList addresses = co_await withTimeout(std::move(lookup), kLookupTimeoutMs, QStringLiteral("look-up"), _d.clock);
    QString line = QStringLiteral("DNS %1 → %2").arg(host, addresses.join(QStringLiteral(", ")));
    if (poisoned(addresses)) line += QStringLiteral("  ⚠ private/poisoned answer");
    note(line);
  } catch (...) {
    note(QStringLiteral("DNS %1 → error %2").arg(host, errorType(std::current_exception())));
  }
}

QCoro::Task<> Diag::_network() {
  auto self = shared_from_this();
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    QStringList addresses;
    for (const QNetworkAddressEntry& e : i.addressEntries()) addresses << e.ip().toString();
    note(QStringLiteral("interface %1: %2").arg(i.humanReadableName(), addresses.join(QStringLiteral(", "))));
  }

  // The routes that show whether the tunnel took the default route.
  const os::Command dump = os::routeDumpCommand();
  const QString program = QString::fromStdString(dump.program);
  auto process = std::make_shared<QProcess>();
  process->setProgram(program);
  QStringList arguments;
  for (const std::string& a : dump.arguments) arguments << QString::fromStdString(a);
  process->setArguments(arguments);
  process->setProcessChannelMode(QProcess::MergedChannels);
  try {
    Deferred<> ended;
    // Both signals are needed: a program that fails to start never emits finished, while a crash
    // emits both and is left to finished.
    QObject::connect(process.get(), &QProcess::finished, process.get(), [ended]() mutable { ended.resolve(); });
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(), [ended, p = process.get()](QProcess::ProcessError e) mutable {
      if (e == QProcess::FailedToStart) ended.reject(std::make_exception_ptr(KestroError(p->errorString())));
    });
    process->start();
    const auto timer = _d.clock.schedule(kRoutesWaitMs, [ended]() mutable {
      ended.reject(std::make_exception_ptr(TimeoutError(QStringLiteral("route dump timed out"))));
    });
    std::exception_ptr failure;
    // The failure is held back and rethrown only after the timer is cancelled and the process
    // ended, so both are cleaned up on every path.
    try {
      co_await ended;
    } catch (...) {
      failure = std::current_exception();
    }
    _d.clock.cancel(timer);
    // Still running after the timeout: killed, then waited for up to 1 s so the QProcess is not
    // destroyed with a live child.
    if (process->state() != QProcess::NotRunning) {
      process->kill();
      process->waitForFinished(1000);
    }
    if (failure) std::rethrow_exception(failure);
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0)
      throw KestroError(QFileInfo(program).completeBaseName() + QStringLiteral(" exited with ") + QString::number(process->exitCode()));
    // The dump comes from a console program, so it is decoded with the system's local encoding and
    // not as UTF-8.
    const QStringList lines = keptRoutes(QString::fromLocal8Bit(process->readAll()));
    note(QStringLiteral("routes:\n") + lines.join(QLatin1Char('\n')));
  } catch (...) {
    note(QStringLiteral("routes: ") + firstLine(errorText(std::current_exception())));
  }
}

void Diag::_singboxLog() {
  const QString path = singboxLogPath(_tun);
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    // Tells a log that is not there from one that this process may not read.
    note(QStringLiteral("sing-box log: ") + (f.exists() ? QStringLiteral("unreadable") : QStringLiteral("missing")));
    return;
  }
  // Only the end matters; a long-running core's log can be large.
  const qint64 size = f.size();
  // A log of 100,000 bytes is read from 100,000 - 65,536 = 34,464 onwards.
  if (size > kLogTailBytes) f.seek(size - kLogTailBytes);
  QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
  if (size > kLogTailBytes && !lines.isEmpty()) lines.removeFirst();  // cut in the middle
  while (!lines.isEmpty() && lines.last().trimmed().isEmpty()) lines.removeLast();
  for (QString& l : lines)
    if (l.endsWith(QLatin1Char('\r'))) l.chop(1);
  // With 55 lines left the output starts at index 15; with 40 or fewer the start is held at 0 and
  // all are shown.
  note(QStringLiteral("sing-box log (last 40):\n") + lines.mid(qMax<qsizetype>(0, lines.size() - kLogTailLines)).join(QLatin1Char('\n')));
}

}  // namespace kestro
