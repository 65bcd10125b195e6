#include "kit/files.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace kestro {

QString dataDirPath() {
  const QByteArray local = qgetenv("LOCALAPPDATA");
  if (!local.isEmpty()) return QDir::cleanPath(QString::fromLocal8Bit(local) + QStringLiteral("/Kestro"));
#ifdef Q_OS_WIN
  return QDir::cleanPath(QDir::tempPath() + QStringLiteral("/Kestro"));
#else
  QString base = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.local/share");
  return QDir::cleanPath(base + QStringLiteral("/Kestro"));
#endif
}

QString dataDir() {
  const QString dir = dataDirPath();
  makePrivateDir(dir);
  return dir;
}

void makePrivateDir(const QString& dir) {
  QDir().mkpath(dir);
#ifndef Q_OS_WIN
  QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
#endif
}

QString dataPath(const QString& name) { return dataDirPath() + QLatin1Char('/') + name; }

void makePrivate(const QString& path) {
#ifndef Q_OS_WIN
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
#else
  Q_UNUSED(path);
#endif
}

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
