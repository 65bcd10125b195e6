/*
 * Turns a proxy share link into a ParsedLink: protocol, remark, address, port and, for
 * parseLink(), a complete Xray configuration. parse() picks a parser by scheme; the parser splits
 * the text with splitUri() or decodes it from Base64, checks the credentials and gathers transport
 * and security in a Stream. streamSettings() checks that Stream and turns it into JSON, outbound()
 * wraps it and finish() completes the result; SOCKS and Hysteria 2 write their stream part
 * themselves. A refused link leaves as a LinkError, mostly thrown through fail(), so a caller
 * never gets a half-filled result. The functions share no state that changes between calls.
 */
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

// Decodes only %XX sequences; a "+" stays a "+", which Base64 user info depends on. Decoding can
// bring delimiters such as "@" or "#" into the text, so callers cut a link at its delimiters first
// and decode the pieces afterwards.
QString pct(const QString& s) {
  return QString::fromUtf8(QByteArray::fromPercentEncoding(s.toUtf8()));
}

// Standard or URL-safe alphabet, with or without padding, line breaks ignored.
std::optional<QByteArray> base64(QString text) {
  static const QRegularExpression space(QStringLiteral("\\s+"));
  text.remove(space);
  QByteArray b = text.toLatin1();
  // Text with nothing left after the white space is removed counts as a failure, not as zero
  // bytes.
  if (b.isEmpty() || b.size() != text.size()) return std::nullopt;
  // Folding the URL-safe characters into the standard ones lets a single decoder setting read both
  // alphabets, even mixed in one text.
  b.replace('-', '+').replace('_', '/');
  while (b.endsWith('=')) b.chop(1);
  // Four characters carry three bytes. Two or three left over still hold one or two bytes ("QUI"
  // is "AB"), but a single one holds only 6 bits and cannot end a valid text.
  if (b.size() % 4 == 1) return std::nullopt;
  // Without the abort flag Qt skips characters it does not know and returns whatever the rest
  // decodes to, so ordinary text would pass for Base64.
  auto r = QByteArray::fromBase64Encoding(b, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!r) return std::nullopt;
  return *r;
}

// What nullopt means is up to the caller: parseVmess() and parseShadowsocks() refuse the link,
// parseSocks() goes on with the undecoded text as a user name.
std::optional<QString> base64Text(const QString& text) {
  const auto bytes = base64(text);
  if (!bytes) return std::nullopt;
  return decodeUtf8Strict(*bytes);
}

// Trims the items and drops blank ones: " a.com, ,b.com" gives "a.com" and "b.com". Text that is
// empty or only commas gives an empty list, which callers test to leave a JSON key out.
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

// scheme://user@host:port/path?query#fragment, read leniently the way subscriptions write it.
struct Uri {
  // Handed in by the caller, not read from the text; it ends up in the error messages.
  QString scheme;
  QString user;  // raw (percent-encoded) user info
  // Set by an "@" even when nothing stands before it.
  bool hasUser = false;
  // Decoded, and without the brackets of an IPv6 address.
  QString host;
  // Stays text because a Hysteria 2 link may write a list of ports here; portOf() checks and
  // converts it. Empty when the link names no port.
  QString portText;
  // Decoded; the parsers use it as the remark.
  QString fragment;
  QMap<QString, QString> query;  // lower-case keys, decoded values

  // Ask with a lower-case key: "headertype" finds "headerType=http". A parameter written without a
  // value counts as missing, so "sni=" gives the fallback. Calls can be nested to try several
  // names in turn.
  QString q(const char* key, const QString& fallback = {}) const {
    const auto it = query.constFind(QLatin1String(key));
    return it == query.constEnd() || it->isEmpty() ? fallback : *it;
  }
};

// Cuts from the outside in: fragment, query, user info, path, then host and port. The order keeps
// a "?" or "@" in the remark from being taken for a delimiter.
// "id@[2001:db8::1]:443/?type=ws#Home" gives fragment "Home", type "ws", user "id", host
// "2001:db8::1" and port text "443". Throws LinkError when the host is missing or malformed; the
// port is left to portOf().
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
      // Only the first "=" separates, so a value may itself contain "=", as padded Base64 does.
      const qsizetype eq = pair.indexOf(QLatin1Char('='));
      const QString key = pct(eq < 0 ? pair : pair.left(eq)).trimmed().toLower();
      // A repeated key overwrites the earlier one, so the last wins. A key without "=" is stored
      // empty, which q() treats as missing.
      if (!key.isEmpty()) u.query.insert(key, eq < 0 ? QString() : pct(pair.mid(eq + 1)));
    }
    body.truncate(qm);
  }
  // The last "@" is the delimiter, so a password with an unencoded "@" survives: "p@ss@host:443"
  // gives user "p@ss".
  const qsizetype at = body.lastIndexOf(QLatin1Char('@'));
  if (at >= 0) {
    u.hasUser = true;
    u.user = body.left(at);
    body = body.mid(at + 1);
  }
  // Has to wait until the user info is off, since Base64 there may contain "/". The path after the
  // host is dropped; a transport's path comes from the "path" parameter.
  const qsizetype slash = body.indexOf(QLatin1Char('/'));
  if (slash >= 0) body.truncate(slash);
  if (body.startsWith(QLatin1Char('['))) {
    const qsizetype close = body.indexOf(QLatin1Char(']'));
    if (close < 0) fail(scheme, QStringLiteral("the IPv6 address has no closing \"]\""));
    // With "[::1]:443" the closing bracket is at index 4, so three characters from index 1 give
    // "::1".
    u.host = body.mid(1, close - 1);
    const QString after = body.mid(close + 1);
    // Nothing after the bracket means no port was written; anything other than ":" there is
    // refused.
    if (!after.isEmpty()) {
      if (!after.startsWith(QLatin1Char(':'))) fail(scheme, QStringLiteral("unexpected text after the IPv6 address"));
      u.portText = after.mid(1);
    }
    if (QHostAddress(u.host).protocol() != QAbstractSocket::IPv6Protocol)
      fail(scheme, QStringLiteral("\"%1\" is not an IPv6 address").arg(u.host));
  } else {
    const qsizetype colon = body.lastIndexOf(QLatin1Char(':'));
    // Two different colons mean a bare IPv6 address, where the last group could not be told from a
    // port.
    if (colon >= 0 && body.indexOf(QLatin1Char(':')) != colon)
      fail(scheme, QStringLiteral("an IPv6 host must be written in brackets"));
    // Decoded after the cut at the colon, so an encoded ":" is not taken for the start of the
    // port.
    u.host = pct(colon >= 0 ? body.left(colon) : body).trimmed();
    if (colon >= 0) u.portText = body.mid(colon + 1);
  }
  if (u.host.isEmpty()) fail(scheme, QStringLiteral("no host"));
  static const QRegularExpression badHost(QStringLiteral("[\\s/\\\\@?#\\[\\]]"));
  // Runs on the decoded host, where an encoded delimiter shows up: "a%2Fb" has become "a/b" and is
  // refused.
  if (u.host.contains(badHost)) fail(scheme, QStringLiteral("the host \"%1\" is not valid").arg(u.host));
  return u;
}

