#pragma once
// The five languages as the language button and its sheet show them.
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "l10n/lang.h"

class QQmlEngine;
class QJSEngine;

namespace kestro {

class Languages : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // The flag of the current language.
  Q_PROPERTY(QString flag READ flag NOTIFY changed)
  // {code, flag, name} per language, in the app's order.
  Q_PROPERTY(QVariantList list READ list CONSTANT)

 public:
  explicit Languages(Lang& lang);
  static Languages* create(QQmlEngine*, QJSEngine*);

  QString flag() const;
  QVariantList list() const;

 signals:
  void changed();

 private:
  Lang& _lang;
};

}  // namespace kestro
