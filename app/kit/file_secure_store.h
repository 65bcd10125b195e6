#pragma once
// The secure store over the platform's per-user protected files (DPAPI on Windows): one file
// per key in the folder "secure" of the data directory.
#include <functional>
#include <memory>

#include "kit/secure_store.h"
#include "os/protected_files.h"

namespace kestro {

class FileSecureStore final : public SecureStore {
 public:
  // Opens the files for one operation; null when the platform has none.
  using Opener = std::function<std::unique_ptr<os::ProtectedFiles>()>;

  // The platform's files in dataDir()/secure. Looked up on every call: the data directory is
  // only fixed once the app has started.
  static std::unique_ptr<os::ProtectedFiles> platformFiles();
  // Whether the platform has protected files at all (Windows); nothing is created to tell.
  static bool available();

  explicit FileSecureStore(Opener open = &FileSecureStore::platformFiles);

  // Failures of the files are SecureStoreErrors; SecureStoreUnavailable where there are none.
  QCoro::Task<std::optional<QString>> read(const QString& key) override;
  QCoro::Task<> write(const QString& key, const QString& value) override;
  QCoro::Task<> remove(const QString& key) override;

 private:
  std::unique_ptr<os::ProtectedFiles> files() const;

  Opener _open;
};

}  // namespace kestro
