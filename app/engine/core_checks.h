#pragma once
// What keeps the cores from starting, found before they are started and said so that the
// user can fix it: a core missing from its folder, not runnable or too old, a fixed port that
// another program holds. The core runner fails a start with these texts; kestro-cli doctor
// shows the same findings without starting anything.
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"
#include "engine/core_os.h"
#include "engine/cores.h"

namespace kestro::checks {

struct Finding {
  // fail: a start cannot succeed; warn: it may, but something is off.
  enum class Level { ok, warn, fail };
  Level level = Level::ok;
  QString problem;  // what is wrong, localized; empty when ok
  QString fix;      // what to do about it, localized
  QString cause;    // what was found, in plain technical words (log, diagnostics)
  QString detail;   // what was found, also when all is well ("Xray 26.7.28")

  bool failed() const { return level == Level::fail; }

  // The user's text: the problem and its fix.
  QString message() const { return fix.isEmpty() ? problem : problem + QLatin1Char(' ') + fix; }
};

// The core's file in its folder: present, a file, executable.
Finding coreFile(cores::Core core);

// The core's version against the oldest we support: too old fails. A core that does not say
// its version only warns (it may still run).
QCoro::Task<Finding> coreVersion(CoreOs& os, cores::Core core, Clock& clock = Clock::I());

// The finding for a core that says it is `found`, older than we support.
Finding coreTooOld(cores::Core core, const QString& found);

// Who listens on 127.0.0.1:port: its process id (0 when the system does not say) and its
// program's path ("" when unreadable).
struct PortHolder {
  qint64 pid = 0;
  QString program;
  // "python3 (process 4242)", "process 4242" or "" when nothing is known.
  QString name() const;
};
// none when the port is free.
std::optional<PortHolder> portHolder(CoreOs& os, quint16 port);

// A finding for a fixed port that someone holds.
Finding portTaken(quint16 port, const PortHolder& holder);

// Waits (about a second) for the port to be let go, as an ended core does; the holder when
// it is still held then.
QCoro::Task<std::optional<PortHolder>> heldAfterWait(CoreOs& os, quint16 port, Clock& clock = Clock::I());

}  // namespace kestro::checks
