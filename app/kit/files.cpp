/*
 * Carries file operations from Qt types to the os layer and back. Paths go out with the platform's
 * separators and return through osPath() in Qt's form, and a FileIoError is rethrown as FileError
 * so that callers meet one error family.
 */
#include "kit/files.h"

#include <QDir>
#include <QFile>

#include "os/data_dir.h"
#include "os/file_access.h"
#include "os/file_io.h"

namespace kestro {

QString dataDirPath() { return osPath(os::dataDirPath()); }

QString dataDir() {
  const QString dir = dataDirPath();
  // Runs on every call, so a directory deleted while the app is running is made again.
  makePrivateDir(dir);
  return dir;
}

void makePrivateDir(const QString& dir) {
  // The folder has to exist before its permissions can be narrowed.
  QDir().mkpath(dir);
  os::makeOwnerOnly(QDir::toNativeSeparators(dir).toStdString());
}

QString dataPath(const QString& name) { return dataDirPath() + QLatin1Char('/') + name; }

void makePrivate(const QString& path) { os::makeOwnerOnly(QDir::toNativeSeparators(path).toStdString()); }

QString osPath(const std::string& nativePath) { return QDir::cleanPath(QString::fromStdString(nativePath)); }

namespace {
std::string native(const QString& path) { return QDir::toNativeSeparators(path).toStdString(); }
}  // namespace

void writeFileAtomic(const QString& path, const QByteArray& bytes) {
  try {
    // The view borrows the caller's bytes without copying, which is enough because they outlive
    // this call.
    os::replaceFile(native(path), std::string_view(bytes.constData(), std::size_t(bytes.size())));
  } catch (const os::FileIoError& e) {
    throw FileError(QString::fromStdString(e.what()));
  }
}

QByteArray readFileLimited(const QString& path, qint64 maxBytes) {
  std::optional<std::string> bytes;
  try {
    bytes = os::readRegularFile(native(path), std::size_t(maxBytes));
  } catch (const os::FileIoError& e) {
    throw FileError(QString::fromStdString(e.what()));
  }
  // A missing file arrives as nullopt instead of an exception; an empty file is a valid empty
  // result.
  if (!bytes) throw FileError(QStringLiteral("cannot read %1: no such file").arg(path));
  return QByteArray(bytes->data(), qsizetype(bytes->size()));
}

void createPrivateFile(const QString& path) {
  try {
    os::createPrivateFile(native(path));
  } catch (const os::FileIoError& e) {
    throw FileError(QString::fromStdString(e.what()));
  }
}

}  // namespace kestro
