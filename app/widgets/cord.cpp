/*
 * Clamps the pull and records its length at release, so the return swing keeps a steady size while
 * the shown pull stays put until rest().
 */
#include "widgets/cord.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestro {

void Cord::drag(qreal dy) {
  const qreal p = std::clamp<qreal>(dy, 0, kMaxPull);
  if (p == _pull) return;
  _pull = p;
  emit pullChanged();
}

bool Cord::release() {
  _released = _pull;
  return _released > kSwitchPull;
}

// A full pull of 34 gives 9.8, cut to 8.
qreal Cord::amplitude() const { return std::clamp<qreal>(_released / 5 + 3, 3, 8); }

qreal Cord::swing(qreal t) const {
  t = std::clamp<qreal>(t, 0, 1);
  return amplitude() * std::sin(7 * std::numbers::pi * t) * (1 - t) * (1 - t);
}

void Cord::rest() {
  _released = 0;
  if (_pull == 0) return;
  _pull = 0;
  emit pullChanged();
}

}  // namespace kestro
