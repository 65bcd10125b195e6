#include "engine/links.h"

#include <QHostAddress>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>

namespace kestro {

namespace {

[[noreturn]] void fail(const QString& scheme, const QString& what) {
  throw LinkError(QStringLiteral("%1 link: %2").arg(scheme, what));
}

QString pct(const QString& s) {
  return QString::fromUtf8(QByteArray::fromPercentEncoding(s.toUtf8()));
}

// Standard or URL-safe alphabet, with or without padding, line breaks ignored.
std::optional<QByteArray> base64(QString text) {
  static const QRegularExpression space(QStringLiteral("\\s+"));
  text.remove(space);
  QByteArray b = text.toLatin1();
  if (b.isEmpty() || b.size() != text.size()) return std::nullopt;
  b.replace('-', '+').replace('_', '/');
  while (b.endsWith('=')) b.chop(1);
  if (b.size() % 4 == 1) return std::nullopt;
  auto r = QByteArray::fromBase64Encoding(b, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<QString> base64Text(const QString& text) {
  const auto bytes = base64(text);
  if (!bytes) return std::nullopt;
  return decodeUtf8Strict(*bytes);
}

QStringList csv(const QString& s) {
  QStringList out;
  for (const QString& p : s.split(QLatin1Char(',')))
    if (!p.trimmed().isEmpty()) out << p.trimmed();
  return out;
}

Json jsonList(const QStringList& l) {
  Json a = Json::array();
  for (const QString& s : l) a.push_back(toStd(s));
  return a;
}

bool truthy(const QString& s) {
  const QString l = s.trimmed().toLower();
  return l == QLatin1String("1") || l == QLatin1String("true") || l == QLatin1String("yes");
}

// scheme://user@host:port/path?query#fragment, read leniently the way subscriptions write it.
struct Uri {
  QString scheme;
  QString user;  // raw (percent-encoded) user info
  bool hasUser = false;
  QString host;
  QString portText;
  QString fragment;
  QMap<QString, QString> query;  // lower-case keys, decoded values

  QString q(const char* key, const QString& fallback = {}) const {
    const auto it = query.constFind(QLatin1String(key));
    return it == query.constEnd() || it->isEmpty() ? fallback : *it;
  }
};

Uri splitUri(const QString& scheme, const QString& rest) {
  Uri u;
  u.scheme = scheme;
  QString body = rest;
  const qsizetype hash = body.indexOf(QLatin1Char('#'));
  if (hash >= 0) {
    u.fragment = pct(body.mid(hash + 1));
    body.truncate(hash);
  }
  const qsizetype qm = body.indexOf(QLatin1Char('?'));
  if (qm >= 0) {
    for (const QString& pair : body.mid(qm + 1).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
      const qsizetype eq = pair.indexOf(QLatin1Char('='));
      const QString key = pct(eq < 0 ? pair : pair.left(eq)).trimmed().toLower();
      if (!key.isEmpty()) u.query.insert(key, eq < 0 ? QString() : pct(pair.mid(eq + 1)));
    }
    body.truncate(qm);
  }
  const qsizetype at = body.lastIndexOf(QLatin1Char('@'));
  if (at >= 0) {
    u.hasUser = true;
    u.user = body.left(at);
    body = body.mid(at + 1);
  }
  const qsizetype slash = body.indexOf(QLatin1Char('/'));
  if (slash >= 0) body.truncate(slash);
  if (body.startsWith(QLatin1Char('['))) {
    const qsizetype close = body.indexOf(QLatin1Char(']'));
    if (close < 0) fail(scheme, QStringLiteral("the IPv6 address has no closing \"]\""));
    u.host = body.mid(1, close - 1);
    const QString after = body.mid(close + 1);
    if (!after.isEmpty()) {
      if (!after.startsWith(QLatin1Char(':'))) fail(scheme, QStringLiteral("unexpected text after the IPv6 address"));
      u.portText = after.mid(1);
    }
    if (QHostAddress(u.host).protocol() != QAbstractSocket::IPv6Protocol)
      fail(scheme, QStringLiteral("\"%1\" is not an IPv6 address").arg(u.host));
  } else {
    const qsizetype colon = body.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0 && body.indexOf(QLatin1Char(':')) != colon)
      fail(scheme, QStringLiteral("an IPv6 host must be written in brackets"));
    u.host = pct(colon >= 0 ? body.left(colon) : body).trimmed();
    if (colon >= 0) u.portText = body.mid(colon + 1);
  }
  if (u.host.isEmpty()) fail(scheme, QStringLiteral("no host"));
  static const QRegularExpression badHost(QStringLiteral("[\\s/\\\\@?#\\[\\]]"));
  if (u.host.contains(badHost)) fail(scheme, QStringLiteral("the host \"%1\" is not valid").arg(u.host));
  return u;
}

int portOf(const QString& scheme, const QString& text, std::optional<int> fallback = std::nullopt) {
  if (text.isEmpty()) {
    if (fallback) return *fallback;
    fail(scheme, QStringLiteral("no port"));
  }
  static const QRegularExpression digits(QStringLiteral("^\\d+$"));
  if (!digits.match(text).hasMatch()) fail(scheme, QStringLiteral("the port \"%1\" is not a number").arg(text));
  bool ok = false;
  const int port = text.toInt(&ok);
  if (!ok || port < 1 || port > 65535) fail(scheme, QStringLiteral("the port %1 is out of range").arg(text));
  return port;
}

// Transport and security as share links carry them, before they become streamSettings.
struct Stream {
  QString network = QStringLiteral("tcp");
  QString headerType;
  QString host;
  QString path;
  QString serviceName;
  QString authority;
  QString mode;
  QString seed;
  QString quicSecurity;
  QString key;
  QString extra;
  QString security = QStringLiteral("none");
  QString sni;
  QString alpn;
  QString fingerprint;
  bool allowInsecure = false;
  QString publicKey;
  QString shortId;
  QString spiderX;
  QString mldsa65Verify;
};

Stream streamFromQuery(const Uri& u, const QString& defaultSecurity) {
  Stream s;
  s.network = u.q("type", QStringLiteral("tcp")).toLower();
  s.headerType = u.q("headertype");
  s.host = u.q("host");
  s.path = u.q("path");
  s.serviceName = u.q("servicename");
  s.authority = u.q("authority");
  s.mode = u.q("mode");
  s.seed = u.q("seed");
  s.quicSecurity = u.q("quicsecurity");
  s.key = u.q("key");
  s.extra = u.q("extra");
  s.security = u.q("security", defaultSecurity).toLower();
  s.sni = u.q("sni", u.q("peer"));
  s.alpn = u.q("alpn");
  s.fingerprint = u.q("fp");
  s.allowInsecure = truthy(u.q("allowinsecure")) || truthy(u.q("insecure")) || truthy(u.q("allow_insecure"));
  s.publicKey = u.q("pbk");
  s.shortId = u.q("sid");
  s.spiderX = u.q("spx");
  s.mldsa65Verify = u.q("pqv");
  return s;
}

QString orRoot(const QString& path) { return path.isEmpty() ? QStringLiteral("/") : path; }

Json streamSettings(const QString& scheme, Stream s) {
  QString net = s.network.isEmpty() ? QStringLiteral("tcp") : s.network;
  if (net == QLatin1String("raw")) net = QStringLiteral("tcp");
  else if (net == QLatin1String("websocket")) net = QStringLiteral("ws");
  else if (net == QLatin1String("gun")) net = QStringLiteral("grpc");
  else if (net == QLatin1String("mkcp")) net = QStringLiteral("kcp");
  else if (net == QLatin1String("h2")) net = QStringLiteral("http");
  else if (net == QLatin1String("splithttp")) net = QStringLiteral("xhttp");
  static const QStringList known = {QStringLiteral("tcp"),  QStringLiteral("ws"),          QStringLiteral("grpc"),
                                    QStringLiteral("http"), QStringLiteral("httpupgrade"), QStringLiteral("xhttp"),
                                    QStringLiteral("kcp"),  QStringLiteral("quic")};
  if (!known.contains(net)) fail(scheme, QStringLiteral("the transport \"%1\" is not supported").arg(s.network));
  QString sec = s.security.isEmpty() ? QStringLiteral("none") : s.security;
  if (sec != QLatin1String("none") && sec != QLatin1String("tls") && sec != QLatin1String("reality"))
    fail(scheme, QStringLiteral("the security \"%1\" is not supported").arg(s.security));

  Json st = Json::object();
  st["network"] = toStd(net);
  st["security"] = toStd(sec);
  const QString sni = !s.sni.isEmpty() ? s.sni : csv(s.host).value(0);
  if (sec == QLatin1String("tls")) {
    Json tls = Json::object();
    if (!sni.isEmpty()) tls["serverName"] = toStd(sni);
    if (s.allowInsecure) tls["allowInsecure"] = true;
    if (!csv(s.alpn).isEmpty()) tls["alpn"] = jsonList(csv(s.alpn));
    if (!s.fingerprint.isEmpty()) tls["fingerprint"] = toStd(s.fingerprint);
    st["tlsSettings"] = tls;
  } else if (sec == QLatin1String("reality")) {
    if (s.publicKey.isEmpty()) fail(scheme, QStringLiteral("REALITY needs the server's public key (pbk)"));
    Json r = Json::object();
    if (!sni.isEmpty()) r["serverName"] = toStd(sni);
    r["fingerprint"] = toStd(s.fingerprint.isEmpty() ? QStringLiteral("chrome") : s.fingerprint);
    r["publicKey"] = toStd(s.publicKey);
    if (!s.shortId.isEmpty()) r["shortId"] = toStd(s.shortId);
    if (!s.spiderX.isEmpty()) r["spiderX"] = toStd(s.spiderX);
    if (!s.mldsa65Verify.isEmpty()) r["mldsa65Verify"] = toStd(s.mldsa65Verify);
    st["realitySettings"] = r;
  }

  if (net == QLatin1String("tcp")) {
    if (s.headerType == QLatin1String("http")) {
      Json request = Json::object();
      request["path"] = jsonList(csv(orRoot(s.path)));
      if (!csv(s.host).isEmpty()) request["headers"] = Json{{"Host", jsonList(csv(s.host))}};
      st["tcpSettings"] = Json{{"header", Json{{"type", "http"}, {"request", request}}}};
    }
  } else if (net == QLatin1String("ws")) {
    Json ws = Json::object();
    ws["path"] = toStd(orRoot(s.path));
    if (!s.host.isEmpty()) ws["host"] = toStd(s.host);
    st["wsSettings"] = ws;
  } else if (net == QLatin1String("grpc")) {
    Json g = Json::object();
    g["serviceName"] = toStd(s.serviceName);
    g["multiMode"] = s.mode == QLatin1String("multi");
    if (!s.authority.isEmpty()) g["authority"] = toStd(s.authority);
    st["grpcSettings"] = g;
  } else if (net == QLatin1String("http")) {
    Json h = Json::object();
    if (!csv(s.host).isEmpty()) h["host"] = jsonList(csv(s.host));
    h["path"] = toStd(orRoot(s.path));
    st["httpSettings"] = h;
  } else if (net == QLatin1String("httpupgrade")) {
    Json h = Json::object();
    h["path"] = toStd(orRoot(s.path));
    if (!s.host.isEmpty()) h["host"] = toStd(s.host);
    st["httpupgradeSettings"] = h;
  } else if (net == QLatin1String("xhttp")) {
    Json x = Json::object();
    x["path"] = toStd(orRoot(s.path));
    if (!s.host.isEmpty()) x["host"] = toStd(s.host);
    x["mode"] = toStd(s.mode.isEmpty() ? QStringLiteral("auto") : s.mode);
    if (!s.extra.isEmpty()) {
      const auto extra = tryParseJson(s.extra.toUtf8());
      if (!extra || !extra->is_object()) fail(scheme, QStringLiteral("the xhttp \"extra\" parameter is not a JSON object"));
      x["extra"] = *extra;
    }
    st["xhttpSettings"] = x;
  } else if (net == QLatin1String("kcp")) {
    Json k = Json::object();
    k["header"] = Json{{"type", toStd(s.headerType.isEmpty() ? QStringLiteral("none") : s.headerType)}};
    if (!s.seed.isEmpty()) k["seed"] = toStd(s.seed);
    st["kcpSettings"] = k;
  } else if (net == QLatin1String("quic")) {
    Json qs = Json::object();
    qs["security"] = toStd(s.quicSecurity.isEmpty() ? QStringLiteral("none") : s.quicSecurity);
    if (!s.key.isEmpty()) qs["key"] = toStd(s.key);
    qs["header"] = Json{{"type", toStd(s.headerType.isEmpty() ? QStringLiteral("none") : s.headerType)}};
    st["quicSettings"] = qs;
  }
  return st;
}

Json outbound(const char* protocol, Json settings, Json stream) {
  Json o = Json::object();
  o["tag"] = "proxy";
  o["protocol"] = protocol;
  o["settings"] = std::move(settings);
  o["streamSettings"] = std::move(stream);
  return o;
}

Json plainTcp() { return Json{{"network", "tcp"}, {"security", "none"}}; }

// Whether the parse builds the whole configuration (parseLink) or only checks (checkLink).
// Building never fails, so both accept and reject the very same links.
enum class Build { config, check };

ParsedLink finish(Build build, const QString& protocol, const QString& remark, const QString& address, int port, Json proxy) {
  ParsedLink p;
  p.protocol = protocol;
  p.remark = remark;
  p.address = address;
  p.port = port;
  if (build == Build::check) return p;
  Json inbound = Json::object();
  inbound["tag"] = "in_proxy";
  inbound["port"] = 10808;
  inbound["listen"] = "127.0.0.1";
  inbound["protocol"] = "socks";
  inbound["settings"] = Json{{"auth", "noauth"}, {"udp", true}};
  Json direct = Json::object();
  direct["tag"] = "direct";
  direct["protocol"] = "freedom";
  direct["settings"] = Json::object();
  Json block = Json::object();
  block["tag"] = "block";
  block["protocol"] = "blackhole";
  block["settings"] = Json::object();
  Json full = Json::object();
  full["log"] = Json{{"loglevel", "warning"}};
  full["inbounds"] = Json::array({inbound});
  full["outbounds"] = Json::array({std::move(proxy), direct, block});
  full["dns"] = Json{{"servers", Json::array({"1.1.1.1", "8.8.8.8"})}};
  Json routing = Json::object();
  routing["domainStrategy"] = "AsIs";
  routing["rules"] = Json::array();
  full["routing"] = routing;
  p.full = std::move(full);
  return p;
}

Json vnext(const QString& address, int port, Json user) {
  Json server = Json::object();
  server["address"] = toStd(address);
  server["port"] = port;
  server["users"] = Json::array({std::move(user)});
  return Json{{"vnext", Json::array({server})}};
}

ParsedLink parseVless(Build build, const QString& rest) {
  const Uri u = splitUri(QStringLiteral("vless"), rest);
  const int port = portOf(u.scheme, u.portText);
  const QString id = pct(u.user).trimmed();
  if (id.isEmpty()) fail(u.scheme, QStringLiteral("no user id"));
  Json user = Json::object();
  user["id"] = toStd(id);
  user["encryption"] = toStd(u.q("encryption", QStringLiteral("none")));
  if (!u.q("flow").isEmpty()) user["flow"] = toStd(u.q("flow"));
  return finish(build, QStringLiteral("vless"), u.fragment, u.host, port,
                outbound("vless", vnext(u.host, port, user), streamSettings(u.scheme, streamFromQuery(u, QStringLiteral("none")))));
}

ParsedLink vmessFrom(Build build, const QString& remark, const QString& host, int port, const QString& id, int alterId,
                     const QString& cipher, const Stream& s) {
  if (id.isEmpty()) fail(QStringLiteral("vmess"), QStringLiteral("no user id"));
  Json user = Json::object();
  user["id"] = toStd(id);
  user["alterId"] = alterId;
  user["security"] = toStd(cipher.isEmpty() ? QStringLiteral("auto") : cipher);
  return finish(build, QStringLiteral("vmess"), remark, host, port,
                outbound("vmess", vnext(host, port, user), streamSettings(QStringLiteral("vmess"), s)));
}

// A field of the vmess JSON as text, whether it was written as a string or a number.
QString field(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return fromStd(it->get<std::string>()).trimmed();
  if (it->is_number_integer()) return QString::number(it->get<qint64>());
  if (it->is_number_float() && it->get<double>() == double(qint64(it->get<double>())))
    return QString::number(qint64(it->get<double>()));
  if (it->is_boolean()) return it->get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
  return {};
}

ParsedLink parseVmess(Build build, const QString& rest) {
  const QString scheme = QStringLiteral("vmess");
  QString body = rest;
  const qsizetype hash = body.indexOf(QLatin1Char('#'));
  // The URL form (vmess://id@host:port?…) next to the common Base64 JSON form.
  if ((hash >= 0 ? body.left(hash) : body).contains(QLatin1Char('@'))) {
    const Uri u = splitUri(scheme, rest);
    const int port = portOf(scheme, u.portText);
    return vmessFrom(build, u.fragment, u.host, port, pct(u.user).trimmed(), 0, u.q("encryption"),
                     streamFromQuery(u, QStringLiteral("none")));
  }
  QString remark;
  if (hash >= 0) {
    remark = pct(body.mid(hash + 1));
    body.truncate(hash);
  }
  const auto text = base64Text(body);
  if (!text) fail(scheme, QStringLiteral("the payload is not valid Base64"));
  const auto j = tryParseJson(text->toUtf8());
  if (!j) fail(scheme, QStringLiteral("the payload is not valid JSON"));
  if (!j->is_object()) fail(scheme, QStringLiteral("the payload is not a JSON object"));
  const QString host = field(*j, "add");
  if (host.isEmpty()) fail(scheme, QStringLiteral("no host (\"add\")"));
  if (host.startsWith(QLatin1Char('[')) != host.endsWith(QLatin1Char(']')))
    fail(scheme, QStringLiteral("the IPv6 address has unbalanced brackets"));
  const QString address = host.startsWith(QLatin1Char('[')) ? host.mid(1, host.size() - 2) : host;
  const int port = portOf(scheme, field(*j, "port"));
  bool ok = false;
  int alterId = field(*j, "aid").toInt(&ok);
  if (!ok || alterId < 0) alterId = 0;
  Stream s;
  s.network = field(*j, "net").toLower();
  const QString type = field(*j, "type");
  const QString hostHeader = field(*j, "host");
  const QString path = field(*j, "path");
  s.headerType = type == QLatin1String("none") ? QString() : type;
  if (s.network == QLatin1String("grpc") || s.network == QLatin1String("gun")) {
    s.serviceName = path;
    s.mode = type;
    s.authority = field(*j, "authority");
  } else if (s.network == QLatin1String("kcp") || s.network == QLatin1String("mkcp")) {
    s.seed = path;
  } else if (s.network == QLatin1String("quic")) {
    s.quicSecurity = hostHeader;
    s.key = path;
  } else {
    s.host = hostHeader;
    s.path = path;
    if (s.network == QLatin1String("xhttp") || s.network == QLatin1String("splithttp")) s.mode = type;
  }
  const QString tls = field(*j, "tls").toLower();
  s.security = tls.isEmpty() ? QStringLiteral("none") : tls;
  s.sni = field(*j, "sni");
  s.alpn = field(*j, "alpn");
  s.fingerprint = field(*j, "fp");
  s.allowInsecure = truthy(field(*j, "allowInsecure")) || truthy(field(*j, "insecure"));
  s.publicKey = field(*j, "pbk");
  s.shortId = field(*j, "sid");
  s.spiderX = field(*j, "spx");
  const QString ps = field(*j, "ps");
  return vmessFrom(build, ps.isEmpty() ? remark : ps, address, port, field(*j, "id"), alterId, field(*j, "scy"), s);
}

ParsedLink parseTrojan(Build build, const QString& rest) {
  const Uri u = splitUri(QStringLiteral("trojan"), rest);
  const int port = portOf(u.scheme, u.portText);
  const QString password = pct(u.user);
  if (password.isEmpty()) fail(u.scheme, QStringLiteral("no password"));
  Json server = Json::object();
  server["address"] = toStd(u.host);
  server["port"] = port;
  server["password"] = toStd(password);
  return finish(build, QStringLiteral("trojan"), u.fragment, u.host, port,
                outbound("trojan", Json{{"servers", Json::array({server})}},
                         streamSettings(u.scheme, streamFromQuery(u, QStringLiteral("tls")))));
}

ParsedLink parseShadowsocks(Build build, const QString& rest) {
  const QString scheme = QStringLiteral("ss");
  QString body = rest;
  QString remark;
  const qsizetype hash = body.indexOf(QLatin1Char('#'));
  if (hash >= 0) {
    remark = pct(body.mid(hash + 1));
    body.truncate(hash);
  }
  QString credentials;
  Uri u;
  if (body.contains(QLatin1Char('@'))) {
    // SIP002: the user info is "method:password", plain (percent-encoded) or Base64.
    u = splitUri(scheme, body);
    const QString plain = pct(u.user);
    if (plain.contains(QLatin1Char(':'))) {
      credentials = plain;
    } else {
      const auto decoded = base64Text(plain);
      if (!decoded) fail(scheme, QStringLiteral("the user info is neither \"method:password\" nor valid Base64"));
      credentials = *decoded;
    }
  } else {
    // The older form: Base64 of "method:password@host:port".
    QString b64 = body;
    const qsizetype q = b64.indexOf(QLatin1Char('?'));
    if (q >= 0) b64.truncate(q);
    while (b64.endsWith(QLatin1Char('/'))) b64.chop(1);
    const auto decoded = base64Text(b64);
    if (!decoded) fail(scheme, QStringLiteral("the link is not valid Base64"));
    const qsizetype at = decoded->lastIndexOf(QLatin1Char('@'));
    if (at < 0) fail(scheme, QStringLiteral("no host"));
    credentials = decoded->left(at);
    u = splitUri(scheme, decoded->mid(at + 1));
  }
  const qsizetype colon = credentials.indexOf(QLatin1Char(':'));
  if (colon <= 0) fail(scheme, QStringLiteral("no encryption method"));
  const QString method = credentials.left(colon).trimmed().toLower();
  const QString password = credentials.mid(colon + 1);
  if (password.isEmpty()) fail(scheme, QStringLiteral("no password"));
  const int port = portOf(scheme, u.portText);
  Json server = Json::object();
  server["address"] = toStd(u.host);
  server["port"] = port;
  server["method"] = toStd(method);
  server["password"] = toStd(password);
  return finish(build, QStringLiteral("shadowsocks"), remark.isEmpty() ? u.fragment : remark, u.host, port,
                outbound("shadowsocks", Json{{"servers", Json::array({server})}}, plainTcp()));
}

ParsedLink parseSocks(Build build, const QString& rest) {
  const Uri u = splitUri(QStringLiteral("socks"), rest);
  const int port = portOf(u.scheme, u.portText);
  Json server = Json::object();
  server["address"] = toStd(u.host);
  server["port"] = port;
  if (u.hasUser && !u.user.isEmpty()) {
    // "user:pass" plain, or Base64 of it as some clients export.
    QString creds = pct(u.user);
    if (!creds.contains(QLatin1Char(':'))) {
      const auto decoded = base64Text(creds);
      if (decoded && decoded->contains(QLatin1Char(':'))) creds = *decoded;
    }
    const qsizetype colon = creds.indexOf(QLatin1Char(':'));
    Json user = Json::object();
    user["user"] = toStd(colon >= 0 ? creds.left(colon) : creds);
    user["pass"] = toStd(colon >= 0 ? creds.mid(colon + 1) : QString());
    server["users"] = Json::array({user});
  }
  return finish(build, QStringLiteral("socks"), u.fragment, u.host, port,
                outbound("socks", Json{{"servers", Json::array({server})}}, plainTcp()));
}

ParsedLink parseHysteria2(Build build, const QString& scheme, const QString& rest) {
  const Uri u = splitUri(scheme, rest);
  // Port hopping lists ("443,5000-6000") start with the port to dial; 443 when none is written.
  QString portText = u.portText;
  static const QRegularExpression hop(QStringLiteral("^(\\d+)[,-][\\d,-]*$"));
  const auto m = hop.match(portText);
  if (m.hasMatch()) portText = m.captured(1);
  const int port = portOf(scheme, portText, 443);
  const QString auth = pct(u.user);
  Json settings = Json::object();
  settings["version"] = 2;
  settings["address"] = toStd(u.host);
  settings["port"] = port;
  Json tls = Json::object();
  tls["serverName"] = toStd(u.q("sni", u.host));
  if (truthy(u.q("insecure")) || truthy(u.q("allowinsecure"))) tls["allowInsecure"] = true;
  tls["alpn"] = jsonList(csv(u.q("alpn", QStringLiteral("h3"))));
  if (!u.q("fp").isEmpty()) tls["fingerprint"] = toStd(u.q("fp"));
  Json st = Json::object();
  st["network"] = "hysteria";
  st["security"] = "tls";
  st["tlsSettings"] = tls;
  Json hy = Json::object();
  hy["version"] = 2;
  if (!auth.isEmpty()) hy["auth"] = toStd(auth);
  st["hysteriaSettings"] = hy;
  const QString obfs = u.q("obfs").toLower();
  if (!obfs.isEmpty()) {
    if (obfs != QLatin1String("salamander")) fail(scheme, QStringLiteral("the obfuscation \"%1\" is not supported").arg(obfs));
    const QString password = u.q("obfs-password");
    if (password.isEmpty()) fail(scheme, QStringLiteral("salamander obfuscation needs \"obfs-password\""));
    Json mask = Json::object();
    mask["type"] = "salamander";
    mask["settings"] = Json{{"password", toStd(password)}};
    st["finalmask"] = Json{{"udp", Json::array({mask})}};
  }
  return finish(build, QStringLiteral("hysteria"), u.fragment, u.host, port, outbound("hysteria", settings, st));
}

}  // namespace

namespace {

ParsedLink parse(Build build, const QString& link) {
  const QString text = link.trimmed();
  const qsizetype sep = text.indexOf(QLatin1String("://"));
  if (sep <= 0) throw LinkError(QStringLiteral("url is invalid"));
  const QString scheme = text.left(sep).toLower();
  const QString rest = text.mid(sep + 3);
  if (scheme == QLatin1String("vless")) return parseVless(build, rest);
  if (scheme == QLatin1String("vmess")) return parseVmess(build, rest);
  if (scheme == QLatin1String("trojan")) return parseTrojan(build, rest);
  if (scheme == QLatin1String("ss")) return parseShadowsocks(build, rest);
  if (scheme == QLatin1String("socks")) return parseSocks(build, rest);
  if (scheme == QLatin1String("hysteria") || scheme == QLatin1String("hysteria2") || scheme == QLatin1String("hy") ||
      scheme == QLatin1String("hy2"))
    return parseHysteria2(build, scheme, rest);
  throw LinkError(QStringLiteral("url is invalid"));
}

}  // namespace

ParsedLink parseLink(const QString& link) { return parse(Build::config, link); }

ParsedLink checkLink(const QString& link) { return parse(Build::check, link); }

}  // namespace kestro
