#pragma once
// The text set of a language, by locale or by code.
#include <QLocale>
#include <QStringView>

#include "kit/errors.h"
#include "l10n/l10n.h"

namespace kestro {

// A locale or code the app has no texts for.
class L10nError : public KestroError {
 public:
  using KestroError::KestroError;
};

// The texts of the locale's language: "ar", "en", "fa", "ru" or "tr". Throws L10nError naming
// the locale for any other.
const L10n& lookupL10n(const QLocale& locale);
// The same by language code ("fa"); throws L10nError naming the code for any other.
const L10n& lookupL10n(QStringView code);

}  // namespace kestro