// The fallback replaces only a port that was not written. One that is written but wrong fails even
// when there is a fallback.
int portOf(const QString& scheme, const QString& text, std::optional<int> fallback = std::nullopt) {
  if (text.isEmpty()) {
    if (fallback) return *fallback;
    fail(scheme, QStringLiteral("no port"));
  }
  static const QRegularExpression digits(QStringLiteral("^\\d+$"));
  // toInt() alone would let a sign or surrounding spaces through, such as "+443".
  if (!digits.match(text).hasMatch()) fail(scheme, QStringLiteral("the port \"%1\" is not a number").arg(text));
  bool ok = false;
  const int port = text.toInt(&ok);
  // A number too large for int clears ok and gets the same message as 0 or 65536.
  if (!ok || port < 1 || port > 65535) fail(scheme, QStringLiteral("the port %1 is out of range").arg(text));
  return port;
}

// Transport and security as share links carry them, before they become streamSettings.
struct Stream {
  // The defaults describe plain TCP without TLS. pluginStream() relies on that and sets only the
  // fields in which a plugin differs.
  QString network = QStringLiteral("tcp");
  // Read for tcp, where only "http" has an effect, and for kcp, where it names the disguise.
  QString headerType;
  // May be a comma-separated list. tcp writes all of its names, and the first one stands in for a
  // missing SNI.
  QString host;
  QString path;
  QString serviceName;
  QString authority;
  // Means "multi" or not for grpc, and one of the upload modes for xhttp.
  QString mode;
  QString seed;
  // The text of a JSON object for xhttp; it is parsed only in streamSettings().
  QString extra;
  QString security = QStringLiteral("none");
  QString sni;
  QString alpn;
  QString fingerprint;
  QString pin;          // pinnedPeerCertSha256: SHA-256 of the server's certificate, hex
  QString verifyNames;  // verifyPeerCertByName
  // This and the next three are read only when security is "reality".
  QString publicKey;
  QString shortId;
  QString spiderX;
  QString mldsa65Verify;
};

// Copies without checking, so that streamSettings() applies the same checks to link parameters and
// to vmess JSON. defaultSecurity counts when the link names none: a Trojan link without a query
// gets "tls", a VLESS one "none".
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
  s.extra = u.q("extra");
  s.security = u.q("security", defaultSecurity).toLower();
  // "peer" is an alternative name for the same value; "sni" wins when both are present.
  s.sni = u.q("sni", u.q("peer"));
  s.alpn = u.q("alpn");
  s.fingerprint = u.q("fp");
  // "allowInsecure" is not carried: current Xray refuses it, and a pin is the safe form.
  s.pin = u.q("pcs", u.q("pinsha256"));
  s.verifyNames = u.q("vcn");
  s.publicKey = u.q("pbk");
  s.shortId = u.q("sid");
  s.spiderX = u.q("spx");
  s.mldsa65Verify = u.q("pqv");
  return s;
}

QString orRoot(const QString& path) { return path.isEmpty() ? QStringLiteral("/") : path; }

// What current Xray accepts is read from its config loader (infra/conf of Xray-core v26.7.28);
// a link it would refuse is refused here, where the user can be told which link it was.

// TLS fingerprints Xray knows (transport/internet/tls/tls.go): the presets and utls's names.
bool knownFingerprint(const QString& fp) {
  static const QStringList presets = {
      QStringLiteral("chrome"), QStringLiteral("firefox"), QStringLiteral("safari"), QStringLiteral("ios"),
      QStringLiteral("android"), QStringLiteral("edge"), QStringLiteral("360"), QStringLiteral("qq"),
      QStringLiteral("random"), QStringLiteral("randomized"), QStringLiteral("randomizednoalpn")};
  // Stored without the "hello" prefix they carry in a link.
  static const QStringList hello = {
      QStringLiteral("firefox_120"), QStringLiteral("firefox_148"), QStringLiteral("chrome_120"), QStringLiteral("chrome_131"),
      QStringLiteral("chrome_133"), QStringLiteral("ios_13"), QStringLiteral("ios_14"), QStringLiteral("edge_106"),
      QStringLiteral("safari_26_3"), QStringLiteral("360_11_0"), QStringLiteral("qq_11_1"), QStringLiteral("golang"),
      QStringLiteral("randomized"), QStringLiteral("randomizedalpn"), QStringLiteral("randomizednoalpn"),
      QStringLiteral("firefox_auto"), QStringLiteral("firefox_55"), QStringLiteral("firefox_56"), QStringLiteral("firefox_63"),
      QStringLiteral("firefox_65"), QStringLiteral("firefox_99"), QStringLiteral("firefox_102"), QStringLiteral("firefox_105"),
      QStringLiteral("chrome_auto"), QStringLiteral("chrome_58"), QStringLiteral("chrome_62"), QStringLiteral("chrome_70"),
      QStringLiteral("chrome_72"), QStringLiteral("chrome_83"), QStringLiteral("chrome_87"), QStringLiteral("chrome_96"),
      QStringLiteral("chrome_100"), QStringLiteral("chrome_102"), QStringLiteral("chrome_106_shuffle"),
      QStringLiteral("ios_auto"), QStringLiteral("ios_11_1"), QStringLiteral("ios_12_1"), QStringLiteral("android_11_okhttp"),
      QStringLiteral("edge_85"), QStringLiteral("edge_auto"), QStringLiteral("safari_16_0"), QStringLiteral("safari_auto"),
      QStringLiteral("360_auto"), QStringLiteral("360_7_5"), QStringLiteral("qq_auto"), QStringLiteral("chrome_100_psk"),
      QStringLiteral("chrome_112_psk_shuf"), QStringLiteral("chrome_114_padding_psk_shuf"), QStringLiteral("chrome_115_pq"),
      QStringLiteral("chrome_115_pq_psk"), QStringLiteral("chrome_120_pq")};
  if (presets.contains(fp)) return true;
  // A name from this list needs the prefix: "hellochrome_120" loses five characters and is found,
  // while a bare "chrome_120" is unknown. The comparison is case-sensitive, so the text has to be
  // lower-case already, as fingerprintFor() makes it.
  return fp.startsWith(QLatin1String("hello")) && hello.contains(fp.mid(5));
}

