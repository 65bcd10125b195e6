// The program with the window: the application object, the views' engine and the main window.
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include "ui.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kestro"));
  QQmlApplicationEngine engine;
  kestro::prepareUi(engine);
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kestro/screens/MainWindow.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  QMetaObject::invokeMethod(window, "mount");
  window->show();
  return QApplication::exec();
}
