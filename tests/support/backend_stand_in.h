#pragma once
// A stand-in for the backend's cluster of hosts: HTTPS servers on 127.0.0.2 … 127.0.0.9, all on
// one port (the transport keeps the URL's port when it swaps hosts), with certificates from the
// test CA for the test's backend names. Each host is scripted on its own: answer (any status),
// stall, hold the answer until released, or refuse connections; each counts its connections
// and requests, and serves the signed mirror list when given one. Instead of one fixed answer a
// host can hand its requests to a handler (the backend's API stand-in,
// tests/stand-ins/backend/backend_api.h).
//
// BackendWorld puts the transport's whole outside world on loopback for one test: backend
// domains with fixed addresses on the stand-in hosts, the CDN's edge on another, a resolver
// seam that answers with a poisoned address, a DNS-over-HTTPS stand-in, the test CA, and a
// signing key made at test time whose public half is the app's mirror key.
#include <openssl/evp.h>

#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <vector>

#include "dns.h"
#include "kit/json.h"
#include "kit/settings.h"
#include "net.h"
#include "support/doh_stand_in.h"
#include "support/fake_resolver.h"
#include "support/http_test_server.h"
#include "test_support.h"

namespace kestro::test {

// An Ed25519 signing key made at test time, standing in for the backend's.
class SigningKey {
 public:
  SigningKey() : _key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  // A key kept from an earlier run (its privateRaw()); a fresh one when it is not 32 bytes.
  explicit SigningKey(const QByteArray& raw)
      : _key(raw.size() == 32 ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                             reinterpret_cast<const unsigned char*>(raw.constData()), 32)
                              : nullptr) {
    if (!_key) _key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  ~SigningKey() { EVP_PKEY_free(_key); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  QByteArray publicBase64() const {
    unsigned char pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(_key, pub, &len);
    return QByteArray(reinterpret_cast<const char*>(pub), int(len)).toBase64();
  }
  QByteArray privateRaw() const {
    unsigned char priv[32];
    size_t len = sizeof priv;
    EVP_PKEY_get_raw_private_key(_key, priv, &len);
    return QByteArray(reinterpret_cast<const char*>(priv), int(len));
  }
  QByteArray sign(const QByteArray& message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    QByteArray sig(64, 0);
    size_t len = 64;
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, _key);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()));
    EVP_MD_CTX_free(md);
    return sig;
  }
  // {"payload": payload, "sig": Base64 of its signature}.
  Json document(const QByteArray& payload) const {
    return Json{{"payload", payload.toStdString()}, {"sig", sign(payload).toBase64().toStdString()}};
  }
  Json document(const Json& list) const { return document(toJsonBytes(list)); }
  // A mirror list with these domains (and these in "all").
  Json mirrorList(const QStringList& domains, const QStringList& all = {}) const {
    Json d = Json::array(), a = Json::array();
    for (const QString& n : domains) d.push_back(toStd(n));
    for (const QString& n : all) a.push_back(toStd(n));
    return document(Json{{"domains", d}, {"all", a}});
  }

 private:
  EVP_PKEY* _key;
};

// One backend host of the stand-in.
class BackendHostStandIn {
 public:
  enum class Mode { Answer, Stall, Hold };

  BackendHostStandIn(const TestCa& ca, const QHostAddress& address, quint16 port, const QStringList& names)
      : _s(std::make_shared<State>()),
        _cert(ca.issue(names)),
        _server([s = _s](std::shared_ptr<TestConn> c, TestRequest r) -> QCoro::Task<> { co_await serve(s, c, r); }, &_cert,
                address, port),
        _address(address) {}

  bool listening() const { return _server.listening(); }
  int port() const { return _server.port(); }
  QString address() const { return _address.toString(); }

