#include "screens/screens.h"

#include <QQmlEngine>

namespace kestro {

Screens* Screens::create(QQmlEngine*, QJSEngine*) {
  static Screens* screens = new Screens;  // never freed
  QQmlEngine::setObjectOwnership(screens, QQmlEngine::CppOwnership);
  return screens;
}

// Made without a parent: the view that asked holds it, and the engine frees it with the view.
SplashModel* Screens::splash() const { return new SplashModel; }
ConfigsModel* Screens::configs() const { return new ConfigsModel; }
AddSheetModel* Screens::addSheet() const { return new AddSheetModel; }

}  // namespace kestro
