/*
 * Readies the QML engine and settles which scene graph draws the windows. prepareUi() registers
 * types, images and fonts and ties the engine's language to the app's. chooseSceneGraph() gathers
 * facts about the machine, sceneGraphFor() decides from those facts alone, and only a software
 * verdict is applied. Both entry points need the QGuiApplication to exist, as fonts and OpenGL
 * contexts depend on it.
 */
#include "ui.h"

#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQmlEngine>
#include <QQuickWindow>

#include "kit/log.h"
#include "l10n/lang.h"
#include "os/platform.h"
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
  // The signal reports later changes only, so the current language is applied by hand once.
  followLanguage();
  // The engine is the context object: the connection ends with it, and the lambda's reference to
  // it is not used afterwards.
  QObject::connect(&Lang::I(), &Lang::codeChanged, &engine, followLanguage);
  // Fonts belong to the process, so this runs on the first call only; a font that fails is logged
  // and the others still load.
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

bool softwareRasterizer(const QString& renderer) {
  // Mesa's rasterizers, Windows' own OpenGL 1.1 and WARP (WSL's Direct3D 12 path).
  static const char* const kSoftware[] = {"llvmpipe", "softpipe", "swrast", "software rasterizer", "gdi generic",
                                          "basic render driver"};
  // The list is in lower case and matched anywhere in the name, so "GDI Generic" is found too.
  const QString name = renderer.toLower();
  for (const char* s : kSoftware)
    if (name.contains(QLatin1String(s))) return true;
  return false;
}

SceneGraphChoice sceneGraphFor(const SceneGraphFacts& facts) {
  // The order matters: an explicit choice wins over everything, and the costly renderer query
  // comes last, once no cheaper fact has decided.
  if (facts.userChose) return {false, QStringLiteral("as the environment asks")};
  if (!facts.openGl) return {false, QStringLiteral("the platform's own")};
  if (!facts.device) return {true, QStringLiteral("software: no graphics device")};
  const QString renderer = facts.renderer ? facts.renderer() : QString();
  if (renderer.isEmpty()) return {true, QStringLiteral("software: no OpenGL context")};
  if (softwareRasterizer(renderer)) return {true, QStringLiteral("software: OpenGL renders in software (") + renderer + u')'};
  return {false, QStringLiteral("OpenGL: ") + renderer};
}

SceneGraphChoice chooseSceneGraph() {
  const SceneGraphFacts facts{
      .userChose = qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"),
      .openGl = QQuickWindow::graphicsApi() == QSGRendererInterface::OpenGL,
      .device = os::graphicsDevice(),
      .renderer = []() -> QString {
        QOpenGLContext context;
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        // An empty name is what sceneGraphFor() reads as "no OpenGL context".
        if (!context.create() || !context.makeCurrent(&surface)) return {};
        // Valid only while the context is current, so the name is copied before doneCurrent().
        const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
        const QString renderer = name ? QString::fromLatin1(name) : QString();
        context.doneCurrent();
        return renderer;
      }};
  const SceneGraphChoice choice = sceneGraphFor(facts);
  if (choice.software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  return choice;
}

}  // namespace kestro
