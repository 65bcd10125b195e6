/*
 * Resolves the preferred id against the loaded configs and hands the result to the controller.
 * choose and removed settle the preference before feed, because feed reads it back through
 * selected.
 */
#include "selection.h"

namespace kestro {

Selection::Selection() : Selection(Deps{}) {}

Selection::Selection(Deps deps) : _d(deps) {}

Selection& Selection::I() {
  static Selection* selection = new Selection;  // never freed
  return *selection;
}

LocalServices::Record Selection::selected() const {
  const std::vector<LocalServices::Record>& items = _d.local.items();
  if (const std::optional<qint64> id = _d.prefs.find(keys::service)) {
    for (const LocalServices::Record& r : items)
      if (jsonInt(*r, "id") == *id) return r;
  }
  // A choice that no longer exists falls back to the first config; the preference stays.
  return items.empty() ? nullptr : items.front();
}

void Selection::feed() {
  const LocalServices::Record r = selected();
  _d.vpn.setService(r ? std::optional<Json>(*r) : std::nullopt);
}

QCoro::Task<> Selection::choose(qint64 id) {
  co_await _d.prefs.set(keys::service, id);
  feed();
}

QCoro::Task<> Selection::removed(qint64 id) {
  // An absent preference compares unequal to any id, so removing a config that was not the choice
  // leaves the preference alone.
  if (_d.prefs.find(keys::service) == id) co_await _d.prefs.remove(keys::service);
  feed();
}

}  // namespace kestro
