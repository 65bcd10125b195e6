#include "support/harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>
#include <csignal>
#include <qcoro/qcoronetworkreply.h>
#include <stdexcept>
#include <sys/prctl.h>

#include "engine/cores.h"

namespace kestro::test {

namespace {

// Throws here so that a missing package is named, instead of showing up later as a process that
// cannot start.
QString toolPath(const char* name) {
  const QString p = QStandardPaths::findExecutable(QString::fromLatin1(name));
  if (p.isEmpty()) throw std::runtime_error(std::string(name) + " is not installed (scripts/install-deps)");
  return p;
}

// The file is closed when f goes out of scope, so the content is complete on disk before the
// caller starts the process that reads it.
void writeJson(const QString& path, const Json& j) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(toJsonBytes(j, 2)) < 0) throw std::runtime_error("cannot write " + path.toStdString());
}

// Blocks until openssl ends, because each step of testCa() reads files the step before it wrote.
void openssl(const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(toolPath("openssl"), args);
  // waitForFinished is also false when the program never started or 30 s ran out; merged channels
  // put openssl's own error text into the exception.
  if (!p.waitForFinished(30'000) || p.exitCode() != 0)
    throw std::runtime_error("openssl " + args.join(QLatin1Char(' ')).toStdString() + ": " + p.readAll().toStdString());
}

QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

}  // namespace

// ---- Child ----

Child::Child(const QString& program, const QStringList& args, const QProcessEnvironment& env, const QString& workDir)
    : _p(std::make_unique<QProcess>()) {
  // Everything up to the modifier has to be set before start(), which hands it to the new process.
  // Merging the channels lets output() return stderr as well.
  _p->setProcessChannelMode(QProcess::MergedChannels);
  _p->setProcessEnvironment(env);
  if (!workDir.isEmpty()) _p->setWorkingDirectory(workDir);
  // The kernel ends the child if the test process dies without running our destructors.
  _p->setChildProcessModifier([]() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  _p->start(program, args);
  if (!_p->waitForStarted(10'000)) throw std::runtime_error("cannot start " + program.toStdString());
}

Child::~Child() { stop(); }

qint64 Child::pid() const { return _p->processId(); }

bool Child::running() const {
  if (_p->state() != QProcess::Running) return false;
  _p->waitForFinished(0);  // notices an exit without the event loop
  return _p->state() == QProcess::Running;
}

void Child::stop() {
  // Safe to repeat: once the process has ended, a further call only drains the pipe. The wait
  // after the kill reaps the process, so its port is released by the time a test goes on.
  if (_p->state() != QProcess::NotRunning) {
    _p->kill();
    _p->waitForFinished(10'000);
  }
  // Keeps the last output, so output() still explains a failure after the process is gone.
  _out += _p->readAll();
}

int Child::waitExit(int ms) {
  // A process that ended earlier skips the wait and gives its exit code at once; -1 means it still
  // runs after ms.
  if (_p->state() != QProcess::NotRunning && !_p->waitForFinished(ms)) return -1;
  _out += _p->readAll();
  // An end by signal gives 128 + 9 = 137, the number a shell reports for SIGKILL, which is what
  // stop() sends.
  return _p->exitStatus() == QProcess::NormalExit ? _p->exitCode() : 128 + SIGKILL;
}

QString Child::output() {
  // Bytes are collected raw and decoded as a whole, so a UTF-8 character split between two reads
  // still comes out right.
  _out += _p->readAll();
  return QString::fromUtf8(_out);
}

// ---- ports ----

quint16 freePort() {
  for (;;) {
    // Port 0 lets the kernel choose. The socket closes at the end of each round, so the port is
    // only known to be free at that moment and the caller should bind it soon.
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("no free port");
    const quint16 p = s.serverPort();
    // Both ends are excluded: a draw of 10800 or 11000 goes round again, while 10799 is returned.
    if (p < 10800 || p > 11000) return p;  // never one of the product's fixed ports
  }
}

bool waitForPort(quint16 port, Child* child, int ms) {
  QElapsedTimer t;
  t.start();
  // The limit is checked between attempts, so the call can overrun ms by one attempt and one
  // pause, about 220 ms.
  while (t.elapsed() < ms) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (s.waitForConnected(200)) return true;
    // Checked after a failed connection, so a child that died at startup ends the wait at once
    // instead of using up ms. Without a child only the time limit applies.
    if (child && !child->running()) return false;
    // A refused connection returns immediately; the pause keeps the loop from spinning.
    QThread::msleep(20);
  }
  return false;
}

// ---- CA ----

const TestCa& testCa() {
  // Static, so the folder with the keys lasts until the test process exits and paths handed out
  // earlier stay valid.
  static QTemporaryDir dir;
  static TestCa ca;
  // caFile doubles as the "done" mark. It is set only after the last openssl step, so if a step
  // throws, the next call starts over.
  if (!ca.caFile.isEmpty()) return ca;
  const QString d = dir.path() + QLatin1Char('/');
  // Shared by both keys. "-nodes" leaves them unencrypted, so the servers can load them without a
  // passphrase.
  const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  openssl(QStringList{"req", "-x509"} + ec +
          QStringList{"-keyout", d + "ca.key", "-out", d + "ca.crt", "-days", "3", "-subj", "/CN=Kestro Test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(QStringList{"req"} + ec + QStringList{"-keyout", d + "localhost.key", "-out", d + "localhost.csr", "-subj", "/CN=localhost"});
  QFile ext(d + "ext.cnf");
  ext.open(QIODevice::WriteOnly);
  // The extensions come from this file because "x509 -req" does not take them from the request by
  // default. Clients match the subjectAltName, so both the name and the address must be listed for
  // either form of URL to verify.
  ext.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
            "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // Flushes the text to disk before the openssl run below reads it.
  ext.close();
  openssl({"x509", "-req", "-in", d + "localhost.csr", "-CA", d + "ca.crt", "-CAkey", d + "ca.key", "-CAcreateserial",
           "-out", d + "localhost.crt", "-days", "3", "-extfile", d + "ext.cnf"});
  ca = {d + "ca.crt", d + "localhost.crt", d + "localhost.key"};
  return ca;
}

QProcessEnvironment coreEnvironment() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("SSL_CERT_FILE"), testCa().caFile);
  return env;
}

QString standInCoreDir() { return QStringLiteral(KESTRO_TEST_CORE_DIR); }

// ---- Target ----

Target::Target() : _http(freePort()), _https(freePort()) {
  const TestCa& ca = testCa();
  // The log goes into the target's own folder, where requests() reads it, so each Target sees only
  // its own requests.
  _p = std::make_unique<Child>(QStringLiteral(KESTRO_TEST_TARGET_PATH),
                               QStringList{"--http", QString::number(_http), "--https", QString::number(_https), "--cert",
                                           ca.certFile, "--key", ca.keyFile, "--log", _dir.filePath("requests.log")});
  if (!waitForPort(_http, _p.get()) || !waitForPort(_https, _p.get()))
    throw std::runtime_error("test target did not start: " + _p->output().toStdString());
}

QString Target::url(const QString& path, bool https, const QString& host) const {
  return (https ? QStringLiteral("https://") : QStringLiteral("http://")) + host + QLatin1Char(':') +
         QString::number(https ? _https : _http) + path;
}

// Reads the log afresh on each call; a log that cannot be opened counts as no requests.
QStringList Target::requests() const {
  QFile f(_dir.filePath(QStringLiteral("requests.log")));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// ---- proxy servers ----

void ProxyServer::launch(const QString& program, const QStringList& args) {
  // The caller must have set _port and written its configuration by now. Call this from a derived
  // constructor's body, not from the base constructor: the error text uses kind(), which is pure
  // virtual there.
  _p = std::make_unique<Child>(program, args, coreEnvironment(), _dir.path());
  if (!waitForPort(_port, _p.get()))
    throw std::runtime_error(kind().toStdString() + " server did not start: " + _p->output().toStdString());
}

V2rayServer::V2rayServer(Protocol protocol, const QString& host, const QStringList& names)
    : _protocol(protocol), _id(uuid()), _host(host) {
  _port = freePort();
  Json client = {{"id", toStd(_id)}};
  Json settings;
  if (protocol == Vmess) {
    client["alterId"] = 0;
    settings = {{"clients", Json::array({client})}};
  } else {
    settings = {{"clients", Json::array({client})}, {"decryption", "none"}};
  }
  // The access log is what carried() parses, so its path and the outcome of each connection depend
  // on this entry.
  Json config = {
      {"log", {{"loglevel", "warning"}, {"access", toStd(_dir.filePath(QStringLiteral("access.log")))}}},
      {"inbounds", Json::array({{{"listen", "127.0.0.1"}, {"port", _port}, {"protocol", toStd(kind())}, {"settings", settings}}})},
      {"outbounds", Json::array({{{"protocol", "freedom"}}})}};
  if (!names.isEmpty()) {
    Json hosts = Json::object();
    for (const QString& n : names) hosts[toStd(n)] = "127.0.0.1";
    config["dns"] = {{"hosts", hosts}, {"servers", Json::array({"localhost"})}};
    config["outbounds"][0]["settings"] = {{"domainStrategy", "UseIP"}};
  }
  if (_host != QLatin1String("127.0.0.1"))
    config["inbounds"].push_back({{"listen", toStd(_host)}, {"port", _port}, {"protocol", toStd(kind())}, {"settings", settings}});
  const QString file = _dir.filePath(QStringLiteral("server.json"));
  writeJson(file, config);
  launch(toolPath("v2ray"), {"-config", file});
}

QStringList V2rayServer::carried() const {
  QFile f(_dir.filePath(QStringLiteral("access.log")));
  QStringList out;
  if (!f.open(QIODevice::ReadOnly)) return out;
  // The capture stops at the first space, so " accepted tcp:localhost:443 [...]" gives
  // "tcp:localhost:443". UDP destinations do not match.
  static const QRegularExpression accepted(QStringLiteral(" accepted (tcp:\\S+)"));
  for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')))
    if (const auto m = accepted.match(line); m.hasMatch()) out << m.captured(1);
  return out;
}

Json V2rayServer::outbound() const {
  // The id and, for VMess, the alterId of 0 have to equal what the constructor gave the server, or
  // it rejects the client.
  Json user = {{"id", toStd(_id)}};
  if (_protocol == Vmess) {
    user["alterId"] = 0;
    user["security"] = "auto";
  } else {
    user["encryption"] = "none";
  }
  return {{"tag", "proxy"},
          {"protocol", toStd(kind())},
          {"settings", {{"vnext", Json::array({{{"address", toStd(_host)}, {"port", _port}, {"users", Json::array({user})}}})}}},
          {"streamSettings", {{"network", "tcp"}}}};
}

QString V2rayServer::link() const {
  if (_protocol == Vless)
    return QStringLiteral("vless://%1@%2:%3?encryption=none&security=none&type=tcp#test-vless").arg(_id, _host).arg(_port);
  // A VMess link is this JSON in Base64, with the port as a string, unlike the number in
  // outbound().
  const Json v = {{"v", "2"}, {"ps", "test-vmess"}, {"add", toStd(_host)}, {"port", std::to_string(_port)},
                  {"id", toStd(_id)}, {"aid", "0"}, {"scy", "auto"}, {"net", "tcp"}, {"type", "none"},
                  {"host", ""}, {"path", ""}, {"tls", ""}};
  return QStringLiteral("vmess://") + QString::fromLatin1(toJsonBytes(v).toBase64());
}

ShadowsocksServer::ShadowsocksServer() : _password(uuid()) {
  _port = freePort();
  // "-u" relays UDP as well as TCP. The method must stay the same here, in outbound() and in
  // link().
  launch(toolPath("ss-server"), {"-s", "127.0.0.1", "-p", QString::number(_port), "-k", _password, "-m",
                                 "chacha20-ietf-poly1305", "-u"});
}

Json ShadowsocksServer::outbound() const {
  return {{"tag", "proxy"},
          {"protocol", "shadowsocks"},
          {"settings",
           {{"servers", Json::array({{{"address", "127.0.0.1"}, {"port", _port}, {"method", "chacha20-ietf-poly1305"},
                                       {"password", toStd(_password)}}})}}}};
}

QString ShadowsocksServer::link() const {
  // URL-safe Base64 without padding needs no escaping in a link: 23 characters of method and colon
  // plus a 36-character password are 59 bytes, giving 79 characters and no trailing "=".
  const QByteArray user = ("chacha20-ietf-poly1305:" + _password).toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return QStringLiteral("ss://%1@127.0.0.1:%2#test-ss").arg(QString::fromLatin1(user)).arg(_port);
}

TrojanServer::TrojanServer() : _password(uuid()) {
  _port = freePort();
  const TestCa& ca = testCa();
  // Anything that is not trojan is passed to remote_addr:remote_port; nothing listens there.
  const Json config = {{"run_type", "server"},
                       {"local_addr", "127.0.0.1"},
                       {"local_port", _port},
                       {"remote_addr", "127.0.0.1"},
                       {"remote_port", freePort()},
                       {"password", Json::array({toStd(_password)})},
                       {"log_level", 2},
                       {"ssl", {{"cert", toStd(ca.certFile)}, {"key", toStd(ca.keyFile)}, {"key_password", ""},
                                {"alpn", Json::array({"http/1.1"})}}}};
  const QString file = _dir.filePath(QStringLiteral("server.json"));
  writeJson(file, config);
  launch(toolPath("trojan"), {"-c", file});
}

Json TrojanServer::outbound() const {
  // The address is an IP, so serverName states the name to verify; it has to be one the test
  // certificate lists.
  return {{"tag", "proxy"},
          {"protocol", "trojan"},
          {"settings", {{"servers", Json::array({{{"address", "127.0.0.1"}, {"port", _port}, {"password", toStd(_password)}}})}}},
          {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", {{"serverName", "localhost"}}}}}};
}

QString TrojanServer::link() const {
  return QStringLiteral("trojan://%1@127.0.0.1:%2?security=tls&sni=localhost&type=tcp#test-trojan").arg(_password).arg(_port);
}

// ---- cores ----

Json xrayClientConfig(const Json& outbound, quint16 socksPort, quint16 httpPort) {
  // SOCKS must stay the first inbound, because StandInXray waits for the port of inbounds[0].
  Json inbounds = Json::array(
      {{{"tag", "in_proxy"}, {"listen", "127.0.0.1"}, {"port", socksPort}, {"protocol", "socks"},
        {"settings", {{"auth", "noauth"}, {"udp", true}}}}});
  if (httpPort) inbounds.push_back({{"tag", "in_app_http"}, {"listen", "127.0.0.1"}, {"port", httpPort}, {"protocol", "http"}, {"settings", Json::object()}});
  // There are no routing rules, so traffic takes the first outbound; the given one must stay ahead
  // of "direct" and "block".
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds", inbounds},
          {"outbounds", Json::array({outbound, {{"tag", "direct"}, {"protocol", "freedom"}}, {{"tag", "block"}, {"protocol", "blackhole"}}})}};
}

StandInXray::StandInXray(const Json& config) {
  writeJson(configFile(), config);
  const QString program = standInCoreDir() + QStringLiteral("/kestro-xray");
  _p = std::make_unique<Child>(program, QStringList{"run", "-c", configFile()}, coreEnvironment(), standInCoreDir());
  // The configuration must have a first inbound with a numeric port. A failure to accept does not
  // throw, so a test can still inspect process() and its output.
  _ready = waitForPort(quint16(config["inbounds"][0]["port"].get<int>()), _p.get());
}

StandInSingbox::StandInSingbox(const Json& config, const QStringList& env) {
  const QString file = _dir.filePath(QStringLiteral("proxy.json"));
  writeJson(file, config);
  QProcessEnvironment e = coreEnvironment();
  // Splits at the first "=" only, so "A=b=c" sets A to "b=c". These come after the core
  // environment and can override it, SSL_CERT_FILE included.
  for (const QString& kv : env) e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
  const QString program = standInCoreDir() + QStringLiteral("/kestro-singbox");
  _p = std::make_unique<Child>(program, QStringList{"run", "-c", file, "-D", _dir.path(), "--disable-color"}, e, standInCoreDir());
  // Ready when every port it serves accepts: the clash API may open after the inbound.
  QList<quint16> ports;
  for (const Json& in : config.value("inbounds", Json::array()))
    if (in.value("type", "") == "mixed") ports << quint16(in.value("listen_port", 0));
  if (config.contains("experimental")) {
    const std::string c = config["experimental"]["clash_api"].value("external_controller", "");
    ports << quint16(QString::fromStdString(c).section(QLatin1Char(':'), -1).toInt());
  }
  // A configuration with no port to probe is never ready. After the first failure the && skips the
  // remaining waits, so they do not add up.
  _ready = !ports.isEmpty();
  for (quint16 port : ports) _ready = _ready && port > 0 && waitForPort(port, _p.get());
}

Json singboxProxyConfig(quint16 mixedPort, quint16 socksPort, quint16 clashPort, const QString& secret) {
  // Used by both the DNS rule and the route rule, so these processes resolve through "local" and
  // connect through "direct", both without the proxy.
  const Json direct = Json::array({"kestro-singbox.exe", "kestro-xray.exe"});
  // Route rules are tried in order: sniffing comes first because the "dns" protocol match relies
  // on its result. Private addresses then go direct and everything else falls through to "proxy".
  return {{"log", {{"level", "info"}, {"output", "sing-box.log"}, {"timestamp", true}}},
          {"dns",
           {{"servers", Json::array({{{"type", "tcp"}, {"tag", "remote"}, {"server", "8.8.8.8"}, {"detour", "proxy"}},
                                     {{"type", "udp"}, {"tag", "local"}, {"server", "8.8.8.8"}}})},
            {"rules", Json::array({{{"process_name", direct}, {"server", "local"}}})},
            {"final", "remote"},
            {"strategy", "ipv4_only"}}},
          {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}})},
          {"outbounds", Json::array({{{"type", "socks"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", socksPort}, {"version", "5"}},
                                     {{"type", "direct"}, {"tag", "direct"}}})},
          {"route",
           {{"auto_detect_interface", true},
            {"default_domain_resolver", "local"},
            {"rules", Json::array({{{"action", "sniff"}},
                                   {{"protocol", "dns"}, {"action", "hijack-dns"}},
                                   {{"process_name", direct}, {"outbound", "direct"}},
                                   {{"ip_is_private", true}, {"outbound", "direct"}}})},
            {"final", "proxy"}}},
          {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(clashPort)}, {"secret", toStd(secret)}}}}}};
}

// ---- client ----

QCoro::Task<Fetched> fetch(QString url, Via via, quint16 proxyPort) {
  // Declared before the reply so that it is destroyed after it. The url parameter is a copy
  // because the coroutine suspends, and a reference could outlive the caller's string.
  QNetworkAccessManager nam;
  if (via == Via::HttpProxy) nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxyPort));
  else if (via == Via::Socks5) nam.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), proxyPort));
  else nam.setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request{QUrl(url)};
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  // Added to a copy of the default configuration, so the test CA is trusted for this request only.
  ssl.addCaCertificates(testCa().caFile);
  request.setSslConfiguration(ssl);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setTransferTimeout(10'000);
  std::unique_ptr<QNetworkReply> reply(nam.get(request));
  co_await qCoro(reply.get()).waitForFinished();
  Fetched out;
  out.body = reply->readAll();
  // Errors below ContentAccessDenied are network and proxy failures and leave status at 0, a
  // timeout among them. A 404 arrives as a later error code, so it yields status 404 together with
  // an error text.
  if (reply->error() == QNetworkReply::NoError || reply->error() >= QNetworkReply::ContentAccessDenied)
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() != QNetworkReply::NoError) out.error = reply->errorString();
  co_return out;
}

}  // namespace kestro::test
