// kestro-cli: the headless front end on the app module.
#include <QCoreApplication>
#include <qcoro/qcorotask.h>

#include "commands.h"
#include "kit/async.h"
#include "kit/errors.h"
#include "kit/write_lock.h"
#include "settings_defaults.h"

using namespace kestro;
using namespace kestro::cli;

namespace {

QCoro::Task<int> dispatch(QStringList args) {
  if (args.isEmpty()) {
    err(QStringLiteral("kestro-cli: no command given"));
    err(QStringLiteral("run \"kestro-cli --help\" for the list of commands"));
    co_return kUsage;
  }
  const QString name = args.takeFirst();
  if (name == QLatin1String("--help") || name == QLatin1String("-h") || name == QLatin1String("help")) {
    out(helpText());
    co_return kOk;
  }
  if (name == QLatin1String("--version")) {
    out(QStringLiteral("kestro-cli %1").arg(QStringLiteral(KESTRO_VERSION)));
    co_return kOk;
  }
  for (const Command& cmd : commands()) {
    if (cmd.name != name) continue;
    if (cmd.changesState && !WriteLock::acquire()) {
      err(QStringLiteral("kestro-cli %1: %2 is using the Kestro data folder; close it and try again "
                         "(read-only commands such as \"list\" and \"report\" still work)")
              .arg(name, WriteLock::holder()));
      co_return kBusy;
    }
    co_return co_await cmd.run(args);
  }
  err(QStringLiteral("kestro-cli: unknown command \"%1\"").arg(name));
  err(QStringLiteral("run \"kestro-cli --help\" for the list of commands"));
  co_return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("kestro-cli"));
  QStringList args = app.arguments();
  args.removeFirst();
  int code = kFailed;
  try {
    code = runSync(dispatch(args));
  } catch (...) {
    err(QStringLiteral("kestro-cli: ") + errorText(std::current_exception()));
    code = kFailed;
  }
  return code;
}
