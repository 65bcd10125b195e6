#pragma once
// The service's channel: one request per connection, one JSON line each way, answered only
// to users the kernel vouches for (root and the members of the service's group).
#include <QLocalServer>
#include <QLocalSocket>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

#include "kit/async.h"
#include "tunnel.h"

namespace kestro {

class ServiceServer {
 public:
  // A request line longer than this is dropped: the TUN configuration with the Iranian
  // address list is about 60 KiB.
  static constexpr qsizetype kMaxRequest = 1024 * 1024;
  // Connections served at once; further ones are closed at once. With kMaxRequest this bounds
  // what all clients together can make the service hold.
  static constexpr int kMaxConnections = 8;

  // socketPath: where to listen (its folder is made root's, 0755); group: whose members may
  // use the service besides root.
  ServiceServer(Tunnel& tunnel, QString socketPath, QString group);
  // false (with the reason in errorText) when it cannot listen.
  bool listen();
  QString errorText() const { return _error; }

  // The answer to one request line (for the connection handler; requests that change the
  // core run one after another).
  QCoro::Task<Json> handle(QByteArray line, QString user);

 private:
  QCoro::Task<> serve(QLocalSocket* socket, QString user);
  void accept(QLocalSocket* socket);

  Tunnel& _tunnel;
  QString _path;
  QString _group;
  QString _error;
  QLocalServer _server;
  int _open = 0;     // connections being served
  Deferred<> _last;  // end of the latest start or stop in line
};

}  // namespace kestro
