#pragma once
// The theme change shown as a circle of the new theme growing from the toggle over a snapshot
// of the old one. ThemeReveal decides; RevealOverlay paints the snapshot with its hole.
#include <QImage>
#include <QObject>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>
#include <functional>

#include "kit/clock.h"
#include "theme.h"

namespace kestro {

// QML reaches the process object as the singleton ThemeReveal (screens/qml_types.h).
class ThemeReveal : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)

 public:
  static constexpr int kDurationMs = 620;
  // A reveal whose view never reported its end is ended here, so the toggle never sticks.
  static constexpr int kGiveUpMs = kDurationMs + 400;

  struct Deps {
    Theme& theme = Theme::I();
    Clock& clock = Clock::I();
    // Whether the system asks for reduced motion; none: the desktop's setting.
    std::function<bool()> reducedMotion;
  };

  ThemeReveal();
  explicit ThemeReveal(Deps deps);
  static ThemeReveal& I();

  bool running() const { return _running; }

  // Switches to the other theme: at once with reduced motion, else through `started`, after
  // which the view takes its snapshot, calls switchTheme() and, at the end, finish(). Ignored
  // while a reveal runs.
  Q_INVOKABLE void toggle(QPointF origin);
  // The theme changes under the snapshot (once per reveal).
  Q_INVOKABLE void switchTheme();
  // The reveal is over (or failed): the theme has switched and the next toggle may run.
  Q_INVOKABLE void finish();

  // The largest distance from the origin to a corner of the area.
  Q_INVOKABLE static qreal radiusFor(QSizeF size, QPointF origin);
  // easeInOutCubic.
  Q_INVOKABLE static qreal ease(qreal t);

 signals:
  void started(QPointF origin);
  void runningChanged();

 private:
  void setRunning(bool on);

  Deps _d;
  bool _running = false;
  bool _switched = false;
  Timer _giveUp{_d.clock};
};

// The snapshot of the old theme with a circular hole at `origin` of `radius`.
class RevealOverlay : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QImage snapshot READ snapshot WRITE setSnapshot NOTIFY changed)
  Q_PROPERTY(QPointF origin READ origin WRITE setOrigin NOTIFY changed)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY changed)

 public:
  explicit RevealOverlay(QQuickItem* parent = nullptr);
  QImage snapshot() const { return _snapshot; }
  void setSnapshot(const QImage& image);
  QPointF origin() const { return _origin; }
  void setOrigin(QPointF p);
  qreal radius() const { return _radius; }
  void setRadius(qreal r);
  void paint(QPainter* painter) override;
  // Lets the snapshot go.
  Q_INVOKABLE void clear();

 signals:
  void changed();

 private:
  QImage _snapshot;
  QPointF _origin;
  qreal _radius = 0;
};

}  // namespace kestro
