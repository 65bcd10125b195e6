#include "formats.h"

#include <cmath>

#include "l10n/lang.h"

namespace kestro {

namespace {
// A number with `decimals` places in the current language's digits; Persian and Arabic write
// the decimal separator as their own mark.
QString number(double value, int decimals) {
  QString text = QString::number(value, 'f', decimals);
  const QString code = Lang::I().code();
  if (code == u"fa" || code == u"ar") text.replace(QLatin1Char('.'), QChar(0x066B));
  return faDigits(text);
}
}  // namespace

QString size(qint64 bytes) {
  if (bytes < 1'048'576) return number(double(bytes) / 1024, 0) + QStringLiteral(" KB");
  if (bytes >= 1'073'741'824) return number(double(bytes) / 1'073'741'824, 2) + QStringLiteral(" GB");
  return number(double(bytes) / 1'048'576, 1) + QStringLiteral(" MB");
}

QString speed(qint64 bps) {
  if (bps < 1024) return number(double(bps), 0) + QStringLiteral(" B/s");
  if (bps >= 1'048'576) return number(double(bps) / 1'048'576, 1) + QStringLiteral(" MB/s");
  return number(double(bps) / 1024, 0) + QStringLiteral(" KB/s");
}

QString gbText(double gb) {
  // Decided on the rounded figure, so that 99.96 shows as "100" and not "100.0".
  const double tenths = std::round(gb * 10) / 10;
  if (std::fabs(tenths) >= 100) return number(std::round(gb), 0);
  if (tenths == std::trunc(tenths)) return number(tenths, 0);
  return number(tenths, 1);
}

}  // namespace kestro
