#pragma once
// The short messages of the app: view models ask for one, the root view shows it.
#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace kestro {

class Feedback : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  static Feedback& I();
  static Feedback* create(QQmlEngine*, QJSEngine*);

  // Shows the message, replacing the one on show.
  Q_INVOKABLE void toast(const QString& text);

 signals:
  void toastShown(const QString& text);
};

}  // namespace kestro
