#include "kit/write_lock.h"

#include <QLockFile>

#include "kit/files.h"

namespace kestro {

namespace {
std::unique_ptr<QLockFile>& lockFile() {
  static std::unique_ptr<QLockFile> f;
  return f;
}
QString& lastHolder() {
  static QString h;
  return h;
}
}  // namespace

bool WriteLock::acquire() {
  if (held()) return true;
  auto f = std::make_unique<QLockFile>(dataDir() + QStringLiteral("/kestro.lock"));
  f->setStaleLockTime(0);  // only a dead holder makes it stale
  if (f->tryLock(0)) {
    lockFile() = std::move(f);
    return true;
  }
  qint64 pid = 0;
  QString host, app;
  if (f->getLockInfo(&pid, &host, &app))
    lastHolder() = QStringLiteral("%1 (process %2)").arg(app.isEmpty() ? QStringLiteral("another Kestro program") : app).arg(pid);
  else
    lastHolder() = QStringLiteral("another Kestro program");
  return false;
}

bool WriteLock::held() { return lockFile() && lockFile()->isLocked(); }

QString WriteLock::holder() { return lastHolder(); }

void WriteLock::release() {
  if (lockFile()) lockFile()->unlock();
  lockFile().reset();
}

}  // namespace kestro