// The fingerprint to write: an unknown one (which Xray would refuse) gives way to its default.
QString fingerprintFor(const QString& raw, bool reality) {
  const QString fp = raw.trimmed().toLower();
  // An empty result means "no usable fingerprint": tlsSettings() then leaves the key out,
  // realitySettings() writes "chrome".
  if (fp.isEmpty()) return {};
  if (fp == QLatin1String("unsafe")) return reality ? QString() : fp;  // REALITY needs uTLS
  // Has to come before the general check, which knows this name and would let it through.
  if (reality && fp == QLatin1String("hellogolang")) return {};
  return knownFingerprint(fp) ? fp : QString();
}

// "pcs" / "pinSHA256": SHA-256 of a certificate in the chain, hex, colons allowed, several
// joined with ",".
QString pinFor(const QString& scheme, const QString& raw) {
  // 64 hex digits are the 32 bytes of a SHA-256.
  static const QRegularExpression hex64(QStringLiteral("^[0-9A-Fa-f]{64}$"));
  QStringList pins;
  for (const QString& item : raw.split(QLatin1Char(','))) {
    QString v = item.trimmed();
    if (v.isEmpty()) continue;
    // Removed before the match, so "AB:CD:…" with 95 characters shrinks to the 64 digits expected.
    v.remove(QLatin1Char(':'));
    // One malformed pin refuses the whole link; skipping it would connect without a check the link
    // asks for.
    if (!hex64.match(v).hasMatch())
      fail(scheme, QStringLiteral("the certificate pin \"%1\" is not a SHA-256 in hex").arg(item.trimmed()));
    pins << v.toLower();
  }
  // No pins at all give "", and tlsSettings() then writes no key.
  return pins.join(QLatin1Char(','));
}

// Base64 without padding in the URL alphabet, as REALITY keys are read; the other alphabet
// and padding are accepted and normalised.
std::optional<QByteArray> rawUrlBase64(QString text) {
  text.replace(QLatin1Char('+'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('_'));
  while (text.endsWith(QLatin1Char('='))) text.chop(1);
  static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]*$"));
  // White space is refused here, unlike in base64(), but empty text passes as zero bytes. The
  // callers therefore also compare the decoded size with the one they need.
  if (!alphabet.match(text).hasMatch() || text.size() % 4 == 1) return std::nullopt;
  auto r = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!r) return std::nullopt;
  return *r;
}

