#pragma once
// Addresses of outside services: the product's values, overridable through the
// environment variable of the same name (tests point them at loopback servers).
// Nothing else in the app reads these variables.
#include <QString>
#include <QStringList>

namespace kestro::settings {

QString checkHost();        // KESTRO_CHECK_HOST, may carry ":port"
QString checkHttpUrl();     // KESTRO_CHECK_HTTP_URL
QString checkHttpsUrl();    // https://CHECK_HOST/generate_204
QString traceUrl();         // KESTRO_TRACE_URL
QString dnsProbe();         // KESTRO_DNS_PROBE, address:port
QString telegramApiHost();  // KESTRO_TELEGRAM_API_HOST
QString caFile();           // KESTRO_CA_FILE (tests only), empty when unset
QString mainDomain();       // KESTRO_MAIN_DOMAIN
QString fallback1Domain();  // KESTRO_FALLBACK1_DOMAIN
QString fallback2Domain();  // KESTRO_FALLBACK2_DOMAIN
QStringList extraHosts();   // KESTRO_EXTRA_HOSTS: comma separated, trimmed, lower-cased
QString mirrorKey();        // KESTRO_MIRROR_KEY
QString mirrorsPath();      // KESTRO_MIRRORS_PATH: URL path of the signed mirror list
int backendPort();          // KESTRO_BACKEND_PORT: HTTPS port of the backend hosts (443)
// Fixed addresses of a backend domain, used when the system resolver gives nothing usable:
// KESTRO_MAIN_DOMAIN_IPS, KESTRO_FALLBACK1_DOMAIN_IPS, KESTRO_FALLBACK2_DOMAIN_IPS.
QStringList mainDomainIps();
QStringList fallback1DomainIps();
QStringList fallback2DomainIps();
QStringList cdnEdges();     // KESTRO_CDN_EDGES: edge addresses of the CDN
QStringList cdnRanges();    // KESTRO_CDN_RANGES: the CDN's address ranges, "a.b.c.d/n"
QStringList dohUrls();      // KESTRO_DOH_URLS: DNS-over-HTTPS endpoints (JSON API)
QString geoAUrl();          // KESTRO_GEO_A_URL
QString geoBUrl();          // KESTRO_GEO_B_URL
QString wgHostSuffix();     // KESTRO_WG_HOST_SUFFIX
QString tgLinkHost();       // KESTRO_TG_LINK_HOST
QString coreDir();          // KESTRO_CORE_DIR, empty: the installation's lib/kestro/core, or "core" beside the program (cores::coreFolder)
// KESTRO_UI_TEST: set by the tools that run the views on sample data (screenshots, the views'
// tests): the views then fetch nothing from the backend of their own accord.
bool uiTestRun();

// The value of one KESTRO_ variable, or the fallback when it is unset or empty.
QString value(const char* name, const char* fallback);
// The same split at commas: entries trimmed, empty ones dropped.
QStringList list(const char* name, const char* fallback);

}  // namespace kestro::settings
