// Test target: stands in for the web as the app sees it through a tunnel — the connectivity
// check ("/generate_204"), the trace page ("/cdn-cgi/trace") and an ordinary page — over HTTP and
// over HTTPS with a test certificate. Listens on 127.0.0.1 only. Never ships.
//   kestro-test-target --http PORT [--https PORT --cert FILE --key FILE] [--log FILE] [--loc CC]
// Each request is appended to the log as "SCHEME METHOD HOST PATH".
#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslEllipticCurve>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdio>
#include <memory>

namespace {

// Empty means no request log is kept. main fills this and location from the command line before
// the event loop starts, so respond reads settled values.
QString logPath;
QString location = QStringLiteral("NL");

const QByteArray kPage =
    "<!doctype html><html><head><title>Kestro test page</title></head>"
    "<body><p>Kestro test page</p></body></html>\n";

// Finds one header's value in a request head. The name must be passed in lower case, since only
// the line's side is lowered. Only the first colon splits the line, so "Host: localhost:8080"
// gives "localhost:8080"; trimming also drops the "\r" that splitting on "\n" leaves behind. The
// first match wins, and a missing header gives an empty value.
QByteArray header(const QByteArray& head, const QByteArray& name) {
  for (const QByteArray& line : head.split('\n')) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().toLower() == name) return line.mid(colon + 1).trimmed();
  }
  return {};
}

// Whether the connection stays open for another request (the latency test asks for that).
bool respond(QTcpSocket* s, const QByteArray& head, bool tls) {
  const QList<QByteArray> request = head.left(head.indexOf("\r\n")).split(' ');
  const QByteArray method = request.value(0);
  const QByteArray target = request.value(1);
  // The query is cut off for choosing the answer only: "/generate_204?x=1" is served as
  // "/generate_204", while the log line keeps the full target.
  const QByteArray path = target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
  const QByteArray host = header(head, "host");
  if (!logPath.isEmpty()) {
    QFile log(logPath);
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
      log.write((tls ? "https " : "http ") + method + ' ' + host + ' ' + target + '\n');
  }
  // Keeping the connection open has to be asked for by name; an HTTP/1.1 request without this
  // header is answered with "close".
  const bool keepAlive = header(head, "connection").toLower() == "keep-alive";
  int status = 200;
  QByteArray type = "text/plain";
  QByteArray body;
  if (path == "/generate_204") {
    status = 204;
  } else if (path == "/cdn-cgi/trace") {
    body = "fl=0f0\nh=" + host + "\nip=" + s->peerAddress().toString().toUtf8() +
           "\nts=0\nvisit_scheme=" + (tls ? "https" : "http") + "\nuag=test\ncolo=TST\nsliver=none\nhttp=http/1.1\nloc=" +
           location.toUtf8() + "\ntls=" + (tls ? "TLSv1.3" : "off") + "\nsni=off\nwarp=off\ngateway=off\n";
  } else if (path == "/" || path == "/page") {
    type = "text/html";
    body = kPage;
  } else if (path.startsWith("/bytes/")) {
    // A body of the given size, for tests that count traffic.
    const qint64 n = std::min<qint64>(path.mid(7).toLongLong(), 16 * 1024 * 1024);
    // "/bytes/1000" gives 1000 letters. Text that is not a number converts to 0 and gives an empty
    // body, and anything above 16 MiB is cut to 16777216 bytes.
    body = QByteArray(n, 'k');
  } else {
    status = 404;
    body = "not found\n";
  }
  const QByteArray reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Not Found";
  QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Type: " + type +
                   "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: " +
                   (keepAlive ? "keep-alive" : "close") + "\r\n\r\n";
  // HEAD still gets the Content-Length of the full body, which was computed above, but not the
  // body itself.
  if (method != "HEAD") out += body;
  s->write(out);
  // Qt sends what is still queued before it closes the socket, so the answer is not cut short.
  if (!keepAlive) s->disconnectFromHost();
  return keepAlive;
}

// Collects bytes until a blank line ends the request head, then lets respond answer. The buffer is
// shared with the handler because a head may arrive over several reads. The socket is also the
// handler's context, so the handler goes away with it.
void serve(QTcpSocket* s, bool tls) {
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(s, &QTcpSocket::readyRead, s, [s, buffer, tls]() {
    *buffer += s->readAll();
    const qsizetype end = buffer->indexOf("\r\n\r\n");
    if (end < 0) {
      // Without the blank line after 65536 bytes the connection is dropped, which bounds the
      // memory one client can take.
      if (buffer->size() > 64 * 1024) s->abort();
      return;
    }
    const QByteArray head = buffer->left(end);
    buffer->remove(0, end + 4);
    if (!respond(s, head, tls)) {
      buffer->clear();
      // Once the connection is closing, later bytes must not be taken for another request.
      QObject::disconnect(s, &QTcpSocket::readyRead, nullptr, nullptr);
    }
  });
  QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
}

int fail(const QString& why) {
  std::fprintf(stderr, "test target: %s\n", qPrintable(why));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  int httpPort = 0, httpsPort = 0;
  QString cert, key;
  for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
    const QString& a = args[i];
    const QString& v = args[i + 1];
    if (a == QLatin1String("--http")) httpPort = v.toInt();
    else if (a == QLatin1String("--https")) httpsPort = v.toInt();
    else if (a == QLatin1String("--cert")) cert = v;
    else if (a == QLatin1String("--key")) key = v;
    else if (a == QLatin1String("--log")) logPath = v;
    else if (a == QLatin1String("--loc")) location = v;
    else return fail(QStringLiteral("unknown argument ") + a);
  }
  if (args.size() % 2 == 0) return fail(QStringLiteral("every option takes a value"));
  QTcpServer http;
  if (httpPort > 0) {
    if (!http.listen(QHostAddress::LocalHost, quint16(httpPort))) return fail(http.errorString());
    QObject::connect(&http, &QTcpServer::newConnection, [&http]() {
      while (QTcpSocket* s = http.nextPendingConnection()) serve(s, false);
    });
  }
  QSslServer https;
  if (httpsPort > 0) {
    QFile certFile(cert), keyFile(key);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
      return fail(QStringLiteral("cannot read the certificate or key"));
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    const auto chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    if (chain.isEmpty()) return fail(QStringLiteral("no certificate in ") + cert);
    conf.setLocalCertificateChain(chain);
    QSslKey k(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
    if (k.isNull()) return fail(QStringLiteral("unreadable key ") + key);
    conf.setPrivateKey(k);
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    // The key exchange the web's check hosts choose (X25519); Qt's own order picks P-384,
    // several times the cost of a handshake.
    conf.setEllipticCurves({QSslEllipticCurve::fromShortName(QStringLiteral("X25519")),
                            QSslEllipticCurve::fromShortName(QStringLiteral("prime256v1"))});
    https.setSslConfiguration(conf);
    if (!https.listen(QHostAddress::LocalHost, quint16(httpsPort))) return fail(https.errorString());
    QObject::connect(&https, &QTcpServer::pendingConnectionAvailable, [&https]() {
      while (QTcpSocket* s = https.nextPendingConnection()) serve(s, true);
    });
  }
  if (httpPort <= 0 && httpsPort <= 0) return fail(QStringLiteral("no port to serve"));
  return app.exec();
}
