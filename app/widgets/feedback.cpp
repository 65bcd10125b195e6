#include "widgets/feedback.h"

#include <QQmlEngine>

namespace kestro {

Feedback& Feedback::I() {
  static Feedback* feedback = new Feedback;  // never freed
  return *feedback;
}

Feedback* Feedback::create(QQmlEngine*, QJSEngine*) {
  QQmlEngine::setObjectOwnership(&I(), QQmlEngine::CppOwnership);
  return &I();
}

void Feedback::toast(const QString& text) { emit toastShown(text); }

}  // namespace kestro
