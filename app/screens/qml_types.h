#pragma once
// The process objects the views reach as singletons. C++ owns them; QML never deletes them.
// They are registered through these foreign types: Qt 6.4 builds a singleton of its own with a
// default constructor whenever the class has one, ignoring its create().
#include <QtQml/qqml.h>

#include "l10n/lang.h"
#include "theme.h"
#include "vpn.h"
#include "widgets/feedback.h"
#include "widgets/reveal.h"

class QQmlEngine;
class QJSEngine;

namespace kestro {

struct VpnForeign {
  Q_GADGET
  QML_FOREIGN(kestro::Vpn)
  QML_NAMED_ELEMENT(Vpn)
  QML_SINGLETON

 public:
  static Vpn* create(QQmlEngine*, QJSEngine*);
};

struct LangForeign {
  Q_GADGET
  QML_FOREIGN(kestro::Lang)
  QML_NAMED_ELEMENT(Lang)
  QML_SINGLETON

 public:
  static Lang* create(QQmlEngine*, QJSEngine*);
};

struct ThemeForeign {
  Q_GADGET
  QML_FOREIGN(kestro::Theme)
  QML_NAMED_ELEMENT(KS)
  QML_SINGLETON

 public:
  static Theme* create(QQmlEngine*, QJSEngine*);
};

struct ThemeRevealForeign {
  Q_GADGET
  QML_FOREIGN(kestro::ThemeReveal)
  QML_NAMED_ELEMENT(ThemeReveal)
  QML_SINGLETON

 public:
  static ThemeReveal* create(QQmlEngine*, QJSEngine*);
};

struct FeedbackForeign {
  Q_GADGET
  QML_FOREIGN(kestro::Feedback)
  QML_NAMED_ELEMENT(Feedback)
  QML_SINGLETON

 public:
  static Feedback* create(QQmlEngine*, QJSEngine*);
};

// Registers the types of the views' module (the module has no plugin: it lives in this library).
void registerQmlTypes();

}  // namespace kestro
