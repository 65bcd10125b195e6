#pragma once
// A picture the models hand over as an image (a QR code), painted to fit the item with its
// sides in proportion and without smoothing, so a code's modules stay sharp.
#include <QImage>
#include <QQuickPaintedItem>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace kestro {

class Picture : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // A QImage; anything else (null) shows nothing.
  Q_PROPERTY(QVariant image READ imageValue WRITE setImageValue NOTIFY imageChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY imageChanged)

 public:
  explicit Picture(QQuickItem* parent = nullptr);

  QImage image() const { return _image; }
  void setImage(const QImage& image);
  QVariant imageValue() const { return _image; }
  void setImageValue(const QVariant& value) { setImage(value.value<QImage>()); }
  bool empty() const { return _image.isNull(); }
  void paint(QPainter* painter) override;

 signals:
  void imageChanged();

 private:
  QImage _image;
};

}  // namespace kestro
