/*
 * Holds the current language as a code and a pointer to its text set, which change together in
 * _apply(). load(), set() and use() check the code against the table first, because lookupL10n()
 * throws for an unknown one. set() and use() then emit rebuildAll(), and set() also stores the
 * choice.
 */
#include "l10n/lang.h"

#include <array>

#include "kit/async.h"
#include "kit/observable.h"
#include "kit/prefs.h"

namespace kestro {

namespace {

constexpr std::array<LangInfo, 5> kLanguages{{
    {u"fa", u"🇮🇷", u"فارسی"},
    {u"en", u"🇬🇧", u"English"},
    {u"tr", u"🇹🇷", u"Türkçe"},
    {u"ar", u"🇸🇦", u"العربية"},
    {u"ru", u"🇷🇺", u"Русский"},
}};
}  // namespace

Lang::Lang() : Lang(Deps{}) {}

Lang::Lang(Deps deps) : _d(deps), _t(&lookupL10n(u"fa")) {}

Lang& Lang::I() {
  static Lang* lang = new Lang;  // never freed
  return *lang;
}

Prefs& Lang::prefs() const { return _d.prefs ? *_d.prefs : Prefs::I(); }

std::span<const LangInfo> Lang::languages() { return kLanguages; }

bool Lang::known(QStringView code) {
  for (const auto& l : kLanguages)
    if (l.code == code) return true;
  return false;
}

QCoro::Task<> Lang::load() {
  try {
    const auto stored = prefs().find(keys::language);
    if (stored && known(*stored)) _apply(*stored);
  } catch (...) {
    // Persian stays.
  }
  co_return;
}

void Lang::set(const QString& code) {
  if (code == _code || !known(code)) return;
  _apply(code);
  emit rebuildAll();
  // Stored last and not awaited: the interface has switched by now, whatever becomes of the write.
  spawnQuiet(prefs().set(keys::language, code));
}

void Lang::use(const QString& code) {
  if (code == _code || !known(code)) return;
  _apply(code);
  emit rebuildAll();
}

void Lang::_apply(const QString& code) {
  // The text set changes before codeChanged goes out, so a slot that reads texts() already gets
  // the new language.
  _t = &lookupL10n(code);
  if (assignChanged(_code, code)) emit codeChanged();
}

bool Lang::rtl() const { return _code == u"fa" || _code == u"ar"; }

Qt::LayoutDirection Lang::dir() const { return rtl() ? Qt::RightToLeft : Qt::LeftToRight; }

QLocale Lang::locale() const { return QLocale(QLocale::codeToLanguage(_code)); }

QString faDigits(const QString& text) { return localDigits(text, Lang::I().code()); }

QString money(double amount) { return faDigits(groupedAmount(amount)); }

}  // namespace kestro
