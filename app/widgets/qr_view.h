#pragma once
// A QR code of a text, drawn dark on white with crisp modules at any size.
#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace kestro {

class QrView : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(QrCode)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  // False when the text does not fit in a QR code (nothing is drawn).
  Q_PROPERTY(bool valid READ valid NOTIFY textChanged)

 public:
  explicit QrView(QQuickItem* parent = nullptr);

  QString text() const { return _text; }
  void setText(const QString& text);
  bool valid() const { return !_image.isNull(); }

  void paint(QPainter* painter) override;

 signals:
  void textChanged();

 private:
  QString _text;
  QImage _image;  // one pixel per module, quiet zone included
};

}  // namespace kestro
