# Product values of the outside addresses. Each becomes a compiled default that the
# environment variable of the same name overrides at run time (tests point them at loopback).
set(KESTRO_CHECK_HOST "www.gstatic.com" CACHE STRING "connectivity-check host")
set(KESTRO_CHECK_HTTP_URL "" CACHE STRING "plain-HTTP probe URL (empty: http://CHECK_HOST/generate_204)")
set(KESTRO_TRACE_URL "http://1.1.1.1/cdn-cgi/trace" CACHE STRING "second HTTP probe")
set(KESTRO_DNS_PROBE "1.1.1.1:53" CACHE STRING "DNS probe address:port")
set(KESTRO_TELEGRAM_API_HOST "api.telegram.org" CACHE STRING "host of the diagnostics' HTTPS probe")
set(KESTRO_MAIN_DOMAIN "kestro.app" CACHE STRING "backend main domain")
set(KESTRO_FALLBACK1_DOMAIN "kestrovpn.net" CACHE STRING "backend first fallback domain")
set(KESTRO_FALLBACK2_DOMAIN "kestro.cc" CACHE STRING "backend second fallback domain")
set(KESTRO_EXTRA_HOSTS "" CACHE STRING "extra backend hosts, comma separated")
# Fixed addresses of the backend domains, used when the system resolver gives nothing usable
# (comma separated; the CDN addresses that front each domain).
set(KESTRO_MAIN_DOMAIN_IPS "104.21.32.64,172.67.176.32" CACHE STRING "fixed addresses of the main domain")
set(KESTRO_FALLBACK1_DOMAIN_IPS "185.199.110.54" CACHE STRING "fixed address of the first fallback domain")
set(KESTRO_FALLBACK2_DOMAIN_IPS "104.21.80.17,172.67.192.17" CACHE STRING "fixed addresses of the second fallback domain")
# Edge addresses of the CDN that any fronted backend host can be reached through.
set(KESTRO_CDN_EDGES "104.16.132.229,104.16.133.229,104.18.32.47,104.18.33.47,172.64.155.249,172.64.154.249,162.159.136.234,162.159.137.234"
    CACHE STRING "CDN edge addresses, comma separated")
set(KESTRO_CDN_RANGES "104.16.0.0/12,172.64.0.0/13,188.114.96.0/20,162.158.0.0/15,141.101.64.0/18,108.162.192.0/18,190.93.240.0/20,198.41.128.0/17,173.245.48.0/20"
    CACHE STRING "address ranges of the CDN, comma separated")
set(KESTRO_DOH_URLS "https://1.1.1.1/dns-query,https://8.8.8.8/resolve,https://1.0.0.1/dns-query,https://8.8.4.4/resolve,https://9.9.9.9:5053/dns-query,https://149.112.112.112:5053/dns-query"
    CACHE STRING "DNS-over-HTTPS endpoints (JSON API), comma separated")
set(KESTRO_MIRRORS_PATH "/api/app/mirrors" CACHE STRING "URL path of the signed mirror list")
set(KESTRO_BACKEND_PORT "443" CACHE STRING "HTTPS port of the backend hosts")
set(KESTRO_MIRROR_KEY "" CACHE STRING "Base64 Ed25519 public key of the mirror list")
# A answers {"country": "DE"}; B answers country_code, and ip, country and city when asked
# with ?fields=ip,country,country_code,city.
set(KESTRO_GEO_A_URL "https://api.country.is/" CACHE STRING "first geolocation service (field country)")
set(KESTRO_GEO_B_URL "https://ipwho.is/" CACHE STRING "second geolocation service (field country_code)")
set(KESTRO_WG_HOST_SUFFIX "" CACHE STRING "host suffix of the maker's WireGuard servers")
set(KESTRO_TG_LINK_HOST "t.me" CACHE STRING "Telegram's public link host")
set(KESTRO_CORE_DIR "" CACHE STRING "folder of the tunnel-core executables (empty: PREFIX/lib/kestro/core when installed, else core beside the program)")

# The build number sent with the version ("0.1.0+BUILD"); release builds set it.
set(KESTRO_BUILD_NUMBER "1" CACHE STRING "build number of this build")

configure_file(${CMAKE_CURRENT_LIST_DIR}/settings_defaults.h.in
               ${CMAKE_BINARY_DIR}/generated/settings_defaults.h @ONLY)
