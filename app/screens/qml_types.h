#pragma once
// The process objects the views reach as singletons. C++ owns them; QML never deletes them.
// They are declared here rather than on the classes: Qt 6.4 constructs a fresh object for a
// singleton class that has a public default constructor, ignoring its create().
#include <QtQml/qqml.h>

#include "desktop.h"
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

// The process theme, as KS.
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

// The files handed to the app to import, and the kestro:// links.
struct FileOpenForeign {
  Q_GADGET
  QML_FOREIGN(kestro::FileOpen)
  QML_NAMED_ELEMENT(FileOpen)
  QML_SINGLETON

 public:
  static FileOpen* create(QQmlEngine*, QJSEngine*);
};

struct LinksForeign {
  Q_GADGET
  QML_FOREIGN(kestro::Links)
  QML_NAMED_ELEMENT(Links)
  QML_SINGLETON

 public:
  static Links* create(QQmlEngine*, QJSEngine*);
};

// Registers the types of the views' module (the module has no plugin: it lives in this library).
void registerQmlTypes();

}  // namespace kestro
