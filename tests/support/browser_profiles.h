#pragma once
// Chromium profile folders in the shape the browsers leave them, made for tests and benchmarks:
// Preferences, the Web Applications folder (one _crx_ folder per app with its shortcut's ICO,
// manifest icons by size) and the sync database's log, which mentions each app's start URL
// next to its id among binary record framing.
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QList>
#include <QString>

namespace kestro::test {

struct FakeWebApp {
  QString id;
  QString name;
  QString startUrl;         // "" leaves it out of the sync data
  QList<int> iconSizes;     // manifest icons written as SIZE.png
  bool ico = true;          // the shortcut's NAME.ico in the _crx_ folder
  QString folderPrefix = QStringLiteral("_crx_");
};

inline void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

// A small PNG of one colour, as a browser stores an app's icon.
inline QByteArray iconPng(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(QColor::fromHsv(size * 7 % 360, 160, 200));
  QByteArray out;
  QBuffer buffer(&out);
  image.save(&buffer, "PNG");
  return out;
}

// A 32-letter web-app id (letters a to p) made from a number.
inline QString appId(int n) {
  QString id;
  for (int i = 0; i < 32; ++i) id += QChar(u'a' + ((n >> (i % 8 * 4)) + i) % 16);
  return id;
}

// Writes the profile folder; `preferences` is the Preferences file as it stands.
inline void writeProfile(const QString& profile, const QList<FakeWebApp>& apps, const QByteArray& preferences) {
  writeFile(profile + "/Preferences", preferences);
  QByteArray log("\x8f\x12\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00", 12);
  for (const FakeWebApp& a : apps) {
    const QString web = profile + "/Web Applications";
    if (a.ico) writeFile(web + "/" + a.folderPrefix + a.id + "/" + a.name + ".ico", QByteArray("\x00\x00\x01\x00", 4));
    else QDir().mkpath(web + "/" + a.folderPrefix + a.id);
    for (int size : a.iconSizes)
      writeFile(web + "/Manifest Resources/" + a.id + "/Icons/" + QString::number(size) + ".png", iconPng(size));
    if (!a.startUrl.isEmpty())
      log += QByteArray("\x01\x1f", 2) + "web_apps-dt-" + a.id.toLatin1() + QByteArray("\x12\x9a\x01\n", 4) + a.id.toLatin1() +
             QByteArray("\x12\x2a", 2) + a.startUrl.toUtf8() + QByteArray("\x1a\x05", 2) + a.name.toUtf8() +
             QByteArray("\xff\x00\xfe", 3);
  }
  writeFile(profile + "/Sync Data/LevelDB/000003.log", log);
  writeFile(profile + "/Sync Data/LevelDB/CURRENT", "MANIFEST-000001\n");
}

}  // namespace kestro::test
