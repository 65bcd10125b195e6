/*
 * Builds and takes apart bypass entries, which are a bare program name, "site:domain" or
 * "webapp:id:domain". Colons separate the parts and are not escaped, so an app id must not contain
 * one; domains from cleanDomain() never do. The functions depend on their arguments alone.
 */
#include "engine/webapps.h"

#include <QRegularExpression>
#include <QStringList>

namespace kestro::webapps {

namespace {

// Second-level labels under which a country's registrable names sit (co.uk, ac.ir, …).
bool isSecondLevel(const QString& label) {
  static const QStringList labels = {QStringLiteral("co"),  QStringLiteral("ac"),  QStringLiteral("gov"),
                                     QStringLiteral("org"), QStringLiteral("net"), QStringLiteral("com"),
                                     QStringLiteral("id")};
  return labels.contains(label);
}

}  // namespace

bool isProgramEntry(const QString& entry) { return !entry.contains(QLatin1Char(':')); }

QString siteEntry(const QString& domain) { return QStringLiteral("site:") + domain; }

QString webAppEntry(const QString& appId, const QString& domain) {
  return QStringLiteral("webapp:") + appId + QLatin1Char(':') + domain;
}

std::optional<QString> webAppIdOf(const QString& entry) {
  if (!entry.startsWith(QLatin1String("webapp:"))) return std::nullopt;
  return entry.section(QLatin1Char(':'), 1, 1);
}

std::optional<QString> domainOf(const QString& entry) {
  if (entry.startsWith(QLatin1String("site:"))) return entry.mid(5);
  // Takes everything from the third part on: "webapp:abc:example.com" gives "example.com".
  if (entry.startsWith(QLatin1String("webapp:"))) return entry.section(QLatin1Char(':'), 2);
  return std::nullopt;
}

std::optional<QString> cleanDomain(const QString& text) {
  static const QRegularExpression scheme(QStringLiteral("^[a-z]+://"));
  static const QRegularExpression cut(QStringLiteral("[/?#]"));
  static const QRegularExpression wildcard(QStringLiteral("^\\*?\\."));
  static const QRegularExpression www(QStringLiteral("^www\\."));
  static const QRegularExpression valid(QStringLiteral("^([a-z0-9]([a-z0-9-]*[a-z0-9])?\\.)+[a-z]{2,}$"));
  QString d = text.trimmed().toLower();
  d.remove(scheme);  // anchored: at most the first match
  const qsizetype end = d.indexOf(cut);
  if (end >= 0) d.truncate(end);
  const qsizetype colon = d.indexOf(QLatin1Char(':'));
  if (colon >= 0) d.truncate(colon);
  d.remove(wildcard);
  d.remove(www);
  // Needs at least one dot and a last label of letters only, so "localhost" and IPv4 addresses
  // give none.
  if (!valid.match(d).hasMatch()) return std::nullopt;
  return d;
}

std::optional<QString> brandOf(const QString& domain) {
  const QStringList labels = domain.split(QLatin1Char('.'));
  if (labels.size() < 2) return std::nullopt;
  QString brand = labels[labels.size() - 2];
  // "example.co.uk" steps back from "co" to "example". A bare "co.uk" has no third label, keeps
  // "co" and fails the length test.
  if (labels.size() >= 3 && isSecondLevel(brand)) brand = labels[labels.size() - 3];
  if (brand.size() < 5) return std::nullopt;
  return brand;
}

bool isBrowserProxy(const QString& exe) {
  const QString l = exe.toLower();
  return l == QLatin1String("chrome_proxy.exe") || l == QLatin1String("msedge_proxy.exe") ||
         l == QLatin1String("brave_proxy.exe");
}

QString registrable(const QString& host) {
  const QStringList labels = host.toLower().split(QLatin1Char('.'));
  // "a.b.co.uk" keeps three labels, "b.co.uk"; "a.b.com" keeps two, "b.com".
  const qsizetype keep = labels.size() > 2 && isSecondLevel(labels[labels.size() - 2]) ? 3 : 2;
  if (labels.size() <= keep) return labels.join(QLatin1Char('.'));
  return labels.mid(labels.size() - keep).join(QLatin1Char('.'));
}

}  // namespace kestro::webapps
