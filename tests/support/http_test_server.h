#pragma once
// Stand-in HTTP servers for tests and benchmarks, all on 127.0.0.1 in this process: plain
// HTTP, HTTPS with certificates of a CA made at run time (the server records the SNI it was
// sent), and an HTTP proxy that speaks CONNECT. Each connection is a coroutine on the
// event loop, so a test writes a server's behaviour top to bottom.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/async.h"

namespace kestro::test {

// ---- certificates ---------------------------------------------------------------------

struct TestCert {
  QByteArray certPem;
  QByteArray keyPem;
};

namespace detail {
inline QByteArray bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  QByteArray out(data, len);
  BIO_free(bio);
  return out;
}
inline QByteArray certPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  return bioText(b);
}
inline QByteArray keyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b);
}
inline void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}
inline X509* makeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const QString& cn, bool ca,
                      const QStringList& dnsNames) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.toUtf8().constData()),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x;
  addExt(x, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, signer, NID_authority_key_identifier, "keyid");
    addExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, signer, NID_key_usage, "critical,digitalSignature");
    addExt(x, signer, NID_ext_key_usage, "serverAuth");
    QStringList alt;
    // Names that are addresses go in as IP entries (a DNS-over-HTTPS endpoint is an address).
    for (const QString& n : dnsNames)
      alt << (QHostAddress(n).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + n;
    if (!alt.isEmpty()) addExt(x, signer, NID_subject_alt_name, alt.join(QLatin1Char(',')).toUtf8().constData());
  }
  X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
  return x;
}
}  // namespace detail

// A certificate authority made at run time; it issues server certificates for given names.
class TestCa {
 public:
  TestCa() : _key(EVP_EC_gen("P-256")) { _cert = detail::makeCert(_key, nullptr, nullptr, QStringLiteral("Kestro Test CA"), true, {}); }
  // A CA kept from an earlier run (its pem() and keyPem()); a fresh one when they do not load
  // or it is about to expire.
  TestCa(const QByteArray& certPem, const QByteArray& keyPem) {
    BIO* cb = BIO_new_mem_buf(certPem.constData(), int(certPem.size()));
    _cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
    _key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // Kept only while it has a day to live (it is made for two).
    time_t soon = time(nullptr) + 86400;
    if (_cert && _key && X509_check_private_key(_cert, _key) == 1 && X509_cmp_time(X509_get0_notAfter(_cert), &soon) > 0)
      return;
    X509_free(_cert);
    EVP_PKEY_free(_key);
    _key = EVP_EC_gen("P-256");
    _cert = detail::makeCert(_key, nullptr, nullptr, QStringLiteral("Kestro Test CA"), true, {});
  }
  ~TestCa() {
    X509_free(_cert);
    EVP_PKEY_free(_key);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  QByteArray pem() const { return detail::certPem(_cert); }
  QByteArray keyPem() const { return detail::keyPem(_key); }
  TestCert issue(const QStringList& names) const {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = detail::makeCert(key, _cert, _key, names.value(0), false, names);
    TestCert out{detail::certPem(x), detail::keyPem(key)};
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
  }

 private:
  EVP_PKEY* _key;
  X509* _cert = nullptr;
};

// ---- connections ----------------------------------------------------------------------

struct TestRequest {
  QByteArray method;
  QByteArray target;
  std::map<QByteArray, QByteArray> headers;  // names lower-cased
  QByteArray body;
  QByteArray header(const QByteArray& name) const {
    auto it = headers.find(name.toLower());
    return it == headers.end() ? QByteArray() : it->second;
  }
};

// One accepted connection, plain or TLS (OpenSSL on memory buffers over the Qt socket).
class TestConn : public std::enable_shared_from_this<TestConn> {
 public:
  explicit TestConn(QTcpSocket* socket, SSL_CTX* tls) : _socket(socket) {
    if (tls) {
      _ssl = SSL_new(tls);
      _rbio = BIO_new(BIO_s_mem());
      _wbio = BIO_new(BIO_s_mem());
      SSL_set_bio(_ssl, _rbio, _wbio);
      SSL_set_accept_state(_ssl);
    }
  }
  ~TestConn() {
    if (_ssl) SSL_free(_ssl);
    if (!_socket) return;
    if (_socket->state() == QAbstractSocket::UnconnectedState) {
      _socket->deleteLater();
      return;
    }
    // Whatever was written still goes out before the socket goes.
    QObject::connect(_socket, &QAbstractSocket::disconnected, _socket, &QObject::deleteLater);
    _socket->disconnectFromHost();
  }
  void attach() {
    std::weak_ptr<TestConn> weak = shared_from_this();
    QObject::connect(_socket, &QTcpSocket::readyRead, _socket, [weak]() {
      if (auto c = weak.lock()) c->onReadable();
    });
    QObject::connect(_socket, &QTcpSocket::bytesWritten, _socket, [weak]() {
      if (auto c = weak.lock()) c->wakeUp();
    });
    QObject::connect(_socket, &QTcpSocket::disconnected, _socket, [weak]() {
      if (auto c = weak.lock()) c->onGone();
    });
    QObject::connect(_socket, &QTcpSocket::errorOccurred, _socket, [weak]() {
      if (auto c = weak.lock()) c->onGone();
    });
    if (_socket->bytesAvailable()) onReadable();
  }

