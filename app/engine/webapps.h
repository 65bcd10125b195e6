#pragma once
// Bypass entries: how they are built, recognised and cleaned. Pure functions on texts.
#include <QString>
#include <optional>

namespace kestro::webapps {

// Program entries are executable file names: the only entries without ":".
bool isProgramEntry(const QString& entry);
QString siteEntry(const QString& domain);
QString webAppEntry(const QString& appId, const QString& domain);
// The app id of a "webapp:" entry, none for any other text.
std::optional<QString> webAppIdOf(const QString& entry);
// The domain a "site:" or "webapp:" entry routes direct; none for other entries.
std::optional<QString> domainOf(const QString& entry);
// A domain as the user typed it (scheme, www., port, path and all) made clean; none when it is no site address.
std::optional<QString> cleanDomain(const QString& text);
// The brand keyword of a domain ("name" of name.tld and host.name.co.cc), none when shorter than 5.
std::optional<QString> brandOf(const QString& domain);
// Launchers of installed browser web apps, which never act as program entries.
bool isBrowserProxy(const QString& exe);
// The registrable domain of a host name, lower case (b.co.cc of a.b.co.cc).
QString registrable(const QString& host);

}  // namespace kestro::webapps
