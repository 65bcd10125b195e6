#pragma once
// The protected files of Windows: texts protected with DPAPI for the current user, one
// file per key in a folder of the data directory, each file replaced whole. The app's secure
// store keeps its values in them (kit/file_secure_store.h).
#include <optional>
#include <string>

#include "os/native.h"
#include "os/protected_files.h"

namespace kestro {

class DpapiError : public NativeError {
 public:
  using NativeError::NativeError;
};

// Encrypts for the current user; throws DpapiError.
std::string dpapiProtect(const std::string& plain);
// Decrypts a blob of this user; none when it is refused (altered, another user's, garbage).
std::optional<std::string> dpapiUnprotect(const std::string& blob);

class DpapiFiles final : public os::ProtectedFiles {
 public:
  // dir is created on first write when missing (its parent must exist).
  explicit DpapiFiles(std::string dir);

  // none when the key was never written or was removed. Throws DpapiError when the file is
  // there but cannot be read or decrypted: it is left in place, never silently dropped.
  std::optional<std::string> read(const std::string& key) const override;
  // Written to a temporary file first, then moved over the old one. Throws DpapiError.
  void write(const std::string& key, const std::string& value) override;
  // A missing key is not an error; throws DpapiError when the file cannot be deleted.
  void remove(const std::string& key) override;

  // The file that holds a key: every byte outside [a-z0-9_-] is written as %XX, so names
  // stay valid and keys differing only in letter case do not share a file.
  std::string fileOf(const std::string& key) const;
  const std::string& dir() const { return _dir; }

 private:
  std::string _dir;
};

}  // namespace kestro
