#pragma once
// Server names in the interface language: country names (and the word "New") replaced by
// their translation, digits written in the language's digits.
#include <QString>
#include <QStringView>
#include <array>
#include <span>

namespace kestro {

struct CountryRow {
  QStringView english;
  std::array<QStringView, 4> names;  // fa, tr, ar, ru
};

// The country rows in the order they are applied, then the word row.
std::span<const CountryRow> countryRows();
const CountryRow& wordRow();

// Column of a language in the rows: fa 0, tr 1, ar 2, ru 3; -1 for English (no translation).
int countryLangIndex(QStringView code);

// A server name (its flag already removed) for the current interface language. A key only
// counts as a whole word: no ASCII letter may touch it on either side.
QString serverName(const QString& name);
// The same for a given language code.
QString serverName(const QString& name, QStringView code);

}  // namespace kestro
