#include "engine/webapp_discovery.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>

#include "engine/webapps.h"
#include "os/apps.h"
#include "os/file_io.h"

namespace kestro::webapps {

namespace {

// Sync tables and logs are a few MiB at most; a larger file is not one of them.
constexpr std::size_t kMaxTextBytes = 32 * 1024 * 1024;
constexpr qsizetype kNearId = 600;
const int kIconSizes[] = {48, 64, 32, 96, 128};

const QRegularExpression& urlPattern() {
  static const QRegularExpression re(QStringLiteral("https?://([a-z0-9.-]+\\.[a-z]{2,})"), QRegularExpression::CaseInsensitiveOption);
  return re;
}

bool validId(const QString& id) {
  static const QRegularExpression re(QStringLiteral("^[a-p]{32}$"));
  return re.match(id).hasMatch();
}

// The folders inside dir by name; none when dir is missing. Throws when it cannot be listed.
QStringList folders(const QString& dir, QDir::Filters kind = QDir::Dirs) {
  const QFileInfo info(dir);
  if (!info.isDir()) return {};
  if (!info.isReadable() || !info.isExecutable()) throw WebAppsError(QStringLiteral("cannot list ") + dir);
  return QDir(dir).entryList(kind | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

QStringList registrables(const QString& text) {
  QStringList out;
  for (auto it = urlPattern().globalMatch(text); it.hasNext();) out << registrable(it.next().captured(1));
  return out;
}

// The candidates near every occurrence of the id.
QStringList syncCandidates(const QString& id, const QString& sync) {
  QStringList out;
  for (qsizetype at = sync.indexOf(id); at >= 0; at = sync.indexOf(id, at + 1)) out << registrables(sync.mid(at, kNearId));
  return out;
}

std::optional<QString> pick(const QString& name, const QStringList& fromSync, const QStringList& fromPrefs) {
  QString key;
  for (const QChar c : name.toLower())
    if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))) key += c;
  if (key.size() >= 3) {
    for (const QStringList* list : {&fromSync, &fromPrefs})
      for (const QString& candidate : *list) {
        QString plain;
        for (const QChar c : candidate)
          if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.'))
            plain += c;
        if (plain.split(QLatin1Char('.')).contains(key)) return candidate;
      }
  }
  if (fromSync.isEmpty()) return std::nullopt;
  return fromSync.first();
}

// The Name of a desktop entry's [Desktop Entry] group; "" without one.
QString desktopName(const QString& file) {
  const QString text = QString::fromUtf8(_latin1(file).toLatin1());
  bool inGroup = false;
  for (QString line : text.split(QLatin1Char('\n'))) {
    line = line.trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      if (inGroup) break;
      inGroup = line == QLatin1String("[Desktop Entry]");
    } else if (inGroup && line.startsWith(QLatin1String("Name")) && line.mid(4).trimmed().startsWith(QLatin1Char('='))) {
      return line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed();
    }
  }
  return {};
}

// What one profile's apps share: read at most once, and only once it has an app.
struct ProfileTexts {
  QString dir;
  bool read = false;
  QString sync;
  QStringList prefsCandidates;

  void load() {
    if (read) return;
    read = true;
    QStringList parts;
    for (const QString& sub : {QStringLiteral("/Sync Data/LevelDB"), QStringLiteral("/Web Applications")}) {
      const QString folder = dir + sub;
      for (const QString& f : folders(folder, QDir::Files))
        if (f.endsWith(QLatin1String(".ldb")) || f.endsWith(QLatin1String(".log"))) parts << _latin1(folder + QLatin1Char('/') + f);
    }
    sync = parts.join(QLatin1Char('\n'));
    prefsCandidates = registrables(_latin1(dir + QStringLiteral("/Preferences")));
  }
};

}  // namespace

