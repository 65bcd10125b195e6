#include "net.h"

namespace kestro {

namespace {
ProxyChoice& plainProxyChoice() {
  static ProxyChoice choice = ProxyChoice::thenDirect(QString::fromLatin1(NetClient::kProxyHost), NetClient::kProxyPort);
  return choice;
}
}  // namespace

void NetClient::setPlainProxy(QString host, int port) { plainProxyChoice() = ProxyChoice::thenDirect(std::move(host), port); }

ProxyChoice NetClient::plainProxy() { return plainProxyChoice(); }

QCoro::Task<HttpResponse> NetClient::send(HttpRequest request) {
  // Only the plain path exists so far; every host takes it.
  co_return co_await _sendPlain(std::move(request));
}

QCoro::Task<HttpResponse> NetClient::_sendPlain(HttpRequest request) {
  auto pool = std::make_unique<HttpClient>();
  pool->setConnectTimeout(kPlainConnectMs);
  pool->setProxy(plainProxy());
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

void NetClient::close(bool drop) {
  for (auto& pool : _pools) {
    pool->close();
    if (drop) pool->forceClose();
  }
}

}  // namespace kestro
