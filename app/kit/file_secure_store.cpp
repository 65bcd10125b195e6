/*
 * Runs each read, write or remove directly on protected files opened for that one call, and
 * returns the outcome through a coroutine. The object from files() is a temporary that lives until
 * its statement ends. A NativeError on the way becomes a SecureStoreError.
 */
#include "kit/file_secure_store.h"

#include <QDir>

#include "kit/files.h"
#include "os/native.h"

namespace kestro {

namespace {
[[noreturn]] void fail(const NativeError& e) { throw SecureStoreError(QString::fromStdString(e.what())); }
}  // namespace

std::unique_ptr<os::ProtectedFiles> FileSecureStore::platformFiles() {
  return os::openProtectedFiles(QDir::toNativeSeparators(dataDir() + QStringLiteral("/secure")).toStdString());
}

bool FileSecureStore::available() {
  // dataPath() only builds the path, whereas platformFiles() goes through dataDir(), which creates
  // the directory.
  return os::openProtectedFiles(QDir::toNativeSeparators(dataPath(QStringLiteral("secure"))).toStdString()) != nullptr;
}

FileSecureStore::FileSecureStore(Opener open) : _open(std::move(open)) {}

std::unique_ptr<os::ProtectedFiles> FileSecureStore::files() const {
  // An empty opener counts the same as one that returned null.
  auto files = _open ? _open() : nullptr;
  if (!files) throw SecureStoreUnavailable(QStringLiteral("this system keeps no protected files for the secure store"));
  return files;
}

// The files work at once; the tasks only keep the store's interface.
QCoro::Task<std::optional<QString>> FileSecureStore::read(const QString& key) {
  std::optional<std::string> value;
  try {
    value = files()->read(key.toStdString());
  } catch (const NativeError& e) {
    fail(e);
  }
  // A missing key gives nullopt, which the caller can tell from a stored empty string.
  if (!value) co_return std::nullopt;
  co_return QString::fromStdString(*value);
}

QCoro::Task<> FileSecureStore::write(const QString& key, const QString& value) {
  try {
    files()->write(key.toStdString(), value.toStdString());
  } catch (const NativeError& e) {
    fail(e);
  }
  co_return;
}

QCoro::Task<> FileSecureStore::remove(const QString& key) {
  try {
    files()->remove(key.toStdString());
  } catch (const NativeError& e) {
    fail(e);
  }
  co_return;
}

}  // namespace kestro
