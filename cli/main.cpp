// kestro-cli: the headless front end on the app module.
#include <QCoreApplication>
#include <qcoro/qcorotask.h>

#include "commands.h"
#include "engine/pinger.h"
#include "kit/async.h"
#include "kit/errors.h"
#include "l10n/lang.h"
#include "settings_defaults.h"

using namespace kestro;
using namespace kestro::cli;

namespace {

QCoro::Task<int> dispatch(QStringList args) {
  // --lang CODE may stand anywhere; it changes this run's texts only.
  for (qsizetype i = 0; i < args.size(); ++i) {
    if (args[i] != QLatin1String("--lang")) continue;
    if (i + 1 >= args.size() || !Lang::known(args[i + 1])) {
      err(QStringLiteral("kestro-cli: --lang needs one of fa, en, tr, ar, ru"));
      co_return kUsage;
    }
    setLangOverride(args[i + 1]);
    args.remove(i, 2);
    break;
  }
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
    if (cmd.changesState && !lockFor(name)) co_return kBusy;
    // However a command ends, a latency tester it started ends with it: left running it
    // would hold the tester's ports for the next run.
    std::exception_ptr failure;
    int code = kFailed;
    try {
      code = co_await cmd.run(args);
    } catch (...) {
      failure = std::current_exception();
    }
    CorePinger::stopIfMade();
    if (failure) std::rethrow_exception(failure);
    co_return code;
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
  } catch (const Said& said) {
    code = said.code;
  } catch (...) {
    err(QStringLiteral("kestro-cli: ") + errorText(std::current_exception()));
    code = kFailed;
  }
  return code;
}
