#pragma once
// `kestro-service --install`: copies the service and the sing-box core into a folder only
// administrators can write, registers that copy to start with the system (a Windows service,
// a systemd unit on Linux) and (re)starts it. Run again, it repairs a stuck service.
#include <QString>
#include <QStringList>

#include "kit/errors.h"

namespace kestro {

class InstallError : public KestroError {
 public:
  using KestroError::KestroError;
};

struct InstallOptions {
  // Everything is written below this folder ("/" for the machine itself). Another root
  // writes the files only (packaging, tests): no service manager is told.
  QString root = QStringLiteral("/");
  QString serviceProgram;  // the running program, copied as the service
  QString singbox;         // the sing-box core, copied beside it
  QString appDir;          // the folder of the app, recorded for repairs
};

// Installs or repairs; returns what was done, line by line. Throws InstallError.
QStringList install(const InstallOptions& options);

// `--install` of the service a package installed: the files and the unit are the package's,
// so it only lets the user who asked (pkexec, sudo) use the service and (re)starts the unit.
// Returns what was done, line by line. Throws InstallError.
QStringList repairPackaged();

// The folder of the app recorded by the last install ("" when none).
QString installedAppDir();

}  // namespace kestro
