#pragma once
// The pull cord under the theme toggle: how far it stretches, whether a pull switches the
// theme, and how it wobbles on its way back.
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace kestro {

class Cord : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal pull READ pull NOTIFY pullChanged)

 public:
  static constexpr qreal kMaxPull = 34;
  static constexpr qreal kSwitchPull = 16;
  static constexpr int kReturnMs = 1200;

  using QObject::QObject;
  qreal pull() const { return _pull; }

  // The pointer moved `dy` down since the press.
  Q_INVOKABLE void drag(qreal dy);
  // Released (or cancelled): true when the pull switches the theme. The pull stays for the
  // return animation, which reads amplitude() and offset().
  Q_INVOKABLE bool release();
  // The sideways swing of the return: a × sin(7πt) × (1 − t)², a = pull ÷ 5 + 3 within 3…8.
  Q_INVOKABLE qreal swing(qreal t) const;
  Q_INVOKABLE qreal amplitude() const;
  // Back at rest.
  Q_INVOKABLE void rest();

 signals:
  void pullChanged();

 private:
  qreal _pull = 0;
  qreal _released = 0;
};

}  // namespace kestro