  // The name the client sent in its TLS hello; empty for plain connections or none sent.
  QString sni() const { return _sni; }
  bool gone() const { return _gone; }

  // The next bytes the client sent; empty once it has closed.
  QCoro::Task<QByteArray> read() {
    auto self = shared_from_this();
    while (_in.isEmpty() && !_gone) co_await waitEvent();
    co_return std::exchange(_in, {});
  }

  // The next request head and its Content-Length body; nullopt when the client closed first.
  QCoro::Task<std::optional<TestRequest>> readRequest() {
    auto self = shared_from_this();
    int end = -1;
    while ((end = _in.indexOf("\r\n\r\n")) < 0) {
      if (_gone) co_return std::nullopt;
      co_await waitEvent();
    }
    TestRequest r;
    const QList<QByteArray> lines = _in.left(end).split('\n');
    _in.remove(0, end + 4);
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    r.method = first.value(0);
    r.target = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
      const int colon = lines[i].indexOf(':');
      if (colon > 0) r.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
    }
    const qsizetype length = r.header("content-length").toLongLong();
    while (_in.size() < length) {
      if (_gone) co_return std::nullopt;
      co_await waitEvent();
    }
    r.body = _in.left(length);
    _in.remove(0, length);
    co_return r;
  }

  void write(const QByteArray& bytes) {
    if (!_socket || _gone) return;
    if (!_ssl) {
      _socket->write(bytes);
      return;
    }
    if (!bytes.isEmpty()) SSL_write(_ssl, bytes.constData(), int(bytes.size()));
    flushTls();
  }

