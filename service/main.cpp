// kestro-service: the connection service. Runs sing-box with a TUN interface for the app,
// which has no administrator rights itself.
//   kestro-service                      serve on /run/kestro/service.sock (what the service manager starts)
//   kestro-service --install            install or repair (as administrator / root)
//   kestro-service --install --app-dir DIR   ... for the app in DIR (default: this program's folder);
//                                       DIR and the folders above it must be root's alone
// Installed by the package (PREFIX/bin/kestro-service), it runs the cores of PREFIX/lib/kestro/core,
// and --install repairs: it lets the user who asked in and (re)starts the package's unit.
// Started by hand (never the installed copy), for tests and development:
//   --socket PATH                       listen on PATH instead
//   --group NAME                        serve the members of NAME instead of those of "kestro"
//   --data-dir DIR                      keep the sing-box log and the state in DIR
//   --install --root DIR                write the installation below DIR only
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

#include "install.h"
#include "service_log.h"
#include "service_server.h"
#include "tunnel.h"
#include "engine/cores.h"
#include "kit/async.h"
#include "kit/files.h"
#include "os/platform.h"
#include "os/service_peer.h"
#include "os/service_paths.h"
#include "os/service_system.h"

using namespace kestro;

namespace {

int usage(const QString& why) {
  std::fprintf(stderr,
               "kestro-service: %s\n"
               "usage: kestro-service [--socket PATH] [--group NAME] [--data-dir DIR]\n"
               "       kestro-service --install [--app-dir DIR] [--root DIR]\n",
               qPrintable(why));
  return 2;
}

bool samePath(const QString& a, const QString& b) {
  const QString ca = QFileInfo(a).canonicalFilePath(), cb = QFileInfo(b).canonicalFilePath();
  if (ca.isEmpty() || cb.isEmpty()) return false;
  return os::samePathName(ca.toStdString(), cb.toStdString());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  bool installing = false;
  QString root, dataDir, appDir, socketPath, group;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == QLatin1String("--install")) {
      installing = true;
    } else if (a == QLatin1String("--root") && hasValue) {
      root = args[++i];
    } else if (a == QLatin1String("--socket") && hasValue) {
      socketPath = QDir(args[++i]).absolutePath();
    } else if (a == QLatin1String("--group") && hasValue) {
      group = args[++i];
    } else if (a == QLatin1String("--app-dir") && hasValue) {
      appDir = QDir(args[++i]).absolutePath();
    } else if (a == QLatin1String("--data-dir") && hasValue) {
      dataDir = args[++i];
    } else {
      return usage(QStringLiteral("unknown argument ") + a);
    }
  }
  const QString self = QCoreApplication::applicationFilePath();
  const QString installDir = osPath(serviceInstallDir());
  // The package's copy, PREFIX/bin/kestro-service, is what the package's unit starts.
  const std::optional<QString> prefix = cores::installedPrefix();
  const bool packagedCopy = prefix && samePath(self, cores::installedServiceProgram());
  const bool installedCopy = packagedCopy || samePath(self, osPath(installedServicePath()));
  // What the service manager runs takes no test switches: they would widen who may use it.
  const bool testSwitches = !socketPath.isEmpty() || !group.isEmpty() || !dataDir.isEmpty();
  if (installedCopy && (testSwitches || !root.isEmpty()))
    return usage(QStringLiteral("the installed service takes no --socket, --group, --data-dir or --root"));

  if (installing) {
    if (testSwitches) return usage(QStringLiteral("--install takes only --app-dir and --root"));
    if (packagedCopy) {
      // The package manager owns the files; the app is the one installed beside this program.
      if (!appDir.isEmpty()) return usage(QStringLiteral("the installed package's service takes no --app-dir"));
      try {
        for (const QString& line : repairPackaged()) std::printf("%s\n", qPrintable(line));
      } catch (const InstallError& e) {
        std::fprintf(stderr, "kestro-service: repair failed: %s\n", e.what());
        return 1;
      }
      return 0;
    }
    InstallOptions options;
    if (!root.isEmpty()) options.root = root;
    options.serviceProgram = self;
    options.singbox = installedCopy ? installDir + QStringLiteral("/core/") + cores::exeName(QStringLiteral("kestro-singbox"))
                                    : cores::singboxPath();
    // The app is where the service program was started from, unless the administrator names it.
    if (!appDir.isEmpty()) {
      // Whoever can change what lies there would choose what the administrator installed.
      const std::string why = os::untrustedFolder(QDir::toNativeSeparators(appDir).toStdString());
      if (!why.empty()) {
        std::fprintf(stderr, "kestro-service: install refused: the app's folder is not the administrators' alone: %s\n",
                     why.c_str());
        return 1;
      }
      options.appDir = appDir;
    } else {
      options.appDir = installedCopy ? installedAppDir() : QCoreApplication::applicationDirPath();
    }
    try {
      for (const QString& line : install(options)) std::printf("%s\n", qPrintable(line));
    } catch (const InstallError& e) {
      std::fprintf(stderr, "kestro-service: install failed: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  if (!root.isEmpty() || !appDir.isEmpty()) return usage(QStringLiteral("--root and --app-dir go with --install"));

  Places places;
  if (packagedCopy) {
    places = {cores::prefixCoreDir(*prefix), osPath(serviceStateDir()), osPath(serviceLogFile())};
  } else if (installedCopy) {
    // The installed service runs the core installed beside it, whatever the environment says.
    places = {installDir + QStringLiteral("/core"), osPath(serviceStateDir()), osPath(serviceLogFile())};
  } else if (!dataDir.isEmpty()) {
    const QString d = QDir(dataDir).absolutePath();
    places = {cores::coreDir(), d + QStringLiteral("/state"), d + QStringLiteral("/sing-box.log")};
  } else {
    places = {cores::coreDir(), osPath(serviceStateDir()), osPath(serviceLogFile())};
  }
  // The state folder holds the service's own log: administrators' only before its first line.
  if (QDir().mkpath(places.stateDir)) {
    try {
      svc::restrictServiceFolder(QDir::toNativeSeparators(places.stateDir).toStdString(), false);
    } catch (const NativeError& e) {
      std::fprintf(stderr, "kestro-service: access list of %s: %s\n", qPrintable(places.stateDir), e.what());
    }
    setServiceLogFile(places.stateDir + QStringLiteral("/service.log"));
  }

  // As the system names it: a pipe's name keeps its backslashes.
  if (socketPath.isEmpty()) socketPath = QString::fromStdString(serviceSocketPath());
  if (group.isEmpty()) group = QString::fromLatin1(os::kServiceGroup);

  Tunnel tunnel(places);
  tunnel.cleanupLeftovers();
  ServiceServer server(tunnel, socketPath, group);
  if (!server.listen()) {
    slog(QStringLiteral("cannot listen on %1: %2").arg(socketPath, server.errorText()));
    return 1;
  }
  slog(QStringLiteral("serving on %1 for root and the group %2").arg(socketPath, group));

  // Asked to stop, the event loop ends, so the core is stopped.
  try {
    svc::onServiceStop([]() {
      QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    });
  } catch (const NativeError& e) {
    slog(QStringLiteral("stop requests are not caught: ") + QString::fromUtf8(e.what()));
  }
  const int rc = app.exec();
  server.close();
  runSync(tunnel.stop());
  slog(QStringLiteral("stopped"));
  svc::reportServiceStopped(0);
  return rc;
}
