/*
 * Turns a latency into a level and a label. PingStyle first converts the QML value to an optional
 * number, then calls the same two functions that C++ code can use.
 */
#include "widgets/ping_chip.h"

#include "l10n/lang.h"

namespace kestro {

namespace {
std::optional<int> fromVariant(const QVariant& v) {
  bool ok = false;
  const int ms = v.toInt(&ok);
  // Undefined, null and text that is no number count as not measured, while 0 stays a real
  // measurement.
  return v.isValid() && !v.isNull() && ok ? std::optional<int>(ms) : std::nullopt;
}
}  // namespace

PingLevel pingLevel(std::optional<int> ms) {
  if (!ms) return PingLevel::None;
  // Has to come before the limits below, or −1 would pass as good. At the edges, 299 is good, 300
  // warns and 800 is bad.
  if (*ms < 0) return PingLevel::Down;
  if (*ms < 300) return PingLevel::Good;
  if (*ms < 800) return PingLevel::Warn;
  return PingLevel::Bad;
}

QString pingText(std::optional<int> ms) {
  if (!ms) return QStringLiteral("—");
  if (*ms < 0) return t().down();
  return faDigits(*ms) + QStringLiteral(" ms");
}

QString PingStyle::level(const QVariant& ms) const {
  switch (pingLevel(fromVariant(ms))) {
    case PingLevel::None: return QStringLiteral("none");
    case PingLevel::Down: return QStringLiteral("down");
    case PingLevel::Good: return QStringLiteral("good");
    case PingLevel::Warn: return QStringLiteral("warn");
    case PingLevel::Bad: return QStringLiteral("bad");
  }
  return QStringLiteral("none");
}

QString PingStyle::text(const QVariant& ms) const { return pingText(fromVariant(ms)); }

}  // namespace kestro
