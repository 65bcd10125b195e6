// Test entry: an event loop for coroutines and a private data directory, so no test
// touches the user's real Kestro data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <string>
#ifdef KESTRO_TEST_WIDGETS
#include <QApplication>
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Tests on the product's fixed ports wait for each other across every build on this
  // machine (CTest's own lock covers one run only).
  int portsLock = -1;
  if (::testing::GTEST_FLAG(filter).find("FixedPorts") != std::string::npos) {
    portsLock = ::open("/tmp/kestro-fixed-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (portsLock >= 0) ::flock(portsLock, LOCK_EX);
  }
  QTemporaryDir data;
  qputenv("LOCALAPPDATA", data.path().toLocal8Bit());
#ifdef KESTRO_TEST_WIDGETS
  // Windows, menus and tray icons, without a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The desktop's entries (autostart, URL scheme) go to throw-away folders too.
  qputenv("XDG_CONFIG_HOME", (data.path() + QStringLiteral("/config")).toLocal8Bit());
  qputenv("XDG_DATA_HOME", (data.path() + QStringLiteral("/share")).toLocal8Bit());
  QApplication app(argc, argv);
#else
  QCoreApplication app(argc, argv);
#endif
  const int result = RUN_ALL_TESTS();
  if (portsLock >= 0) ::close(portsLock);
  return result;
}
