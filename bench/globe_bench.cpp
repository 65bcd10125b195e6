// The globe's costs with software rendering: points projected and milliseconds per painted
// frame (idle, and connected with a country lit), frame times of the button in a window, the
// CPU it takes while spinning and while turning to a country, and none once it rests there,
// while the window is hidden or the globe not shown.
//
// Runs offscreen with the software scene graph unless QT_QPA_PLATFORM / QT_QUICK_BACKEND say
// otherwise.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

#include "ui.h"
#include "widgets/globe.h"
#include "widgets/globe_view.h"
#include "widgets/world_shapes.h"
#include "bench_support.h"

using namespace kestro;

using namespace kestro::bench;

namespace {

// Paints `count` frames of 250 × 250 into an image as the painted item does, advancing 1/30 s each.
void paintFrames(const char* what, globe::Frame frame, const WorldShapes* map, int count) {
  // One painter and one image serve the whole run, so anything the painter keeps between frames is
  // carried over as it would be on screen. The frame came in by value: ticking it leaves the
  // caller's untouched.
  globe::Painter painter;
  QImage image(250, 250, QImage::Format_ARGB32_Premultiplied);
  std::vector<double> times;
  int points = 0;
  for (int i = 0; i < count; ++i) {
    // Advancing the animation and clearing the image stay outside the timed part. 300 frames of
    // 1/30 s cover 10 s of animation.
    frame.tick(1.0 / 30);
    image.fill(Qt::transparent);
    QElapsedTimer t;
    t.start();
    {
      // The inner scope ends the QPainter before the clock is read, so finishing the painting is
      // part of the time.
      QPainter p(&image);
      painter.paint(p, frame, map, true, 250);
    }
    times.push_back(double(t.nsecsElapsed()) / 1e6);
    // Overwritten in each round: the number printed is that of the last frame.
    points = painter.projectedPoints();
  }
  std::printf("%-34s %d points projected per frame\n", what, points);
  printFrameTimes(what, times, "under 2 ms");
}

}  // namespace

int main(int argc, char** argv) {
  // Both have to be set before the QGuiApplication below, which picks the platform from them.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  std::printf("platform %s, QT_QUICK_BACKEND=%s\n", qPrintable(QGuiApplication::platformName()), qgetenv("QT_QUICK_BACKEND").constData());

  const WorldShapes* map = WorldShapes::load();
  if (!map) {
    std::fprintf(stderr, "the world map did not load\n");
    return 1;
  }
  std::printf("%-34s %d rings, %d points\n", "world map", map->rings(), map->points());

  globe::Frame idle;
  paintFrames("painter, idle spin", idle, map, 300);
  globe::Frame lit;
  lit.level = 1;
  lit.setInputs(true, false, QStringLiteral("DE"));
  paintFrames("painter, connected, DE lit", lit, map, 300);

  // The button in a window, as the connect screen shows it.
  QQmlEngine engine;
  prepareUi(engine);
  QQuickWindow window;
  QQmlComponent component(&engine);
  // The alias lets the code below reach the button as a property of the root. countryCode is set
  // from the start, while connected is left at its default until the spinning has been measured.
  component.setData("import QtQuick\nimport Kestro\nItem { property alias globe: g\n"
                    "GlobeButton { id: g; anchors.centerIn: parent; countryCode: \"DE\" } }",
                    QUrl::fromLocalFile(QStringLiteral("/bench/globe.qml")));
  auto* root = qobject_cast<QQuickItem*>(component.create());
  if (!root) {
    std::fprintf(stderr, "the view did not load: %s\n", qPrintable(component.errorString()));
    return 1;
  }
  window.resize(400, 400);
  root->setParentItem(window.contentItem());
  root->setSize(window.size());
  window.show();
  // Either step can give null, the property when it holds no item and the search when the button
  // has no GlobeView below it; the check after them covers both.
  auto* button = root->property("globe").value<QQuickItem*>();
  GlobeView* view = button ? button->findChild<GlobeView*>() : nullptr;
  if (!view) {
    std::fprintf(stderr, "no globe in the button\n");
    return 1;
  }

  std::vector<double> frames;
  QElapsedTimer frame;
  // The list serves two purposes: its values are the frame times, and its size divided by the
  // seconds measured is the frame rate. A swap with no synchronizing before it is left out.
  QObject::connect(&window, &QQuickWindow::beforeSynchronizing, [&] { frame.start(); });
  QObject::connect(&window, &QQuickWindow::frameSwapped, [&] {
    if (frame.isValid()) frames.push_back(double(frame.nsecsElapsed()) / 1e6);
  });
  spin(500);
  // Drops the frames of start-up. cpuPercent() runs the event loop itself, so the list fills
  // during exactly the 5 s it measures: 120 frames would be 24 a second. The divisor in the print
  // has to follow that duration.
  frames.clear();
  const double spinning = cpuPercent(5000);
  printFrameTimes("window frames, spinning", frames, "under 16 ms");
  std::printf("%-34s %.2f %% of a core, %.1f frames a second  (goal: at most 24 frames a second idle)\n",
              "button, spinning", spinning, double(frames.size()) / 5.0);

  // From here the button stays connected; the later phases build on this state.
  button->setProperty("connected", true);
  spin(300);
  frames.clear();
  const double connected = cpuPercent(3000);
  std::printf("%-34s %.2f %% of a core, %.1f frames a second  (goal: at most 30 a second while turning)\n",
              "button, connected and turning", connected, double(frames.size()) / 3.0);
  // Waits in steps of 100 ms for the turn to end, 10 s at most. If the ticker is still going by
  // then, the measurement runs regardless and its line says "running".
  for (int waited = 0; view->ticking() && waited < 10'000; waited += 100) spin(100);
  frames.clear();
  const double resting = cpuPercent(3000);
  std::printf("%-34s %.2f %% of a core, %.1f frames a second, ticker %s  (goal: 0 %%, stopped)\n",
              "button, connected and at rest", resting, double(frames.size()) / 3.0, view->ticking() ? "running" : "stopped");

  window.hide();
  spin(300);
  std::printf("%-34s %.2f %% of a core, ticker %s  (goal: 0 %%, stopped)\n", "window hidden", cpuPercent(5000),
              view->ticking() ? "running" : "stopped");
  // The window is shown again before the button is hidden, so that just one condition differs in
  // this phase.
  window.show();
  spin(300);
  button->setVisible(false);
  spin(300);
  std::printf("%-34s %.2f %% of a core, ticker %s  (goal: 0 %%, stopped)\n", "globe not shown", cpuPercent(5000),
              view->ticking() ? "running" : "stopped");
  // Likewise the button comes back before animation is switched off, which is done on the view
  // itself and not on the button.
  button->setVisible(true);
  view->setAnimated(false);
  spin(300);
  std::printf("%-34s %.2f %% of a core, ticker %s  (goal: 0 %%, stopped)\n", "reduced motion", cpuPercent(5000),
              view->ticking() ? "running" : "stopped");
  // The goals are printed for the reader to compare and do not affect the exit code; 1 means the
  // map, the view or its globe was not there.
  return 0;
}
