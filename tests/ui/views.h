#pragma once
// What the views' tests share: a fixture whose stage and sample world go away before it checks
// that the views said nothing wrong, and lookups into the shown items.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <optional>
#include <ostream>

#include "l10n/lang.h"
#include "stage.h"
#include "theme.h"

// Texts in failure messages as text, not as arrays of code units.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '{';
  for (const QString& s : list) *os << "\n  \"" << s.toStdString() << '"';
  *os << (list.isEmpty() ? "}" : "\n}");
}

namespace kestro::ui {

// The first visible item under `at` whose `text` property is `text`.
QQuickItem* withText(QQuickItem* at, const QString& text);
// Every visible item under `at` whose type name (QML or C++) starts with `type`.
QList<QQuickItem*> ofType(QQuickItem* at, const char* type);
// The item's centre in the window.
inline QPointF centre(QQuickItem* item) { return item->mapToScene({item->width() / 2, item->height() / 2}); }
// Whether the item and every item above it are visible.
bool shown(QQuickItem* item);

class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    Lang::I().use(QStringLiteral("fa"));
    Theme::I().setDark(false);
    sample.emplace();
    stage.emplace();
  }
  void TearDown() override {
    stage.reset();
    sample.reset();
    Lang::I().use(QStringLiteral("fa"));
    Theme::I().setDark(false);
    EXPECT_EQ(trap.take(), QStringList()) << "the views warned";
  }

  WarningTrap trap;
  std::optional<Sample> sample;
  std::optional<Stage> stage;
};

}  // namespace kestro::ui
