#pragma once
// Texts kept for the current user only, one file per key, each protected by the system
// (DPAPI on Windows). The secure store keeps its values in them where the platform has them.
#include <memory>
#include <optional>
#include <string>

namespace kestro::os {

class ProtectedFiles {
 public:
  virtual ~ProtectedFiles() = default;
  // none when the key was never written or was removed. Throws NativeError when the file is
  // there but cannot be read or decrypted: it is left in place, never silently dropped.
  virtual std::optional<std::string> read(const std::string& key) const = 0;
  // Replaces the key's file whole. Throws NativeError.
  virtual void write(const std::string& key, const std::string& value) = 0;
  // A missing key is not an error; throws NativeError when the file cannot be deleted.
  virtual void remove(const std::string& key) = 0;
};

// The platform's protected files in dir (created on first write; its parent must exist), or
// null where the platform has none (Linux, whose secrets go to the Secret Service).
std::unique_ptr<ProtectedFiles> openProtectedFiles(const std::string& dir);

}  // namespace kestro::os
