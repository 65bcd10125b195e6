#pragma once
// An icon of the app's set (assets/icons, drawn with "currentColor") in any colour, painted
// without shaders so that it shows the same under every scene-graph backend.
#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>
#include <memory>

class QSvgRenderer;

namespace kestro {

class Icon : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(KIcon)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  explicit Icon(QQuickItem* parent = nullptr);
  ~Icon() override;

  QString name() const { return _name; }
  void setName(const QString& name);
  QColor color() const { return _color; }
  void setColor(const QColor& color);

  void paint(QPainter* painter) override;

  // The icon's SVG text in a colour; empty for an unknown name.
  static QByteArray svg(const QString& name, const QColor& color);

 signals:
  void nameChanged();
  void colorChanged();

 private:
  void reload();

  QString _name;
  QColor _color = Qt::black;
  std::unique_ptr<QSvgRenderer> _renderer;
};

}  // namespace kestro
