/*
 * Builds status records in a given state and turns milliseconds into clock text.
 */
#include "engine/core_runner.h"

namespace kestro {

StatusPtr ConnectionStatus::fresh(const QString& state) {
  auto s = std::make_shared<ConnectionStatus>();
  s->state = state;
  return s;
}

QString ConnectionStatus::formatDuration(qint64 ms) {
  // Zero and negative input give "00:00:00"; 3,661,999 ms drops to 3661 s, "01:01:01".
  const qint64 total = ms > 0 ? ms / 1000 : 0;
  return QStringLiteral("%1:%2:%3")
      .arg(total / 3600, 2, 10, QLatin1Char('0'))
      .arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(total % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace kestro