  // A whole answer with Content-Length.
  void respond(int status, const QByteArray& body, const QList<QPair<QByteArray, QByteArray>>& headers = {}) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    write(head + "\r\n" + body);
  }

  // Waits until the socket's send buffer is below `below` bytes (flow control for big bodies).
  QCoro::Task<> drain(qint64 below = 256 * 1024) {
    auto self = shared_from_this();
    while (_socket && !_gone && _socket->bytesToWrite() > below) co_await waitEvent();
  }

  QCoro::Task<> waitGone() {
    auto self = shared_from_this();
    while (!_gone) co_await waitEvent();
  }

  // Sends what is queued, then closes.
  void close() {
    if (_socket && !_gone) _socket->disconnectFromHost();
  }
  void abort() {
    if (_socket) _socket->abort();
    onGone();
  }

 private:
  QCoro::Task<> waitEvent() {
    Deferred<> d;
    _wake = d;
    co_await d;
  }
  void wakeUp() {
    if (_wake) {
      Deferred<> d = *_wake;
      _wake.reset();
      d.resolve();
    }
  }
  void onGone() {
    _gone = true;
    wakeUp();
  }
  void flushTls() {
    char buf[16384];
    int n;
    while ((n = BIO_read(_wbio, buf, sizeof buf)) > 0) _socket->write(buf, n);
  }
  void onReadable() {
    const QByteArray data = _socket->readAll();
    if (!_ssl) {
      _in += data;
      wakeUp();
      return;
    }
    BIO_write(_rbio, data.constData(), int(data.size()));
    if (!SSL_is_init_finished(_ssl)) {
      const int rc = SSL_do_handshake(_ssl);
      flushTls();
      if (rc <= 0) {
        const int err = SSL_get_error(_ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          ERR_clear_error();
          _socket->disconnectFromHost();
          onGone();
          return;
        }
      }
      if (const char* name = SSL_get_servername(_ssl, TLSEXT_NAMETYPE_host_name)) _sni = QString::fromUtf8(name);
      if (!SSL_is_init_finished(_ssl)) return;
    }
    char buf[16384];
    int n;
    while ((n = SSL_read(_ssl, buf, sizeof buf)) > 0) _in.append(buf, n);
    ERR_clear_error();
    flushTls();
    wakeUp();
  }

  QPointer<QTcpSocket> _socket;
  SSL* _ssl = nullptr;
  BIO* _rbio = nullptr;
  BIO* _wbio = nullptr;
  QByteArray _in;
  bool _gone = false;
  QString _sni;
  std::optional<Deferred<>> _wake;
};

// ---- servers --------------------------------------------------------------------------

// A server on 127.0.0.1 (a free port). By default each connection reads requests one after
// the other and hands each to the handler; onConnection replaces that loop for raw servers.
class TestServer {
 public:
  using Handler = std::function<QCoro::Task<>(std::shared_ptr<TestConn>, TestRequest)>;
  using ConnectionHandler = std::function<QCoro::Task<>(std::shared_ptr<TestConn>)>;

  struct Record {
    int connections = 0;
    QStringList snis;
    QList<TestRequest> requests;
  };

