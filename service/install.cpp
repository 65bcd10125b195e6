#include "install.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "kit/files.h"
#include "os/platform.h"
#include "os/service_paths.h"

#ifdef Q_OS_WIN
#include "os/native.h"
#include "os/win32/service_host.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestro {

namespace {

const char* const kServiceName = "KestroService";
const char* const kDisplayName = "Kestro connection service";
const char* const kUnitName = "kestro-service.service";

std::string native(const QString& path) { return QDir::toNativeSeparators(path).toStdString(); }

QString under(const QString& root, const QString& path) {
  if (root.isEmpty() || root == QLatin1String("/")) return path;
  // "C:\Program Files\Kestro" below another root: without the drive.
  return QDir::cleanPath(root + QLatin1Char('/') + QDir::fromNativeSeparators(QString::fromStdString(os::withoutDrive(native(path)))));
}

void makeDir(const QString& dir) {
  if (!QDir().mkpath(dir)) throw InstallError(QStringLiteral("cannot create ") + dir);
#ifndef Q_OS_WIN
  ::chmod(QFile::encodeName(dir).constData(), 0755);
#endif
}

// Copies beside the target and renames over it, so a running program keeps its old file.
void copyProgram(const QString& from, const QString& to) {
  const QString source = QFileInfo(from).canonicalFilePath();
  if (source.isEmpty()) throw InstallError(QStringLiteral("missing: ") + from);
  if (source == QFileInfo(to).canonicalFilePath()) return;  // repair run from the installed copy
  const QString temp = to + QStringLiteral(".new");
  QFile::remove(temp);
  if (!QFile::copy(source, temp)) throw InstallError(QStringLiteral("cannot copy %1 to %2").arg(source, temp));
#ifndef Q_OS_WIN
  ::chmod(QFile::encodeName(temp).constData(), 0755);
#endif
  QFile::remove(to);
  if (!QFile::rename(temp, to)) throw InstallError(QStringLiteral("cannot replace ") + to);
}

void writeText(const QString& path, const QString& text) {
  try {
    writeFileAtomic(path, text.toUtf8());
  } catch (const FileError& e) {
    throw InstallError(e.message());
  }
#ifndef Q_OS_WIN
  ::chmod(QFile::encodeName(path).constData(), 0644);
#endif
}

QString appDirRecord(const QString& installDir) { return installDir + QStringLiteral("/app-folder.txt"); }

#ifndef Q_OS_WIN
void systemctl(const QStringList& args) {
  const QString exe = QStandardPaths::findExecutable(QStringLiteral("systemctl"));
  if (exe.isEmpty())
    throw InstallError(QStringLiteral("systemctl was not found: the files are installed, but the service is not "
                                      "registered or started (this system does not run systemd)"));
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(exe, args);
  if (!p.waitForFinished(60'000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
    throw InstallError(QStringLiteral("systemctl %1 failed: %2").arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(p.readAll()).trimmed()));
}
#endif

// Libraries the service needs that the system does not hold, copied beside it. On Linux there
// are none: our layers are linked in, and Qt comes from the system's own folders.
QStringList libraries() {
#ifdef Q_OS_WIN
  QStringList out;
  const QDir dir(QCoreApplication::applicationDirPath());
  for (const QString& name : dir.entryList({QStringLiteral("*.dll")}, QDir::Files)) out << dir.filePath(name);
  return out;
#else
  return {};
#endif
}

}  // namespace

QString systemdUnit() {
  return QStringLiteral(
             "[Unit]\n"
             "Description=%1\n"
             "After=network.target\n"
             "\n"
             "[Service]\n"
             "ExecStart=%2\n"
             "Restart=on-failure\n"
             "RestartSec=2\n"
             "TimeoutStopSec=10\n"
             "\n"
             "[Install]\n"
             "WantedBy=multi-user.target\n")
      .arg(QString::fromLatin1(kDisplayName), osPath(installedServicePath()));
}

QStringList productClients(const QString& appDir) {
  if (appDir.isEmpty()) return {};
  return {appDir + QLatin1Char('/') + QString::fromStdString(os::programFileName("kestro")),
          appDir + QLatin1Char('/') + QString::fromStdString(os::programFileName("kestro-cli"))};
}

QString installedAppDir() {
  QFile f(appDirRecord(osPath(serviceInstallDir())));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.read(4096)).trimmed();
}

QStringList install(const InstallOptions& o) {
  QStringList done;
  const bool machine = o.root.isEmpty() || o.root == QLatin1String("/");
  const QString dir = under(o.root, osPath(serviceInstallDir()));
  const QString target = dir + QLatin1Char('/') + QString::fromStdString(serviceProgramName());
  const QString core = dir + QStringLiteral("/core/") + QFileInfo(o.singbox).fileName();

#ifdef Q_OS_WIN
  // The running service holds its program open; it stops before the copy.
  if (machine && svc::stopService(kServiceName)) done << QStringLiteral("stopped the service");
  // A stuck one that did not stop is ended.
  if (machine)
    if (const auto owner = tcpListener("127.0.0.1", kServicePort); owner && owner->pid > 0) {
      const auto image = processPath(owner->pid);
      if (image && os::samePathName(*image, installedServicePath()))
        kill(owner->pid);
    }
#endif
  makeDir(dir);
  makeDir(dir + QStringLiteral("/core"));
  copyProgram(o.serviceProgram, target);
  done << QStringLiteral("copied ") + target;
  copyProgram(o.singbox, core);
  done << QStringLiteral("copied ") + core;
#ifdef Q_OS_WIN
  const QString libDir = dir;
#else
  const QString libDir = dir + QStringLiteral("/lib");
  makeDir(libDir);
#endif
  for (const QString& lib : libraries()) {
    // Under the name the loader looks for (the link, not its target's versioned name).
    const QString to = libDir + QLatin1Char('/') + QFileInfo(lib).fileName();
    copyProgram(lib, to);
    done << QStringLiteral("copied ") + to;
  }
  writeText(appDirRecord(dir), QDir::cleanPath(o.appDir) + QLatin1Char('\n'));

#ifdef Q_OS_WIN
  if (machine) {
    try {
      svc::installService(kServiceName, kDisplayName, installedServicePath());
    } catch (const NativeError& e) {
      throw InstallError(QString::fromUtf8(e.what()));
    }
    done << QStringLiteral("registered and started the Windows service ") + QString::fromLatin1(kServiceName);
  }
#else
  const QString unit = under(o.root, QStringLiteral("/etc/systemd/system/") + QString::fromLatin1(kUnitName));
  makeDir(QFileInfo(unit).absolutePath());
  writeText(unit, systemdUnit());
  done << QStringLiteral("wrote ") + unit;
  if (machine) {
    systemctl({QStringLiteral("daemon-reload")});
    systemctl({QStringLiteral("enable"), QString::fromLatin1(kUnitName)});
    // restart: starts a missing one, and replaces a stuck one.
    systemctl({QStringLiteral("restart"), QString::fromLatin1(kUnitName)});
    done << QStringLiteral("enabled and (re)started ") + QString::fromLatin1(kUnitName);
  }
#endif
  return done;
}

}  // namespace kestro