  // Answers every request with this status and body.
  void answer(int status = 200, const QByteArray& body = "ok") {
    _s->handler = nullptr;
    _s->mode = Mode::Answer;
    _s->status = status;
    _s->body = body;
  }
  // Reads each request and never answers it.
  void stall() { _s->mode = Mode::Stall; }
  // Reads each request and answers it (as set by answer()) once release() is called.
  void hold(int status = 200, const QByteArray& body = "ok") {
    answer(status, body);
    _s->mode = Mode::Hold;
  }
  // Hands every request to the handler from now on (answer() and hold() go back to a fixed
  // answer; stall() and refuse() still apply). The mirror document, when given, comes first.
  void handle(TestServer::Handler handler) {
    _s->mode = Mode::Answer;
    _s->handler = std::move(handler);
  }
  void release() {
    for (Deferred<>& d : std::exchange(_s->held, {})) d.resolve();
  }
  // Connections are refused (nothing listens) until accept().
  void refuse() { _server.stopListening(); }
  bool accept() { return _server.listenAgain(); }
  // The mirror list's path answers 200 with this document while the host answers.
  void mirrors(const Json& doc) { _s->mirrors = toJsonBytes(doc); }
  void mirrorsBody(const QByteArray& body) { _s->mirrors = body; }

  int connections() const { return _server.record().connections; }
  int open() const { return _server.open(); }
  const QList<TestRequest>& requests() const { return _server.record().requests; }
  int held() const { return int(_s->held.size()); }

 private:
  struct State {
    Mode mode = Mode::Answer;
    int status = 200;
    QByteArray body = "ok";
    QByteArray mirrors;
    std::vector<Deferred<>> held;
    TestServer::Handler handler;
  };

  static QCoro::Task<> serve(std::shared_ptr<State> s, std::shared_ptr<TestConn> c, TestRequest r) {
    const QByteArray path = r.target.split('?').value(0);
    if (s->mode == Mode::Stall) {
      co_await c->waitGone();
      co_return;
    }
    if (s->mode == Mode::Hold) {
      Deferred<> go;
      s->held.push_back(go);
      co_await go;
    }
    if (!s->mirrors.isEmpty() && path == settings::mirrorsPath().toUtf8())
      c->respond(200, s->mirrors, {{"Content-Type", "application/json"}});
    else if (s->handler) {
      // A copy: the test may replace the handler while this request runs.
      const TestServer::Handler handler = s->handler;
      co_await handler(c, std::move(r));
    } else
      c->respond(s->status, s->body);
  }

  std::shared_ptr<State> _s;
  TestCert _cert;
  TestServer _server;
  QHostAddress _address;
};

// Hosts on 127.0.0.2 … 127.0.0.(1 + count), all on one port: any free one, or the given one
// (ready() is false when it is taken on one of the addresses).
class BackendStandIn {
 public:
  explicit BackendStandIn(const TestCa& ca, const QStringList& names, int count = 8, quint16 wantPort = 0) {
    for (int tries = 0; tries < (wantPort ? 1 : 50) && _hosts.empty(); ++tries) {
      quint16 port = wantPort;
      for (int i = 0; i < count; ++i) {
        _hosts.push_back(std::make_unique<BackendHostStandIn>(ca, QHostAddress(address(i)), port, names));
        if (!_hosts.back()->listening()) break;  // the port is taken on this address: start again
        port = quint16(_hosts.back()->port());
      }
      if (int(_hosts.size()) < count || !_hosts.back()->listening()) _hosts.clear();
    }
  }
  static QString address(int i) { return QStringLiteral("127.0.0.%1").arg(2 + i); }
  bool ready() const { return !_hosts.empty(); }
  int port() const { return _hosts.empty() ? 0 : _hosts.front()->port(); }
  BackendHostStandIn& operator[](int i) { return *_hosts[size_t(i)]; }
  int size() const { return int(_hosts.size()); }
  // Every host hands its requests to the handler.
  void handle(const TestServer::Handler& handler) {
    for (const auto& h : _hosts) h->handle(handler);
  }
  int connections() const {
    int n = 0;
    for (const auto& h : _hosts) n += h->connections();
    return n;
  }
  int open() const {
    int n = 0;
    for (const auto& h : _hosts) n += h->open();
    return n;
  }
  int requests() const {
    int n = 0;
    for (const auto& h : _hosts) n += int(h->requests().size());
    return n;
  }

