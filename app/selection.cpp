#include "selection.h"

#include "kit/prefs.h"
#include "vpn.h"

namespace kestro::selection {

namespace {
const QString kServiceKey = QStringLiteral("service");
}

LocalServices::Record selected() {
  const std::vector<LocalServices::Record>& items = LocalServices::items();
  if (const std::optional<qint64> id = Prefs::I().integer(kServiceKey)) {
    for (const LocalServices::Record& r : items)
      if (jsonInt(*r, "id") == *id) return r;
  }
  // A choice that no longer exists falls back to the first config; the preference stays.
  return items.empty() ? nullptr : items.front();
}

void feed() {
  const LocalServices::Record r = selected();
  Vpn::I().setService(r ? std::optional<Json>(*r) : std::nullopt);
}

QCoro::Task<> choose(qint64 id) {
  co_await Prefs::I().setInteger(kServiceKey, id);
  feed();
}

QCoro::Task<> removed(qint64 id) {
  if (Prefs::I().integer(kServiceKey) == id) co_await Prefs::I().remove(kServiceKey);
  feed();
}

}  // namespace kestro::selection
