#pragma once
// Digits of the interface languages: Persian (U+06F0..U+06F9) for "fa", Arabic-Indic
// (U+0660..U+0669) for "ar", ASCII for the others.
#include <QString>
#include <QStringView>

namespace kestro {

// The text with every ASCII digit written in the digits of the language `code`.
QString localDigits(QString text, QStringView code);

// The text with every Persian and Arabic-Indic digit replaced by the ASCII digit of the same
// value (what users type on a Persian or Arabic keyboard).
QString latinDigits(QString text);

// An amount rounded to an integer, its digits grouped by threes with "," and a leading "-"
// when negative; ASCII digits. "—" for a value that is not a finite number in range.
QString groupedAmount(double amount);

}  // namespace kestro
