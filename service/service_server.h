#pragma once
// The service's channel: one request per connection, one JSON line each way, answered only
// to users the system vouches for. Linux: the Unix socket on the event loop, for root and the
// members of the service's group (SO_PEERCRED). Windows: the named pipe's own serving loop on
// threads (os::serveChannel: interactive users only), whose lines reach handle() through the
// event loop.
#include <QLocalServer>
#include <QLocalSocket>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

#include "kit/async.h"
#include "os/service_channel.h"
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
  ~ServiceServer() { close(); }
  // false (with the reason in errorText) when it cannot listen.
  bool listen();
  QString errorText() const { return _error; }
  // Stops serving, before the event loop's last run: clients still waiting get no answer.
  void close();

  // The answer to one request line (for the connection handler; requests that change the
  // core run one after another).
  QCoro::Task<Json> handle(QByteArray line, QString user);
  // The same as the line that goes back, a failure of the handling included.
  QCoro::Task<std::string> answerLine(QByteArray line, QString user);

 private:
  QCoro::Task<> serve(QLocalSocket* socket, QString user);
  void accept(QLocalSocket* socket);

  Tunnel& _tunnel;
  QString _path;
  QString _group;
  QString _error;
  QLocalServer _server;
  LoopBridge _bridge;                     // from the channel's own threads to the event loop
  std::unique_ptr<os::ChannelServer> _own;  // that channel, where the platform serves it so
  bool _closed = false;
  int _open = 0;     // connections being served
  Deferred<> _last;  // end of the latest start or stop in line
};

}  // namespace kestro
