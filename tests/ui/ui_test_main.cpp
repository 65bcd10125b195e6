// Entry of the views' tests: a GUI application offscreen with the software scene graph (the
// other test binaries make a QCoreApplication, which cannot show a view), and a private data
// folder so that the process stores the views reach never touch the user's data.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTemporaryDir>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  // The views run on sample data: nothing fetches from a backend of its own accord.
  qputenv("KESTRO_UI_TEST", "1");
  QTemporaryDir data;
  qputenv("LOCALAPPDATA", data.path().toLocal8Bit());
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
