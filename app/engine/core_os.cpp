/*
 * Holds what the platform implementations of CoreOs share: the single instance, the defaults for
 * port questions, and output, which runs a program to its end within a time limit. Callers of
 * output get bytes or none, never an exception from the run.
 */
#include "engine/core_os.h"

#include <QProcess>
#include <memory>

#include "kit/async.h"

namespace kestro {

CoreOs& CoreOs::I() {
  static CoreOs* platform = makePlatformCoreOs();  // never freed
  return *platform;
}

std::optional<qint64> CoreOs::listenerPid(quint16) { return std::nullopt; }

bool CoreOs::portFree(quint16) { return true; }

QHash<quint16, qint64> CoreOs::listenerPids(const QList<quint16>& ports) {
  QHash<quint16, qint64> owners;
  for (quint16 port : ports)
    if (const auto owner = listenerPid(port)) owners.insert(port, *owner);
  return owners;
}

QCoro::Task<std::optional<QByteArray>> CoreOs::output(QString program, QStringList args, qint64 timeoutMs, Clock& clock) {
  auto process = std::make_shared<QProcess>();
  process->setProcessChannelMode(QProcess::MergedChannels);
  process->setProgram(program);
  process->setArguments(args);
  std::optional<QByteArray> result;
  try {
    co_await withTimeout(timeoutMs, QStringLiteral("core run"), [&process](QObject* guard, Deferred<> done) {
      QObject::connect(process.get(), &QProcess::finished, guard, [done]() mutable { done.resolve(); });
      QObject::connect(process.get(), &QProcess::errorOccurred, guard, [done](QProcess::ProcessError error) mutable {
        // A failed start emits no finished signal, so without this the wait would last the whole
        // timeout. A crash does emit it, and what was printed is still returned.
        if (error == QProcess::FailedToStart) done.reject(std::make_exception_ptr(CoreStartError(QStringLiteral("not started"))));
      });
      process->start();
    }, clock);
    result = process->readAll();
  } catch (...) {
  }
  // After a timeout the program still runs; it is ended before its QProcess goes.
  if (process->state() != QProcess::NotRunning) {
    process->kill();
    process->waitForFinished(1000);
  }
  co_return result;
}

}  // namespace kestro
