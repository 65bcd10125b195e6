#include "service_server.h"

#include <QFileInfo>

#include "service_log.h"
#include "engine/tun_config_check.h"
#include "os/native.h"
#include "os/service_peer.h"

namespace kestro {

namespace {

constexpr qint64 kRequestMs = 15'000;
// What Qt reads ahead from one connection before we take it.
constexpr qint64 kReadAhead = 64 * 1024;

Json okAnswer() { return Json{{"ok", true}}; }
Json failure(const QString& why) { return Json{{"ok", false}, {"error", why.toStdString()}}; }

// The request line, or nothing when the client closed, sent too much or took too long.
QCoro::Task<std::optional<QByteArray>> readLine(QLocalSocket* socket) {
  auto buffer = std::make_shared<QByteArray>();
  auto setup = [socket, buffer](QObject* guard, Deferred<std::optional<QByteArray>> done) {
    auto take = [socket, buffer, done]() mutable {
      *buffer += socket->read(ServiceServer::kMaxRequest + 1 - buffer->size());
      const qsizetype nl = buffer->indexOf('\n');
      if (nl >= 0) return done.resolve(buffer->left(nl));
      if (buffer->size() > ServiceServer::kMaxRequest) done.resolve(std::nullopt);
    };
    QObject::connect(socket, &QIODevice::readyRead, guard, take);
    QObject::connect(socket, &QLocalSocket::disconnected, guard, [done]() mutable { done.resolve(std::nullopt); });
    take();
  };
  try {
    co_return co_await withTimeout<std::optional<QByteArray>>(kRequestMs, QStringLiteral("request"), setup);
  } catch (const TimeoutError&) {
    co_return std::nullopt;
  }
}

}  // namespace

ServiceServer::ServiceServer(Tunnel& tunnel, QString socketPath, QString group)
    : _tunnel(tunnel), _path(std::move(socketPath)), _group(std::move(group)) {
  _last.resolve();
  QObject::connect(&_server, &QLocalServer::newConnection, &_server, [this]() {
    while (QLocalSocket* socket = _server.nextPendingConnection()) accept(socket);
  });
}

bool ServiceServer::listen() {
  try {
    // Where the platform serves the channel on threads of its own (the named pipe), each line
    // is answered by handle() on the event loop; they wait there, never the loop for them.
    _own = os::serveChannel(
        _path.toStdString(),
        [this](const std::string& line, const os::ChannelClient& client) {
          const QByteArray bytes = QByteArray::fromStdString(line);
          const QString user = QString::fromStdString(client.user);
          return _bridge.call<std::string>([this, bytes, user]() { return answerLine(bytes, user); }).value_or(std::string());
        },
        std::size_t(kMaxRequest), kMaxConnections);
    if (_own) return true;
    os::prepareSocketFolder(QFileInfo(_path).absolutePath().toStdString());
  } catch (const NativeError& e) {
    _error = QString::fromUtf8(e.what());
    return false;
  }
  // A socket left by an earlier run, in a folder only we write.
  QLocalServer::removeServer(_path);
  // Every user may connect; who may be served is decided per connection below.
  _server.setSocketOptions(QLocalServer::WorldAccessOption);
  if (_server.listen(_path)) return true;
  _error = _server.errorString();
  return false;
}

void ServiceServer::accept(QLocalSocket* socket) {
  // Who connected, as the kernel recorded it at connect time: neither a later exec nor a
  // library loaded into a product program changes it.
  const auto peer = os::socketPeer(socket->socketDescriptor());
  if (!peer || !os::userInGroup(peer->uid, _group.toStdString())) {
    slog(peer ? QStringLiteral("refused a client: uid %1 (process %2)").arg(peer->uid).arg(peer->pid)
              : QStringLiteral("refused a client: no credentials"));
    socket->abort();
    socket->deleteLater();
    return;
  }
  if (_open >= kMaxConnections) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  socket->setReadBufferSize(kReadAhead);
  spawn(serve(socket, QString::number(peer->uid)));
}

QCoro::Task<> ServiceServer::serve(QLocalSocket* socket, QString user) {
  ++_open;
  std::unique_ptr<QLocalSocket, void (*)(QLocalSocket*)> owned(socket, [](QLocalSocket* s) { s->deleteLater(); });
  struct Count {
    int& open;
    ~Count() { --open; }
  } count{_open};
  const auto line = co_await readLine(socket);
  if (!line) {
    socket->abort();
    co_return;
  }
  const std::string answer = co_await answerLine(*line, user);
  if (socket->state() != QLocalSocket::ConnectedState) co_return;
  socket->write(QByteArray::fromStdString(answer) + '\n');
  // The socket goes once the answer is out and the connection closed.
  QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  owned.release();
  socket->disconnectFromServer();
  if (socket->state() == QLocalSocket::UnconnectedState) socket->deleteLater();
}

void ServiceServer::close() {
  _closed = true;
  // Threads waiting on the event loop are let go first: it runs nothing more for them.
  _bridge.close();
  _own.reset();
  _server.close();
}

QCoro::Task<std::string> ServiceServer::answerLine(QByteArray line, QString user) {
  Json answer;
  try {
    answer = co_await handle(std::move(line), std::move(user));
  } catch (const std::exception& e) {
    answer = failure(QString::fromUtf8(e.what()));
  }
  co_return toJsonBytes(answer).toStdString();
}

QCoro::Task<Json> ServiceServer::handle(QByteArray line, QString user) {
  // Checked on the text: the parser and what follows it never see a hostile depth.
  if (!tuncheck::depthWithin(line)) co_return failure(QStringLiteral("the request nests too deeply"));
  Json request;
  try {
    request = parseJson(line);
  } catch (const std::exception& e) {
    co_return failure(QString::fromUtf8(e.what()));
  }
  line = QByteArray();
  if (!request.is_object()) co_return failure(QStringLiteral("expected a JSON object"));
  const QString cmd = jsonText(request, "cmd");
  if (cmd == QLatin1String("status")) {
    Json a = Json::object();
    a["ok"] = true;
    a["running"] = _tunnel.running();
    a["keep"] = _tunnel.keep();
    if (_tunnel.pid() > 0) a["pid"] = _tunnel.pid();
    co_return a;
  }
  if (cmd != QLatin1String("start") && cmd != QLatin1String("stop")) co_return failure(QStringLiteral("unknown command: ") + cmd);

  // One change of the core at a time, in the order the requests came.
  Deferred<> mine;
  Deferred<> previous = std::exchange(_last, mine);
  co_await previous;
  // Plain locals around the awaits: g++ 12 mishandles temporaries inside co_await expressions.
  QString error;
  try {
    // While the service ends (its last stop of the core runs the event loop once more), a
    // change still in line must not start a core again.
    if (_closed) throw ServiceError(QStringLiteral("the service is stopping"));
    if (cmd == QLatin1String("stop")) {
      slog(QStringLiteral("stop for user %1").arg(user));
      co_await _tunnel.stop();
    } else {
      Json config;
      if (const auto it = request.find("config"); it != request.end()) config = *it;
      const QString secret = jsonText(request, "secret");
      const bool keep = jsonBool(request, "keep");
      const bool debug = jsonBool(request, "debug");
      slog(QStringLiteral("start for user %1").arg(user));
      co_await _tunnel.start(std::move(config), secret, keep, debug, user);
    }
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  mine.resolve();
  if (error.isEmpty()) co_return okAnswer();
  slog(QStringLiteral("%1 failed: %2").arg(cmd, error));
  co_return failure(error);
}

}  // namespace kestro