 private:
  std::vector<std::unique_ptr<BackendHostStandIn>> _hosts;
};

// The transport's outside world on loopback. The main domain is on host 0 (127.0.0.2), the
// first fallback domain on host 1, the second fallback domain on host 2, and the CDN's edge
// (which every fronted backend host also reaches: the main and second domains, and names
// under them) is host 3. The system resolver answers every name with a poisoned address, so
// names are reached through their fixed addresses and the edge, as on a network that poisons
// the backend's names.
class BackendWorld {
 public:
  static constexpr int kMain = 0, kFirst = 1, kSecond = 2, kEdge = 3;
  static constexpr const char* kPoisoned = "10.10.34.35";

  explicit BackendWorld(Clock& clock, const QStringList& extraHosts = {})
      : _clock(clock),
        _caFile(writeCa()),
        _env{ScopedEnv("KESTRO_MAIN_DOMAIN", "main.test"),
             ScopedEnv("KESTRO_FALLBACK1_DOMAIN", "first.test"),
             ScopedEnv("KESTRO_FALLBACK2_DOMAIN", "second.test"),
             ScopedEnv("KESTRO_EXTRA_HOSTS", extraHosts.join(QLatin1Char(',')).toUtf8()),
             ScopedEnv("KESTRO_MAIN_DOMAIN_IPS", BackendStandIn::address(kMain).toUtf8()),
             ScopedEnv("KESTRO_FALLBACK1_DOMAIN_IPS", BackendStandIn::address(kFirst).toUtf8()),
             ScopedEnv("KESTRO_FALLBACK2_DOMAIN_IPS", BackendStandIn::address(kSecond).toUtf8()),
             ScopedEnv("KESTRO_CDN_EDGES", BackendStandIn::address(kEdge).toUtf8()),
             ScopedEnv("KESTRO_CA_FILE", _caFile.toUtf8()),
             ScopedEnv("KESTRO_MIRROR_KEY", signer.publicBase64())},
        cluster(ca, {QStringLiteral("main.test"), QStringLiteral("www.main.test"), QStringLiteral("*.main.test"),
                     QStringLiteral("first.test"), QStringLiteral("second.test"), QStringLiteral("www.second.test"),
                     QStringLiteral("*.second.test")}),
        doh(ca),
        _dohEnv("KESTRO_DOH_URLS", doh.url().toUtf8()),
        _portEnv("KESTRO_BACKEND_PORT", QByteArray::number(cluster.port())) {
    resolver.anyName = QStringList{QString::fromLatin1(kPoisoned)};
    dns.emplace(Dns::Deps{.system = resolver, .clock = clock});
    net.emplace(Net::Deps{.prefs = data.prefs(), .clock = clock});
    // A refresh of the mirror list is not due before the clock moves 6 hours: a test that
    // is not about it sends only its own requests.
    net->load();
    net->_mirrorsDue();
  }

  // The transport's collaborators; the in-app proxy is a port where nothing listens unless a
  // test gives one.
  NetDeps deps(int proxyPort = 9) {
    return NetDeps{.net = *net, .dns = *dns, .clock = _clock, .proxyHost = QStringLiteral("127.0.0.1"), .proxyPort = proxyPort};
  }
  // "https://HOST:PORT" + path (the cluster's port is the backend's port).
  QUrl url(const QString& path, const QString& host = QStringLiteral("main.test")) const {
    return QUrl(Net::origin(host) + path);
  }

  TestCa ca;
  SigningKey signer;
  FreshData data;
  FakeResolver resolver;

 private:
  QString writeCa() {
    const QString path = _dir.path() + QStringLiteral("/ca.pem");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(ca.pem());
    return path;
  }
  Clock& _clock;
  QTemporaryDir _dir;
  QString _caFile;
  ScopedEnv _env[10];

 public:
  BackendStandIn cluster;
  DohStandIn doh;

 private:
  ScopedEnv _dohEnv;
  ScopedEnv _portEnv;

 public:
  std::optional<Dns> dns;
  std::optional<Net> net;
};

}  // namespace kestro::test
