#include "net.h"

#include "kit/settings.h"

namespace kestro {

NetClient::NetClient() : NetClient(Deps{}) {}

NetClient::NetClient(Deps deps) : _d(std::move(deps)) {}

QCoro::Task<HttpResponse> NetClient::send(HttpRequest request) {
  // Only the plain path exists so far; every host takes it.
  co_return co_await _sendPlain(std::move(request));
}

QCoro::Task<HttpResponse> NetClient::_sendPlain(HttpRequest request) {
  auto pool = std::make_unique<HttpClient>();
  pool->setConnectTimeout(kPlainConnectMs);
  pool->setProxy(_d.plainProxy);
  HttpClient* p = pool.get();
  _pools.push_back(std::move(pool));
  co_return co_await p->send(std::move(request));
}

QCoro::Task<HttpReply> NetClient::get(QUrl url, HttpHeaders headers, qint64 maxBytes) {
  HttpRequest request(std::move(url));
  request.headers = std::move(headers);
  HttpResponse response = co_await send(std::move(request));
  HttpReply reply;
  reply.status = response.status();
  reply.headers = response.headers();
  reply.url = response.url();
  reply.body = co_await response.readAll(maxBytes);
  co_return reply;
}

bool NetClient::cloudflare(const QHostAddress& address) {
  if (address.protocol() != QAbstractSocket::IPv4Protocol) return false;
  for (const QString& range : settings::cdnRanges())
    if (address.isInSubnet(QHostAddress::parseSubnet(range))) return true;
  return false;
}

void NetClient::close(bool drop) {
  for (auto& pool : _pools) {
    pool->close();
    if (drop) pool->forceClose();
  }
}

}  // namespace kestro
