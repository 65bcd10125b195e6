// The importer's reading of what it is given, apart from the store and the network: files and
// ZIP archives, the Base64 attempt, link extraction and the server entries of links and of
// WireGuard configurations. Kept in a file of its own so that it can be fuzzed alone.
#include <zip.h>

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringView>
#include <algorithm>

#include "l10n/lang.h"
#include "engine/links.h"
#include "local_import.h"
#include "engine/wireguard.h"

namespace kestro {

namespace {

// JavaScript's \s, written out: PCRE's \s without Unicode properties misses most of it.
#define KESTRO_WS "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}"

// A URI component's percent-escapes undone ("+" stays "+"); nullopt for a malformed escape
// or bytes that are not UTF-8.
std::optional<QString> decodeComponent(const QString& text) {
  if (!text.contains(QLatin1Char('%'))) return text;
  const QByteArray in = text.toUtf8();
  QByteArray out;
  out.reserve(in.size());
  for (qsizetype i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size() || !isxdigit(uchar(in[i + 1])) || !isxdigit(uchar(in[i + 2]))) return std::nullopt;
    out += char(QByteArray::fromHex(in.mid(i + 1, 2)).at(0));
    i += 2;
  }
  return decodeUtf8Strict(out);
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

char16_t unit(char c) { return uchar(c); }
char16_t unit(char16_t c) { return c; }
bool isHex(char16_t c) { return c < 128 && isxdigit(int(c)); }
int hexValue(char16_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The Base64 reading of a text, for QString's characters and for a body's bytes alike:
// whitespace is skipped, "%XX" escapes are undone, "-" and "_" stand for "+" and "/", and
// padding may only end it. Writes the letters to out (when given; it may be text's own bytes,
// since the writing never runs ahead of the reading) and returns their count; none when the
// text is not Base64.
template <class Ch>
std::optional<qsizetype> base64Normalized(const Ch* text, qsizetype n, char* out) {
  qsizetype w = 0;
  int pad = 0;
  for (qsizetype i = 0; i < n; ++i) {
    char16_t u = unit(text[i]);
    if (QChar(u).isSpace()) continue;
    if (u == '%') {
      if (i + 2 >= n || !isHex(unit(text[i + 1])) || !isHex(unit(text[i + 2]))) return std::nullopt;
      u = char16_t(hexValue(unit(text[i + 1])) * 16 + hexValue(unit(text[i + 2])));
      i += 2;
    }
    if (u == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    char c;
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' || u == '/')
      c = char(u);
    else if (u == '-')
      c = '+';
    else if (u == '_')
      c = '/';
    else
      return std::nullopt;
    if (out) out[w] = c;
    ++w;
  }
  if (pad > 0) {
    if (pad > 2 || (w + pad) % 4 != 0) return std::nullopt;
  } else if (w % 4 == 1) {
    return std::nullopt;
  }
  return w;
}

// The UTF-8 text that Base64 letters (without padding) encode, decoded in their own bytes;
// none when they do not decode or the result is not UTF-8.
std::optional<QString> base64Text(QByteArray letters) {
  while (letters.size() % 4 != 0) letters += '=';  // the padding given, or the missing one
  const auto decoded = QByteArray::fromBase64Encoding(std::move(letters), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return decodeUtf8Strict(*decoded);
}

const QRegularExpression& linkPattern() {
  static const QRegularExpression re(QStringLiteral("(?:vless|vmess|trojan|ss|hysteria2|hy2|hysteria|tuic|socks5|socks)://"
                                                    "[^" KESTRO_WS "\"'<>,\\]]+"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

// Hands each share link in text to take, in order.
template <class Take>
void forEachLink(const QString& text, Take&& take) {
  for (auto it = linkPattern().globalMatch(text); it.hasNext();) take(it.next().captured(0));
}

// Server entries made one link at a time, so that a text of many links never becomes a list
// of them, and refused as soon as they are too many.
class Entries {
 public:
  explicit Entries(QStringList* refused) : _refused(refused), _unnamed(t().server()) {}
  void add(const QString& link);
  // The entries; ImportError tooManyServers past kMaxServers.
  Json take();
  // The entries, or ImportError tuicUnsupported or noUsableConfig when none is usable.
  Json takeUsable();

 private:
  Json _out = Json::array();
  QStringList* _refused;
  QString _unnamed;
  bool _tuic = false;
};

void Entries::add(const QString& link) {
  // The product's per-user tag in server names.
  static const QRegularExpression tag(QStringLiteral("[" KESTRO_WS "]*👤?[" KESTRO_WS "]*ks_[0-9a-f]+"));
  static const QString chart = QStringLiteral("📊");
  static const QString hourglass = QStringLiteral("⏳");
  if (link.startsWith(QLatin1String("tuic"), Qt::CaseInsensitive)) _tuic = true;
  try {
    // Only the address matters here: the connection code builds the configuration later.
    const ParsedLink parsed = checkLink(link);
    std::optional<QString> name;
    if (parsed.protocol == QLatin1String("vmess")) {
      // The Base64 form carries its name inside ("ps"); the parser has read it.
      name = parsed.remark;
    } else {
      const qsizetype hash = link.lastIndexOf(QLatin1Char('#'));
      const QString raw = hash < 0 ? QString() : link.mid(hash + 1);
      // A stray "%" is part of the name as written, not a reason to lose the server.
      name = decodeComponent(raw).value_or(raw);
    }
    if (name->contains(QLatin1String("ks_"))) name->remove(tag);
    *name = name->trimmed();
    if (parsed.address.isEmpty() || parsed.address == QLatin1String("127.0.0.1") || parsed.address == QLatin1String("0.0.0.0"))
      return;
    if (name->contains(chart) || name->contains(hourglass)) return;  // a status line, not a server
    Json entry = Json::object();
    entry["name"] = toStd(name->isEmpty() ? _unnamed : *name);
    entry["link"] = toStd(link);
    _out.push_back(std::move(entry));
  } catch (const LinkError& e) {
    // This link only; the caller says how many were left out.
    if (_refused) _refused->append(e.message());
  } catch (const std::exception&) {
  }
  // Refused as soon as it is too many, before the rest is read.
  if (qsizetype(_out.size()) > local_import::kMaxServers) local_import::throwTooManyServers();
}

Json Entries::take() { return std::move(_out); }

Json Entries::takeUsable() {
  if (_out.empty()) {
    if (_tuic) throw ImportError(t().tuicUnsupported());
    throw ImportError(t().noUsableConfig());
  }
  return take();
}

}  // namespace

namespace local_import {

void throwTooLarge() { throw ImportError(t().importTooLarge(QString::number(kMaxItemBytes >> 20))); }

void throwTooManyServers() { throw ImportError(t().importTooManyServers(QString::number(kMaxServers))); }

QStringList linksIn(const QString& text) {
  QStringList links;
  forEachLink(text, [&links](QString link) { links << std::move(link); });
  return links;
}

QString base64Attempt(const QString& text) {
  QByteArray norm(text.size(), Qt::Uninitialized);
  const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
  const std::optional<qsizetype> length = base64Normalized(units, text.size(), norm.data());
  if (!length) return text;
  norm.truncate(*length);
  const std::optional<QString> decoded = base64Text(std::move(norm));
  return decoded ? *decoded : text;
}

QString subscriptionText(QByteArray body) {
  // A body with other than ASCII in it is read as text, the way pasted text is.
  const char* bytes = body.constData();
  if (std::any_of(bytes, bytes + body.size(), [](char c) { return uchar(c) >= 0x80; })) return base64Attempt(QString::fromUtf8(body));
  const std::optional<qsizetype> length = base64Normalized(bytes, body.size(), nullptr);
  if (!length) return QString::fromUtf8(body);
  // Normalized and decoded in its own bytes: a body of 16 MiB is not copied on the way.
  char* own = body.data();
  base64Normalized(own, body.size(), own);
  body.truncate(*length);
  // Base64 that is not UTF-8 text: the body, only Base64 letters, holds no link either.
  return base64Text(std::move(body)).value_or(QString());
}

Json serverEntries(const QStringList& links, QStringList* refused) {
  Entries entries(refused);
  for (const QString& link : links) entries.add(link);
  return entries.take();
}

Json serverEntriesIn(const QString& text, QStringList* refused) {
  Entries entries(refused);
  forEachLink(text, [&entries](const QString& link) { entries.add(link); });
  return entries.take();
}

QString subscriptionUrl(const QString& text) {
  static const QRegularExpression space(QStringLiteral("[" KESTRO_WS "]"));
  const qsizetype end = text.indexOf(space);
  return end < 0 ? text : text.left(end);
}

QString linkText(const QString& text) { return text.contains(QLatin1String("://")) ? text : base64Attempt(text); }

QStringList textLinks(const QString& text) { return linksIn(linkText(text)); }

bool isSubscription(const QString& text) {
  return text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) ||
         text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive);
}

Json usableServers(const QStringList& links, QStringList* refused) {
  Entries entries(refused);
  for (const QString& link : links) entries.add(link);
  return entries.takeUsable();
}

Json usableServersIn(const QString& text, QStringList* refused) {
  Entries entries(refused);
  forEachLink(text, [&entries](const QString& link) { entries.add(link); });
  return entries.takeUsable();
}

Json wgServers(const QList<QPair<QString, QString>>& entries) {
  Json servers = Json::array();
  for (const auto& [entryName, text] : entries) {
    if (!WgConfig::isConf(text)) continue;
    // One server per peer: a tunnel has one peer's key, endpoint and addresses.
    const QStringList peers = WgConfig::splitPeers(text);
    for (qsizetype i = 0; i < peers.size(); ++i) {
      const QString name = peers.size() == 1 ? entryName : QStringLiteral("%1 (%2)").arg(entryName).arg(i + 1);
      try {
        WgConfig::parse(peers[i]);
      } catch (const WgValueError& e) {
        throw ImportError(t().wgBadValue(e.message()));
      } catch (const WgFormatError& e) {
        if (e.message().contains(QLatin1String("Endpoint"))) throw ImportError(t().badEndpoint());
        throw ImportError(t().wgIncomplete());
      }
      if (qsizetype(servers.size()) >= kMaxServers) throwTooManyServers();
      Json entry = Json::object();
      entry["name"] = toStd(name);
      entry["link"] = toStd(WgConfig::toLink(peers[i], name));
      servers.push_back(std::move(entry));
    }
  }
  if (servers.empty()) throw ImportError(t().noWgFile());
  return servers;
}

FileParts readFile(const QString& fileName, const QByteArray& data) {
  static const QRegularExpression ext(QStringLiteral("\\.(conf|zip|txt|json)$"), QRegularExpression::CaseInsensitiveOption);
  FileParts parts;
  parts.base = fileName;
  parts.base.remove(ext);
  if (data.size() > kMaxItemBytes) throwTooLarge();
  if (data.size() >= 4 && data.startsWith("PK")) {
    ZipParts zip = readZip(data);
    parts.wg = std::move(zip.wg);
    parts.text = std::move(zip.text);
  } else {
    QString text = QString::fromUtf8(data);
    if (WgConfig::isConf(text))
      parts.wg.append({parts.base, std::move(text)});
    else
      parts.text = std::move(text);
  }
  if (!parts.wg.isEmpty()) {
    parts.text.clear();  // text parts beside WireGuard files are ignored
    return parts;
  }
  // Looked at through a view: the text may be 128 MiB of characters.
  const QStringView trimmed = QStringView(parts.text).trimmed();
  if (trimmed.isEmpty()) throw ImportError(t().noUsableConfig());
  if (trimmed.startsWith(QLatin1String("http"), Qt::CaseInsensitive)) parts.text = std::move(parts.text).trimmed();
  return parts;
}

ZipParts readZip(const QByteArray& data) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data.constData(), zip_uint64_t(data.size()), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    throw ImportError(t().zipDamaged());
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    throw ImportError(t().zipDamaged());
  }
  static const QRegularExpression confExt(QStringLiteral("\\.conf$"), QRegularExpression::CaseInsensitiveOption);
  ZipParts parts;
  bool anyText = false;
  qint64 total = 0;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<char> buffer(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* rawName = zip_get_name(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS);
    if (!rawName) throw ImportError(t().zipDamaged());
    const QString name = QString::fromUtf8(rawName);
    if (name.endsWith(QLatin1Char('/'))) continue;  // a folder
    const QString lower = name.toLower();
    const bool conf = lower.endsWith(QLatin1String(".conf"));
    if (!conf && !lower.endsWith(QLatin1String(".txt")) && !lower.endsWith(QLatin1String(".json"))) continue;
    // Encrypted or otherwise unreadable entries make the archive unusable as a whole.
    zip_file_t* file = zip_fopen_index(archive.get(), zip_uint64_t(i), 0);
    if (!file) throw ImportError(t().zipDamaged());
    QByteArray content;
    for (;;) {
      const zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
      if (got < 0) {
        zip_fclose(file);
        throw ImportError(t().zipDamaged());
      }
      if (got == 0) break;
      total += got;
      if (content.size() + got > kMaxItemBytes || total > kMaxZipBytes) {
        zip_fclose(file);
        throwTooLarge();
      }
      content.append(buffer.data(), qsizetype(got));
    }
    if (zip_fclose(file) != 0) throw ImportError(t().zipDamaged());
    QString text = QString::fromUtf8(content);
    content = QByteArray();
    if (conf && WgConfig::isConf(text)) {
      parts.wg.append({name, std::move(text)});
    } else {
      // Joined as they come: the parts are never held twice.
      if (anyText) parts.text += QLatin1Char('\n');
      parts.text += text;
      anyText = true;
    }
  }
  // Entries are named by their file name; two files of one name in different folders keep
  // their folders, so that neither server hides the other.
  QStringList names;
  QHash<QString, int> uses;
  for (const auto& [path, text] : parts.wg) {
    names << QString(path).remove(confExt).section(QLatin1Char('/'), -1);
    ++uses[names.back()];
  }
  for (qsizetype i = 0; i < parts.wg.size(); ++i) {
    QString& entry = parts.wg[i].first;
    if (uses.value(names[i]) > 1) entry = QString(entry).remove(confExt);
    else entry = names[i];
  }
  // A name met again is numbered, with the first number no other entry has.
  QSet<QString> taken;
  QHash<QString, int> next;
  for (auto& [entry, text] : parts.wg) {
    if (taken.contains(entry)) {
      int& n = next[entry];
      n = std::max(n, 2);
      QString numbered = QStringLiteral("%1 (%2)").arg(entry).arg(n++);
      while (taken.contains(numbered)) numbered = QStringLiteral("%1 (%2)").arg(entry).arg(n++);
      entry = numbered;
    }
    taken.insert(entry);
  }
  return parts;
}

}  // namespace local_import

}  // namespace kestro
