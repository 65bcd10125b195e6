// The importer's reading of what it is given, apart from the store and the network: files and
// ZIP archives, the Base64 attempt, link extraction and the server entries of links and of
// WireGuard configurations. Kept in a file of its own so that it can be fuzzed alone.
#include <zip.h>

#include <QRegularExpression>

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

}  // namespace

namespace local_import {

void throwTooLarge() { throw ImportError(t().importTooLarge(QString::number(kMaxItemBytes >> 20))); }

void throwTooManyServers() { throw ImportError(t().importTooManyServers(QString::number(kMaxServers))); }

QStringList linksIn(const QString& text) {
  static const QRegularExpression re(QStringLiteral("(?:vless|vmess|trojan|ss|hysteria2|hy2|hysteria|tuic|socks5|socks)://"
                                                    "[^" KESTRO_WS "\"'<>,\\]]+"),
                                     QRegularExpression::CaseInsensitiveOption);
  QStringList links;
  for (auto it = re.globalMatch(text); it.hasNext();) links << it.next().captured(0);
  return links;
}

QString base64Attempt(const QString& text) {
  QByteArray norm;
  norm.reserve(text.size());
  int pad = 0;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    QChar c = text[i];
    if (c.isSpace()) continue;
    if (c == QLatin1Char('%')) {
      if (i + 2 >= n || !isxdigit(text[i + 1].toLatin1()) || !isxdigit(text[i + 2].toLatin1()) ||
          text[i + 1].unicode() > 127 || text[i + 2].unicode() > 127)
        return text;
      c = QChar::fromLatin1(QByteArray::fromHex(text.mid(i + 1, 2).toLatin1()).at(0));
      i += 2;
    }
    const char16_t u = c.unicode();
    if (u == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return text;  // data after padding
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' || u == '/')
      norm += char(u);
    else if (u == '-')
      norm += '+';
    else if (u == '_')
      norm += '/';
    else
      return text;
  }
  if (pad > 0) {
    if (pad > 2 || (norm.size() + pad) % 4 != 0) return text;
  } else {
    if (norm.size() % 4 == 1) return text;
  }
  while (norm.size() % 4 != 0) norm += '=';  // the padding given, or the missing one
  const auto decoded = QByteArray::fromBase64Encoding(norm, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return text;
  const std::optional<QString> utf8 = decodeUtf8Strict(*decoded);
  return utf8 ? *utf8 : text;
}

Json serverEntries(const QStringList& links, QStringList* refused) {
  // The product's per-user tag in server names.
  static const QRegularExpression tag(QStringLiteral("[" KESTRO_WS "]*👤?[" KESTRO_WS "]*ks_[0-9a-f]+"));
  static const QString chart = QStringLiteral("📊");
  static const QString hourglass = QStringLiteral("⏳");
  const QString unnamed = t().server();
  Json out = Json::array();
  for (const QString& link : links) {
    // Refused as soon as it is too many, before the rest is parsed.
    if (qsizetype(out.size()) > kMaxServers) throwTooManyServers();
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
      if (parsed.address.isEmpty() || parsed.address == QLatin1String("127.0.0.1") ||
          parsed.address == QLatin1String("0.0.0.0"))
        continue;
      if (name->contains(chart) || name->contains(hourglass)) continue;  // a status line, not a server
      Json entry = Json::object();
      entry["name"] = toStd(name->isEmpty() ? unnamed : *name);
      entry["link"] = toStd(link);
      out.push_back(std::move(entry));
    } catch (const LinkError& e) {
      // This link only; the caller says how many were left out.
      if (refused) refused->append(e.message());
    } catch (const std::exception&) {
    }
  }
  if (qsizetype(out.size()) > kMaxServers) throwTooManyServers();
  return out;
}

QString subscriptionUrl(const QString& text) {
  static const QRegularExpression space(QStringLiteral("[" KESTRO_WS "]"));
  const qsizetype end = text.indexOf(space);
  return end < 0 ? text : text.left(end);
}

QStringList textLinks(const QString& text) {
  return linksIn(text.contains(QLatin1String("://")) ? text : base64Attempt(text));
}

bool isSubscription(const QString& text) {
  return text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) ||
         text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive);
}

Json usableServers(const QStringList& links, QStringList* refused) {
  Json servers = serverEntries(links, refused);
  if (servers.empty()) {
    for (const QString& l : links)
      if (l.startsWith(QLatin1String("tuic"), Qt::CaseInsensitive)) throw ImportError(t().tuicUnsupported());
    throw ImportError(t().noUsableConfig());
  }
  return servers;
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
  QStringList texts;
  if (data.size() >= 4 && data.startsWith("PK")) {
    ZipParts zip = readZip(data);
    parts.wg = std::move(zip.wg);
    texts = std::move(zip.texts);
  } else {
    const QString text = QString::fromUtf8(data);
    if (WgConfig::isConf(text))
      parts.wg.append({parts.base, text});
    else
      texts << text;
  }
  if (!parts.wg.isEmpty()) return parts;  // text parts beside WireGuard files are ignored
  parts.text = texts.join(QLatin1Char('\n'));
  if (parts.text.trimmed().isEmpty()) throw ImportError(t().noUsableConfig());
  if (parts.text.trimmed().startsWith(QLatin1String("http"), Qt::CaseInsensitive)) parts.text = parts.text.trimmed();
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
    const QString text = QString::fromUtf8(content);
    if (conf && WgConfig::isConf(text)) {
      parts.wg.append({name, text});
    } else {
      parts.texts << text;
    }
  }
  // Entries are named by their file name; two files of one name in different folders keep
  // their folders, so that neither server hides the other.
  QStringList names;
  for (const auto& [path, text] : parts.wg) names << QString(path).remove(confExt).section(QLatin1Char('/'), -1);
  for (qsizetype i = 0; i < parts.wg.size(); ++i) {
    QString& entry = parts.wg[i].first;
    if (names.count(names[i]) > 1) entry = QString(entry).remove(confExt);
    else entry = names[i];
  }
  for (qsizetype i = 0; i < parts.wg.size(); ++i) {
    int same = 0;
    for (qsizetype j = 0; j < i; ++j) same += parts.wg[j].first == parts.wg[i].first;
    if (same > 0) parts.wg[i].first += QStringLiteral(" (%1)").arg(same + 1);
  }
  return parts;
}

}  // namespace local_import

}  // namespace kestro
