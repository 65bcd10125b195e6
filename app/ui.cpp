#include "ui.h"

#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlEngine>

#include "kit/log.h"
#include "l10n/lang.h"
#include "screens/qml_types.h"
#include "widgets/app_icons.h"

namespace kestro {

void prepareUi(QQmlEngine& engine) {
  registerQmlTypes();
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.addImageProvider(QStringLiteral("appicon"), new AppIconProvider);  // the engine owns it
  // The views' locale (Qt.locale(), the controls' own texts and numbers) is the interface
  // language alone.
  const auto followLanguage = [&engine] {
    QLocale::setDefault(Lang::I().locale());
    engine.setUiLanguage(Lang::I().code());
  };
  followLanguage();
  QObject::connect(&Lang::I(), &Lang::codeChanged, &engine, followLanguage);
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
