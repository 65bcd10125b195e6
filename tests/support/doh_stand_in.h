#pragma once
// A stand-in for a DNS-over-HTTPS endpoint (the JSON API that 1.1.1.1 and 8.8.8.8 serve), on
// a loopback address with a certificate for that address from the test CA. It answers every
// name alike: with addresses, with no answer, with a body of the test's making, or not at all.
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <memory>

#include "kit/json.h"
#include "support/http_test_server.h"

namespace kestro::test {

class DohStandIn {
 public:
  enum class Mode { Answer, Empty, Body, Stall, HeadThenStall };

  // port: a given one (listening() tells whether it was free), else any free one.
  DohStandIn(const TestCa& ca, const QString& address = QStringLiteral("127.0.0.1"), quint16 port = 0)
      : _s(std::make_shared<State>()),
        _cert(ca.issue({address})),
        _server([s = _s](std::shared_ptr<TestConn> c, TestRequest) -> QCoro::Task<> { co_await serve(s, c); }, &_cert,
                QHostAddress(address), port) {}
  bool listening() const { return _server.listening(); }

  // Answers with these A records (each "data" as given).
  void answer(const QStringList& addresses) {
    Json list = Json::array();
    for (const QString& a : addresses) list.push_back({{"name", "x."}, {"type", 1}, {"TTL", 300}, {"data", toStd(a)}});
    body(toJsonBytes(Json{{"Status", 0}, {"Answer", list}}));
  }
  // A valid answer without records (the name has no A record).
  void empty() {
    _s->mode = Mode::Empty;
    _s->body = R"({"Status":0,"Question":[{"name":"x.","type":1}]})";
  }
  void body(const QByteArray& bytes) {
    _s->mode = Mode::Body;
    _s->body = bytes;
  }
  // Reads the request and never answers.
  void stall() { _s->mode = Mode::Stall; }
  // Sends the answer's head once release() is called, then never the body.
  void headThenStall() { _s->mode = Mode::HeadThenStall; }
  void release() { _s->release.resolve(); }

  // The endpoint URL as the resolver's settings name it.
  QString url() const { return _server.origin() + QStringLiteral("/dns-query"); }
  const TestServer::Record& record() const { return _server.record(); }
  int open() const { return _server.open(); }

 private:
  struct State {
    Mode mode = Mode::Empty;
    QByteArray body = R"({"Status":0})";
    Deferred<> release;
  };

  static QCoro::Task<> serve(std::shared_ptr<State> s, std::shared_ptr<TestConn> c) {
    const QList<QPair<QByteArray, QByteArray>> json{{"Content-Type", "application/dns-json"}};
    switch (s->mode) {
      case Mode::Answer:
      case Mode::Empty:
      case Mode::Body:
        c->respond(200, s->body, json);
        break;
      case Mode::Stall:
        co_await c->waitGone();
        break;
      case Mode::HeadThenStall:
        co_await s->release;
        c->write("HTTP/1.1 200 OK\r\nContent-Type: application/dns-json\r\nContent-Length: 100\r\n\r\n");
        co_await c->waitGone();
        break;
    }
  }

  std::shared_ptr<State> _s;
  TestCert _cert;
  TestServer _server;
};

}  // namespace kestro::test
