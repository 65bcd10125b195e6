/*
 * Hands the process-wide C++ objects to QML as singletons, marking each as owned by C++ so that
 * the engine's garbage collector does not delete an object the rest of the program still uses.
 */
#include "screens/qml_types.h"

#include <QQmlEngine>

#include "l10n/texts_qml.h"

void qml_register_types_Kestro();

namespace kestro {

namespace {
template <class T>
T* owned(T& object) {
  QQmlEngine::setObjectOwnership(&object, QQmlEngine::CppOwnership);
  return &object;
}
}  // namespace

Vpn* VpnForeign::create(QQmlEngine*, QJSEngine*) { return owned(Vpn::I()); }
Lang* LangForeign::create(QQmlEngine*, QJSEngine*) { return owned(Lang::I()); }
Theme* ThemeForeign::create(QQmlEngine*, QJSEngine*) { return owned(Theme::I()); }
ThemeReveal* ThemeRevealForeign::create(QQmlEngine*, QJSEngine*) { return owned(ThemeReveal::I()); }
Feedback* FeedbackForeign::create(QQmlEngine*, QJSEngine*) { return owned(Feedback::I()); }

Texts* Texts::create(QQmlEngine*, QJSEngine*) {
  static Texts* texts = new Texts(Lang::I());  // never freed
  return owned(*texts);
}

void registerQmlTypes() {
  // The static's initialiser runs on the first call only, so repeated calls do not register the
  // module's types again.
  static const bool once = [] {
    qml_register_types_Kestro();
    return true;
  }();
  (void)once;
}

}  // namespace kestro
