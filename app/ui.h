#pragma once
// What the views need before the first one loads: the module's types, the bundled fonts and
// the engine's import path.
class QQmlEngine;

namespace kestro {

void prepareUi(QQmlEngine& engine);

}  // namespace kestro
