#pragma once
// Every screen, sheet and dialog that exists, each in a state worth looking at, built on the
// stage from the sample world. The screenshots and the views' tests both walk this table: a
// new screen is one more entry.
#include <QString>
#include <QVariantMap>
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

// The sign-in screen's properties: a model over the sample whose backend calls never leave the
// process (the Telegram start answers with a code, nothing else answers).
QVariantMap signInProperties(Sample& sample);

}  // namespace kestro::ui
