/*
 * Lets one process at a time change the data. A lock object in a function static records
 * ownership, and a second static keeps the description of whoever blocked the last failed attempt.
 * acquire() fills one or the other, and release() empties just the first.
 */
#include "kit/write_lock.h"

#include <QCoreApplication>
#include <QDir>

#include "kit/files.h"
#include "os/file_io.h"

namespace kestro {

namespace {
std::unique_ptr<os::FileLock>& lock() {
  static std::unique_ptr<os::FileLock> l;
  return l;
}
QString& lastHolder() {
  static QString h;
  return h;
}
std::string lockPath() { return QDir::toNativeSeparators(dataDir() + QStringLiteral("/kestro.lock")).toStdString(); }
}  // namespace

bool WriteLock::acquire() {
  // A repeated call keeps the lock already taken, so one release() gives it back however often
  // acquire() ran.
  if (held()) return true;
  const QString app = QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
  const QString note = QStringLiteral("%1 (process %2)")
                           .arg(app.isEmpty() ? QStringLiteral("another Kestro program") : app)
                           .arg(QCoreApplication::applicationPid());
  const std::string path = lockPath();
  try {
    lock() = os::FileLock::tryTake(path, note.toStdString());
  } catch (const os::FileIoError& e) {
    lastHolder() = QStringLiteral("another Kestro program");
    throw FileError(QString::fromStdString(e.what()));
  }
  // A null lock without an exception means that another process has it.
  if (lock()) return true;
  // Written by the holder right after it took the lock; empty for that moment.
  const QString written = QString::fromStdString(os::FileLock::note(path)).trimmed();
  lastHolder() = written.isEmpty() ? QStringLiteral("another Kestro program") : written;
  return false;
}

bool WriteLock::held() { return lock() != nullptr; }

QString WriteLock::holder() { return lastHolder(); }

void WriteLock::release() { lock().reset(); }

}  // namespace kestro
