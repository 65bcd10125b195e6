#pragma once
// Every key of the two stores, with its type and default: the one place that spells them.
// The preference store (Prefs) holds plain settings; the secure store holds secrets and
// records with credentials. Readers and writers name a key from here, never a string.
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace kestro {

// A preference of type T (bool, qint64, QString or QStringList) and its value when unset.
template <class T>
struct PrefKey {
  QString name;
  T fallback{};
};

// A value of the secure store.
struct SecretKey {
  QString name;
};

namespace keys {

// ---- preference store
inline const PrefKey<QString> language{QStringLiteral("lang"), QStringLiteral("fa")};
// "dark" or "light"; anything else is light.
inline const PrefKey<QString> theme{QStringLiteral("theme"), QStringLiteral("light")};
inline const PrefKey<bool> proxyOnly{QStringLiteral("proxy_only"), false};
inline const PrefKey<bool> killSwitch{QStringLiteral("kill_switch"), false};
inline const PrefKey<bool> smart{QStringLiteral("smart"), true};
inline const PrefKey<bool> autoConnect{QStringLiteral("auto_connect"), false};
// The bypass entries, sorted.
inline const PrefKey<QStringList> bypass{QStringLiteral("bypass"), {}};
// Whether the app starts at log-in; unset until the first start chose for the user.
inline const PrefKey<bool> winAutostart{QStringLiteral("win_autostart"), false};
// The id of the chosen service; unset: the first.
inline const PrefKey<qint64> service{QStringLiteral("service"), 0};
// The latency tester's Xray while it runs ({"pid", "image"}), so that a later run ends one
// left behind by a crash instead of measuring through it.
inline const PrefKey<QString> pingCore{QStringLiteral("ping_core"), QString()};
// The last address a WireGuard host resolved to, the fallback when a look-up fails.
inline PrefKey<QString> wgAddress(const QString& host) { return {QStringLiteral("wg_ip_") + host, QString()}; }
// The learned exit countries of WireGuard servers: a JSON object of "host:port" → two letters.
inline const PrefKey<QString> wgExitCc{QStringLiteral("wg_exit_cc"), QString()};

// Keys of the service warnings the user closed (id|f or l|expires_at|total).
inline const PrefKey<QStringList> closedBanners{QStringLiteral("closed_banners"), {}};
// Ids of the promotional banners the user closed, the 30 newest.
inline const PrefKey<QStringList> closedPromo{QStringLiteral("closed_promo"), {}};
// The highest backend notice id already handled; unset before the first fetch.
inline const PrefKey<qint64> noticesSeen{QStringLiteral("notices_seen"), 0};

// Self-update: when the last check reached the network (ms since the epoch); a version put
// off and a version announced by a toast ("CODE:UNTIL"); the installer started from this
// build ("BUILD:CONNECTED:TIME", CONNECTED "true" or "false").
inline const PrefKey<qint64> updateCheckedAt{QStringLiteral("update_checked_at"), 0};
inline const PrefKey<QString> updateLater{QStringLiteral("update_later"), QString()};
inline const PrefKey<QString> updateToasted{QStringLiteral("update_toasted"), QString()};
inline const PrefKey<QString> updateInstalling{QStringLiteral("update_installing"), QString()};

// The backend host that last answered a request; empty: none.
inline const PrefKey<QString> netHost{QStringLiteral("net_host"), QString()};
// When the main domain was last given a full chance (ms since the epoch).
inline const PrefKey<qint64> netMainAt{QStringLiteral("net_main_at"), 0};
// The signed mirror document as received: JSON text of {"payload", "sig"}.
inline const PrefKey<QString> netMirrors{QStringLiteral("net_mirrors"), QString()};
// When the mirror list was last fetched (ms since the epoch).
inline const PrefKey<qint64> netMirrorsAt{QStringLiteral("net_mirrors_at"), 0};

// This installation's random id (22 characters of URL-safe Base64), sent with every API call.
inline const PrefKey<QString> appInstallId{QStringLiteral("app_install_id"), QString()};
// The account record of the last GET /app/me, as JSON text.
inline const PrefKey<QString> meCache{QStringLiteral("me_cache"), QString()};
// WireGuard services the user removed from view: a JSON object of id → signature.
inline const PrefKey<QString> wgHidden{QStringLiteral("wg_hidden"), QString()};

// ---- secure store
inline const SecretKey appToken{QStringLiteral("app_token")};  // the sign-in token
inline const SecretKey oldSession{QStringLiteral("session")};  // an older version's token, deleted with it
// The account's services of the last fetch, before hiding and expiry (JSON array).
inline const SecretKey servicesCache{QStringLiteral("services_cache")};
inline const SecretKey serverLink{QStringLiteral("server_link")};  // the user's chosen server
inline const SecretKey liveLink{QStringLiteral("live_link")};      // the server of the last start
inline const SecretKey wgGood{QStringLiteral("wg_good")};          // the WireGuard server that last carried traffic
inline const SecretKey liveRecord{QStringLiteral("win_live")};     // the running connection's record
inline const SecretKey localServices{QStringLiteral("local_services")};  // the local configs
// A local-configs value that did not decode, kept aside under the time it was found.
inline SecretKey localServicesDamaged(const QString& stamp) { return {QStringLiteral("local_services_damaged_") + stamp}; }

// Secure keys that earlier versions kept in the preference store; a read moves them over.
inline bool isLegacySecret(const QString& name) {
  return name == serverLink.name || name == liveLink.name || name == wgGood.name || name == liveRecord.name;
}

}  // namespace keys

}  // namespace kestro
