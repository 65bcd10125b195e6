#pragma once
// A stand-in for a public IP-geolocation service on 127.0.0.1: it answers every GET with the
// status and body the test set, and records what it was asked. One request per connection.
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

namespace kestro::test {

class GeoStandIn {
 public:
  GeoStandIn() {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
      while (QTcpSocket* s = _server.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { onData(s); });
      }
    });
  }

  // Answers from now on.
  void answer(QByteArray body, int status = 200) {
    _body = std::move(body);
    _status = status;
  }
  // The root URL, as the app's settings name it.
  QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(_server.serverPort()); }
  // Request targets in order, as they arrived (path and query; through a proxy maybe absolute).
  const QStringList& asked() const { return _asked; }
  const QStringList& agents() const { return _agents; }

 private:
  void onData(QTcpSocket* s) {
    QByteArray& in = _pending[s];
    in += s->readAll();
    const qsizetype end = in.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QList<QByteArray> lines = in.left(end).split('\n');
    _asked << QString::fromLatin1(lines.value(0).split(' ').value(1));
    QString agent;
    for (const QByteArray& line : lines)
      if (line.toLower().startsWith("user-agent:")) agent = QString::fromUtf8(line.mid(11).trimmed());
    _agents << agent;
    _pending.remove(s);
    s->write("HTTP/1.1 " + QByteArray::number(_status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
             QByteArray::number(_body.size()) + "\r\nConnection: close\r\n\r\n" + _body);
    s->disconnectFromHost();
  }

  QTcpServer _server;
  int _status = 200;
  QByteArray _body = "{}";
  QStringList _asked, _agents;
  QHash<QTcpSocket*, QByteArray> _pending;
};

}  // namespace kestro::test
