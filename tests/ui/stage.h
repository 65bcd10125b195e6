#pragma once
// The stage the views are shown on offscreen, for the screenshots and the views' tests: the
// root view in a window of its own with a chosen first screen, animations that move only when
// told, a trap for QML warnings, and a sample world (stores, clock, a stand-in core, the
// controller and local configs) so that no view reaches the user's data or the network.
#include <QAnimationDriver>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "banners.h"
#include "kit/clock.h"
#include "kit/prefs.h"
#include "kit/secure_store.h"
#include "local_services.h"
#include "support/stand_in_core.h"
#include "vpn.h"

namespace kestro::ui {

// Collects the warnings of the views (QML, JavaScript, Qt Quick) while it lives; other
// messages pass through. One trap at a time.
class WarningTrap {
 public:
  WarningTrap();
  ~WarningTrap();
  WarningTrap(const WarningTrap&) = delete;
  WarningTrap& operator=(const WarningTrap&) = delete;
  // The warnings so far, emptied.
  QStringList take();
};

// Animations advance only through advance(), in 16 ms frames, so every shot shows the same
// frame and no test waits for the wall clock.
class SteppedAnimations : public QAnimationDriver {
 public:
  SteppedAnimations();
  ~SteppedAnimations() override;
  qint64 elapsed() const override { return _ms; }
  void advance(int ms);

 private:
  qint64 _ms = 0;
};

// The sample world of one shot or test. Models made for the views are kept here and freed
// before the world they use.
class Sample {
 public:
  Sample();
  ~Sample();

  QTemporaryDir dir;
  Prefs prefs;
  MemorySecureStore secure;
  ManualClock clock;
  test::StandInCore core;
  Vpn vpn;
  LocalServices local;
  Banners banners{{.prefs = prefs}};

  // Four configs on this device, the newest shown first: a file of links named in Persian
  // (long enough to be cut), a file of three links with flags, a WireGuard file and a
  // subscription. Loaded into `local`.
  void addConfigs();
  // Connects with the shown config of the local list (through the stand-in core).
  void connect();

  template <class T>
  T* keep(T* model) {
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    _models.emplace_back(model);
    return model;
  }

 private:
  std::vector<std::unique_ptr<QObject>> _models;
};

// The root view in an offscreen window of the app's size.
class Stage {
 public:
  explicit Stage(QSize size = {400, 720});
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  QQmlEngine& engine() { return *_engine; }
  QQuickWindow& window() { return *_window; }
  // Mounts the root view with `screen` (a file of the module's screens folder, e.g.
  // "ConfigsScreen.qml", or the full URL of a test scene) and its properties as the first screen; returns the root view, or
  // null when it did not load (the reasons are in the warnings).
  QQuickItem* show(const QString& screen, const QVariantMap& properties);
  // The screen on top of the navigator.
  QQuickItem* current() const;
  // Lets animations, transitions and pending work run for `ms` of animation time, then draws a
  // frame (layouts are placed and pending snapshots taken, as on screen).
  void settle(int ms = 1000);
  QImage grab();
  // Draws one frame, as the window does on screen: pending snapshots of items complete.
  void render();
  // The object (item, popup, model) of that objectName under the root view, or null.
  QObject* find(const QString& objectName) const;
  // Calls a function of the object of that objectName; false when there is none.
  bool call(const QString& objectName, const char* method, const QVariantList& args = {});

 private:
  SteppedAnimations _animations;
  std::unique_ptr<QQmlEngine> _engine;
  std::unique_ptr<QQuickWindow> _window;
  QQuickItem* _root = nullptr;
};

}  // namespace kestro::ui
