/*
 * Runs a small proxy core on the Qt event loop. Server::start opens the log, the inbound ports and
 * the control API. An accepted connection becomes one shared Conn, whose phase says who reads its
 * bytes: accept parses the SOCKS5 or HTTP request, decide walks the rules (pausing for a sniff or
 * a name lookup), dial opens the outbound and relay copies both ways. Failures go through fail,
 * and endings through close. Connections stay in _open from dialling until close, which is what
 * the API lists; its delay test uses the same outbound sockets as dial.
 */
#include "server.h"

#include "process.h"

#include <QDateTime>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <QtEndian>
#include <cstdio>

namespace standin {

namespace {

// The order matters: fail() compares with >= kRouting to learn whether a SOCKS request has been
// read in full. kRelay also marks a connection that failed, so that the readers and error handlers
// leave it alone.
enum Phase { kGreeting, kSocksRequest, kRouting, kRelay };
// Limits an unfinished proxy request as well as an unfinished API request head.
constexpr qsizetype kMaxHead = 64 * 1024;
// Counts from the start of dial() until the outbound socket is connected, including the handshake
// with a SOCKS server.
constexpr int kDialTimeoutMs = 10'000;

// Set by a test that wants a WireGuard endpoint to carry traffic (straight to the destination);
// otherwise the endpoint is unreachable, as a WireGuard server that does not answer would be.
bool wireguardReachable() { return qgetenv("KESTRO_STANDIN_WG_REACHABLE") == "1"; }

// sing-box reads the first bytes of a connection for at most this long.
constexpr int kSniffMs = 300;

// The protocol and name of a connection's first bytes: an HTTP request's Host, a TLS
// ClientHello's server name. `complete` says whether more bytes could still tell.
struct Sniffed {
  // Both stay empty while the bytes are incomplete, and also when they are neither TLS nor HTTP. A
  // TLS hello without a server name sets the protocol alone.
  QString protocol, name;
  bool complete = false;
};

// Can be called again on the same growing buffer, since it keeps nothing between calls. With
// complete false the caller should wait for more bytes; with complete true and no protocol,
// waiting would not help.
Sniffed sniffBytes(const QByteArray& b) {
  Sniffed out;
  if (b.size() >= 5 && b[0] == 0x16 && b[1] == 0x03) {
    // The record length is big-endian and leaves out the 5-byte record header: bytes 02 00 mean
    // 512, so 517 bytes must be there before parsing starts.
    const int record = (quint8(b[3]) << 8) | quint8(b[4]);
    if (b.size() < 5 + record) return out;
    out.complete = true;
    out.protocol = QStringLiteral("tls");
    // handshake(4) version(2) random(32) session id, cipher suites, compression, extensions
    int at = 5 + 4 + 2 + 32;
    // Reading past the buffer gives 0 instead of failing, so lengths in a malformed hello cannot
    // lead to a read outside it.
    auto u8 = [&b](int i) { return i < b.size() ? int(quint8(b[i])) : 0; };
    auto u16 = [&](int i) { return (u8(i) << 8) | u8(i + 1); };
    // The fixed part ends at offset 43, where the session id's length byte stands. Each of these
    // three fields is skipped by its length prefix plus its content: a 32-byte session id moves
    // the offset from 43 to 76.
    at += 1 + u8(at);
    at += 2 + u16(at);
    at += 1 + u8(at);
    // The extensions block starts with its own 2-byte length, so its end lies that many bytes
    // after the length field.
    const int end = at + 2 + u16(at);
    at += 2;
    while (at + 4 <= end && at + 4 <= b.size()) {
      const int type = u16(at), len = u16(at + 2);
      if (type == 0 && at + 9 <= b.size()) {  // server_name: list, type 0, name
        // From the extension's start: type 2, length 2, list length 2, entry type 1, which puts
        // the name's length at offset 7 and the name at 9.
        const int nameLen = u16(at + 7);
        out.name = QString::fromLatin1(b.mid(at + 9, nameLen)).toLower();
        break;
      }
      // An extension's length does not count its 4-byte header, so both are added to reach the
      // next one.
      at += 4 + len;
    }
    return out;
  }
  const qsizetype end = b.indexOf("\r\n\r\n");
  // The space belongs to each entry, so that a longer word starting with a method's letters does
  // not match. The longest entries have 8 bytes, so with 8 bytes in hand a failed match is final.
  static const QList<QByteArray> methods = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT "};
  const bool http = std::any_of(methods.begin(), methods.end(), [&b](const QByteArray& m) { return b.startsWith(m); });
  if (!http) {
    out.complete = b.size() >= 8;  // enough to say it is neither
    return out;
  }
  if (end < 0) return out;
  out.complete = true;
  out.protocol = QStringLiteral("http");
  for (const QByteArray& line : b.left(end).split('\n')) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().toLower() == "host") {
      QString host = QString::fromLatin1(line.mid(colon + 1).trimmed()).toLower();
      // Cuts off a port: "example.com:8080" gives "example.com". A bracketed IPv6 literal contains
      // colons itself and is left as it is.
      if (!host.startsWith(QLatin1Char('['))) host = host.section(QLatin1Char(':'), 0, 0);
      out.name = host;
    }
  }
  return out;
}

