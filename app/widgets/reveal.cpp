/*
 * Runs a theme change as a guarded sequence and paints its overlay. toggle() marks the reveal as
 * running and emits started; the view then calls switchTheme() and finish(), and a timer calls
 * finish() if the view does not. The two flags let the theme switch once per reveal, whichever
 * call comes first.
 */
#include "widgets/reveal.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "os/platform.h"

namespace kestro {

ThemeReveal::ThemeReveal() : ThemeReveal(Deps{}) {}

ThemeReveal::ThemeReveal(Deps deps) : _d(std::move(deps)) {}

ThemeReveal& ThemeReveal::I() {
  static ThemeReveal* reveal = new ThemeReveal;  // never freed
  return *reveal;
}

void ThemeReveal::setRunning(bool on) {
  if (on == _running) return;
  _running = on;
  emit runningChanged();
}

void ThemeReveal::toggle(QPointF origin) {
  if (_running) return;
  // A function given in Deps wins over the desktop's setting.
  if (_d.reducedMotion ? _d.reducedMotion() : os::reducedMotion()) {
    _d.theme.setDark(!_d.theme.darkMode());
    return;
  }
  // Both flags are set before started is emitted, because a directly connected view may call
  // switchTheme() at once, which is ignored unless a reveal runs.
  _switched = false;
  setRunning(true);
  _giveUp.start(kGiveUpMs, [this] { finish(); });
  emit started(origin);
}

void ThemeReveal::switchTheme() {
  if (!_running || _switched) return;
  _switched = true;
  _d.theme.setDark(!_d.theme.darkMode());
}

void ThemeReveal::finish() {
  // A second call, from the view or the timer, has no effect.
  if (!_running) return;
  _giveUp.stop();
  switchTheme();  // a reveal that failed before its switch still switches
  setRunning(false);
}

qreal ThemeReveal::radiusFor(QSizeF size, QPointF origin) {
  const auto dist = [&](qreal x, qreal y) { return std::hypot(x - origin.x(), y - origin.y()); };
  // A circle of this radius covers the whole area: for 30×40 and an origin at (0, 0) it is 50.
  return std::max({dist(0, 0), dist(size.width(), 0), dist(0, size.height()), dist(size.width(), size.height())});
}

qreal ThemeReveal::ease(qreal t) {
  t = std::clamp<qreal>(t, 0, 1);
  // The halves meet at 0.5; 0.25 gives 0.0625 and 0.75 gives 0.9375.
  return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2;
}

RevealOverlay::RevealOverlay(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void RevealOverlay::setSnapshot(const QImage& image) {
  _snapshot = image;
  emit changed();
  update();
}

void RevealOverlay::setOrigin(QPointF p) {
  _origin = p;
  emit changed();
  update();
}

void RevealOverlay::setRadius(qreal r) {
  _radius = r;
  emit changed();
  update();
}

// A null image makes paint() return early, so nothing covers the view.
void RevealOverlay::clear() { setSnapshot(QImage()); }

void RevealOverlay::paint(QPainter* painter) {
  if (_snapshot.isNull()) return;
  QPainterPath visible;
  visible.addRect(boundingRect());
  QPainterPath hole;
  hole.addEllipse(_origin, _radius, _radius);
  // Clipping leaves the circle undrawn, so the new theme below shows through.
  painter->setClipPath(visible.subtracted(hole));
  painter->drawImage(boundingRect(), _snapshot);
}

}  // namespace kestro
