// What a screen reader finds on every scene: each thing that takes a click, a key or typed
// text is a control with a role and a name in the current language.
#include <QAccessible>
#include <QSet>

#include "scenes.h"
#include "views.h"

using namespace kestro;
using namespace kestro::ui;

namespace {

// The Accessible properties an item was given in QML, if any.
QObject* accessibleOf(QQuickItem* item) {
  for (QObject* child : item->children())
    if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0) return child;
  return nullptr;
}

// The item a screen reader would announce for `item`: itself or its nearest ancestor given
// Accessible properties. Null when there is none.
QQuickItem* announcedAs(QQuickItem* item) {
  for (QQuickItem* i = item; i; i = i->parentItem())
    if (accessibleOf(i)) return i;
  return nullptr;
}

bool isControlRole(QAccessible::Role role) {
  static const QSet<QAccessible::Role> controls{QAccessible::Button,   QAccessible::CheckBox, QAccessible::RadioButton,
                                               QAccessible::ComboBox, QAccessible::EditableText, QAccessible::Slider,
                                               QAccessible::SpinBox,  QAccessible::Link,     QAccessible::PageTab,
                                               QAccessible::ListItem, QAccessible::MenuItem};
  return controls.contains(role);
}

template <class F>
void walk(QQuickItem* at, F&& visit) {
  visit(at);
  for (QQuickItem* child : at->childItems()) walk(child, visit);
}

// What is wrong with the controls on the window, one line each.
QStringList problems(QQuickItem* root) {
  QStringList out;
  walk(root, [&](QQuickItem* item) {
    // MouseArea's own `enabled` (whether it takes clicks) hides the item's.
    const bool clickable = item->inherits("QQuickMouseArea") && item->property("enabled").toBool();
    const bool typed = item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
    const bool focusable = item->activeFocusOnTab();
    if ((!clickable && !typed && !focusable) || !shown(item)) return;
    QQuickItem* control = announcedAs(item);
    const QString what = QString::fromLatin1(item->metaObject()->className()) + QStringLiteral(" under ") +
                         (item->parentItem() ? QString::fromLatin1(item->parentItem()->metaObject()->className()) : QString());
    if (!control) {
      out << what + QStringLiteral(": no accessible control");
      return;
    }
    if (accessibleOf(control)->property("ignored").toBool()) return;  // hidden on purpose, offered elsewhere
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
    if (!face) {
      out << what + QStringLiteral(": no accessible interface");
      return;
    }
    const QString name = face->text(QAccessible::Name).trimmed();
    if (typed && face->role() != QAccessible::EditableText)
      out << what + QStringLiteral(": a text field announced as role %1").arg(int(face->role()));
    else if (!typed && !isControlRole(face->role()) && face->role() != QAccessible::AlertMessage)
      out << what + QStringLiteral(": announced as role %1, not a control").arg(int(face->role()));
    if (name.isEmpty()) out << what + QStringLiteral(": no accessible name");
  });
  return out;
}

}  // namespace

TEST_F(Views, EveryControlOfEverySceneHasARoleAndAName) {
  for (const Scene& scene : scenes()) {
    for (const QString& lang : {QStringLiteral("fa"), QStringLiteral("en")}) {
      SCOPED_TRACE((scene.name + u' ' + lang).toStdString());
      stage.reset();
      sample.reset();
      Lang::I().use(lang);
      sample.emplace();
      stage.emplace();
      ASSERT_TRUE(scene.build(*stage, *sample));
      stage->settle(600);
      EXPECT_EQ(problems(stage->window().contentItem()), QStringList());
    }
  }
}

TEST_F(Views, NamesFollowTheLanguage) {
  ASSERT_TRUE(stage->show(QStringLiteral("LoginScreen.qml"), signInProperties(*sample)));
  stage->settle(600);
  const auto nameOf = [this](const char* objectName) {
    auto* item = qobject_cast<QQuickItem*>(stage->find(QString::fromLatin1(objectName)));
    QAccessibleInterface* face = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return face ? face->text(QAccessible::Name) : QString();
  };
  EXPECT_EQ(nameOf("languageButton"), QStringLiteral("زبان"));
  EXPECT_EQ(nameOf("importConfig"), QStringLiteral("➕ وارد کردن کانفیگ"));
  Lang::I().use(QStringLiteral("en"));
  stage->settle(100);
  EXPECT_EQ(nameOf("languageButton"), QStringLiteral("Language"));
  EXPECT_EQ(nameOf("importConfig"), QStringLiteral("➕ Import config"));
  EXPECT_EQ(nameOf("themeToggle"), QStringLiteral("App theme"));
}
