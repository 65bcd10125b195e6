/*
 * Holds one image and paints it centred, as large as fits the item.
 */
#include "widgets/picture.h"

#include <QPainter>

namespace kestro {

Picture::Picture(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void Picture::setImage(const QImage& image) {
  if (image == _image) return;
  _image = image;
  emit imageChanged();
  update();
}

void Picture::paint(QPainter* painter) {
  if (_image.isNull() || width() <= 0 || height() <= 0) return;
  // A 100×100 image in a 200×120 item becomes 120×120, drawn from x = 40, y = 0.
  const QSizeF size = QSizeF(_image.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
  const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter->drawImage(target, _image);
}

}  // namespace kestro
