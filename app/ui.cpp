#include "ui.h"

#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlEngine>

#include "kit/log.h"
#include "screens/qml_types.h"

namespace kestro {

void prepareUi(QQmlEngine& engine) {
  registerQmlTypes();
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  static const bool fonts = [] {
    const QDir dir(QStringLiteral(":/qt/qml/Kestro/assets/fonts"));
    for (const QString& file : dir.entryList({QStringLiteral("*.ttf")}, QDir::Files))
      if (QFontDatabase::addApplicationFont(dir.filePath(file)) < 0) wlog(QStringLiteral("ui: font not loaded: ") + file);
    // Every text in Vazirmatn; flags and other emoji come from the system's emoji font.
    QFont font(QStringLiteral("Vazirmatn"));
    font.setStyleStrategy(QFont::PreferAntialias);
    QGuiApplication::setFont(font);
    return true;
  }();
  (void)fonts;
}

}  // namespace kestro
