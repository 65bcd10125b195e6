/*
 * Resolves the app's service addresses and a few switches from environment variables, with
 * KESTRO_DEFAULT_ constants behind them. Every lookup ends in value(); list() splits its result,
 * and the probe URLs are built on checkHost(). Nothing is cached, so a changed variable shows in
 * the next call.
 */
#include "kit/settings.h"

#include "settings_defaults.h"

namespace kestro::settings {

QString value(const char* name, const char* fallback) {
  // qgetenv gives an empty array for an unset variable too, so setting one to nothing cannot blank
  // out a default.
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

// Unlike the plain probe, this keeps the port checkHost() carries.
QString checkHttpsUrl() { return QStringLiteral("https://") + checkHost() + QStringLiteral("/generate_204"); }
QString traceUrl() { return value("KESTRO_TRACE_URL", KESTRO_DEFAULT_TRACE_URL); }
QString dnsProbe() { return value("KESTRO_DNS_PROBE", KESTRO_DEFAULT_DNS_PROBE); }
QString telegramApiHost() { return value("KESTRO_TELEGRAM_API_HOST", KESTRO_DEFAULT_TELEGRAM_API_HOST); }
QString caFile() { return value("KESTRO_CA_FILE", ""); }
QString mainDomain() { return value("KESTRO_MAIN_DOMAIN", KESTRO_DEFAULT_MAIN_DOMAIN); }
QString fallback1Domain() { return value("KESTRO_FALLBACK1_DOMAIN", KESTRO_DEFAULT_FALLBACK1_DOMAIN); }
QString fallback2Domain() { return value("KESTRO_FALLBACK2_DOMAIN", KESTRO_DEFAULT_FALLBACK2_DOMAIN); }

QStringList list(const char* name, const char* fallback) {
  QStringList out;
  for (const QString& part : value(name, fallback).split(QLatin1Char(','))) {
    const QString v = part.trimmed();
    // Splitting an empty string yields one empty part; without this test an empty setting would
    // give a list of one blank entry.
    if (!v.isEmpty()) out << v;
  }
  return out;
}

QStringList extraHosts() {
  QStringList out = list("KESTRO_EXTRA_HOSTS", KESTRO_DEFAULT_EXTRA_HOSTS);
  // Host names ignore case, so defaults and overrides alike are brought to one form.
  for (QString& h : out) h = h.toLower();
  return out;
}

QString mirrorKey() { return value("KESTRO_MIRROR_KEY", KESTRO_DEFAULT_MIRROR_KEY); }
QString mirrorsPath() { return value("KESTRO_MIRRORS_PATH", KESTRO_DEFAULT_MIRRORS_PATH); }
int backendPort() {
  bool ok = false;
  const int port = value("KESTRO_BACKEND_PORT", KESTRO_DEFAULT_BACKEND_PORT).toInt(&ok);
  // Text that is no number or is out of range gives 443, not the built-in default: "8443" stays
  // 8443, "70000" becomes 443.
  return ok && port > 0 && port < 65536 ? port : 443;
}
QStringList mainDomainIps() { return list("KESTRO_MAIN_DOMAIN_IPS", KESTRO_DEFAULT_MAIN_DOMAIN_IPS); }
QStringList fallback1DomainIps() { return list("KESTRO_FALLBACK1_DOMAIN_IPS", KESTRO_DEFAULT_FALLBACK1_DOMAIN_IPS); }
QStringList fallback2DomainIps() { return list("KESTRO_FALLBACK2_DOMAIN_IPS", KESTRO_DEFAULT_FALLBACK2_DOMAIN_IPS); }
QStringList cdnEdges() { return list("KESTRO_CDN_EDGES", KESTRO_DEFAULT_CDN_EDGES); }
QStringList cdnRanges() { return list("KESTRO_CDN_RANGES", KESTRO_DEFAULT_CDN_RANGES); }
QStringList dohUrls() { return list("KESTRO_DOH_URLS", KESTRO_DEFAULT_DOH_URLS); }
QString geoAUrl() { return value("KESTRO_GEO_A_URL", KESTRO_DEFAULT_GEO_A_URL); }
QString geoBUrl() { return value("KESTRO_GEO_B_URL", KESTRO_DEFAULT_GEO_B_URL); }
QString wgHostSuffix() { return value("KESTRO_WG_HOST_SUFFIX", KESTRO_DEFAULT_WG_HOST_SUFFIX); }
QString tgLinkHost() { return value("KESTRO_TG_LINK_HOST", KESTRO_DEFAULT_TG_LINK_HOST); }
QString coreDir() { return value("KESTRO_CORE_DIR", KESTRO_DEFAULT_CORE_DIR); }
// Any non-empty text counts as set, even "0".
bool uiTestRun() { return !value("KESTRO_UI_TEST", "").isEmpty(); }

}  // namespace kestro::settings
