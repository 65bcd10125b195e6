// A program of its own (its file name is what process rules match) that fetches one page over
// HTTP through a SOCKS5 proxy, naming the site to the proxy, and prints the status line and the
// body. For tests; never ships.
//   kestro-test-fetch --socks PORT URL
#include <QCoreApplication>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 4 || args[1] != QLatin1String("--socks")) {
    std::fprintf(stderr, "usage: kestro-test-fetch --socks PORT URL\n");
    return 2;
  }
  const QUrl url(args[3]);
  QTcpSocket s;
  s.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), quint16(args[2].toUInt())));
  QByteArray got;
  QObject::connect(&s, &QTcpSocket::connected, [&] {
    s.write("GET " + url.path(QUrl::FullyEncoded).toUtf8() + " HTTP/1.1\r\nHost: " + url.authority().toUtf8() +
            "\r\nConnection: close\r\n\r\n");
  });
  QObject::connect(&s, &QTcpSocket::readyRead, [&] { got += s.readAll(); });
  QObject::connect(&s, &QTcpSocket::disconnected, &app, [&] { app.exit(got.startsWith("HTTP/1.1 ") ? 0 : 1); });
  QObject::connect(&s, &QTcpSocket::errorOccurred, &app, [&](QAbstractSocket::SocketError e) {
    if (e == QAbstractSocket::RemoteHostClosedError) return;
    std::fprintf(stderr, "kestro-test-fetch: %s\n", qPrintable(s.errorString()));
    app.exit(1);
  });
  QTimer::singleShot(10'000, &app, [&] {
    std::fprintf(stderr, "kestro-test-fetch: timed out\n");
    app.exit(1);
  });
  s.connectToHost(url.host(), quint16(url.port(80)));
  const int rc = app.exec();
  std::fwrite(got.constData(), 1, size_t(got.size()), stdout);
  return rc;
}
