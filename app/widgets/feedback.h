#pragma once
// The short messages of the app: view models ask for one, the root view shows it.
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace kestro {

// QML reaches the process object as the singleton Feedback (screens/qml_types.h).
class Feedback : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  static Feedback& I();

  // Shows the message, replacing the one on show.
  Q_INVOKABLE void toast(const QString& text);

 signals:
  void toastShown(const QString& text);
};

}  // namespace kestro
