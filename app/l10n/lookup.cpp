#include "l10n/lookup.h"

namespace kestro {

namespace {
// One instance per language for the whole process, never freed.
const L10n* textSet(QStringView code) {
  static const L10nFa fa;
  static const L10nEn en;
  static const L10nTr tr;
  static const L10nAr ar;
  static const L10nRu ru;
  if (code == u"fa") return &fa;
  if (code == u"en") return &en;
  if (code == u"tr") return &tr;
  if (code == u"ar") return &ar;
  if (code == u"ru") return &ru;
  return nullptr;
}
}  // namespace

const L10n& lookupL10n(const QLocale& locale) {
  // The C locale would otherwise pass for English.
  const L10n* set = locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage
                        ? nullptr
                        : textSet(QLocale::languageToCode(locale.language()));
  if (!set) throw L10nError(QStringLiteral("no texts for locale ") + locale.name());
  return *set;
}

const L10n& lookupL10n(QStringView code) {
  const L10n* set = textSet(code);
  if (!set) throw L10nError(QStringLiteral("no texts for language \"") + code.toString() + QStringLiteral("\""));
  return *set;
}

}  // namespace kestro
