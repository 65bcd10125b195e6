/*
 * Passes toast requests on as a signal from one lazily created object.
 */
#include "widgets/feedback.h"

namespace kestro {

Feedback& Feedback::I() {
  static Feedback* feedback = new Feedback;  // never freed
  return *feedback;
}

void Feedback::toast(const QString& text) { emit toastShown(text); }

}  // namespace kestro
