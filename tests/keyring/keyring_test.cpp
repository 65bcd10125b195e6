// Runs inside with-keyring.sh: a real Secret Service on a private D-Bus session.
#include <gtest/gtest.h>

#include <QDateTime>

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

// Started with a bus address where nothing listens, or on a bus without a keeper: no keyring
// can be reached.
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
