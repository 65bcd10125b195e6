/*
 * Converts digits by their offset from the zero of their block, since each block runs from 0 to 9
 * in order, and formats rounded amounts in ASCII digits, which localDigits() can then translate.
 */
#include "l10n/digits.h"

#include <cmath>

namespace kestro {

QString localDigits(QString text, QStringView code) {
  char16_t zero;
  if (code == u"fa")
    zero = u'\u06F0';
  else if (code == u"ar")
    zero = u'\u0660';
  else
    return text;
  for (QChar& c : text)
    if (c >= u'0' && c <= u'9') c = QChar(char16_t(zero + (c.unicode() - u'0')));
  return text;
}

QString latinDigits(QString text) {
  for (QChar& c : text) {
    const char16_t u = c.unicode();
    if (u >= u'\u06F0' && u <= u'\u06F9')
      c = QChar(char16_t(u'0' + (u - u'\u06F0')));
    else if (u >= u'\u0660' && u <= u'\u0669')
      c = QChar(char16_t(u'0' + (u - u'\u0660')));
  }
  return text;
}

QString groupedAmount(double amount) {
  // Beyond ±9e18 llround is undefined; no real amount comes near it.
  if (!std::isfinite(amount) || std::fabs(amount) >= 9e18) return QStringLiteral("—");
  const long long n = std::llround(amount);
  const unsigned long long magnitude = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  const QString digits = QString::number(magnitude);
  QString out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  // -0.4 has become 0 by now and so gets no sign.
  if (n < 0) out += u'-';
  for (qsizetype i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits is left: 1234567 gets one at i = 1 (six left)
    // and at i = 4 (three left), giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += u',';
    out += digits[i];
  }
  return out;
}

}  // namespace kestro
