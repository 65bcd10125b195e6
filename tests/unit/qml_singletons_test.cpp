// The views must reach the process objects themselves: a singleton that QML constructs on
// its own would show a theme, a toast or a reveal that nothing else drives.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>

#include "l10n/lang.h"
#include "screens/qml_types.h"
#include "theme.h"
#include "vpn.h"
#include "widgets/feedback.h"
#include "widgets/reveal.h"

using namespace kestro;

TEST(QmlSingletons, AreTheProcessObjects) {
  registerQmlTypes();
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine);
  component.setData("import QtQml\nimport Kestro\nQtObject {\n"
                    "  property QtObject ks: KS\n  property QtObject reveal: ThemeReveal\n"
                    "  property QtObject feedback: Feedback\n  property QtObject vpn: Vpn\n  property QtObject lang: Lang\n}",
                    QUrl::fromLocalFile(QStringLiteral("/singletons.qml")));
  std::unique_ptr<QObject> probe(component.create());
  ASSERT_TRUE(probe) << component.errorString().toStdString();
  const std::pair<const char*, QObject*> expected[] = {
      {"ks", &Theme::I()}, {"reveal", &ThemeReveal::I()}, {"feedback", &Feedback::I()}, {"vpn", &Vpn::I()}, {"lang", &Lang::I()}};
  for (const auto& [name, object] : expected) EXPECT_EQ(probe->property(name).value<QObject*>(), object) << name;
}