// Writes the one form without padding whichever alphabet the link used; a 32-byte key becomes 43
// characters.
QString rawUrlText(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Writes a key only when there is something to put in it, so Xray's own defaults hold for the
// rest. Used by streamSettings() and directly by parseHysteria2(); it throws only for a malformed
// pin.
Json tlsSettings(const QString& scheme, const Stream& s, const QString& sni) {
  Json tls = Json::object();
  if (!sni.isEmpty()) tls["serverName"] = toStd(sni);
  // Becomes a JSON array: "h2,http/1.1" gives two entries. The pins and names below stay single
  // comma-joined strings.
  if (!csv(s.alpn).isEmpty()) tls["alpn"] = jsonList(csv(s.alpn));
  const QString fp = fingerprintFor(s.fingerprint, false);
  if (!fp.isEmpty()) tls["fingerprint"] = toStd(fp);
  const QString pin = pinFor(scheme, s.pin);
  if (!pin.isEmpty()) tls["pinnedPeerCertSha256"] = toStd(pin);
  // Split and joined again to drop blanks around and between the names.
  const QString names = csv(s.verifyNames).join(QLatin1Char(','));
  if (!names.isEmpty()) tls["verifyPeerCertByName"] = toStd(names);
  return tls;
}

// The public key is mandatory, the short id, spider path and post-quantum key optional. Keys are
// checked by decoded length and written back in normalised Base64.
Json realitySettings(const QString& scheme, const Stream& s, const QString& sni) {
  if (s.publicKey.isEmpty()) fail(scheme, QStringLiteral("REALITY needs the server's public key (pbk)"));
  const auto key = rawUrlBase64(s.publicKey);
  if (!key || key->size() != 32) fail(scheme, QStringLiteral("the REALITY public key \"%1\" is not 32 bytes of Base64").arg(s.publicKey));
  // Whole bytes, at most eight: "" and "6ba8" pass, "abc" fails for its odd digit. An empty id
  // passes and is simply not written below.
  static const QRegularExpression shortId(QStringLiteral("^([0-9A-Fa-f]{2}){0,8}$"));
  if (!shortId.match(s.shortId).hasMatch())
    fail(scheme, QStringLiteral("the REALITY short id \"%1\" is not up to 16 hex digits").arg(s.shortId));
  Json r = Json::object();
  if (!sni.isEmpty()) r["serverName"] = toStd(sni);
  const QString fp = fingerprintFor(s.fingerprint, true);
  // REALITY always gets a fingerprint: a missing, unknown or unsuitable one becomes "chrome",
  // whereas tlsSettings() would leave the key out.
  r["fingerprint"] = toStd(fp.isEmpty() ? QStringLiteral("chrome") : fp);
  r["publicKey"] = toStd(rawUrlText(*key));
  if (!s.shortId.isEmpty()) r["shortId"] = toStd(s.shortId.toLower());
  if (!s.spiderX.isEmpty()) {
    // A path without its leading "/" is what the link meant; Xray refuses it as written.
    r["spiderX"] = toStd(s.spiderX.startsWith(QLatin1Char('/')) ? s.spiderX : QLatin1Char('/') + s.spiderX);
  }
  if (!s.mldsa65Verify.isEmpty()) {
    const auto verify = rawUrlBase64(s.mldsa65Verify);
    // 1952 bytes is the size of an ML-DSA-65 public key.
    if (!verify || verify->size() != 1952) fail(scheme, QStringLiteral("the REALITY post-quantum key (pqv) is not valid"));
    r["mldsa65Verify"] = toStd(rawUrlText(*verify));
  }
  return r;
}

// Maps aliases to one name, refuses what Xray cannot run, and only then builds JSON: the security
// block first, then the block belonging to the transport. Parsers for VLESS, VMess and Trojan and
// the Shadowsocks plugins all pass through here, so a new transport needs its alias, its place in
// the known list and its branch below.
Json streamSettings(const QString& scheme, Stream s) {
  // From here on compare net, which holds the mapped name ("gun" has become "grpc"); s.network
  // keeps the link's word for the error messages.
  QString net = s.network.isEmpty() ? QStringLiteral("tcp") : s.network;
  if (net == QLatin1String("raw")) net = QStringLiteral("tcp");
  else if (net == QLatin1String("websocket")) net = QStringLiteral("ws");
  else if (net == QLatin1String("gun")) net = QStringLiteral("grpc");
  else if (net == QLatin1String("mkcp")) net = QStringLiteral("kcp");
  else if (net == QLatin1String("splithttp")) net = QStringLiteral("xhttp");
  // Removed from Xray in v24.12.15: the server has to offer xhttp instead.
  if (net == QLatin1String("http") || net == QLatin1String("h2") || net == QLatin1String("h3") || net == QLatin1String("quic"))
    fail(scheme, QStringLiteral("the \"%1\" transport was removed from Xray; this server cannot be used").arg(s.network));
  static const QStringList known = {QStringLiteral("tcp"), QStringLiteral("ws"), QStringLiteral("grpc"),
                                    QStringLiteral("httpupgrade"), QStringLiteral("xhttp"), QStringLiteral("kcp")};
  // Comes after the test for removed transports, which would otherwise get this less helpful
  // message.
  if (!known.contains(net)) fail(scheme, QStringLiteral("the transport \"%1\" is not supported").arg(s.network));
  QString sec = s.security.isEmpty() ? QStringLiteral("none") : s.security;
  if (sec != QLatin1String("none") && sec != QLatin1String("tls") && sec != QLatin1String("reality"))
    fail(scheme, QStringLiteral("the security \"%1\" is not supported").arg(s.security));
  if (sec == QLatin1String("reality") && net != QLatin1String("tcp") && net != QLatin1String("xhttp") && net != QLatin1String("grpc"))
    fail(scheme, QStringLiteral("REALITY over \"%1\" is not supported by Xray (only raw, xhttp and grpc)").arg(s.network));

  Json st = Json::object();
  st["network"] = toStd(net);
  st["security"] = toStd(sec);
  // Without an SNI the first host name serves: "a.com,b.com" gives "a.com". With neither, value(0)
  // is empty and no serverName is written.
  const QString sni = !s.sni.isEmpty() ? s.sni : csv(s.host).value(0);
  if (sec == QLatin1String("tls")) st["tlsSettings"] = tlsSettings(scheme, s, sni);
  else if (sec == QLatin1String("reality")) st["realitySettings"] = realitySettings(scheme, s, sni);

  if (net == QLatin1String("tcp")) {
    // Plain TCP needs no settings block; only the HTTP disguise writes one.
    if (s.headerType == QLatin1String("http")) {
      Json request = Json::object();
      // Path and Host are lists in this header: "/a,/b" becomes two paths. An empty path becomes
      // "/".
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
    // Any other mode, including none, means false.
    g["multiMode"] = s.mode == QLatin1String("multi");
    if (!s.authority.isEmpty()) g["authority"] = toStd(s.authority);
    st["grpcSettings"] = g;
  } else if (net == QLatin1String("httpupgrade")) {
    Json h = Json::object();
    h["path"] = toStd(orRoot(s.path));
    if (!s.host.isEmpty()) h["host"] = toStd(s.host);
    st["httpupgradeSettings"] = h;
  } else if (net == QLatin1String("xhttp")) {
    Json x = Json::object();
    x["path"] = toStd(orRoot(s.path));
    if (!s.host.isEmpty()) x["host"] = toStd(s.host);
    // vmess JSON carries "none" in this field; Xray knows only these modes.
    static const QStringList modes = {QStringLiteral("auto"), QStringLiteral("packet-up"), QStringLiteral("stream-up"),
                                      QStringLiteral("stream-one")};
    // An unknown or empty mode becomes "auto" instead of failing the link.
    x["mode"] = toStd(modes.contains(s.mode) ? s.mode : QStringLiteral("auto"));
    if (!s.extra.isEmpty()) {
      const auto extra = tryParseJson(s.extra.toUtf8());
      // Valid JSON that is not an object, such as a number or a list, is refused too; an accepted
      // object is passed on unchanged.
      if (!extra || !extra->is_object()) fail(scheme, QStringLiteral("the xhttp \"extra\" parameter is not a JSON object"));
      x["extra"] = *extra;
    }
    st["xhttpSettings"] = x;
  } else if (net == QLatin1String("kcp")) {
    // mKCP's header and seed moved to finalmask (v26.1.31) as "mkcp-legacy" masks
    // (infra/conf/transport_finalmask.go MkcpLegacy). What the old core did by itself is spelt
    // out: the seed's AES-128-GCM, or without a seed the original obfuscation, and the
    // disguise header outside it. The first mask is the innermost (UdpmaskManager wraps the
    // list backwards), so the header comes last.
    static const QMap<QString, QString> headers = {
        {QStringLiteral("srtp"), QStringLiteral("srtp")}, {QStringLiteral("utp"), QStringLiteral("utp")},
        {QStringLiteral("wechat-video"), QStringLiteral("wechat")}, {QStringLiteral("wechat"), QStringLiteral("wechat")},
        {QStringLiteral("dtls"), QStringLiteral("dtls")}, {QStringLiteral("wireguard"), QStringLiteral("wireguard")},
        {QStringLiteral("dns"), QStringLiteral("dns")}};
    const QString header = s.headerType.toLower();
    // An empty header and "none" both mean no disguise; any other name must be in the table, or
    // the link is refused.
    if (!header.isEmpty() && header != QLatin1String("none") && !headers.contains(header))
      fail(scheme, QStringLiteral("the mKCP header \"%1\" is not supported by Xray").arg(s.headerType));
    Json inner = Json::object();
    inner["type"] = "mkcp-legacy";
    if (!s.seed.isEmpty()) inner["settings"] = Json{{"value", toStd(s.seed)}};
    Json masks = Json::array({inner});
    if (headers.contains(header)) {
      // Writes the table's name, so "wechat-video" becomes "wechat".
      Json settings{{"header", toStd(headers.value(header))}};
      // The DNS disguise names a domain; the link's host is where one is written.
      if (header == QLatin1String("dns") && !csv(s.host).isEmpty()) settings["value"] = toStd(csv(s.host).value(0));
      // With seed "k" and header "dtls" the list is the mask with value "k", then the one with
      // header "dtls".
      masks.push_back(Json{{"type", "mkcp-legacy"}, {"settings", settings}});
    }
    st["finalmask"] = Json{{"udp", masks}};
  }
  return st;
}

// The settings differ per protocol; the tag is the same for all of them.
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

// Evaluating the proxy argument has already run every check on the link, so nothing below may
// refuse one. A check added here after the early return would make checkLink() accept links that
// parseLink() rejects.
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
  // Loopback only, so other machines cannot reach this inbound; that matters because it asks for
  // no password.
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
  // The proxy has to stay first: Xray sends traffic that no rule matches to the first outbound,
  // and the rule list below is empty.
  full["outbounds"] = Json::array({std::move(proxy), direct, block});
  full["dns"] = Json{{"servers", Json::array({"1.1.1.1", "8.8.8.8"})}};
  Json routing = Json::object();
  routing["domainStrategy"] = "AsIs";
  routing["rules"] = Json::array();
  full["routing"] = routing;
  p.full = std::move(full);
  return p;
}

// A user id as Xray reads it (common/uuid ParseString): a UUID, or 1 to 30 bytes of text that
// it turns into one.
QString userId(const QString& scheme, const QString& id) {
  if (id.isEmpty()) fail(scheme, QStringLiteral("no user id"));
  const QByteArray bytes = id.toUtf8();
  // The limit counts UTF-8 bytes, not characters: 16 Cyrillic letters are 32 bytes, so they must
  // match the UUID form and fail.
  if (bytes.size() <= 30) return id;
  static const QRegularExpression uuid(
      QStringLiteral("^-?[0-9A-Fa-f]{8}-?[0-9A-Fa-f]{4}-?[0-9A-Fa-f]{4}-?[0-9A-Fa-f]{4}-?[0-9A-Fa-f]{12}$"));
  // The pattern allows each dash to be missing, so 32 digits pass as well as the 36-character
  // form. The length test rules out a leading dash in front of a fully dashed UUID, which makes
  // 37.
  if (bytes.size() > 36 || !uuid.match(id).hasMatch()) fail(scheme, QStringLiteral("the user id \"%1\" is not a UUID").arg(id));
  return id;
}

// VLESS Encryption: "mlkem768x25519plus.<native|xorpub|random>.<1rtt|0rtt>." and blocks, each
// either padding (under 20 characters) or a key of 32 or 1184 bytes (infra/conf/vless.go).
bool vlessEncryption(const QString& e) {
  const QStringList parts = e.split(QLatin1Char('.'));
  // Three fixed parts and at least one block make four.
  if (parts.size() < 4 || parts[0] != QLatin1String("mlkem768x25519plus")) return false;
  if (parts[1] != QLatin1String("native") && parts[1] != QLatin1String("xorpub") && parts[1] != QLatin1String("random"))
    return false;
  if (parts[2] != QLatin1String("1rtt") && parts[2] != QLatin1String("0rtt")) return false;
  for (qsizetype i = 3; i < parts.size(); ++i) {
    // Padding is not decoded. A key cannot be mistaken for it, since even 32 bytes take 43
    // characters.
    if (parts[i].size() < 20) continue;
    const auto key = QByteArray::fromBase64Encoding(parts[i].toLatin1(), QByteArray::Base64UrlEncoding |
                                                                             QByteArray::OmitTrailingEquals |
                                                                             QByteArray::AbortOnBase64DecodingErrors);
    // 32 bytes is an X25519 key, 1184 an ML-KEM-768 one.
    if (!key || (key.decoded.size() != 32 && key.decoded.size() != 1184)) return false;
  }
  return true;
}

// The shape VLESS and VMess share: one server with one user.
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
  // The whole user info is the id, decoded first so that an encoded one is measured by its real
  // length.
  const QString id = userId(u.scheme, pct(u.user).trimmed());
  const QString flow = u.q("flow").trimmed();
  // infra/conf/vless.go: the Vision flows only.
  if (!flow.isEmpty() && flow != QLatin1String("xtls-rprx-vision") && flow != QLatin1String("xtls-rprx-vision-udp443"))
    fail(u.scheme, QStringLiteral("the flow \"%1\" is not supported by Xray").arg(flow));
  const QString encryption = u.q("encryption", QStringLiteral("none")).trimmed();
  if (encryption != QLatin1String("none") && !vlessEncryption(encryption))
    fail(u.scheme, QStringLiteral("the encryption \"%1\" is not supported by Xray").arg(encryption));
  Json user = Json::object();
  user["id"] = toStd(id);
  // Written even when it is "none", because Xray refuses a VLESS user without this field.
  user["encryption"] = toStd(encryption);
  if (!flow.isEmpty()) user["flow"] = toStd(flow);
  return finish(build, QStringLiteral("vless"), u.fragment, u.host, port,
                outbound("vless", vnext(u.host, port, user), streamSettings(u.scheme, streamFromQuery(u, QStringLiteral("none")))));
}

