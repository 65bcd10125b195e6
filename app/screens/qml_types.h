#pragma once
// The process objects the views reach as singletons. C++ owns them; QML never deletes them.
#include <QtQml/qqml.h>

#include "desktop.h"
#include "l10n/lang.h"
#include "vpn.h"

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
