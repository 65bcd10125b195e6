// Windows backend of the secure store: DPAPI-protected files, one per key, in the folder
// "secure" of the data directory (os/win32/dpapi_store.h, part of kestro_win32).
#include <QDir>

#include "kit/files.h"
#include "kit/secure_store.h"
#include "os/win32/dpapi_store.h"

namespace kestro {

namespace {
// Looked up on every call: the data directory is only fixed once the app has started.
DpapiFiles files() {
  return DpapiFiles(QDir::toNativeSeparators(dataDir() + QStringLiteral("/secure")).toStdString());
}

[[noreturn]] void fail(const NativeError& e) { throw SecureStoreError(QString::fromStdString(e.what())); }

class DpapiSecureStore final : public SecureStore {
 public:
  QCoro::Task<std::optional<QString>> read(const QString& key) override {
    std::optional<std::string> value;
    try {
      value = files().read(key.toStdString());
    } catch (const NativeError& e) {
      fail(e);
    }
    if (!value) co_return std::nullopt;
    co_return QString::fromStdString(*value);
  }

  QCoro::Task<> write(const QString& key, const QString& value) override {
    try {
      files().write(key.toStdString(), value.toStdString());
    } catch (const NativeError& e) {
      fail(e);
    }
    co_return;
  }

  QCoro::Task<> remove(const QString& key) override {
    try {
      files().remove(key.toStdString());
    } catch (const NativeError& e) {
      fail(e);
    }
    co_return;
  }
};
}  // namespace

SecureStore* makePlatformSecureStore() { return new DpapiSecureStore; }

}  // namespace kestro
