/*
 * Reads wg-quick style text into a WgConfig and writes it out again as sing-box JSON, while
 * toLink() packs the raw text into a link. parseLink() unpacks a link and hands the text to
 * parse(), which checks addresses, ranges and the endpoint, so endpoint() only has to fill in
 * prefixes and padding. splitPeers() works on raw text and belongs before parse(), which refuses a
 * second [Peer] section.
 */
#include "engine/wireguard.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace kestro {

namespace {

const QString kIncomplete = QStringLiteral("incomplete WireGuard config");
const QString kBadEndpoint = QStringLiteral("bad Endpoint");
const QString kSeveralPeers = QStringLiteral("several peers");
// IPv4's smallest datagram every host must take, and the largest an IP packet can be.
constexpr qint64 kMinMtu = 576;
constexpr qint64 kMaxMtu = 65535;

// Empty parts are dropped, so "a, ,b," gives "a" and "b".
QStringList splitList(const QString& value) {
  QStringList out;
  for (const QString& part : value.split(QLatin1Char(','))) {
    const QString p = part.trimmed();
    if (!p.isEmpty()) out << p;
  }
  return out;
}

// A 32-byte key takes 43 Base64 characters and one "=". The padding may be absent here, since
// padded() restores it when the key is written out.
bool isKey(const QString& key) {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9+/]{42,43}=?$"));
  return re.match(key).hasMatch();
}

std::optional<qint64> toInt(const QString& value) {
  bool ok = false;
  const qint64 n = value.toLongLong(&ok);
  return ok ? std::optional<qint64>(n) : std::nullopt;
}

// An address or prefix as sing-box reads one (Go's netip): dotted IPv4 without leading zeros or
// IPv6 without a zone, and a prefix length the family allows.
bool isPrefix(const QString& text) {
  static const QRegularExpression v4(
      QStringLiteral("^(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3}$"));
  static const QRegularExpression length(QStringLiteral("^(0|[1-9]\\d{0,2})$"));
  const qsizetype slash = text.indexOf(QLatin1Char('/'));
  const QString ip = slash < 0 ? text : text.left(slash);
  int max = 0;
  if (v4.match(ip).hasMatch()) {
    max = 32;
  } else if (ip.contains(QLatin1Char(':')) && !ip.contains(QLatin1Char('%')) &&
             QHostAddress(ip).protocol() == QAbstractSocket::IPv6Protocol) {
    max = 128;
  } else {
    return false;
  }
  // A bare address is accepted; endpoint() later adds /32 or /128.
  if (slash < 0) return true;
  const QString bits = text.mid(slash + 1);
  // The pattern runs first and allows three digits at most, so toInt() cannot overflow. For IPv4,
  // "/08" fails the pattern and "/33" fails the maximum.
  return length.match(bits).hasMatch() && bits.toInt() <= max;
}

// A key as sing-box decodes it: standard Base64 with its padding.
QString padded(QString key) {
  while (key.size() % 4 != 0) key += QLatin1Char('=');
  return key;
}

[[noreturn]] void badValue(const QString& key, const QString& value) {
  throw WgValueError(key + QStringLiteral(" = ") + value);
}

}  // namespace

