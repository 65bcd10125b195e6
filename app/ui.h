#pragma once
// What the views need before the first one loads: the scene graph that draws them, the
// module's types, the bundled fonts and the engine's import path.
#include <QString>
#include <functional>

class QQmlEngine;

namespace kestro {

void prepareUi(QQmlEngine& engine);

// Which scene graph draws the windows, and why (one line for the log).
struct SceneGraphChoice {
  bool software = false;
  QString reason;
};

// What the choice rests on. The renderer is asked only where hardware OpenGL may exist: making
// a context loads the OpenGL driver, which in software (Mesa's llvmpipe) alone costs tens of MB.
struct SceneGraphFacts {
  bool userChose = false;  // QT_QUICK_BACKEND or QSG_RHI_BACKEND names one
  bool openGl = false;     // Qt Quick would draw with OpenGL (Linux; Windows draws with Direct3D)
  bool device = false;     // os::graphicsDevice()
  // The OpenGL renderer's name; empty when no context could be made.
  std::function<QString()> renderer;
};

// Qt Quick's own choice, unless OpenGL would run in software: then the software scene graph,
// which starts faster in a fraction of the memory and is what the screens are drawn and tested
// with.
SceneGraphChoice sceneGraphFor(const SceneGraphFacts& facts);
// Whether an OpenGL renderer's name is a software rasterizer's.
bool softwareRasterizer(const QString& renderer);
// Decides for this machine and applies it; call before the first window is made.
SceneGraphChoice chooseSceneGraph();

}  // namespace kestro
