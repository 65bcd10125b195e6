/*
 * Puts the service's files in its install folder and hands the result to the system. A full
 * install stops a running service, copies the programs and libraries, writes the text files, and
 * registers the service last, when everything it needs is in place. With another root only the
 * files are laid out below it, and the running system's service is left alone. Failed steps in the
 * helpers end as an InstallError, while successful ones add lines to the list returned to the
 * caller.
 */
#include "install.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "kit/files.h"
#include "os/file_access.h"
#include "os/platform.h"
#include "os/service_paths.h"
#include "os/service_system.h"

namespace kestro {

namespace {

std::string native(const QString& path) { return QDir::toNativeSeparators(path).toStdString(); }

// With root "/tmp/pkg", "/opt/x" becomes "/tmp/pkg/opt/x"; cleanPath folds the doubled slash.
QString under(const QString& root, const QString& path) {
  if (root.isEmpty() || root == QLatin1String("/")) return path;
  // "C:\Program Files\Kestro" below another root: without the drive.
  return QDir::cleanPath(root + QLatin1Char('/') + QDir::fromNativeSeparators(QString::fromStdString(os::withoutDrive(native(path)))));
}

void makeDir(const QString& dir) {
  if (!QDir().mkpath(dir)) throw InstallError(QStringLiteral("cannot create ") + dir);
  os::makeReadableByAll(native(dir), true);
}

// Copies beside the target and renames over it, so a running program keeps its old file.
void copyProgram(const QString& from, const QString& to) {
  // The canonical path is empty for a file that does not exist, and resolves links, so the
  // comparison below recognises the same file under two names.
  const QString source = QFileInfo(from).canonicalFilePath();
  if (source.isEmpty()) throw InstallError(QStringLiteral("missing: ") + from);
  if (source == QFileInfo(to).canonicalFilePath()) return;  // repair run from the installed copy
  const QString temp = to + QStringLiteral(".new");
  // QFile::copy does not overwrite, so a leftover from an interrupted run would make it fail.
  QFile::remove(temp);
  if (!QFile::copy(source, temp)) throw InstallError(QStringLiteral("cannot copy %1 to %2").arg(source, temp));
  os::makeReadableByAll(native(temp), true);
  // QFile::rename refuses an existing target. A failed removal is not checked here because the
  // rename then fails and reports it.
  QFile::remove(to);
  if (!QFile::rename(temp, to)) throw InstallError(QStringLiteral("cannot replace ") + to);
}

void writeText(const QString& path, const QString& text) {
  try {
    writeFileAtomic(path, text.toUtf8());
  } catch (const FileError& e) {
    throw InstallError(e.message());
  }
  os::makeReadableByAll(native(path), false);
}

QString appDirRecord(const QString& installDir) { return installDir + QStringLiteral("/app-folder.txt"); }

// The user who asked may use the service, which is registered with the system and (re)started.
QStringList letInAndStart() {
  QStringList done;
  try {
    for (const std::string& line : svc::authoriseInstallingUser()) done << QString::fromStdString(line);
    done << QString::fromStdString(svc::registerService());
  } catch (const NativeError& e) {
    throw InstallError(QString::fromUtf8(e.what()));
  }
  return done;
}

}  // namespace

// Empty when there is no readable record. Trimming drops the newline that install() writes after
// the path.
QString installedAppDir() {
  QFile f(appDirRecord(osPath(serviceInstallDir())));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.read(4096)).trimmed();
}

// Copies nothing: the files must already be in place.
QStringList repairPackaged() { return letInAndStart(); }

QStringList install(const InstallOptions& o) {
  QStringList done;
  const bool machine = o.root.isEmpty() || o.root == QLatin1String("/");
  const QString dir = under(o.root, osPath(serviceInstallDir()));
  const QString target = dir + QLatin1Char('/') + QString::fromStdString(serviceProgramName());
  const QString core = dir + QStringLiteral("/core/") + QFileInfo(o.singbox).fileName();

  if (machine && svc::stopInstalledService()) done << QStringLiteral("stopped the service");
  makeDir(dir);
  makeDir(dir + QStringLiteral("/core"));
  copyProgram(o.serviceProgram, target);
  done << QStringLiteral("copied ") + target;
  copyProgram(o.singbox, core);
  done << QStringLiteral("copied ") + core;
  for (const std::string& found : svc::bundledLibraries(native(QCoreApplication::applicationDirPath()))) {
    const QString lib = osPath(found);
    const QString to = dir + QLatin1Char('/') + QFileInfo(lib).fileName();
    copyProgram(lib, to);
    done << QStringLiteral("copied ") + to;
  }
  writeText(appDirRecord(dir), QDir::cleanPath(o.appDir) + QLatin1Char('\n'));

  // The unit's path moves below the root, but its text is written unchanged.
  if (const auto unit = svc::serviceUnit()) {
    const QString file = under(o.root, osPath(unit->path));
    makeDir(QFileInfo(file).absolutePath());
    writeText(file, QString::fromStdString(unit->text));
    done << QStringLiteral("wrote ") + file;
  }
  if (machine) done << letInAndStart();
  return done;
}

}  // namespace kestro
