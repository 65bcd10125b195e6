#pragma once
// The interface language: the current choice, its text set `t`, text direction and digits.
#include <QLocale>
#include <QObject>
#include <QString>
#include <concepts>
#include <qcoro/qcorotask.h>
#include <span>

#include "l10n/digits.h"
#include "l10n/l10n.h"
#include "l10n/lookup.h"

namespace kestro {

class Prefs;

// One interface language as the language picker lists it.
struct LangInfo {
  QStringView code;
  QStringView flag;
  QStringView nativeName;
};

class Lang : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString code READ code NOTIFY codeChanged)
  Q_PROPERTY(bool rtl READ rtl NOTIFY codeChanged)
  Q_PROPERTY(Qt::LayoutDirection dir READ dir NOTIFY codeChanged)

 public:
  struct Deps {
    // Where the choice is stored; none: the process store, reached only when first needed.
    Prefs* prefs = nullptr;
  };

  // Persian until a stored choice is applied.
  Lang();
  explicit Lang(Deps deps);

  // The process language, created on first use and never freed. The interface language is
  // process state: tests switch it with use() and switch it back.
  static Lang& I();

  // The five languages, in the order the app lists them: fa, en, tr, ar, ru.
  static std::span<const LangInfo> languages();
  static bool known(QStringView code);

  QString code() const { return _code; }
  // The text set of the current language.
  const L10n& texts() const { return *_t; }

  // Applies the stored language; an unknown or missing value keeps Persian. Never fails.
  QCoro::Task<> load();
  // Switches the language, rebuilds the interface and stores the choice. Does nothing for the
  // current code or an unknown one.
  Q_INVOKABLE void set(const QString& code);
  // Switches the language for this process only, without storing it (kestro-cli's --lang).
  void use(const QString& code);

  bool rtl() const;
  Qt::LayoutDirection dir() const;
  // A locale of the language alone.
  QLocale locale() const;

 signals:
  void codeChanged();
  // Every element of the interface rebuilds now, including texts read outside any binding.
  void rebuildAll();

 private:
  void _apply(const QString& code);
  Prefs& prefs() const;

  Deps _d;
  QString _code = QStringLiteral("fa");
  const L10n* _t;
};

// The texts of the current language.
inline const L10n& t() { return Lang::I().texts(); }

// A value as text, its digits in the current language's digits (Persian for "fa",
// Arabic-Indic for "ar", unchanged otherwise).
QString faDigits(const QString& text);
template <class N>
  requires std::integral<N> && (!std::same_as<N, bool>)
QString faDigits(N n) {
  return faDigits(QString::number(n));
}

// An amount for display: rounded, grouped by threes with ",", in the current language's digits.
QString money(double amount);

// The site the add-site texts give as an example (badDomain, siteHint).
inline constexpr QStringView kExampleSite = u"digikala.com";

}  // namespace kestro
