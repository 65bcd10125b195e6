/*
 * Loads an icon's SVG from the resources, puts the colour into its text and renders that. A new
 * name or colour rebuilds the renderer through reload(), and paint() only draws with it.
 */
#include "widgets/icon.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace kestro {

Icon::Icon(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setImplicitSize(24, 24);
}

Icon::~Icon() = default;

QByteArray Icon::svg(const QString& name, const QColor& color) {
  static QHash<QString, QByteArray> sources;
  auto it = sources.find(name);
  if (it == sources.end()) {
    QFile f(QStringLiteral(":/qt/qml/Kestro/assets/icons/") + name + QStringLiteral(".svg"));
    // A file that fails to open is kept as an empty text, so it is tried only once.
    it = sources.insert(name, f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
  }
  // A copy, because replace() works in place and the cached source must keep its "currentColor".
  QByteArray text = *it;
  return text.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
}

void Icon::setName(const QString& name) {
  if (name == _name) return;
  _name = name;
  reload();
  emit nameChanged();
}

void Icon::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  reload();
  emit colorChanged();
}

void Icon::reload() {
  const QByteArray text = svg(_name, _color);
  _renderer = text.isEmpty() ? nullptr : std::make_unique<QSvgRenderer>(text);
  update();
}

void Icon::paint(QPainter* painter) {
  if (!_renderer || !_renderer->isValid()) return;
  // svg() writes the colour without its alpha, so transparency is applied here.
  painter->setOpacity(_color.alphaF());
  const qreal side = std::min(width(), height());
  // Centred square: in a 40×24 item the side is 24 and x starts at 8.
  _renderer->render(painter, QRectF((width() - side) / 2, (height() - side) / 2, side, side));
}

}  // namespace kestro
