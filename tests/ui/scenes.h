#pragma once
// Every screen, sheet and dialog that exists, each in a state worth looking at, built on the
// stage from the sample world. The screenshots and the views' tests both walk this table: a
// new screen is one more entry.
#include <QString>
#include <functional>
#include <vector>

#include "stage.h"

namespace kestro::ui {

struct Scene {
  QString name;
  // Mounts the scene: its models (made through their Deps from the sample) and whatever it
  // opens on top. False when a piece it needs is missing.
  std::function<bool(Stage&, Sample&)> build;
};

const std::vector<Scene>& scenes();

}  // namespace kestro::ui