// The name wins over the addresses even after a resolve rule has filled them in, so the log and
// the dialling keep using the name the client asked for.
QString hostText(const Metadata& m) {
  return m.domain.isEmpty() ? (m.addresses.isEmpty() ? QString() : m.addresses.first().toString()) : m.domain;
}

// An IPv6 address is put in brackets to keep its colons apart from the port's: "::1" with port 443
// gives "[::1]:443".
QString destination(const Metadata& m) {
  const QString h = hostText(m);
  return (h.contains(QLatin1Char(':')) ? QLatin1Char('[') + h + QLatin1Char(']') : h) + QLatin1Char(':') + QString::number(m.port);
}

// A literal address goes into the addresses and anything else into the domain. Rules match on
// these fields, and a resolve rule acts only on a connection with a domain and no address.
void setDestination(Metadata& m, const QString& host) {
  const QHostAddress a(host);
  if (a.isNull()) m.domain = host;
  else m.addresses = {a};
}

// "/path?query" of an absolute URL.
QByteArray originForm(const QUrl& url) {
  QByteArray out = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
  if (!out.startsWith('/')) out.prepend('/');
  return out;
}

// The name must be passed in lower case, because only the header's side is lowered here. The first
// match counts, and trimming also removes the carriage return left by the split.
QByteArray headerValue(const QByteArray& head, const QByteArray& name) {
  for (const QByteArray& line : head.split('\n')) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().toLower() == name) return line.mid(colon + 1).trimmed();
  }
  return {};
}

}  // namespace

// With no output named, the log goes to stderr, and if that cannot be opened, logging is turned
// off. A named file that cannot be opened throws instead, which start() turns into a failed start.
void Log::open(const Config& c) {
  _disabled = c.logDisabled;
  _level = c.logLevel;
  _timestamp = c.logTimestamp;
  if (_disabled) return;
  if (c.logOutput.isEmpty()) {
    if (!_file.open(stderr, QIODevice::WriteOnly)) _disabled = true;
    return;
  }
  _file.setFileName(c.logOutput);
  if (!_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
    throw ConfigError(("open log output " + c.logOutput + ": " + _file.errorString()).toStdString());
}

void Log::write(int level, const QString& name, const QString& text) {
  if (_disabled || level < _level) return;
  QString line;
  if (_timestamp) {
    const QDateTime now = QDateTime::currentDateTime();
    // In minutes, from which hours and minutes are printed: 7200 seconds give 120 and "+0200", and
    // -12600 seconds give -210 and "-0330". The sign is printed separately because abs() drops it.
    const int offset = now.offsetFromUtc() / 60;
    line = QString::asprintf("%c%02d%02d ", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60) +
           now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss "));
  }
  line += name + QLatin1Char(' ') + text + QLatin1Char('\n');
  _file.write(line.toUtf8());
  // Flushed after each line, so that a program reading the log sees it at once and a killed
  // process leaves its last lines behind.
  _file.flush();
}

Server::Server(Config config) : _c(std::move(config)) {}

// Must be called before the event loop runs. A port that cannot be opened gives false after a
// message on stderr, and main() then ends the process with 1.
bool Server::start() {
  try {
    _log.open(_c);
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "FATAL %s\n", e.what());
    return false;
  }
  // Names the direct outbound resolves as given: the stand-in asks no DNS server (sing-box's
  // "local" one is outside this machine).
  for (const QString& pair : qEnvironmentVariable("KESTRO_STANDIN_HOSTS").split(QLatin1Char(','), Qt::SkipEmptyParts))
    if (const qsizetype eq = pair.indexOf(QLatin1Char('=')); eq > 0) _hosts.insert(pair.left(eq).trimmed().toLower(), pair.mid(eq + 1).trimmed());
  // As sing-box: processes are looked up when a rule names one.
  for (const Rule& r : _c.rules) _findProcess = _findProcess || r.usesProcess();
  for (const Inbound& in : _c.inbounds) {
    if (in.type == QLatin1String("tun")) {
      // No interface is created. With KESTRO_STANDIN_TUN_ENTRY set, what programs would send
      // into it comes in on that loopback port instead, as SOCKS5 requests naming the
      // destination their packets would carry.
      const int entry = qEnvironmentVariableIntValue("KESTRO_STANDIN_TUN_ENTRY");
      // An unset or non-numeric variable reads as 0 and therefore takes this branch, as does a
      // number that is no valid port. The start still succeeds, just without an entry for this
      // inbound.
      if (entry <= 0 || entry > 65535) {
        _log.info(QStringLiteral("inbound/tun[%1]: started without an interface (test stand-in)").arg(in.tag));
        continue;
      }
      auto* server = new QTcpServer(this);
      if (!server->listen(QHostAddress::LocalHost, quint16(entry))) {
        std::fprintf(stderr, "FATAL start inbound/tun[%s]: listen tcp 127.0.0.1:%d: %s\n", qPrintable(in.tag), entry,
                     qPrintable(server->errorString()));
        return false;
      }
      // The inbound is captured by value, so the handler does not depend on the loop variable. The
      // inner loop empties the queue, since several connections may be waiting when the signal
      // arrives.
      connect(server, &QTcpServer::newConnection, this, [this, server, in]() {
        while (QTcpSocket* s = server->nextPendingConnection()) accept(s, in, true);
      });
      _log.info(QStringLiteral("inbound/tun[%1]: no interface (test stand-in); its traffic enters at 127.0.0.1:%2").arg(in.tag).arg(entry));
      continue;
    }
    auto* server = new QTcpServer(this);
    if (!server->listen(QHostAddress(in.listen), in.port)) {
      std::fprintf(stderr, "FATAL start inbound/%s[%s]: listen tcp %s:%d: %s\n", qPrintable(in.type), qPrintable(in.tag),
                   qPrintable(in.listen), in.port, qPrintable(server->errorString()));
      return false;
    }
    connect(server, &QTcpServer::newConnection, this, [this, server, in]() {
      while (QTcpSocket* s = server->nextPendingConnection()) accept(s, in, false);
    });
    _log.info(QStringLiteral("inbound/%1[%2]: tcp server started at %3:%4").arg(in.type, in.tag, in.listen).arg(in.port));
  }
  if (_c.clash) {
    auto* server = new QTcpServer(this);
    if (!server->listen(QHostAddress(_c.clashHost), _c.clashPort)) {
      std::fprintf(stderr, "FATAL start clash-server: listen tcp %s:%d: %s\n", qPrintable(_c.clashHost), _c.clashPort,
                   qPrintable(server->errorString()));
      return false;
    }
    connect(server, &QTcpServer::newConnection, this, [this, server]() {
      while (QTcpSocket* s = server->nextPendingConnection()) clash(s);
    });
    _log.info(QStringLiteral("clash-api: restful api listening at %1:%2").arg(_c.clashHost).arg(_c.clashPort));
  }
  // Unlike sing-box, the stand-in lists the routing it serves, so that tests can read which
  // rules a running core has.
  for (size_t i = 0; i < _c.rules.size(); ++i) _log.info(QStringLiteral("router: rule[%1] %2").arg(i).arg(_c.rules[i].text));
  _log.info(QStringLiteral("router: final => route(%1)").arg(_c.final));
  // Written after all listeners are open, so whoever sees this line in the log can connect.
  _log.info(QStringLiteral("sing-box started (test stand-in)"));
  return true;
}