  // address: another loopback address (127.0.0.x) for tests that need several hosts.
  // port: a given port (listening() tells whether it was free), else any free one.
  explicit TestServer(Handler handler, const TestCert* tls = nullptr, QHostAddress address = QHostAddress::LocalHost,
                      quint16 port = 0)
      : _state(std::make_shared<State>()) {
    _state->handler = std::move(handler);
    if (tls) {
      _ctx = SSL_CTX_new(TLS_server_method());
      BIO* cb = BIO_new_mem_buf(tls->certPem.constData(), int(tls->certPem.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO_free(cb);
      BIO* kb = BIO_new_mem_buf(tls->keyPem.constData(), int(tls->keyPem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      BIO_free(kb);
      SSL_CTX_use_certificate(_ctx, cert);
      SSL_CTX_use_PrivateKey(_ctx, key);
      X509_free(cert);
      EVP_PKEY_free(key);
    }
    _server.setListenBacklogSize(1024);  // a burst of connections must not wait for SYN retries
    _server.listen(address, port);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this]() {
      while (QTcpSocket* s = _server.nextPendingConnection()) accept(s);
    });
  }
  ~TestServer() {
    _server.close();
    for (auto& weak : _state->conns)
      if (auto c = weak.lock()) c->abort();
    if (_ctx) SSL_CTX_free(_ctx);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void onConnection(ConnectionHandler h) { _state->raw = std::move(h); }
  bool listening() const { return _server.isListening(); }
  // New connections are refused until listenAgain(); open ones go on.
  void stopListening() {
    _address = _server.serverAddress();
    _port = _server.serverPort();
    _server.close();
  }
  bool listenAgain() { return _server.isListening() || _server.listen(_address, _port); }
  int port() const { return _server.isListening() ? _server.serverPort() : _port; }
  // "http://127.0.0.1:PORT" (or https, or the address it was given).
  QString origin() const {
    return QString::fromLatin1(_ctx ? "https" : "http") + QStringLiteral("://") + _server.serverAddress().toString() +
           QLatin1Char(':') + QString::number(port());
  }
  const Record& record() const { return _state->record; }
  // Connections of this server that are still open.
  int open() const {
    int n = 0;
    for (auto& weak : _state->conns)
      if (auto c = weak.lock(); c && !c->gone()) ++n;
    return n;
  }

 private:
  struct State {
    Handler handler;
    ConnectionHandler raw;
    Record record;
    std::vector<std::weak_ptr<TestConn>> conns;
  };

  void accept(QTcpSocket* socket) {
    socket->setParent(nullptr);
    auto conn = std::make_shared<TestConn>(socket, _ctx);
    conn->attach();
    _state->record.connections++;
    _state->conns.push_back(conn);
    spawnQuiet(serve(_state, conn));
  }

  static QCoro::Task<> serve(std::shared_ptr<State> st, std::shared_ptr<TestConn> c) {
    if (st->raw) {
      co_await st->raw(c);
      co_return;
    }
    bool first = true;
    while (std::optional<TestRequest> r = co_await c->readRequest()) {
      if (first) st->record.snis << c->sni();
      first = false;
      st->record.requests << *r;
      co_await st->handler(c, *r);
      if (c->gone()) break;
    }
  }

  std::shared_ptr<State> _state;
  QTcpServer _server;
  SSL_CTX* _ctx = nullptr;
  QHostAddress _address;
  quint16 _port = 0;
};

// An HTTP proxy that only tunnels (CONNECT host:port), recording each target.
class TestConnectProxy {
 public:
  // connectTo: the address every tunnel goes to (the port asked for kept), as a proxy that
  // resolves names its own way would; empty: the host asked for.
  // port: a given port, else any free one.
  explicit TestConnectProxy(QString connectTo = {}, quint16 port = 0)
      : _targets(std::make_shared<QStringList>()),
        _server([](auto, auto) -> QCoro::Task<> { co_return; }, nullptr, QHostAddress::LocalHost, port) {
    auto targets = _targets;
    _server.onConnection([targets, connectTo](std::shared_ptr<TestConn> c) -> QCoro::Task<> {
      std::optional<TestRequest> r = co_await c->readRequest();
      if (!r) co_return;
      if (r->method != "CONNECT") {
        c->respond(405, {});
        c->close();
        co_return;
      }
      *targets << QString::fromUtf8(r->target);
      const int colon = r->target.lastIndexOf(':');
      auto up = std::make_shared<QTcpSocket>();
      Deferred<bool> connected;
      QObject::connect(up.get(), &QTcpSocket::connected, up.get(), [connected]() mutable { connected.resolve(true); });
      QObject::connect(up.get(), &QTcpSocket::errorOccurred, up.get(), [connected]() mutable { connected.resolve(false); });
      const QString upHost = connectTo.isEmpty() ? QString::fromUtf8(r->target.left(colon)) : connectTo;
      up->connectToHost(upHost, r->target.mid(colon + 1).toUShort());
      if (!co_await connected) {
        c->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        c->close();
        co_return;
      }
      c->write("HTTP/1.1 200 Connection established\r\n\r\n");
      std::weak_ptr<TestConn> weak = c;
      QObject::connect(up.get(), &QTcpSocket::readyRead, up.get(), [weak, u = up.get()]() {
        if (auto cc = weak.lock()) cc->write(u->readAll());
      });
      QObject::connect(up.get(), &QTcpSocket::disconnected, up.get(), [weak]() {
        if (auto cc = weak.lock()) cc->close();
      });
      for (;;) {
        const QByteArray data = co_await c->read();
        if (data.isEmpty()) break;
        up->write(data);
      }
      up->abort();
    });
  }
  int port() const { return _server.port(); }
  bool listening() const { return _server.listening(); }
  const QStringList& targets() const { return *_targets; }
  int connections() const { return _server.record().connections; }

 private:
  std::shared_ptr<QStringList> _targets;
  TestServer _server;
};

}  // namespace kestro::test
