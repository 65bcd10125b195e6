// Test entry: an event loop for coroutines and a private data directory, so no test
// touches the user's real Kestro data.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QTemporaryDir data;
  qputenv("LOCALAPPDATA", data.path().toLocal8Bit());
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