WgConfig WgConfig::parse(const QString& text) {
  WgConfig c;
  c.text = text;
  QString section;
  QString endpoint;
  bool havePublic = false;
  int peers = 0;
  static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
  for (QString line : text.split(lineBreak)) {
    // Cut before anything else is read, so a comment may fill a line or follow a value.
    const qsizetype hash = line.indexOf(QLatin1Char('#'));
    if (hash >= 0) line.truncate(hash);
    line = line.trimmed();
    if (line.isEmpty()) continue;
    if (line.startsWith(QLatin1Char('['))) {
      // Kept in lower case, so "[PEER]" works too. Lines before the first header or under another
      // section match neither branch below and are ignored.
      section = line.toLower();
      // A second peer would mix its settings with the first one's key.
      if (section == QLatin1String("[peer]") && ++peers > 1) throw WgFormatError(kSeveralPeers);
      continue;
    }
    // Splits at the first "=" only, so the "=" that pads a Base64 key stays in the value.
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    const QString key = line.left(eq).trimmed().toLower();
    const QString value = line.mid(eq + 1).trimmed();
    // sing-box decodes these into unsigned fields: a value outside them would make it refuse
    // the whole configuration, so the file is refused here, naming the line.
    if (section == QLatin1String("[interface]")) {
      if (key == QLatin1String("privatekey")) {
        c.privateKey = value;
      } else if (key == QLatin1String("address")) {
        // Repeated Address lines add up rather than replace each other; DNS and AllowedIPs behave
        // the same way.
        for (const QString& a : splitList(value)) {
          if (!isPrefix(a)) badValue(QStringLiteral("Address"), a);
          c.addresses << a;
        }
      } else if (key == QLatin1String("dns")) {
        c.dns << splitList(value);
      } else if (key == QLatin1String("mtu")) {
        const std::optional<qint64> mtu = toInt(value);
        // Text that is no number is skipped and leaves c.mtu as it was; a number outside the
        // range, such as 500, refuses the whole file.
        if (mtu && (*mtu < kMinMtu || *mtu > kMaxMtu)) badValue(QStringLiteral("MTU"), value);
        if (mtu) c.mtu = int(*mtu);
      }
    } else if (section == QLatin1String("[peer]")) {
      if (key == QLatin1String("publickey")) {
        // The first PublicKey wins, unlike PrivateKey, PresharedKey and Endpoint, where a later
        // line replaces an earlier one.
        if (!havePublic) c.publicKey = value;
        havePublic = true;
      } else if (key == QLatin1String("presharedkey")) {
        c.preSharedKey = value;
      } else if (key == QLatin1String("endpoint")) {
        endpoint = value;
      } else if (key == QLatin1String("allowedips")) {
        for (const QString& a : splitList(value)) {
          if (!isPrefix(a)) badValue(QStringLiteral("AllowedIPs"), a);
          c.allowedIps << a;
        }
      } else if (key == QLatin1String("persistentkeepalive")) {
        // wg-quick writes "off" for none.
        const std::optional<qint64> seconds = value.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0 ? 0 : toInt(value);
        // "off" has become 0 by now and passes. As with the MTU, unreadable text is skipped, while
        // -1 or 70000 refuses the file.
        if (seconds && (*seconds < 0 || *seconds > 65535)) badValue(QStringLiteral("PersistentKeepalive"), value);
        if (seconds) c.keepalive = int(*seconds);
      }
    }
  }
  // Tested only after the loop, because the sections and their lines may come in either order.
  if (c.privateKey.isEmpty() || !havePublic || endpoint.isEmpty() || !isKey(c.privateKey) || !isKey(c.publicKey) ||
      c.addresses.isEmpty())
    throw WgFormatError(kIncomplete);
  // The host runs up to the last colon and loses its brackets: "[fd00::1]:51820" gives "fd00::1"
  // and 51820. An endpoint without a port does not match.
  static const QRegularExpression endpointRe(QStringLiteral("^\\[?([^\\]]+?)\\]?:(\\d+)$"));
  const QRegularExpressionMatch m = endpointRe.match(endpoint);
  if (!m.hasMatch()) throw WgFormatError(kBadEndpoint);
  // A port the network cannot carry is as unusable as a missing one.
  bool ok = false;
  const int port = m.captured(2).toInt(&ok);
  // ok is false when the digits do not fit an int, which the pattern alone would let through.
  if (!ok || port < 1 || port > 65535) throw WgFormatError(kBadEndpoint);
  c.host = m.captured(1);
  c.port = port;
  // Without AllowedIPs the peer takes all IPv4 and IPv6 traffic.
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
  // Without the abort option Qt skips characters outside the alphabet, and a damaged link would
  // decode to altered text instead of failing here.
  const auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::Base64UrlEncoding |
                                                               QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded)
    throw WgFormatError(QStringLiteral("bad WireGuard link: the configuration is not valid Base64"));
  const std::optional<QString> text = decodeUtf8Strict(*decoded);
  if (!text) throw WgFormatError(QStringLiteral("bad WireGuard link: the configuration is not UTF-8 text"));
  return parse(*text);
}