// Where both vmess forms meet, so the id check and the defaults are the same for the two.
ParsedLink vmessFrom(Build build, const QString& remark, const QString& host, int port, const QString& id, int alterId,
                     const QString& cipher, const Stream& s) {
  Json user = Json::object();
  user["id"] = toStd(userId(QStringLiteral("vmess"), id));
  user["alterId"] = alterId;
  // No cipher in the link means "auto", which leaves the choice to Xray.
  user["security"] = toStd(cipher.isEmpty() ? QStringLiteral("auto") : cipher);
  return finish(build, QStringLiteral("vmess"), remark, host, port,
                outbound("vmess", vnext(host, port, user), streamSettings(QStringLiteral("vmess"), s)));
}

// A field of the vmess JSON as text, whether it was written as a string or a number.
QString field(const Json& j, const char* key) {
  // Exports differ in how they type values: 443, "443" and 443.0 all give "443". A missing key,
  // null, a list, an object or a fraction such as 443.5 gives "", so the caller's handling of an
  // empty value applies.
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
  // Only the text before "#" decides which form this is: a remark may contain "@", Base64 cannot.
  const qsizetype hash = body.indexOf(QLatin1Char('#'));
  // The URL form (vmess://id@host:port?…) next to the common Base64 JSON form.
  if ((hash >= 0 ? body.left(hash) : body).contains(QLatin1Char('@'))) {
    const Uri u = splitUri(scheme, rest);
    const int port = portOf(scheme, u.portText);
    // The URL form has no alterId here, so it is 0, and the cipher is taken from "encryption".
    return vmessFrom(build, u.fragment, u.host, port, pct(u.user).trimmed(), 0, u.q("encryption"),
                     streamFromQuery(u, QStringLiteral("none")));
  }
  QString remark;
  if (hash >= 0) {
    remark = pct(body.mid(hash + 1));
    body.truncate(hash);
  }
  // Some exports percent-encode the padding ("%3D").
  if (body.contains(QLatin1Char('%'))) body = pct(body);
  const auto text = base64Text(body);
  if (!text) fail(scheme, QStringLiteral("the payload is not valid Base64"));
  const auto j = tryParseJson(text->toUtf8());
  if (!j) fail(scheme, QStringLiteral("the payload is not valid JSON"));
  if (!j->is_object()) fail(scheme, QStringLiteral("the payload is not a JSON object"));
  const QString host = field(*j, "add");
  if (host.isEmpty()) fail(scheme, QStringLiteral("no host (\"add\")"));
  // Brackets must come as a pair or not at all. "[::1]" is stored as "::1", the form splitUri()
  // also produces.
  if (host.startsWith(QLatin1Char('[')) != host.endsWith(QLatin1Char(']')))
    fail(scheme, QStringLiteral("the IPv6 address has unbalanced brackets"));
  const QString address = host.startsWith(QLatin1Char('[')) ? host.mid(1, host.size() - 2) : host;
  const int port = portOf(scheme, field(*j, "port"));
  bool ok = false;
  int alterId = field(*j, "aid").toInt(&ok);
  // A missing, unreadable or negative "aid" counts as 0 and does not refuse the link.
  if (!ok || alterId < 0) alterId = 0;
  Stream s;
  s.network = field(*j, "net").toLower();
  // This one field has three meanings: the header type for tcp and kcp, the mode for grpc and for
  // xhttp. "path" is as overloaded: service name for grpc, seed for kcp, otherwise a real path.
  const QString type = field(*j, "type");
  const QString hostHeader = field(*j, "host");
  const QString path = field(*j, "path");
  // "none" becomes empty so that it reads like a link without a header.
  s.headerType = type == QLatin1String("none") ? QString() : type;
  if (s.network == QLatin1String("grpc") || s.network == QLatin1String("gun")) {
    s.serviceName = path;
    s.mode = type;
    s.authority = field(*j, "authority");
  } else if (s.network == QLatin1String("kcp") || s.network == QLatin1String("mkcp")) {
    s.seed = path;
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
  s.pin = field(*j, "pcs");
  s.verifyNames = field(*j, "vcn");
  s.publicKey = field(*j, "pbk");
  s.shortId = field(*j, "sid");
  s.spiderX = field(*j, "spx");
  const QString ps = field(*j, "ps");
  // The name inside the JSON wins; the text after "#" is used only when "ps" is empty.
  return vmessFrom(build, ps.isEmpty() ? remark : ps, address, port, field(*j, "id"), alterId, field(*j, "scy"), s);
}

ParsedLink parseTrojan(Build build, const QString& rest) {
  const Uri u = splitUri(QStringLiteral("trojan"), rest);
  const int port = portOf(u.scheme, u.portText);
  // The whole user info is the password, colons included, and it is not trimmed.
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

// The "plugin" parameter of a Shadowsocks link (SIP002), decoded; "" when none.
QString queryPlugin(const QString& body) {
  // Reads the query itself instead of using Uri::query, because the older Shadowsocks form cuts
  // the query off before splitUri() sees the link. "?plugin=obfs-local%3Bobfs%3Dhttp" gives
  // "obfs-local;obfs=http". The first match is returned.
  const qsizetype q = body.indexOf(QLatin1Char('?'));
  if (q < 0) return {};
  for (const QString& pair : body.mid(q + 1).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
    const qsizetype eq = pair.indexOf(QLatin1Char('='));
    if (eq > 0 && pct(pair.left(eq)).trimmed().toLower() == QLatin1String("plugin")) return pct(pair.mid(eq + 1)).trimmed();
  }
  return {};
}

// A SIP003 plugin: "name;key=value;flag", with "\" escaping ";", "=" and itself.
struct Plugin {
  QString name;
  // Lower-case keys; a flag without "=" is stored with an empty value, so test it with contains().
  QMap<QString, QString> options;
};

// Splits at unescaped ";" first, then each part at its first "=". "v2ray-plugin;path=/a\;b;tls"
// gives the name "v2ray-plugin", path "/a;b" and the flag "tls".
Plugin splitPlugin(const QString& text) {
  QStringList parts;
  QString current;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Takes the next character literally. A backslash at the very end has nothing to escape and is
    // kept.
    if (text[i] == QLatin1Char('\\') && i + 1 < text.size()) {
      current += text[++i];
    } else if (text[i] == QLatin1Char(';')) {
      parts << current;
      current.clear();
    } else {
      current += text[i];
    }
  }
  // The last piece has no ";" after it. Adding it even when empty also guarantees that takeFirst()
  // below finds an element.
  parts << current;
  Plugin p;
  p.name = parts.takeFirst().trimmed();
  for (const QString& part : parts) {
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    const QString key = (eq < 0 ? part : part.left(eq)).trimmed().toLower();
    if (!key.isEmpty()) p.options.insert(key, eq < 0 ? QString() : part.mid(eq + 1).trimmed());
  }
  return p;
}

// Xray runs no SIP003 plugins; the two common ones become the transport they amount to, as
// other clients map them. Anything else would be dropped silently and fail, so it is refused.
Json pluginStream(const QString& scheme, const QString& text, const QString& serverHost) {
  if (text.isEmpty()) return plainTcp();
  const Plugin p = splitPlugin(text);
  if (p.name == QLatin1String("obfs-local") || p.name == QLatin1String("simple-obfs")) {
    const QString obfs = p.options.value(QStringLiteral("obfs"), QStringLiteral("http")).toLower();
    // An option that is missing or empty gives way to the server's own host.
    const QString host = p.options.value(QStringLiteral("obfs-host")).isEmpty() ? serverHost : p.options.value(QStringLiteral("obfs-host"));
    Stream s;
    // Network stays "tcp", so streamSettings() writes the HTTP header with this host and the path
    // "/".
    if (obfs == QLatin1String("http")) {
      s.headerType = QStringLiteral("http");
      s.host = host;
    } else if (obfs == QLatin1String("tls")) {
      s.security = QStringLiteral("tls");
      s.sni = host;
    } else {
      fail(scheme, QStringLiteral("the obfs-local mode \"%1\" is not supported").arg(obfs));
    }
    return streamSettings(scheme, s);
  }
  if (p.name == QLatin1String("v2ray-plugin")) {
    const QString mode = p.options.value(QStringLiteral("mode"), QStringLiteral("websocket")).toLower();
    if (mode != QLatin1String("websocket"))
      fail(scheme, QStringLiteral("the v2ray-plugin mode \"%1\" is not supported by Xray").arg(mode));
    Stream s;
    s.network = QStringLiteral("ws");
    s.host = p.options.value(QStringLiteral("host"));
    s.path = p.options.value(QStringLiteral("path"));
    // "tls" is a flag, so its presence decides and not its value.
    if (p.options.contains(QStringLiteral("tls"))) {
      s.security = QStringLiteral("tls");
      s.sni = s.host;
    }
    return streamSettings(scheme, s);
  }
  fail(scheme, QStringLiteral("the plugin \"%1\" is not supported").arg(p.name));
}

ParsedLink parseShadowsocks(Build build, const QString& rest) {
  const QString scheme = QStringLiteral("ss");
  QString body = rest;
  QString remark;
  // The remark goes first, so an "@" in it cannot make the older form look like SIP002.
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
    // Base64 has no ":", so finding one means the text is plain.
    if (plain.contains(QLatin1Char(':'))) {
      credentials = plain;
    } else {
      // Works on the percent-decoded text, so padding written as "%3D" is fine.
      // "YWVzLTI1Ni1nY206cHc=" gives "aes-256-gcm:pw".
      const auto decoded = base64Text(plain);
      if (!decoded) fail(scheme, QStringLiteral("the user info is neither \"method:password\" nor valid Base64"));
      credentials = *decoded;
    }
  } else {
    // The older form: Base64 of "method:password@host:port".
    QString b64 = body;
    const qsizetype q = b64.indexOf(QLatin1Char('?'));
    // Cut from the copy only; queryPlugin() still needs the query in body further down.
    if (q >= 0) b64.truncate(q);
    while (b64.endsWith(QLatin1Char('/'))) b64.chop(1);
    const auto decoded = base64Text(b64);
    if (!decoded) fail(scheme, QStringLiteral("the link is not valid Base64"));
    // The last "@", since the password may contain one.
    const qsizetype at = decoded->lastIndexOf(QLatin1Char('@'));
    if (at < 0) fail(scheme, QStringLiteral("no host"));
    credentials = decoded->left(at);
    u = splitUri(scheme, decoded->mid(at + 1));
  }
  // The first colon separates; later ones belong to the password, as with the multi-part keys of
  // the 2022 ciphers.
  const qsizetype colon = credentials.indexOf(QLatin1Char(':'));
  // Covers both no colon at all (-1) and an empty method name (0).
  if (colon <= 0) fail(scheme, QStringLiteral("no encryption method"));
  const QString method = credentials.left(colon).trimmed().toLower();
  // infra/conf/shadowsocks.go: the AEAD ciphers and the 2022 ones; since v26.7.11 not "none".
  static const QStringList methods = {
      QStringLiteral("aes-128-gcm"), QStringLiteral("aead_aes_128_gcm"), QStringLiteral("aes-256-gcm"),
      QStringLiteral("aead_aes_256_gcm"), QStringLiteral("chacha20-poly1305"), QStringLiteral("aead_chacha20_poly1305"),
      QStringLiteral("chacha20-ietf-poly1305"), QStringLiteral("xchacha20-poly1305"), QStringLiteral("aead_xchacha20_poly1305"),
      QStringLiteral("xchacha20-ietf-poly1305"), QStringLiteral("2022-blake3-aes-128-gcm"),
      QStringLiteral("2022-blake3-aes-256-gcm"), QStringLiteral("2022-blake3-chacha20-poly1305")};
  if (!methods.contains(method)) fail(scheme, QStringLiteral("the cipher \"%1\" is not supported by Xray").arg(method));
  const QString password = credentials.mid(colon + 1);
  if (password.isEmpty()) fail(scheme, QStringLiteral("no password"));
  const int port = portOf(scheme, u.portText);
  Json server = Json::object();
  server["address"] = toStd(u.host);
  server["port"] = port;
  server["method"] = toStd(method);
  server["password"] = toStd(password);
  // The fragment can be filled only in the older form, when the name was encoded inside the Base64
  // along with the address.
  return finish(build, QStringLiteral("shadowsocks"), remark.isEmpty() ? u.fragment : remark, u.host, port,
                outbound("shadowsocks", Json{{"servers", Json::array({server})}}, pluginStream(scheme, queryPlugin(body), u.host)));
}

