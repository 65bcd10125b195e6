// Traffic really passes through what we write: the Xray-compatible core of the tests (v2ray)
// runs our configuration as the client, a second v2ray serves each protocol on 127.0.0.1, and a
// small HTTP server behind it answers. Both local inbounds (SOCKS for sing-box, HTTP for the
// in-tunnel measurements) are exercised.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "kit/async.h"
#include "engine/configs.h"

using namespace kestro;

namespace {

const char* const kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

quint16 freePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

// Answers every request with "hello" and closes.
class HelloServer : public QTcpServer {
 public:
  HelloServer() {
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* c = nextPendingConnection()) {
        // A request may arrive in pieces: answer once its head is complete.
        auto head = std::make_shared<QByteArray>();
        connect(c, &QTcpSocket::readyRead, c, [c, head] {
          head->append(c->readAll());
          if (!head->contains("\r\n\r\n")) return;
          head->clear();
          c->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
          c->disconnectFromHost();
        });
        connect(c, &QTcpSocket::disconnected, c, &QObject::deleteLater);
      }
    });
    listen(QHostAddress::LocalHost, 0);
  }
};

// A v2ray process on a configuration file, stopped with the object.
class Core {
 public:
  Core(const QTemporaryDir& dir, const QString& name, const Json& config) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(toJsonBytes(config));
    f.close();
    _p.setProcessChannelMode(QProcess::MergedChannels);
    _p.start(QStringLiteral("v2ray"), {QStringLiteral("-config"), path});
  }
  ~Core() {
    _p.kill();
    _p.waitForFinished(5000);
  }
  QString output() { return QString::fromUtf8(_p.readAll()); }

 private:
  QProcess _p;
};

// Waits (bounded) until something listens on the port.
bool waitForPort(quint16 port) {
  for (int i = 0; i < 100; ++i) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (s.waitForConnected(100)) return true;
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return false;
}

// GET through a proxy; the body, or the error text.
QString fetch(const QNetworkProxy& proxy, quint16 targetPort) {
  QNetworkAccessManager nam;
  nam.setProxy(proxy);
  QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(targetPort)));
  req.setTransferTimeout(10'000);
  QNetworkReply* r = nam.get(req);
  QEventLoop loop;
  QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
  const QString out = r->error() == QNetworkReply::NoError ? QString::fromUtf8(r->readAll()) : r->errorString();
  r->deleteLater();
  return out;
}

Json inbound(const char* protocol, quint16 port, Json settings, Json stream = Json::object()) {
  Json in = Json::object();
  in["port"] = port;
  in["listen"] = "127.0.0.1";
  in["protocol"] = protocol;
  in["settings"] = std::move(settings);
  if (!stream.empty()) in["streamSettings"] = std::move(stream);
  return in;
}

}  // namespace

TEST(XrayTraffic, EachProtocolCarriesTraffic) {
  HelloServer target;
  ASSERT_TRUE(target.isListening());
  const quint16 vmessTcp = freePort(), vmessWs = freePort(), vless = freePort(), vlessKcp = freePort(),
                trojan = freePort(), ss = freePort(), socks = freePort();
  const Json id = kId;
  Json server = Json::object();
  server["log"] = Json{{"loglevel", "warning"}};
  server["inbounds"] = Json::array({
      inbound("vmess", vmessTcp, Json{{"clients", Json::array({Json{{"id", id}, {"alterId", 0}}})}}),
      inbound("vmess", vmessWs, Json{{"clients", Json::array({Json{{"id", id}, {"alterId", 0}}})}},
              Json{{"network", "ws"}, {"wsSettings", Json{{"path", "/vm"}}}}),
      inbound("vless", vless, Json{{"clients", Json::array({Json{{"id", id}}})}, {"decryption", "none"}}),
      inbound("vless", vlessKcp, Json{{"clients", Json::array({Json{{"id", id}}})}, {"decryption", "none"}},
              Json{{"network", "kcp"}}),
      inbound("trojan", trojan, Json{{"clients", Json::array({Json{{"password", "p@ss word"}}})}}),
      inbound("shadowsocks", ss, Json{{"method", "chacha20-ietf-poly1305"}, {"password", "ss-secret"}, {"network", "tcp,udp"}}),
      inbound("socks", socks, Json{{"auth", "password"}, {"accounts", Json::array({Json{{"user", "al"}, {"pass", "pw"}}})}}),
  });
  server["outbounds"] = Json::array({Json{{"protocol", "freedom"}, {"settings", Json::object()}}});
  QTemporaryDir dir;
  Core serverCore(dir, QStringLiteral("server.json"), server);
  ASSERT_TRUE(waitForPort(socks)) << serverCore.output().toStdString();

  const QString vmessJson = QStringLiteral(R"({"v":"2","ps":"ws","add":"127.0.0.1","port":"%1","id":"%2","aid":"0",
    "scy":"aes-128-gcm","net":"ws","type":"none","host":"cdn.example.com","path":"/vm","tls":""})")
                                .arg(vmessWs)
                                .arg(QString::fromLatin1(kId));
  const QStringList links = {
      QStringLiteral("vmess://%1@127.0.0.1:%2?encryption=auto#vmess").arg(QString::fromLatin1(kId)).arg(vmessTcp),
      QStringLiteral("vmess://") + QString::fromLatin1(vmessJson.toUtf8().toBase64(QByteArray::Base64UrlEncoding |
                                                                                  QByteArray::OmitTrailingEquals)),
      QStringLiteral("vless://%1@127.0.0.1:%2?encryption=none&type=tcp#vless").arg(QString::fromLatin1(kId)).arg(vless),
      // mKCP as current Xray writes it: no header, no seed (both removed in v26.1.31).
      QStringLiteral("vless://%1@127.0.0.1:%2?type=kcp&headerType=none").arg(QString::fromLatin1(kId)).arg(vlessKcp),
      QStringLiteral("trojan://p%40ss%20word@127.0.0.1:%1?security=none#trojan").arg(trojan),
      QStringLiteral("ss://%1@127.0.0.1:%2#ss")
          .arg(QString::fromLatin1(QByteArray("chacha20-ietf-poly1305:ss-secret").toBase64()))
          .arg(ss),
      QStringLiteral("socks://al:pw@127.0.0.1:%1#socks").arg(socks),
  };
  // A wrong password must not get through: the answers above come through the servers.
  const QString wrong = QStringLiteral("trojan://wrong@127.0.0.1:%1?security=none#trojan").arg(trojan);
  const QStringList all = QStringList(links) << wrong;
  for (const QString& link : all) {
    const bool expectHello = link != wrong;
    SCOPED_TRACE(link.toStdString());
    // Our configuration as written, with free ports instead of the fixed ones so a running app
    // on this machine does not collide with the test.
    Json client = Json::parse(configs::xrayConfig(parseLink(link)).toStdString());
    const quint16 socksIn = freePort(), httpIn = freePort();
    client["inbounds"][0]["port"] = socksIn;
    client["inbounds"][1]["port"] = httpIn;
    Core clientCore(dir, QStringLiteral("client.json"), client);
    ASSERT_TRUE(waitForPort(httpIn)) << clientCore.output().toStdString();
    const QString viaSocks =
        fetch(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socksIn), target.serverPort());
    const QString viaHttp =
        fetch(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), httpIn), target.serverPort());
    EXPECT_EQ(viaSocks == QStringLiteral("hello"), expectHello) << viaSocks.toStdString() << clientCore.output().toStdString();
    EXPECT_EQ(viaHttp == QStringLiteral("hello"), expectHello) << viaHttp.toStdString() << clientCore.output().toStdString();
  }
}
