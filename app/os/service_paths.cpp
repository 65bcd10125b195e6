/*
 * Picks the service's fixed places at compile time: Windows builds them on the folders svc
 * reports, other platforms use literals. The installed program and the log file are composed from
 * the folder functions, so a change to serviceInstallDir or serviceLogDir moves them too. On
 * Windows the state folder lies inside the log folder.
 */
#include "os/service_paths.h"

#include <QDir>

#ifdef Q_OS_WIN
#include "os/win32/service_host.h"
#endif

namespace kestro {

QString serviceProgramName() {
#ifdef Q_OS_WIN
  return QStringLiteral("kestro-service.exe");
#else
  return QStringLiteral("kestro-service");
#endif
}

QString serviceInstallDir() {
#ifdef Q_OS_WIN
  return QDir::cleanPath(QString::fromStdString(svc::programFilesDir()) + QStringLiteral("/Kestro"));
#else
  return QStringLiteral("/opt/kestro");
#endif
}

QString installedServicePath() { return serviceInstallDir() + QLatin1Char('/') + serviceProgramName(); }

QString serviceStateDir() {
#ifdef Q_OS_WIN
  return QDir::cleanPath(QString::fromStdString(svc::programDataDir()) + QStringLiteral("/Kestro/service"));
#else
  return QStringLiteral("/var/lib/kestro");
#endif
}

QString serviceLogDir() {
#ifdef Q_OS_WIN
  return QDir::cleanPath(QString::fromStdString(svc::programDataDir()) + QStringLiteral("/Kestro"));
#else
  return QStringLiteral("/var/log/kestro");
#endif
}

QString serviceLogFile() { return serviceLogDir() + QStringLiteral("/sing-box.log"); }

}  // namespace kestro
