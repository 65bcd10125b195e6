#pragma once
// sing-box stand-in (a test double, never shipped): serves a configuration read by config.h.
// The mixed inbound (HTTP proxy and SOCKS5), the router, the outbounds, and the clash API.
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include "config.h"

namespace standin {

class Log {
 public:
  void open(const Config& c);
  void info(const QString& text) { write(2, QStringLiteral("INFO"), text); }
  void error(const QString& text) { write(4, QStringLiteral("ERROR"), text); }

 private:
  void write(int level, const QString& name, const QString& text);
  bool _disabled = false;
  int _level = 2;
  bool _timestamp = false;
  QFile _file;
};

// One proxied connection while it is open.
struct Conn {
  QString id;
  QPointer<QTcpSocket> client;
  QPointer<QTcpSocket> upstream;
  Metadata meta;
  QString type;      // inbound type/tag
  QString source;    // address:port of the client
  quint16 sourcePort = 0;
  QString outbound;  // chosen outbound tag
  QString rule;      // the rule that chose it, or "final"
  qint64 upload = 0, download = 0;
  QString start;
  QByteArray buffer;  // bytes read from the client before the route was known
  bool socks = false;
  bool tun = false;         // came in through the interface's stand-in entry
  bool sniffDone = false;
  bool connectMethod = false;
  bool tracked = false;
  int phase = 0;  // greeting, SOCKS request, routing, relay
};

class Server : public QObject {
 public:
  explicit Server(Config config);
  // Binds every listener; false (after logging) when one cannot be bound.
  bool start();

 private:
  void accept(QTcpSocket* s, const Inbound& in, bool tun);
  void decide(const std::shared_ptr<Conn>& c, size_t from);
  void sniff(const std::shared_ptr<Conn>& c, size_t next);
  QString dialTarget(const Metadata& m, const Outbound& o) const;
  void dial(const std::shared_ptr<Conn>& c);
  void fail(const std::shared_ptr<Conn>& c, const QString& why);
  void relay(const std::shared_ptr<Conn>& c);
  void close(const std::shared_ptr<Conn>& c);
  QTcpSocket* openVia(const Outbound& o, bool tls, QString* error);

  void clash(QTcpSocket* s);
  void clashRequest(QTcpSocket* s, const QByteArray& head);
  void delayTest(QTcpSocket* s, const QString& outbound, const QUrl& url, int timeoutMs);
  void answer(QTcpSocket* s, int status, const Json& body);

  Config _c;
  Log _log;
  QList<QTcpServer*> _listeners;
  QHash<QString, std::shared_ptr<Conn>> _open;
  QHash<QString, QString> _hosts;  // names the direct outbound resolves as given
  bool _findProcess = false;
  qint64 _uploadTotal = 0, _downloadTotal = 0;
};

}  // namespace standin
