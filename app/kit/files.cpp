#include "kit/files.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include "os/data_dir.h"
#include "os/file_access.h"

namespace kestro {

QString dataDirPath() { return osPath(os::dataDirPath()); }

QString dataDir() {
  const QString dir = dataDirPath();
  makePrivateDir(dir);
  return dir;
}

void makePrivateDir(const QString& dir) {
  QDir().mkpath(dir);
  os::makeOwnerOnly(QDir::toNativeSeparators(dir).toStdString());
}

QString dataPath(const QString& name) { return dataDirPath() + QLatin1Char('/') + name; }

void makePrivate(const QString& path) { os::makeOwnerOnly(QDir::toNativeSeparators(path).toStdString()); }

QString osPath(const std::string& nativePath) { return QDir::cleanPath(QString::fromStdString(nativePath)); }

void writeFileAtomic(const QString& path, const QByteArray& bytes) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) throw FileError(QStringLiteral("cannot write %1: %2").arg(path, f.errorString()));
  if (f.write(bytes) != bytes.size() || !f.commit())
    throw FileError(QStringLiteral("cannot write %1: %2").arg(path, f.errorString()));
  makePrivate(path);
}

QByteArray readFileLimited(const QString& path, qint64 maxBytes) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw FileError(QStringLiteral("cannot read %1: %2").arg(path, f.errorString()));
  if (f.size() > maxBytes) throw FileError(QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes));
  QByteArray data = f.read(maxBytes + 1);
  if (data.size() > maxBytes) throw FileError(QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes));
  return data;
}

}  // namespace kestro