// ---- mixed inbound ----

void Server::accept(QTcpSocket* s, const Inbound& in, bool tun) {
  // Shared by the handlers connected below and by later steps such as a name lookup, so it
  // outlives this call. That also keeps the pointer to its phase valid inside those handlers.
  auto c = std::make_shared<Conn>();
  c->tun = tun;
  // Seen from the program, the socket's local end is our peer, hence the peer goes in as client
  // and our own end as server. The lookup scans /proc, so it is done only if a rule needs it.
  if (_findProcess) c->meta.processPath = processOf(s->peerAddress(), s->peerPort(), s->localAddress(), s->localPort());
  c->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  c->client = s;
  c->meta.inbound = in.tag;
  c->type = in.type + QLatin1Char('/') + in.tag;
  c->source = s->peerAddress().toString();
  c->sourcePort = s->peerPort();
  c->start = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
  int* phase = &c->phase;
  // Runs again for each batch of bytes and starts from the stored phase. A bare return means "wait
  // for more". The steps fall through, so a greeting and request arriving together are handled in
  // one call.
  connect(s, &QTcpSocket::readyRead, this, [this, c, phase, s]() {
    if (*phase == kRelay) return;  // relay() took over
    c->buffer += s->readAll();
    // While a rule, lookup or dial is pending, bytes are just collected; sniff() looks at them and
    // relay() sends them on first.
    if (*phase == kRouting) return;
    if (c->buffer.size() > kMaxHead) return fail(c, QStringLiteral("request head too large"));
    // SOCKS5 starts with the version byte 5, which no HTTP method does, so one port serves both.
    if (*phase == kGreeting && !c->buffer.isEmpty() && c->buffer[0] == 0x05) {
      // The greeting is the version, a count and that many methods: 05 02 00 02 is complete at 4
      // bytes.
      if (c->buffer.size() < 2 || c->buffer.size() < 2 + quint8(c->buffer[1])) return;
      const QByteArray methods = c->buffer.mid(2, quint8(c->buffer[1]));
      c->buffer.remove(0, 2 + methods.size());
      c->socks = true;
      // Method 0 is "no authentication", the only one offered here. A client without it is
      // answered FF (none acceptable) and disconnected.
      if (!methods.contains(char(0))) {
        s->write(QByteArray("\x05\xff", 2));
        return close(c);
      }
      s->write(QByteArray("\x05\x00", 2));
      *phase = kSocksRequest;
    }
    if (*phase == kSocksRequest) {
      const QByteArray& b = c->buffer;
      // Five bytes reach as far as b[4], which holds the length when the address is a name.
      if (b.size() < 5) return;
      const quint8 atyp = quint8(b[3]);
      // A name counts its length byte too: "example.com" gives 1 + 11 = 12, so the whole request
      // takes 4 + 12 + 2 = 18 bytes.
      const int len = atyp == 1 ? 4 : atyp == 4 ? 16 : atyp == 3 ? 1 + quint8(b[4]) : -1;
      if (len < 0 || b[0] != 0x05) return fail(c, QStringLiteral("socks5: bad request"));
      if (b.size() < 4 + len + 2) return;
      if (b[1] != 0x01) {  // only CONNECT
        s->write(QByteArray("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        return close(c);
      }
      const QByteArray addr = b.mid(4, len);
      if (atyp == 3) c->meta.domain = QString::fromUtf8(addr.mid(1));
      else if (atyp == 1) c->meta.addresses = {QHostAddress(qFromBigEndian<quint32>(addr.constData()))};
      else c->meta.addresses = {QHostAddress(reinterpret_cast<const quint8*>(addr.constData()))};
      // Has to be read before the removal below, because b is a reference to the same buffer. What
      // remains afterwards is payload the client sent early.
      c->meta.port = qFromBigEndian<quint16>(b.constData() + 4 + len);
      c->buffer.remove(0, 4 + len + 2);
      *phase = kRouting;
      // The interface has taken the connection before anything is dialled.
      if (c->tun) s->write(QByteArray("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return decide(c, 0);
    }
    // HTTP proxy: CONNECT host:port, or a plain request with an absolute URL.
    const qsizetype end = c->buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QByteArray head = c->buffer.left(end);
    const QByteArray rest = c->buffer.mid(end + 4);
    QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> request = lines.takeFirst().trimmed().split(' ');
    if (request.size() != 3) return fail(c, QStringLiteral("http: bad request line"));
    if (request[0] == "CONNECT") {
      // The leading slashes make QUrl read the text as host and port, including a bracketed IPv6
      // host. CONNECT has no default port, so a missing one is refused.
      const QUrl url(QStringLiteral("//") + QString::fromUtf8(request[1]));
      if (url.host().isEmpty() || url.port() <= 0) return fail(c, QStringLiteral("http: bad CONNECT target"));
      setDestination(c->meta, url.host());
      c->meta.port = quint16(url.port());
      c->connectMethod = true;
      // Anything behind the head already belongs to the tunnel, such as a TLS hello sent without
      // waiting; relay() passes it on first.
      c->buffer = rest;
    } else {
      // Only http URLs are taken in this form; a client reaches https sites with CONNECT. A URL
      // without a port means 80.
      const QUrl url(QString::fromUtf8(request[1]));
      if (url.scheme() != QLatin1String("http") || url.host().isEmpty())
        return fail(c, QStringLiteral("http: not a proxy request: ") + QString::fromUtf8(request[1]));
      setDestination(c->meta, url.host());
      c->meta.port = quint16(url.port(80));
      // Forward in origin form; one request per connection keeps the relay simple.
      QByteArray out = request[0] + ' ' + originForm(url) + ' ' + request[2] + "\r\n";
      for (const QByteArray& line : lines) {
        // These headers concern the link between client and proxy, so they are not forwarded. The
        // "Connection: close" added below replaces them and makes the server end the connection
        // after its response, so no second request, perhaps for another host, follows.
        const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
        if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive")
          continue;
        out += line.trimmed() + "\r\n";
      }
      c->buffer = out + "Connection: close\r\n\r\n" + rest;
    }
    *phase = kRouting;
    decide(c, 0);
  });
  // Covers a client that leaves before relaying begins; close() then also drops an outbound still
  // being dialled. Later on, relay()'s own handlers do this, after passing on the last bytes.
  connect(s, &QTcpSocket::disconnected, this, [this, c, phase]() {
    if (*phase != kRelay) close(c);
  });
  connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
}

// Walks the rules from the given index. The first matching route or reject ends the walk, while
// other actions let it go on. A rule that has to wait returns and later calls this again with the
// next index, so earlier rules are not run twice and the opening log lines appear once.
void Server::decide(const std::shared_ptr<Conn>& c, size_t from) {
  if (from == 0) {
    _log.info(QStringLiteral("[%1] inbound/%2: inbound connection to %3").arg(c->id.left(8), c->type, destination(c->meta)));
    if (!c->meta.processPath.isEmpty())
      _log.info(QStringLiteral("[%1] router: found process path: %2").arg(c->id.left(8), c->meta.processPath));
  }
  for (size_t i = from; i < _c.rules.size(); ++i) {
    const Rule& r = _c.rules[i];
    if (!r.matches(c->meta)) continue;
    if (r.action == QLatin1String("route")) {
      c->outbound = r.outbound;
      c->rule = r.text;
      _log.info(QStringLiteral("[%1] router: match[%2] %3").arg(c->id.left(8)).arg(i).arg(r.text));
      return dial(c);
    }
    if (r.action == QLatin1String("reject")) {
      c->rule = r.text;
      return fail(c, QStringLiteral("rejected by rule: ") + r.text);
    }
    // Skipped when the destination is already an address or an earlier rule has resolved it.
    if (r.action == QLatin1String("resolve") && !c->meta.domain.isEmpty() && c->meta.addresses.isEmpty()) {
      // Only names this machine knows are resolved; the stand-in never asks outside servers.
      const bool v4 = r.ipv4Only;
      if (const QString given = _hosts.value(c->meta.domain.toLower()); !given.isEmpty()) {
        c->meta.addresses << QHostAddress(given);
        continue;
      }
      // The lookup does not block the event loop. The walk goes on with the next rule when the
      // answer is in, even if it holds no address; address rules then have nothing to match.
      QHostInfo::lookupHost(c->meta.domain, this, [this, c, i, v4](const QHostInfo& info) {
        for (const QHostAddress& a : info.addresses())
          if (!v4 || a.protocol() == QAbstractSocket::IPv4Protocol) c->meta.addresses << a;
        decide(c, i + 1);
      });
      return;
    }
    // The interface's connections name addresses: their first bytes may name the site.
    if (r.action == QLatin1String("sniff") && c->tun && !c->sniffDone) return sniff(c, i + 1);
    // sniff on the mixed inbound (whose requests name their site), hijack-dns (the stand-in
    // serves no DNS), route-options: nothing to do.
  }
  c->outbound = _c.final;
  c->rule = QStringLiteral("final");
  _log.info(QStringLiteral("[%1] router: final => route(%2)").arg(c->id.left(8), c->outbound));
  dial(c);
}

// Waits for the client's first bytes, then resumes the rules at next. It is done once per
// connection, even if several sniff rules match.
void Server::sniff(const std::shared_ptr<Conn>& c, size_t next) {
  c->sniffDone = true;
  // finish can be reached from new data and from the timer; this flag lets the first one through
  // and turns later calls into no-ops.
  auto done = std::make_shared<bool>(false);
  auto finish = [this, c, next, done]() {
    if (*done) return;
    *done = true;
    const Sniffed s = sniffBytes(c->buffer);
    c->meta.protocol = s.protocol;
    c->meta.sniffed = s.name;
    if (!s.protocol.isEmpty())
      _log.info(QStringLiteral("[%1] inbound/%2: sniffed protocol: %3%4")
                    .arg(c->id.left(8), c->type, s.protocol, s.name.isEmpty() ? QString() : QStringLiteral(", domain: ") + s.name));
    if (c->client) decide(c, next);
  };
  if (sniffBytes(c->buffer).complete || !c->client) return finish();
  // accept()'s handler was connected earlier and so runs first, which means the buffer already
  // holds the new bytes here.
  connect(c->client, &QTcpSocket::readyRead, this, [c, finish]() {
    if (sniffBytes(c->buffer).complete) finish();
  });
  // A client that waits for the server to speak first would send nothing, so after this time
  // routing continues with whatever is known.
  QTimer::singleShot(kSniffMs, this, finish);
}

// Only a direct outbound uses the given names. A SOCKS outbound gets the name itself, leaving it
// to that proxy to resolve.
QString Server::dialTarget(const Metadata& m, const Outbound& o) const {
  const QString host = hostText(m);
  if (o.type == QLatin1String("direct") && _hosts.contains(host.toLower())) return _hosts.value(host.toLower());
  return host;
}

// Returns a socket that is set up but not yet connected, or null with the reason in error. The
// server is its parent, but the caller should delete it when done. A reachable WireGuard endpoint
// gets a plain direct socket.
QTcpSocket* Server::openVia(const Outbound& o, bool tls, QString* error) {
  const bool wg = o.type == QLatin1String("wireguard");
  if (o.type == QLatin1String("block")) {
    *error = QStringLiteral("blocked");
    return nullptr;
  }
  if (wg && !wireguardReachable()) {
    *error = QStringLiteral("endpoint/wireguard[%1]: no handshake with %2:%3 (test stand-in: unreachable)")
                 .arg(o.tag, o.server)
                 .arg(o.port);
    return nullptr;
  }
  QTcpSocket* s = tls ? new QSslSocket(this) : new QTcpSocket(this);
  // The proxy is set in both cases, so that a proxy configured for the whole application cannot
  // slip into a direct connection.
  if (o.type == QLatin1String("socks"))
    s->setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, o.server, o.port, o.username, o.password));
  else
    s->setProxy(QNetworkProxy::NoProxy);
  return s;
}

void Server::dial(const std::shared_ptr<Conn>& c) {
  const Outbound o = _c.outbounds.value(c->outbound);
  QString error;
  QTcpSocket* up = openVia(o, false, &error);
  if (!up) return fail(c, error);
  c->upstream = up;
  c->tracked = true;
  // Listed by the API from here on, even before the dial succeeds. The tracked flag tells close()
  // that there is an entry to remove.
  _open.insert(c->id, c);
  _log.info(QStringLiteral("[%1] outbound/%2[%3]: outbound connection to %4").arg(c->id.left(8), o.type, o.tag, destination(c->meta)));
  // A child of the outbound socket, so it goes away with it and cannot fire for a connection
  // already cleaned up.
  auto* timer = new QTimer(up);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, this, [this, c]() { fail(c, QStringLiteral("dial: i/o timeout")); });
  timer->start(kDialTimeoutMs);
  connect(up, &QTcpSocket::connected, this, [this, c, timer]() {
    timer->stop();
    // The client can leave during a name lookup, before there is an outbound to abort; the dial
    // then succeeds for nobody.
    if (!c->client) return close(c);
    // A SOCKS client gets its success reply now, except on the tun entry, where it was sent before
    // routing. A plain HTTP request gets none, because the server's response is the answer.
    if (c->socks && !c->tun) c->client->write(QByteArray("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    else if (c->connectMethod) c->client->write("HTTP/1.1 200 Connection established\r\n\r\n");
    relay(c);
  });
  // Once relaying, a broken connection is handled by the disconnected signal instead. fail() sets
  // the same phase, so a dial that timed out is not reported a second time.
  connect(up, &QAbstractSocket::errorOccurred, this, [this, c, up](QAbstractSocket::SocketError) {
    if (c->phase != kRelay)
      fail(c, QStringLiteral("dial ") + destination(c->meta) + QStringLiteral(": ") + up->errorString());
  });
  up->connectToHost(dialTarget(c->meta, o), c->meta.port);
}

// Takes over both sockets; setting the phase first stops accept()'s handler from reading the
// client's bytes.
void Server::relay(const std::shared_ptr<Conn>& c) {
  c->phase = kRelay;
  QTcpSocket* client = c->client;
  QTcpSocket* up = c->upstream;
  // What one side sent before it closed is still passed on to the other.
  auto canWrite = [](QTcpSocket* from, QTcpSocket* to) {
    return from && to && to->state() == QAbstractSocket::ConnectedState;
  };
  auto toUp = [this, c, canWrite]() {
    if (!canWrite(c->client, c->upstream)) return;
    // The buffer goes first, because it holds the bytes read before relaying: the rewritten HTTP
    // head, or the hello that was sniffed.
    const QByteArray data = c->buffer + c->client->readAll();
    c->buffer.clear();
    if (data.isEmpty()) return;
    c->upload += data.size();
    // The totals belong to the server and keep counting what closed connections have moved, unlike
    // the per-connection figures.
    _uploadTotal += data.size();
    c->upstream->write(data);
  };
  auto toClient = [this, c, canWrite]() {
    if (!canWrite(c->upstream, c->client)) return;
    const QByteArray data = c->upstream->readAll();
    if (data.isEmpty()) return;
    c->download += data.size();
    _downloadTotal += data.size();
    c->client->write(data);
  };
  connect(client, &QTcpSocket::readyRead, this, toUp);
  connect(up, &QTcpSocket::readyRead, this, toClient);
  // Either side closing ends the connection once what it sent has been passed on.
  connect(client, &QTcpSocket::disconnected, this, [this, c, toUp]() {
    toUp();
    close(c);
  });
  connect(up, &QTcpSocket::disconnected, this, [this, c, toClient]() {
    toClient();
    close(c);
  });
  connect(up, &QTcpSocket::disconnected, up, &QObject::deleteLater);
  // Data that came in earlier raises no new signal, so both directions are run once by hand.
  // Without this, a client that has sent its whole request would wait for an answer forever.
  toUp();
  toClient();
}

// Ends a connection that never reached relaying, including one a rule rejects, and tells the
// client in its own protocol.
void Server::fail(const std::shared_ptr<Conn>& c, const QString& why) {
  _log.error(QStringLiteral("[%1] inbound/%2: process connection from %3:%4: %5")
                 .arg(c->id.left(8), c->type, c->source)
                 .arg(c->sourcePort)
                 .arg(why));
  if (c->client && c->phase != kRelay) {
    // A SOCKS reply makes sense only after a complete request, and code 5 means "connection
    // refused". A tun client has already been told of success, so it just sees the connection
    // close.
    if (c->socks && c->phase >= kRouting && !c->tun) c->client->write(QByteArray("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    else if (!c->socks) c->client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  c->phase = kRelay;  // nothing more is read from either side
  close(c);
}

// May run several times for one connection, as each socket's disconnected signal leads here; the
// flag and the state checks make repeats harmless.
void Server::close(const std::shared_ptr<Conn>& c) {
  if (c->tracked) {
    c->tracked = false;
    _open.remove(c->id);
  }
  // disconnectFromHost sends pending bytes before closing, so an error reply just written by
  // fail() still gets out.
  if (c->client && c->client->state() != QAbstractSocket::UnconnectedState) c->client->disconnectFromHost();
  if (c->upstream) {
    if (c->upstream->state() == QAbstractSocket::ConnectedState) c->upstream->disconnectFromHost();
    else {
      // An outbound that is not connected has nothing to flush. It is deleted here because the
      // handler that deletes it on disconnection is only installed by relay().
      c->upstream->abort();
      c->upstream->deleteLater();
    }
  }
}

// ---- clash API ----

void Server::clash(QTcpSocket* s) {
  // Collects the head until the blank line, across as many reads as it takes. The requests served
  // need no body, so whatever follows the head is dropped.
  auto buffer = std::make_shared<QByteArray>();
  connect(s, &QTcpSocket::readyRead, this, [this, s, buffer]() {
    *buffer += s->readAll();
    const qsizetype end = buffer->indexOf("\r\n\r\n");
    if (end < 0) {
      if (buffer->size() > kMaxHead) s->abort();
      return;
    }
    const QByteArray head = buffer->left(end);
    buffer->clear();
    // One request per connection: without this, later bytes would start another request while a
    // delay test may still be running.
    disconnect(s, &QTcpSocket::readyRead, this, nullptr);
    clashRequest(s, head);
  });
  connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
}

void Server::answer(QTcpSocket* s, int status, const Json& body) {
  // A delay test answers later, when the caller may be gone; the pointer is then null or the
  // socket closed.
  if (!s || s->state() != QAbstractSocket::ConnectedState) return;
  static const QHash<int, QByteArray> reasons = {{200, "OK"}, {204, "No Content"}, {400, "Bad Request"},
                                                  {401, "Unauthorized"}, {404, "Not Found"}, {405, "Method Not Allowed"},
                                                  {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  // Status 204 must not carry a body, so its length is 0 whatever JSON was passed in.
  const QByteArray text = status == 204 ? QByteArray() : QByteArray::fromStdString(body.dump()) + '\n';
  s->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasons.value(status, "Error") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text);
  s->disconnectFromHost();
}

void Server::clashRequest(QTcpSocket* s, const QByteArray& head) {
  const QList<QByteArray> request = head.left(head.indexOf("\r\n")).split(' ');
  if (request.size() != 3) return answer(s, 400, {{"message", "Body invalid"}});
  // Checked before any path is looked at, so an unknown path also gives 401 without the secret.
  // With no secret configured, the header is ignored.
  if (!_c.clashSecret.isEmpty() && headerValue(head, "authorization") != "Bearer " + _c.clashSecret.toUtf8())
    return answer(s, 401, {{"message", "Unauthorized"}});
  const QByteArray method = request[0];
  const QUrl url(QString::fromUtf8(request[1]));
  const QString path = url.path();
  if (path == QLatin1String("/") && method == "GET") return answer(s, 200, {{"hello", "clash"}});
  if (path == QLatin1String("/version") && method == "GET")
    return answer(s, 200, {{"version", "sing-box test stand-in"}, {"premium", true}, {"meta", true}});
  if (path == QLatin1String("/connections")) {
    if (method == "DELETE") {
      // values() makes a copy, which is needed because close() removes entries from _open during
      // the loop.
      for (const auto& c : _open.values()) close(c);
      return answer(s, 204, nullptr);
    }
    if (method != "GET") return answer(s, 405, {{"message", "Method not allowed"}});
    Json list = Json::array();
    for (const auto& c : _open) {
      // The host is the name the client asked for; a sniffed name is not shown. Ports are sent as
      // strings, while the byte counts are numbers.
      list.push_back({{"id", c->id.toStdString()},
                      {"metadata",
                       {{"network", "tcp"},
                        {"type", c->type.toStdString()},
                        {"sourceIP", c->source.toStdString()},
                        {"destinationIP", c->meta.addresses.isEmpty() ? std::string() : c->meta.addresses.first().toString().toStdString()},
                        {"sourcePort", QString::number(c->sourcePort).toStdString()},
                        {"destinationPort", QString::number(c->meta.port).toStdString()},
                        {"host", c->meta.domain.toStdString()},
                        {"dnsMode", "normal"},
                        {"process", ""},
                        {"processPath", ""}}},
                      {"upload", c->upload},
                      {"download", c->download},
                      {"start", c->start.toStdString()},
                      {"chains", Json::array({c->outbound.toStdString()})},
                      {"rule", c->rule.toStdString()},
                      {"rulePayload", ""}});
    }
    return answer(s, 200, {{"downloadTotal", _downloadTotal}, {"uploadTotal", _uploadTotal}, {"connections", list}, {"memory", 0}});
  }
  const QStringList parts = path.split(QLatin1Char('/'));
  // "/proxies/NAME/delay" splits into four parts, since the leading slash gives an empty first
  // one.
  if (parts.size() == 4 && parts[1] == QLatin1String("proxies") && parts[3] == QLatin1String("delay")) {
    if (method != "GET") return answer(s, 405, {{"message", "Method not allowed"}});
    const QUrlQuery query(url);
    bool ok = false;
    const int timeout = query.queryItemValue(QStringLiteral("timeout")).toInt(&ok);
    // The test URL arrives percent-encoded inside the query, so it is decoded fully before being
    // parsed as a URL of its own.
    const QUrl target(query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded));
    if (!ok || timeout <= 0 || !target.isValid() ||
        (target.scheme() != QLatin1String("http") && target.scheme() != QLatin1String("https")))
      return answer(s, 400, {{"message", "Body invalid"}});
    const QString name = QUrl::fromPercentEncoding(parts[2].toUtf8());
    if (!_c.outbounds.contains(name)) return answer(s, 404, {{"message", "Resource not found"}});
    return delayTest(s, name, target, timeout);
  }
  answer(s, 404, {{"message", "Resource not found"}});
}

// A real request through the outbound, as sing-box's URL test makes it: a HEAD request, timed
// from dialling to the response's status line.
void Server::delayTest(QTcpSocket* s, const QString& outbound, const QUrl& url, int timeoutMs) {
  const bool tls = url.scheme() == QLatin1String("https");
  QString error;
  QTcpSocket* probe = openVia(_c.outbounds.value(outbound), tls, &error);
  // Becomes null if the caller's socket is deleted while the test runs; the test then still ends
  // and cleans up, without an answer.
  QPointer<QTcpSocket> reply(s);
  if (!probe) {
    _log.error(QStringLiteral("clash-api: delay test of %1: %2").arg(outbound, error));
    return answer(s, 503, {{"message", "An error occurred in the delay test"}});
  }
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  // The timeout, an error and the response can each end the test. The first one answers and
  // deletes the probe, and later ones do nothing.
  auto done = std::make_shared<bool>(false);
  auto finish = [this, reply, probe, done, outbound](int status, const Json& body, const QString& why) {
    if (*done) return;
    *done = true;
    if (!why.isEmpty()) _log.error(QStringLiteral("clash-api: delay test of %1: %2").arg(outbound, why));
    answer(reply, status, body);
    probe->abort();
    probe->deleteLater();
  };
  // Bound to the probe, so the timer is dropped when the probe is deleted.
  QTimer::singleShot(timeoutMs, probe, [finish]() { finish(504, {{"message", "Timeout"}}, QStringLiteral("timeout")); });
  const QByteArray request = "HEAD " + originForm(url) +
                             " HTTP/1.1\r\nHost: " + url.authority().toUtf8() +
                             "\r\nUser-Agent: sing-box stand-in\r\nConnection: close\r\n\r\n";
  auto send = [probe, request]() { probe->write(request); };
  auto got = std::make_shared<QByteArray>();
  connect(probe, &QTcpSocket::readyRead, this, [probe, got, clock, finish]() {
    *got += probe->readAll();
    // Any HTTP status counts as success, even 404, because only the time matters. A test that
    // takes under a millisecond is reported as 1, so the delay is never 0.
    if (got->startsWith("HTTP/1.") && got->contains("\r\n"))
      finish(200, {{"delay", std::max<qint64>(1, clock->elapsed())}}, {});
  });
  // Also runs when the server closes the connection without a status line, so that case is
  // answered at once instead of at the timeout.
  connect(probe, &QAbstractSocket::errorOccurred, this,
          [probe, finish](QAbstractSocket::SocketError) { finish(503, {{"message", "An error occurred in the delay test"}}, probe->errorString()); });
  if (tls) {
    // The cast holds because openVia() creates a QSslSocket when asked for TLS.
    auto* ssl = static_cast<QSslSocket*>(probe);
    // Go programs such as sing-box take extra roots from SSL_CERT_FILE; tests use that for their CA.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    const QString caFile = qEnvironmentVariable("SSL_CERT_FILE");
    // Added to the default roots rather than replacing them, and for this probe's configuration
    // only.
    if (!caFile.isEmpty()) conf.addCaCertificates(caFile);
    ssl->setSslConfiguration(conf);
    connect(ssl, &QSslSocket::encrypted, this, send);
    // The errors are not ignored, so an untrusted certificate fails the test; the first error is
    // the one logged.
    connect(ssl, &QSslSocket::sslErrors, this, [finish](const QList<QSslError>& errors) {
      finish(503, {{"message", "An error occurred in the delay test"}}, errors.value(0).errorString());
    });
    ssl->connectToHostEncrypted(url.host(), quint16(url.port(443)));
  } else {
    // The request is sent once the socket is connected, through the proxy if there is one; with
    // TLS it waits for the encrypted signal instead.
    connect(probe, &QTcpSocket::connected, this, send);
    probe->connectToHost(url.host(), quint16(url.port(80)));
  }
}

}  // namespace standin
