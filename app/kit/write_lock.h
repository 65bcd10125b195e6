#pragma once
// One writer at a time: the stores assume a single process, but kestro-cli can run beside
// the app on the same data. A process that changes state holds this per-user lock.
#include <QString>
#include <memory>

namespace kestro {

class WriteLock {
 public:
  // Takes the lock in the data directory for the rest of the process (os::FileLock: the
  // system drops it when the process ends, however it ends). Returns false when another live
  // process holds it; holder() then describes that process. Throws FileError when the lock
  // file cannot be opened.
  static bool acquire();
  static bool held();
  static QString holder();
  // Gives the lock back (tests, and commands that finish early).
  static void release();
};

}  // namespace kestro
