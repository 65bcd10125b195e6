#pragma once
// The web apps installed in Chromium browsers (Chrome, Edge, Brave), found in their profile
// folders: a web app runs inside the browser's processes, so it is kept out of the tunnel by
// its site. Only reads; missing, locked or malformed files are passed over.
#include <QList>
#include <QString>
#include <optional>

#include "kit/errors.h"

namespace kestro::webapps {

struct WebApp {
  QString id;       // the 32-letter web-app id (letters a to p)
  QString name;     // as the browser stored it for the app's shortcut
  QString browser;  // "Chrome", "Edge" or "Brave"
  QString icon;     // full path of an icon file to show (PNG preferred, else the shortcut's ICO); may be empty
  std::optional<QString> domain;  // registrable domain of the app's site, none when not found
  bool operator==(const WebApp&) const = default;
};

// Where to look: each browser's user-data folder, searched in order, and (Linux) the folder
// of the desktop entries the browsers write for their web apps.
struct WebAppSources {
  struct Browser {
    QString name;      // "Chrome", "Edge", "Brave"
    QString userData;  // its profiles are the folders inside
    QString launcherPrefix;  // "chrome": launchers named chrome-ID-PROFILE.desktop
  };
  QList<Browser> browsers;
  QString launchers;  // "" where the browsers write none (Windows)
};

// This machine's browsers.
WebAppSources webAppSources();

// A folder that exists could not be listed; the caller keeps what it had.
class WebAppsError : public KestroError {
 public:
  using KestroError::KestroError;
};

// Every web app once (the first browser and profile that has it wins), sorted by name in
// lower case. Throws WebAppsError when a folder cannot be listed.
QList<WebApp> listWebApps(const WebAppSources& sources = webAppSources());

// The registrable domain of an app's site from the browser's sync data (URLs near the app's
// id) and preferences: the candidate with a label equal to the app's name made plain, else
// the first URL near its id; none without one.
std::optional<QString> _domainOf(const QString& id, const QString& name, const QString& syncText, const QString& prefsText);

// A file's bytes, one character per byte; empty on any error.
QString _latin1(const QString& file);

}  // namespace kestro::webapps
