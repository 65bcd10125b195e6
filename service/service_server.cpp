#include "service_server.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpSocket>

#include "service_log.h"
#include "os/native.h"
#include "os/platform.h"
#include "os/service_paths.h"

namespace kestro {

namespace {

// A TUN configuration with the Iranian address list is about 60 KiB.
constexpr qsizetype kMaxRequest = 8 * 1024 * 1024;
constexpr qint64 kRequestMs = 15'000;

Json okAnswer() { return Json{{"ok", true}}; }
Json failure(const QString& why) { return Json{{"ok", false}, {"error", why.toStdString()}}; }

// The request line, or nothing when the client closed, sent too much or took too long.
QCoro::Task<std::optional<QByteArray>> readLine(QTcpSocket* socket) {
  Deferred<std::optional<QByteArray>> done;
  QObject guard;
  auto buffer = std::make_shared<QByteArray>();
  auto take = [socket, buffer, done]() mutable {
    *buffer += socket->readAll();
    const qsizetype nl = buffer->indexOf('\n');
    if (nl >= 0) return done.resolve(buffer->left(nl));
    if (buffer->size() > kMaxRequest) done.resolve(std::nullopt);
  };
  QObject::connect(socket, &QIODevice::readyRead, &guard, take);
  QObject::connect(socket, &QAbstractSocket::disconnected, &guard, [done]() mutable { done.resolve(std::nullopt); });
  const auto timer = Clock::I().schedule(kRequestMs, [done]() mutable { done.resolve(std::nullopt); });
  take();
  auto line = co_await done;
  Clock::I().cancel(timer);
  co_return line;
}

QString canonical(const QString& path) {
  const QString c = QFileInfo(path).canonicalFilePath();
  return QDir::cleanPath(c.isEmpty() ? path : c);
}

}  // namespace

ServiceServer::ServiceServer(Tunnel& tunnel, QStringList clients) : _tunnel(tunnel) {
  for (const QString& c : clients) _clients << canonical(c);
  _last.resolve();
  QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this]() {
    while (QTcpSocket* socket = _server.nextPendingConnection()) spawn(serve(socket));
  });
}

bool ServiceServer::listen() { return _server.listen(QHostAddress(QHostAddress::LocalHost), kServicePort); }

bool ServiceServer::allowed(const QString& image) const {
  const QString c = canonical(image);
  for (const QString& client : _clients)
    if (os::samePathName(c.toStdString(), client.toStdString())) return true;
  return false;
}

QCoro::Task<> ServiceServer::serve(QTcpSocket* socket) {
  std::unique_ptr<QTcpSocket, void (*)(QTcpSocket*)> owned(socket, [](QTcpSocket* s) { s->deleteLater(); });
  // Who is at the other end: only the product's programs may have the privileged core run
  // a configuration of their choice.
  const auto pid = tcpConnectionOwner("127.0.0.1", socket->peerPort(), "127.0.0.1", kServicePort);
  if (!pid) {  // gone already: a probe whether anything listens
    socket->abort();
    co_return;
  }
  const auto image = processPath(*pid);
  if (!image || image->empty() || !allowed(QString::fromStdString(*image))) {
    slog(QStringLiteral("refused a client: ") +
         (image && !image->empty() ? QString::fromStdString(*image) : QStringLiteral("process %1").arg(*pid)));
    socket->abort();
    co_return;
  }
  const auto line = co_await readLine(socket);
  if (!line) {
    socket->abort();
    co_return;
  }
  Json answer;
  try {
    Json request = parseJson(*line);
    const QString user = processUser(*pid);
    answer = co_await handle(std::move(request), user);
  } catch (const std::exception& e) {
    answer = failure(QString::fromUtf8(e.what()));
  }
  if (socket->state() != QAbstractSocket::ConnectedState) co_return;
  socket->write(toJsonBytes(answer) + '\n');
  // The socket goes once the answer is out and the connection closed.
  QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
  owned.release();
  socket->disconnectFromHost();
  if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
}

QCoro::Task<Json> ServiceServer::handle(Json request, QString user) {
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
    if (cmd == QLatin1String("stop")) {
      _tunnel.stop();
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
