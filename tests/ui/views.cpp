/*
 * Both lookups visit a subtree depth first, parents before children, and let shown() reject hidden
 * items; the pointers they return are still owned by the scene.
 */
#include "views.h"

namespace kestro::ui {

namespace {

template <class F>
void walk(QQuickItem* at, F&& visit) {
  if (!at) return;
  visit(at);
  for (QQuickItem* child : at->childItems()) walk(child, visit);
}

}  // namespace

bool shown(QQuickItem* item) {
  // A parent's opacity is not copied into its children, so each ancestor is asked: an item at 1
  // under a parent at 0 is hidden.
  for (QQuickItem* i = item; i; i = i->parentItem())
    if (!i->isVisible() || i->opacity() == 0) return false;
  return true;
}

QQuickItem* withText(QQuickItem* at, const QString& text) {
  QQuickItem* found = nullptr;
  walk(at, [&](QQuickItem* item) {
    if (!found && item->property("text").toString() == text && shown(item)) found = item;
  });
  return found;
}

QList<QQuickItem*> ofType(QQuickItem* at, const char* type) {
  QList<QQuickItem*> found;
  walk(at, [&](QQuickItem* item) {
    if (QString::fromLatin1(item->metaObject()->className()).startsWith(QLatin1String(type)) && shown(item)) found << item;
  });
  return found;
}

}  // namespace kestro::ui
