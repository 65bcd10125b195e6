#include "stop_signal.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "kit/async.h"
#include "os/native.h"
#include "os/stop_request.h"

namespace kestro::cli {

namespace {
Deferred<>& stopped() {
  static Deferred<> d;
  return d;
}
}  // namespace

void catchStopSignals() {
  try {
    os::onStopRequest([] {
      // Runs on a thread of its own: hand over to the event loop.
      if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [] { stopped().resolve(); }, Qt::QueuedConnection);
    });
  } catch (const NativeError& e) {
    throw KestroError(QString::fromStdString(e.what()));
  }
}

QCoro::Task<> stopRequested() { co_await stopped(); }

}  // namespace kestro::cli
