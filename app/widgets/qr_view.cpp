/*
 * Renders the text once at one pixel per module when it changes, then enlarges that image on each
 * paint.
 */
#include "widgets/qr_view.h"

#include <QPainter>

#include "qr.h"
#include "widgets/qr_image.h"

namespace kestro {

QrView::QrView(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(240, 240);
  setFillColor(Qt::white);
}

void QrView::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  _image = text.isEmpty() ? QImage() : qr::image(text, 1);
  update();
  emit textChanged();
}

void QrView::paint(QPainter* painter) {
  if (_image.isNull()) return;
  // Whole pixels per module, centred: scaled modules stay sharp for a camera.
  const int side = int(std::min(width(), height()));
  // A 29-pixel image in a 240-pixel item gets 8 per module: 232 drawn, 4 left on each side. In an
  // item under 29 pixels it stays at 1 and overhangs.
  const int per = std::max(1, side / _image.width());
  const int drawn = per * _image.width();
  const QRect target((int(width()) - drawn) / 2, (int(height()) - drawn) / 2, drawn, drawn);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter->drawImage(target, _image);
}

}  // namespace kestro
