#pragma once
// What the core runner and the latency tester ask of the operating system: hidden starts of
// the cores, process checks and ends, and the system proxy switch. One small interface, so
// the runner's logic runs the same over the platform's native layer and over a test double.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"

#include "kit/errors.h"

namespace kestro {

// A core could not be started.
class CoreStartError : public KestroError {
 public:
  using KestroError::KestroError;
};

class CoreOs {
 public:
  virtual ~CoreOs() = default;

  // Starts a program hidden, detached from the app (it outlives a crash of the app, so that
  // the next run can adopt it), and returns its process id. Throws CoreStartError.
  virtual qint64 start(const QString& program, const QStringList& args, const QString& workDir) = 0;
  virtual bool alive(qint64 pid) = 0;
  // The image path of a running process; "" when unreadable; none when it is gone.
  virtual std::optional<QString> imagePath(qint64 pid) = 0;
  // Ends a process; nothing is reported.
  virtual void end(qint64 pid) = 0;
  // The process listening on 127.0.0.1:port; none when nothing listens or the owner cannot
  // be seen (this default, for doubles that cannot tell).
  virtual std::optional<qint64> listenerPid(quint16 port);
  // Whether a core could listen on 127.0.0.1:port now (nothing else listens there, for IPv4 or
  // for both); true in this default, for doubles that cannot tell.
  virtual bool portFree(quint16 port);
  // The same for several ports at once: by port, those whose owner is seen (this default asks
  // listenerPid for each).
  virtual QHash<quint16, qint64> listenerPids(const QList<quint16>& ports);
  // Runs a program to its end (hidden, attached) and returns what it printed on both streams;
  // none when it could not start or did not end within timeoutMs (it is killed then).
  virtual QCoro::Task<std::optional<QByteArray>> output(QString program, QStringList args, qint64 timeoutMs,
                                                        Clock& clock = Clock::I());

  // Points the user's proxy settings at 127.0.0.1:10870, keeping the user's own. Throws
  // when the settings cannot be written.
  virtual void proxyOn() = 0;
  // Restores the user's settings when they are still ours; never throws.
  virtual void proxyOff() = 0;
  // Whether the settings point at 127.0.0.1:10870 right now.
  virtual bool proxyIsOurs() = 0;

  // The process instance: the platform's, created on first use and never freed.
  static CoreOs& I();
};

// The platform's implementation.
CoreOs* makePlatformCoreOs();

}  // namespace kestro
