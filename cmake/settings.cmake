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
set(KESTRO_MIRROR_KEY "" CACHE STRING "Base64 Ed25519 public key of the mirror list")
set(KESTRO_GEO_A_URL "https://ipwho.is/" CACHE STRING "first geolocation service")
set(KESTRO_GEO_B_URL "https://api.country.is/" CACHE STRING "second geolocation service")
set(KESTRO_WG_HOST_SUFFIX "" CACHE STRING "host suffix of the maker's WireGuard servers")
set(KESTRO_TG_LINK_HOST "t.me" CACHE STRING "Telegram's public link host")
set(KESTRO_CORE_DIR "" CACHE STRING "folder of the tunnel-core executables (empty: core beside the program)")

configure_file(${CMAKE_CURRENT_LIST_DIR}/settings_defaults.h.in
               ${CMAKE_BINARY_DIR}/generated/settings_defaults.h @ONLY)