WebAppSources webAppSources() {
  WebAppSources s;
  for (const os::BrowserFolder& b : os::browserFolders())
    s.browsers.push_back({QString::fromStdString(b.browser), QDir::fromNativeSeparators(QString::fromStdString(b.userData)),
                          QString::fromStdString(b.launcherPrefix)});
  s.launchers = QDir::fromNativeSeparators(QString::fromStdString(os::webAppLaunchers()));
  return s;
}

QString _latin1(const QString& file) {
  try {
    const auto bytes = os::readRegularFile(QDir::toNativeSeparators(file).toStdString(), kMaxTextBytes);
    if (!bytes) return {};
    return QString::fromLatin1(bytes->data(), qsizetype(bytes->size()));
  } catch (const std::exception&) {
    return {};  // locked, a folder, too large: as if empty
  }
}

std::optional<QString> _domainOf(const QString& id, const QString& name, const QString& syncText, const QString& prefsText) {
  return pick(name, syncCandidates(id, syncText), registrables(prefsText));
}

QList<WebApp> listWebApps(const WebAppSources& sources) {
  QList<WebApp> found;
  QSet<QString> ids;
  static const QRegularExpression crx(QStringLiteral("^_crx_+"));
  for (const WebAppSources::Browser& b : sources.browsers) {
    for (const QString& profile : folders(b.userData)) {
      const QString dir = b.userData + QLatin1Char('/') + profile;
      const QString apps = dir + QStringLiteral("/Web Applications");
      if (!QFileInfo(apps).isDir()) continue;
      ProfileTexts texts{dir};
      // Launchers of this profile's web apps (Linux), by app id: chrome-ID-Default.desktop.
      QHash<QString, QString> launchers;
      if (!sources.launchers.isEmpty() && !b.launcherPrefix.isEmpty()) {
        QString under = profile;
        under.replace(QLatin1Char(' '), QLatin1Char('_'));
        const QRegularExpression named(QStringLiteral("^%1-([a-p]{32})-(%2|%3)\\.desktop$")
                                           .arg(QRegularExpression::escape(b.launcherPrefix), QRegularExpression::escape(profile),
                                                QRegularExpression::escape(under)));
        for (const QString& f : folders(sources.launchers, QDir::Files))
          if (const auto m = named.match(f); m.hasMatch()) launchers.insert(m.captured(1), sources.launchers + QLatin1Char('/') + f);
      }
      auto add = [&](const QString& id, const QString& name, const QString& ico) {
        texts.load();
        QString icon = ico;
        for (int size : kIconSizes) {
          const QString png = apps + QStringLiteral("/Manifest Resources/%1/Icons/%2.png").arg(id).arg(size);
          if (QFileInfo(png).isFile()) {
            icon = png;
            break;
          }
        }
        ids.insert(id);
        found.push_back({id, name, b.name, icon, pick(name, syncCandidates(id, texts.sync), texts.prefsCandidates)});
      };
      for (const QString& folder : folders(apps)) {
        if (!folder.startsWith(QLatin1String("_crx_"))) continue;
        QString id = folder;
        id.remove(crx);
        if (!validId(id) || ids.contains(id)) continue;
        QString ico, name;
        for (const QString& f : folders(apps + QLatin1Char('/') + folder, QDir::Files))
          if (f.toLower().endsWith(QLatin1String(".ico"))) {
            ico = apps + QLatin1Char('/') + folder + QLatin1Char('/') + f;
            name = f.left(f.size() - 4);
            break;
          }
        if (name.isEmpty() && launchers.contains(id)) name = desktopName(launchers.value(id));
        if (name.isEmpty()) continue;
        add(id, name, ico);
      }
      // Apps whose only trace besides their data is the launcher the browser wrote.
      QStringList rest = launchers.keys();
      rest.sort();
      for (const QString& id : rest) {
        if (ids.contains(id)) continue;
        const QString name = desktopName(launchers.value(id));
        if (!name.isEmpty()) add(id, name, QString());
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const WebApp& a, const WebApp& b) { return a.name.toLower() < b.name.toLower(); });
  return found;
}

}  // namespace kestro::webapps
