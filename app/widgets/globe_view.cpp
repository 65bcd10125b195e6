/*
 * Feeds the item's properties into one animation frame and repaints it from a timer. Setters that
 * change the connection or country go through inputs(), which hands them to the frame and lets
 * updateTicker() start or stop the timer. Each tick advances the frame by the time measured since
 * the last one and requests a repaint, which draws that same frame. Until componentComplete() the
 * inputs are only stored, then applied together.
 */
#include "widgets/globe_view.h"

#include <QGuiApplication>
#include <QPainter>
#include <QQuickWindow>

#include "widgets/world_shapes.h"

namespace kestro {

namespace {
// Repaints about 30 times a second while something moves, 24 when only the spin does.
constexpr int kBusyMs = 33;
constexpr int kIdleMs = 42;
}  // namespace

GlobeView::GlobeView(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  _timer.setTimerType(Qt::PreciseTimer);
  connect(&_timer, &QTimer::timeout, this, &GlobeView::tick);
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &GlobeView::updateTicker);
}

void GlobeView::setConnected(bool on) {
  if (_connected == on) return;
  _connected = on;
  // The connection came up: a ripple runs out.
  if (on && _complete && _animated) _frame.startRipple();
  inputs();
}

void GlobeView::setConnecting(bool on) {
  if (_connecting == on) return;
  _connecting = on;
  inputs();
}

void GlobeView::setCountryCode(const QString& cc) {
  const QString code = cc.trimmed().toUpper();
  if (_cc == code) return;
  _cc = code;
  inputs();
}

void GlobeView::setDark(bool on) {
  if (_dark == on) return;
  _dark = on;
  emit darkChanged();
  update();
}

void GlobeView::setAnimated(bool on) {
  if (_animated == on) return;
  _animated = on;
  emit animatedChanged();
  // Before completion there is nothing to settle yet: inputs() does it from componentComplete().
  if (!on && _complete) _frame.settle();
  updateTicker();
  update();
}

void GlobeView::ripple() {
  if (!_animated) return;
  _frame.startRipple();
  updateTicker();
}

void GlobeView::componentComplete() {
  QQuickPaintedItem::componentComplete();
  _complete = true;
  // A globe created already connected starts at the full level instead of easing up to it.
  _frame.level = _connected ? 1 : 0;
  WorldShapes::load();
  inputs();
}

void GlobeView::inputs() {
  emit inputsChanged();
  if (!_complete) return;
  _frame.setInputs(_connected, _connecting, _cc);
  if (!_animated) _frame.settle();
  updateTicker();
  update();
}

void GlobeView::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickPaintedItem::itemChange(change, value);
  if (change == ItemSceneChange) {
    // The former window must no longer drive the ticker; on removal from a scene the new window is
    // null.
    disconnect(_windowVisibility);
    if (value.window)
      _windowVisibility = connect(value.window, &QWindow::visibilityChanged, this, &GlobeView::updateTicker);
    updateTicker();
  } else if (change == ItemVisibleHasChanged) {
    updateTicker();
  }
}

bool GlobeView::shown() const {
  const QQuickWindow* w = window();
  const auto state = QGuiApplication::applicationState();
  return isVisible() && w && w->isVisible() && w->visibility() != QWindow::Minimized && width() > 0 &&
         (state == Qt::ApplicationActive || state == Qt::ApplicationInactive);
}

void GlobeView::updateTicker() {
  // At rest nothing changes until the inputs do, which start it again.
  const bool run = _complete && _animated && shown() && !_frame.atRest();
  // Already in the wanted state: only the interval may change, and tickingChanged stays silent.
  if (run == _timer.isActive()) {
    if (run) _timer.setInterval(_frame.busy() ? kBusyMs : kIdleMs);
    return;
  }
  if (run) {
    // Makes the first tick advance by 0, so a globe hidden for ten seconds resumes where it stood.
    _since.invalidate();
    _timer.start(_frame.busy() ? kBusyMs : kIdleMs);
    tick();
  } else {
    _timer.stop();
  }
  emit tickingChanged();
}

void GlobeView::tick() {
  const double dt = _since.isValid() ? double(_since.nsecsElapsed()) / 1e9 : 0.0;
  _since.start();
  _frame.tick(dt);
  _timer.setInterval(_frame.busy() ? kBusyMs : kIdleMs);
  update();
  // Stops the timer through updateTicker(); the update requested above still draws the final
  // frame.
  if (_frame.atRest()) updateTicker();
}

void GlobeView::paint(QPainter* painter) {
  // The item's image starts cleared: a copy is enough, no blending.
  painter->setCompositionMode(QPainter::CompositionMode_Source);
  _painter.paint(*painter, _frame, WorldShapes::ready(), _dark, std::min(width(), height()));
}

}  // namespace kestro
