#include "engine/wireguard.h"

#include <QRegularExpression>
#include <QUrl>

namespace kestro {

namespace {

const QString kIncomplete = QStringLiteral("incomplete WireGuard config");
const QString kBadEndpoint = QStringLiteral("bad Endpoint");

QStringList splitList(const QString& value) {
  QStringList out;
  for (const QString& part : value.split(QLatin1Char(','))) {
    const QString p = part.trimmed();
    if (!p.isEmpty()) out << p;
  }
  return out;
}

bool isKey(const QString& key) {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9+/]{42,43}=?$"));
  return re.match(key).hasMatch();
}

std::optional<int> toInt(const QString& value) {
  bool ok = false;
  const int n = value.toInt(&ok);
  return ok ? std::optional<int>(n) : std::nullopt;
}

}  // namespace

WgConfig WgConfig::parse(const QString& text) {
  WgConfig c;
  c.text = text;
  QString section;
  QString endpoint;
  bool havePublic = false;
  static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
  for (QString line : text.split(lineBreak)) {
    const qsizetype hash = line.indexOf(QLatin1Char('#'));
    if (hash >= 0) line.truncate(hash);
    line = line.trimmed();
    if (line.isEmpty()) continue;
    if (line.startsWith(QLatin1Char('['))) {
      section = line.toLower();
      continue;
    }
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    const QString key = line.left(eq).trimmed().toLower();
    const QString value = line.mid(eq + 1).trimmed();
    if (section == QLatin1String("[interface]")) {
      if (key == QLatin1String("privatekey")) c.privateKey = value;
      else if (key == QLatin1String("address")) c.addresses << splitList(value);
      else if (key == QLatin1String("dns")) c.dns << splitList(value);
      else if (key == QLatin1String("mtu")) c.mtu = toInt(value).value_or(c.mtu);
    } else if (section == QLatin1String("[peer]")) {
      if (key == QLatin1String("publickey")) {
        if (!havePublic) c.publicKey = value;
        havePublic = true;
      } else if (key == QLatin1String("presharedkey")) {
        c.preSharedKey = value;
      } else if (key == QLatin1String("endpoint")) {
        endpoint = value;
      } else if (key == QLatin1String("allowedips")) {
        c.allowedIps << splitList(value);
      } else if (key == QLatin1String("persistentkeepalive")) {
        c.keepalive = toInt(value).value_or(c.keepalive);
      }
    }
  }
  if (c.privateKey.isEmpty() || !havePublic || endpoint.isEmpty() || !isKey(c.privateKey) || !isKey(c.publicKey) ||
      c.addresses.isEmpty())
    throw WgFormatError(kIncomplete);
  static const QRegularExpression endpointRe(QStringLiteral("^\\[?([^\\]]+?)\\]?:(\\d+)$"));
  const QRegularExpressionMatch m = endpointRe.match(endpoint);
  if (!m.hasMatch()) throw WgFormatError(kBadEndpoint);
  // A port the network cannot carry is as unusable as a missing one.
  bool ok = false;
  const int port = m.captured(2).toInt(&ok);
  if (!ok || port < 1 || port > 65535) throw WgFormatError(kBadEndpoint);
  c.host = m.captured(1);
  c.port = port;
  if (c.allowedIps.isEmpty()) c.allowedIps = {QStringLiteral("0.0.0.0/0"), QStringLiteral("::/0")};
  return c;
}

WgConfig WgConfig::parseLink(const QString& link) {
  static const QString prefix = QStringLiteral("wireguard://");
  if (!link.startsWith(prefix)) throw WgFormatError(QStringLiteral("not wireguard"));
  QString body = link.mid(prefix.size());
  const qsizetype hash = body.indexOf(QLatin1Char('#'));
  if (hash >= 0) body.truncate(hash);  // the display name is not part of the configuration
  // Links made by hand sometimes carry the standard alphabet; both decode the same way.
  QByteArray b64 = body.trimmed().toLatin1();
  b64.replace('+', '-').replace('/', '_');
  while (b64.endsWith('=')) b64.chop(1);
  const auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::Base64UrlEncoding |
                                                               QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded)
    throw WgFormatError(QStringLiteral("bad WireGuard link: the configuration is not valid Base64"));
  const std::optional<QString> text = decodeUtf8Strict(*decoded);
  if (!text) throw WgFormatError(QStringLiteral("bad WireGuard link: the configuration is not UTF-8 text"));
  return parse(*text);
}

bool WgConfig::isConf(const QString& text) {
  return text.contains(QLatin1String("[Interface]")) && text.contains(QLatin1String("[Peer]"));
}

QString WgConfig::toLink(const QString& text, const QString& name) {
  const QByteArray b64 =
      text.trimmed().toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return QStringLiteral("wireguard://") + QString::fromLatin1(b64) + QLatin1Char('#') +
         QString::fromLatin1(QUrl::toPercentEncoding(name));
}

QString WgConfig::dnsServer() const {
  static const QRegularExpression quad(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$"));
  for (const QString& d : dns)
    if (quad.match(d).hasMatch()) return d;
  return QStringLiteral("1.1.1.1");
}

Json WgConfig::endpoint(const std::optional<QString>& peerAddress) const {
  Json address = Json::array();
  for (const QString& a : addresses) {
    if (a.contains(QLatin1Char('/'))) address.push_back(toStd(a));
    else if (a.contains(QLatin1Char(':'))) address.push_back(toStd(a + QStringLiteral("/128")));
    else address.push_back(toStd(a + QStringLiteral("/32")));
  }
  Json peer = Json::object();
  peer["address"] = toStd(peerAddress ? *peerAddress : host);
  peer["port"] = port;
  peer["public_key"] = toStd(publicKey);
  if (preSharedKey && !preSharedKey->isEmpty()) peer["pre_shared_key"] = toStd(*preSharedKey);
  Json allowed = Json::array();
  for (const QString& a : allowedIps) allowed.push_back(toStd(a));
  peer["allowed_ips"] = allowed;
  peer["persistent_keepalive_interval"] = keepalive;
  Json e = Json::object();
  e["type"] = "wireguard";
  e["tag"] = "proxy";
  e["system"] = false;
  e["mtu"] = mtu;
  e["address"] = address;
  e["private_key"] = toStd(privateKey);
  e["peers"] = Json::array({peer});
  return e;
}

Json WgConfig::fields() const {
  auto list = [](const QStringList& l) {
    Json a = Json::array();
    for (const QString& s : l) a.push_back(toStd(s));
    return a;
  };
  Json j = Json::object();
  j["privateKey"] = toStd(privateKey);
  j["publicKey"] = toStd(publicKey);
  j["preSharedKey"] = preSharedKey ? Json(toStd(*preSharedKey)) : Json(nullptr);
  j["host"] = toStd(host);
  j["port"] = port;
  j["addresses"] = list(addresses);
  j["dns"] = list(dns);
  j["allowedIps"] = list(allowedIps);
  j["mtu"] = mtu;
  j["keepalive"] = keepalive;
  return j;
}

}  // namespace kestro
