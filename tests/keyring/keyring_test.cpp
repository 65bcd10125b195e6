// Runs inside with-keyring.sh: a real Secret Service on a private D-Bus session.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QProcess>
#include <optional>

#include "kit/secure_store.h"
#include "test_support.h"

using namespace kestro;
using kestro::test::run;

TEST(SecretService, StoresReadsAndDeletes) {
  SecureStore& s = SecureStore::I();
  const QString key = QStringLiteral("app_token");
  const QString value = QStringLiteral("token-ü-سلام-") + QString::number(QDateTime::currentMSecsSinceEpoch());
  EXPECT_FALSE(run(s.read(QStringLiteral("never_written"))));
  run(s.write(key, value));
  EXPECT_EQ(run(s.read(key)), value);
  run(s.write(key, QStringLiteral("second")));
  EXPECT_EQ(run(s.read(key)), QStringLiteral("second"));
  run(s.remove(key));
  EXPECT_FALSE(run(s.read(key)));
  run(s.remove(key));  // removing an absent key is fine
}

namespace {
// secret-tool (libsecret) with arguments and optional input; what it printed, or none.
std::optional<QString> secretTool(const QStringList& args, const QByteArray& input = {}) {
  QProcess p;
  p.start(QStringLiteral("secret-tool"), args);
  if (!p.waitForStarted(10'000)) return std::nullopt;
  p.write(input);
  p.closeWriteChannel();
  if (!p.waitForFinished(30'000) || p.exitCode() != 0) return std::nullopt;
  return QString::fromUtf8(p.readAllStandardOutput());
}
}  // namespace

// Items are QtKeychain's, as libsecret keeps them: what earlier versions stored is read, and
// what is stored now is theirs to read.
TEST(SecretService, ItemsAreTheOnesQtKeychainKeeps) {
  SecureStore& s = SecureStore::I();
  const QStringList item = {QStringLiteral("user"), QStringLiteral("live_link"), QStringLiteral("server"), QStringLiteral("Kestro"),
                            QStringLiteral("type"), QStringLiteral("plaintext")};
  // QtKeychain's schema, as libsecret adds it to what QtKeychain stores.
  const QStringList schema = {QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain")};
  ASSERT_TRUE(secretTool(QStringList{QStringLiteral("store"), QStringLiteral("--label=Kestro")} + item + schema, "vless://earlier-ü"));
  EXPECT_EQ(run(s.read(QStringLiteral("live_link"))), QStringLiteral("vless://earlier-ü"));
  run(s.write(QStringLiteral("live_link"), QStringLiteral("vless://now-سلام")));
  EXPECT_EQ(secretTool(QStringList{QStringLiteral("lookup")} + item), QStringLiteral("vless://now-سلام"));
  run(s.remove(QStringLiteral("live_link")));
  EXPECT_EQ(secretTool(QStringList{QStringLiteral("lookup")} + item), std::nullopt);
}

// Started with a bus address where nothing listens: no keyring can be reached.
TEST(NoSecretService, IsAClearErrorNotAFallback) {
  SecureStore* store = makePlatformSecureStore();
  try {
    run(store->write(QStringLiteral("app_token"), QStringLiteral("x")));
    FAIL() << "a write without a Secret Service must fail";
  } catch (const SecureStoreUnavailable& e) {
    EXPECT_TRUE(e.message().contains(QStringLiteral("gnome-keyring-daemon"))) << e.message().toStdString();
  } catch (const SecureStoreError& e) {
    ADD_FAILURE() << "wrong kind of error: " << e.message().toStdString();
  }
  EXPECT_THROW(run(store->read(QStringLiteral("app_token"))), SecureStoreUnavailable);
  delete store;
}
