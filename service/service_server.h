#pragma once
// The service's loopback port: one request per connection, one JSON line each way, answered
// only to the product's own programs.
#include <QStringList>
#include <QTcpServer>
#include <memory>
#include <qcoro/qcorotask.h>

#include "kit/async.h"
#include "tunnel.h"

namespace kestro {

class ServiceServer {
 public:
  // clients: image paths of the programs that may talk to the service.
  ServiceServer(Tunnel& tunnel, QStringList clients);
  // Listens on 127.0.0.1:48710; false (with the reason in errorText) when it cannot.
  bool listen();
  QString errorText() const { return _server.errorString(); }

  // The answer to one request (for the connection handler; requests that change the core
  // run one after another).
  QCoro::Task<Json> handle(Json request, QString user);

 private:
  QCoro::Task<> serve(QTcpSocket* socket);
  bool allowed(const QString& image) const;

  Tunnel& _tunnel;
  QStringList _clients;
  QTcpServer _server;
  Deferred<> _last;  // end of the latest start or stop in line
};

}  // namespace kestro
