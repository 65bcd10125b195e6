#pragma once
// How services and servers are presented: categories, emoji, WireGuard titles and flags.
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include "kit/json.h"
#include "engine/server.h"

namespace kestro {

// How services and servers are presented: categories (the tabs of services), emoji, WireGuard
// titles and flags. A service is its JSON record.
namespace servers {

// True when the service's `protocol` is "wireguard".
bool isWireguard(const Json& service);
// "wg", "mine", "v2" or the service's type without emoji.
QString categoryOf(const Json& service);
// Distinct categories in the order the services first show them, "wg" always last.
QStringList categories(const QList<Json>& services);
// The same for records held by pointer (the services list).
QStringList recordCategories(const std::vector<std::shared_ptr<Json>>& services);

// Emoji here: U+1F300..U+1FAFF, U+2600..U+27BF and U+2B50; flag letters are not emoji.
bool isEmoji(char32_t cp);
// The first emoji of a service type, or the shield when it has none.
QString emojiOf(const QString& type);
// The text without emoji (and their joiners and variation selectors), trimmed.
QString withoutEmoji(const QString& text);
// The title of a WireGuard service, cleaned of "wireguard", "config" and "kestro".
QString wgTitle(const QString& name);

// The first flag (two regional-indicator letters) of a name, or the globe.
QString flagOf(const QString& name);
// The flag a server is shown with. A WireGuard server's name may carry a flag that says
// nothing about where its traffic leaves, so it shows the globe until its exit is learned.
QString serverFlag(const Server& server);
// The name without its first flag; a name that is only a flag stays as it is.
QString withoutFlag(const QString& name);
// The flag of a two-letter country code.
QString flag(QStringView code);
// The two-letter code of the first flag in a text, none without one.
std::optional<QString> ccOfFlag(const std::optional<QString>& text);

inline const QString kGlobe = QStringLiteral("\U0001F310");

}  // namespace servers

}  // namespace kestro
