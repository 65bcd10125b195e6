#include "kit/settings.h"

#include "settings_defaults.h"

namespace kestro::settings {

QString value(const char* name, const char* fallback) {
  const QByteArray v = qgetenv(name);
  if (!v.isEmpty()) return QString::fromUtf8(v);
  return QString::fromUtf8(fallback);
}

QString checkHost() { return value("KESTRO_CHECK_HOST", KESTRO_DEFAULT_CHECK_HOST); }

QString checkHttpUrl() {
  const QString v = value("KESTRO_CHECK_HTTP_URL", KESTRO_DEFAULT_CHECK_HTTP_URL);
  if (!v.isEmpty()) return v;
  // The check host may name a port for its HTTPS side only; the plain probe uses port 80.
  QString host = checkHost();
  if (!host.startsWith(QLatin1Char('[')) && host.count(QLatin1Char(':')) == 1)
    host = host.section(QLatin1Char(':'), 0, 0);
  return QStringLiteral("http://") + host + QStringLiteral("/generate_204");
}

QString checkHttpsUrl() { return QStringLiteral("https://") + checkHost() + QStringLiteral("/generate_204"); }
QString traceUrl() { return value("KESTRO_TRACE_URL", KESTRO_DEFAULT_TRACE_URL); }
QString dnsProbe() { return value("KESTRO_DNS_PROBE", KESTRO_DEFAULT_DNS_PROBE); }
QString telegramApiHost() { return value("KESTRO_TELEGRAM_API_HOST", KESTRO_DEFAULT_TELEGRAM_API_HOST); }
QString caFile() { return value("KESTRO_CA_FILE", ""); }
QString mainDomain() { return value("KESTRO_MAIN_DOMAIN", KESTRO_DEFAULT_MAIN_DOMAIN); }
QString fallback1Domain() { return value("KESTRO_FALLBACK1_DOMAIN", KESTRO_DEFAULT_FALLBACK1_DOMAIN); }
QString fallback2Domain() { return value("KESTRO_FALLBACK2_DOMAIN", KESTRO_DEFAULT_FALLBACK2_DOMAIN); }

QStringList extraHosts() {
  QStringList out;
  for (const QString& part : value("KESTRO_EXTRA_HOSTS", KESTRO_DEFAULT_EXTRA_HOSTS).split(QLatin1Char(','))) {
    const QString h = part.trimmed().toLower();
    if (!h.isEmpty()) out << h;
  }
  return out;
}

QString mirrorKey() { return value("KESTRO_MIRROR_KEY", KESTRO_DEFAULT_MIRROR_KEY); }
QString geoAUrl() { return value("KESTRO_GEO_A_URL", KESTRO_DEFAULT_GEO_A_URL); }
QString geoBUrl() { return value("KESTRO_GEO_B_URL", KESTRO_DEFAULT_GEO_B_URL); }
QString wgHostSuffix() { return value("KESTRO_WG_HOST_SUFFIX", KESTRO_DEFAULT_WG_HOST_SUFFIX); }
QString tgLinkHost() { return value("KESTRO_TG_LINK_HOST", KESTRO_DEFAULT_TG_LINK_HOST); }
QString coreDir() { return value("KESTRO_CORE_DIR", KESTRO_DEFAULT_CORE_DIR); }

}  // namespace kestro::settings
