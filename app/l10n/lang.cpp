#include "l10n/lang.h"

#include <array>

#include "kit/async.h"
#include "kit/observable.h"
#include "kit/prefs.h"

namespace kestro {

namespace {
Lang* g_lang = nullptr;

constexpr std::array<LangInfo, 5> kLanguages{{
    {u"fa", u"🇮🇷", u"فارسی"},
    {u"en", u"🇬🇧", u"English"},
    {u"tr", u"🇹🇷", u"Türkçe"},
    {u"ar", u"🇸🇦", u"العربية"},
    {u"ru", u"🇷🇺", u"Русский"},
}};

const QString kPrefKey = QStringLiteral("lang");
}  // namespace

Lang::Lang() : _t(&lookupL10n(u"fa")) {}

Lang& Lang::I() {
  if (!g_lang) g_lang = new Lang;  // never freed
  return *g_lang;
}

void Lang::install(Lang* lang) { g_lang = lang; }

std::span<const LangInfo> Lang::languages() { return kLanguages; }

bool Lang::known(QStringView code) {
  for (const auto& l : kLanguages)
    if (l.code == code) return true;
  return false;
}

QCoro::Task<> Lang::load() {
  try {
    Prefs* prefs = co_await Prefs::handle();
    const auto stored = prefs->text(kPrefKey);
    if (stored && known(*stored)) _apply(*stored);
  } catch (...) {
    // Persian stays.
  }
}

void Lang::set(const QString& code) {
  if (code == _code || !known(code)) return;
  _apply(code);
  emit rebuildAll();
  spawnQuiet([](QString value) -> QCoro::Task<> {
    Prefs* prefs = co_await Prefs::handle();
    co_await prefs->setText(kPrefKey, value);
  }(code));
}

void Lang::use(const QString& code) {
  if (code == _code || !known(code)) return;
  _apply(code);
  emit rebuildAll();
}

void Lang::_apply(const QString& code) {
  _t = &lookupL10n(code);
  if (assignChanged(_code, code)) emit codeChanged();
}

bool Lang::rtl() const { return _code == u"fa" || _code == u"ar"; }

Qt::LayoutDirection Lang::dir() const { return rtl() ? Qt::RightToLeft : Qt::LeftToRight; }

QLocale Lang::locale() const { return QLocale(QLocale::codeToLanguage(_code)); }

QString faDigits(const QString& text) { return localDigits(text, Lang::I().code()); }

QString money(double amount) { return faDigits(groupedAmount(amount)); }

}  // namespace kestro