ParsedLink parseSocks(Build build, const QString& rest) {
  const Uri u = splitUri(QStringLiteral("socks"), rest);
  const int port = portOf(u.scheme, u.portText);
  Json server = Json::object();
  server["address"] = toStd(u.host);
  server["port"] = port;
  // Without user info no "users" key is written, which means a server without a login.
  if (u.hasUser && !u.user.isEmpty()) {
    // "user:pass" plain, or Base64 of it as some clients export.
    QString creds = pct(u.user);
    if (!creds.contains(QLatin1Char(':'))) {
      const auto decoded = base64Text(creds);
      // The decoded text is taken only if it has a colon: "dXNlcjpwYXNz" becomes "user:pass".
      // Otherwise the original stays, as a user name with an empty password.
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
  // "443,5000-6000" gives 443 and "5000-6000" gives 5000. A plain "443" does not match and is used
  // as it stands; a list with letters does not match either and is refused by portOf().
  static const QRegularExpression hop(QStringLiteral("^(\\d+)[,-][\\d,-]*$"));
  const auto m = hop.match(portText);
  if (m.hasMatch()) portText = m.captured(1);
  const int port = portOf(scheme, portText, 443);
  // The whole user info is one secret, so a "name:password" pair stays together.
  const QString auth = pct(u.user);
  Json settings = Json::object();
  settings["version"] = 2;
  settings["address"] = toStd(u.host);
  settings["port"] = port;
  Stream tlsParts;
  // Hysteria 2 runs over QUIC as HTTP/3, hence "h3" unless the link names something else.
  tlsParts.alpn = u.q("alpn", QStringLiteral("h3"));
  tlsParts.fingerprint = u.q("fp");
  // "insecure" is not carried (current Xray refuses it); the scheme's own pin is.
  tlsParts.pin = u.q("pinsha256", u.q("pcs"));
  tlsParts.verifyNames = u.q("vcn");
  // Calls tlsSettings() directly because streamSettings() does not know the "hysteria" network.
  // TLS is not optional here, and the server's host is the SNI when none is given.
  const Json tls = tlsSettings(scheme, tlsParts, u.q("sni", u.host));
  Json st = Json::object();
  st["network"] = "hysteria";
  st["security"] = "tls";
  st["tlsSettings"] = tls;
  Json hy = Json::object();
  hy["version"] = 2;
  if (!auth.isEmpty()) hy["auth"] = toStd(auth);
  st["hysteriaSettings"] = hy;
  const QString obfs = u.q("obfs").toLower();
  // No "obfs" means no mask. A kind that is unknown or lacks its password is refused, because a
  // connection without the mask the server expects would not get through.
  if (!obfs.isEmpty()) {
    if (obfs != QLatin1String("salamander")) fail(scheme, QStringLiteral("the obfuscation \"%1\" is not supported").arg(obfs));
    const QString password = u.q("obfs-password");
    if (password.isEmpty()) fail(scheme, QStringLiteral("salamander obfuscation needs \"obfs-password\""));
    Json mask = Json::object();
    mask["type"] = "salamander";
    mask["settings"] = Json{{"password", toStd(password)}};
    // Sits in the same place as the mKCP masks, as a list with one entry.
    st["finalmask"] = Json{{"udp", Json::array({mask})}};
  }
  return finish(build, QStringLiteral("hysteria"), u.fragment, u.host, port, outbound("hysteria", settings, st));
}

}  // namespace

namespace {

// The scheme is matched without regard to case, and surrounding white space is ignored. build is
// only handed through to finish().
ParsedLink parse(Build build, const QString& link) {
  const QString text = link.trimmed();
  const qsizetype sep = text.indexOf(QLatin1String("://"));
  // Also catches text that starts with "://". No scheme is known yet, so the message carries no
  // prefix as fail() would add.
  if (sep <= 0) throw LinkError(QStringLiteral("url is invalid"));
  const QString scheme = text.left(sep).toLower();
  const QString rest = text.mid(sep + 3);
  if (scheme == QLatin1String("vless")) return parseVless(build, rest);
  if (scheme == QLatin1String("vmess")) return parseVmess(build, rest);
  if (scheme == QLatin1String("trojan")) return parseTrojan(build, rest);
  if (scheme == QLatin1String("ss")) return parseShadowsocks(build, rest);
  if (scheme == QLatin1String("socks") || scheme == QLatin1String("socks5")) return parseSocks(build, rest);
  if (scheme == QLatin1String("hysteria") || scheme == QLatin1String("hysteria2") || scheme == QLatin1String("hy") ||
      scheme == QLatin1String("hy2"))
    return parseHysteria2(build, scheme, rest);
  throw LinkError(QStringLiteral("url is invalid"));
}

}  // namespace

ParsedLink parseLink(const QString& link) { return parse(Build::config, link); }

// Fills in protocol, remark, address and port but not the full configuration.
ParsedLink checkLink(const QString& link) { return parse(Build::check, link); }

}  // namespace kestro
