/*
 * Keeps the current category in memory and, for a user's pick, in the preferences too; an empty
 * string counts as no category in both.
 */
#include "screens/servers_tab.h"

#include "kit/async.h"
#include "kit/keys.h"

namespace kestro {

ServersTab::ServersTab() : ServersTab(Deps{}) {}

ServersTab::ServersTab(Deps deps) : _d(deps) {}

ServersTab& ServersTab::I() {
  static ServersTab* tab = new ServersTab;  // never freed
  return *tab;
}

void ServersTab::set(std::optional<QString> tab) {
  if (tab && tab->isEmpty()) tab.reset();
  if (tab == _tab) return;
  _tab = std::move(tab);
  emit tabChanged();
}

void ServersTab::pick(const QString& category) {
  set(category);
  // An empty category is written as well; saved() reads it back as none.
  spawnQuiet(_d.prefs.set(keys::serversCat, category));
}

std::optional<QString> ServersTab::saved() const {
  std::optional<QString> v = _d.prefs.find(keys::serversCat);
  if (v && v->isEmpty()) v.reset();
  return v;
}

}  // namespace kestro