QStringList WgConfig::splitPeers(const QString& text) {
  // "\r\n" stands first so that a Windows line end counts as one break; otherwise every such line
  // would be followed by an extra empty one in the output.
  static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
  QStringList common;
  QList<QStringList> peers;
  bool inPeer = false;
  for (const QString& line : text.split(lineBreak)) {
    // Only this copy is stripped, to recognise headers. The untouched line is what gets stored, so
    // comments survive the split.
    QString bare = line;
    const qsizetype hash = bare.indexOf(QLatin1Char('#'));
    if (hash >= 0) bare.truncate(hash);
    bare = bare.trimmed();
    if (bare.startsWith(QLatin1Char('['))) {
      // Any other header switches back to the common part, so an [Interface] section that follows
      // a [Peer] still reaches every result.
      inPeer = bare.toLower() == QLatin1String("[peer]");
      if (inPeer) peers.append(QStringList());
    }
    (inPeer ? peers.last() : common) << line;
  }
  // With no peer or just one, the text is returned unchanged, not even trimmed.
  if (peers.size() <= 1) return {text};
  QStringList out;
  // One [Interface] and two [Peer] sections give two texts, each with the full [Interface] and one
  // peer, and parse() can take each on its own.
  for (const QStringList& peer : peers) out << (common + peer).join(QLatin1Char('\n')).trimmed() + QLatin1Char('\n');
  return out;
}

// Looks for both headers in exactly this letter case. It is a quick test of kind: a text that
// passes can still be refused by parse().
bool WgConfig::isConf(const QString& text) {
  return text.contains(QLatin1String("[Interface]")) && text.contains(QLatin1String("[Peer]"));
}

// The name is percent-encoded and this Base64 alphabet has no "#", so the first "#" is where the
// name begins; parseLink() relies on that when it cuts.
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

// peerAddress, when given, replaces only the host in the peer; the port and all other settings
// still come from this object.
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
  peer["public_key"] = toStd(padded(publicKey));
  // An empty PresharedKey line counts as no key, so the field is left out.
  if (preSharedKey && !preSharedKey->isEmpty()) peer["pre_shared_key"] = toStd(padded(*preSharedKey));
  // wg-quick takes a bare address as a single host; sing-box wants the prefix written out.
  Json allowed = Json::array();
  for (const QString& a : allowedIps) {
    if (a.contains(QLatin1Char('/'))) allowed.push_back(toStd(a));
    else allowed.push_back(toStd(a + (a.contains(QLatin1Char(':')) ? QStringLiteral("/128") : QStringLiteral("/32"))));
  }
  peer["allowed_ips"] = allowed;
  peer["persistent_keepalive_interval"] = keepalive;
  Json e = Json::object();
  e["type"] = "wireguard";
  e["tag"] = "proxy";
  e["system"] = false;
  e["mtu"] = mtu;
  e["address"] = address;
  e["private_key"] = toStd(padded(privateKey));
  // Json::array makes the one-element list explicit; bare braces around a single Json can be taken
  // as the value itself.
  e["peers"] = Json::array({peer});
  return e;
}

// Gives the values as parsed, without the padding and prefix lengths that endpoint() adds. The
// private and pre-shared keys are included in plain text.
Json WgConfig::fields() const {
  auto list = [](const QStringList& l) {
    Json a = Json::array();
    for (const QString& s : l) a.push_back(toStd(s));
    return a;
  };
  Json j = Json::object();
  j["privateKey"] = toStd(privateKey);
  j["publicKey"] = toStd(publicKey);
  // null means the file had no PresharedKey line; an empty text means the line was there without a
  // value.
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
