/*
 * Derives what is displayed from service records and server names: category keys, cleaned titles,
 * emoji and flags. Texts are searched as UCS-4 code points, because flag letters and many emoji
 * take two QChars each. Both category lists run through one template, and the flag functions for
 * names share firstFlag(), so they agree on which pair of letters is the flag.
 */
#include "servers.h"

#include <QRegularExpression>

#include "geo.h"
#include "l10n/lang.h"

namespace kestro::servers {

namespace {
constexpr char32_t kFlagFirst = 0x1F1E6;
constexpr char32_t kFlagLast = 0x1F1FF;
constexpr char32_t kFlagOffset = 127397;  // 'A' + this = the regional indicator for A

bool isFlagLetter(char32_t cp) { return cp >= kFlagFirst && cp <= kFlagLast; }

// Index (in code points) of the first flag of a text, -1 without one.
qsizetype firstFlag(const QList<uint>& cps) {
  // A flag needs two neighbouring letters, so the scan stops one short of the end; an empty text
  // or a lone letter gives -1.
  for (qsizetype i = 0; i + 1 < cps.size(); ++i)
    if (isFlagLetter(cps[i]) && isFlagLetter(cps[i + 1])) return i;
  return -1;
}

QString fromCodePoints(const uint* cps, qsizetype n) {
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(cps), n);
}
}  // namespace

bool isWireguard(const Json& service) { return jsonText(service, "protocol") == QLatin1String("wireguard"); }

QString categoryOf(const Json& service) {
  const bool local = jsonBool(service, "local");
  // WireGuard is tested before `local`, so an imported WireGuard config lands in "wg" and not in
  // "mine".
  if (isWireguard(service) || (local && jsonText(service, "type") == QLatin1String("WireGuard"))) return QStringLiteral("wg");
  if (local) return QStringLiteral("mine");
  const QString type = withoutEmoji(jsonText(service, "type"));
  return type.isEmpty() ? QStringLiteral("v2") : type;
}

namespace {
template <class List, class Record>
QStringList categoriesOf(const List& services, Record record) {
  QStringList out;
  bool wg = false;
  for (const auto& s : services) {
    // "wg" is only noted here and appended after the loop: services of categories wg, mine, v2,
    // mine give mine, v2, wg.
    const QString c = categoryOf(record(s));
    if (c == QLatin1String("wg"))
      wg = true;
    else if (!out.contains(c))
      out << c;
  }
  if (wg) out << QStringLiteral("wg");
  return out;
}
}  // namespace

QStringList categories(const QList<Json>& services) {
  return categoriesOf(services, [](const Json& j) -> const Json& { return j; });
}

QStringList recordCategories(const std::vector<std::shared_ptr<Json>>& services) {
  return categoriesOf(services, [](const std::shared_ptr<Json>& j) -> const Json& { return *j; });
}

bool isEmoji(char32_t cp) {
  return (cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x2600 && cp <= 0x27BF) || cp == 0x2B50;
}

QString emojiOf(const QString& type) {
  for (const uint cp : type.toUcs4())
    if (isEmoji(cp)) return fromCodePoints(&cp, 1);
  return QStringLiteral("\U0001F6E1\uFE0F");
}

QString withoutEmoji(const QString& text) {
  QList<uint> kept;
  // The variation selector U+FE0F and the joiner U+200D are invisible and would stay behind as an
  // apparently empty text, which categoryOf() could then not turn into "v2".
  for (const uint cp : text.toUcs4())
    if (!isEmoji(cp) && cp != 0xFE0F && cp != 0x200D) kept << cp;
  return fromCodePoints(kept.constData(), kept.size()).trimmed();
}

QString wgTitle(const QString& name) {
  static const QRegularExpression dashes(QStringLiteral("[_-]+"));
  static const QRegularExpression words(QStringLiteral("\\b(wire ?guard|configs?|kestro)\\b"),
                                        QRegularExpression::CaseInsensitiveOption |
                                            QRegularExpression::UseUnicodePropertiesOption);
  static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
  QString s = name;
  // Separators become spaces first, because \b sees no word boundary beside an underscore.
  // "Kestro_WireGuard-2" turns into "Kestro WireGuard 2", then "2", and a title of digits alone
  // gives way to the general category title.
  s.replace(dashes, QStringLiteral(" "));
  s.replace(words, QString());
  s = s.simplified();
  if (s.isEmpty() || digits.match(s).hasMatch()) return t().wgCategory();
  return s;
}

QString flagOf(const QString& name) {
  const QList<uint> cps = name.toUcs4();
  const qsizetype i = firstFlag(cps);
  return i < 0 ? kGlobe : fromCodePoints(cps.constData() + i, 2);
}

QString serverFlag(const Server& server) {
  if (server.isWireguard()) return WgGeo::I().flag(*server.wg).value_or(kGlobe);
  return flagOf(server.name);
}

QString withoutFlag(const QString& name) {
  QList<uint> cps = name.toUcs4();
  const qsizetype i = firstFlag(cps);
  if (i < 0) return name.trimmed().isEmpty() ? name : name.trimmed();
  // Two code points make one flag. Later flags stay in the name.
  cps.remove(i, 2);
  const QString rest = fromCodePoints(cps.constData(), cps.size()).trimmed();
  return rest.isEmpty() ? name : rest;
}

QString flag(QStringView code) {
  QString out;
  for (const QChar c : code.toString().toUpper()) {
    // Expects Latin letters: 'D' is 68, and 68 + 127397 = 127465, which is U+1F1E9, the regional
    // indicator for D.
    const char32_t cp = char32_t(c.unicode()) + kFlagOffset;
    out += QString::fromUcs4(&cp, 1);
  }
  return out;
}

std::optional<QString> ccOfFlag(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QList<uint> cps = text->toUcs4();
  const qsizetype i = firstFlag(cps);
  if (i < 0) return std::nullopt;
  // The reverse of flag(): U+1F1E9 less the offset is 68, 'D'. firstFlag() has checked both
  // letters, so the results lie within A to Z.
  return QString(QChar(char16_t(cps[i] - kFlagOffset))) + QChar(char16_t(cps[i + 1] - kFlagOffset));
}

}  // namespace kestro::servers
