// The five text sets, digits and amounts, and the language choice.
#include <gtest/gtest.h>

#include <QFile>
#include <cmath>
#include <limits>
#include <map>

#include "l10n/lang.h"
#include "test_support.h"
#include "engine/webapps.h"

namespace kestro {
namespace {

const char* const kCodes[] = {"fa", "en", "tr", "ar", "ru"};

// The process language, switched by the test and back to Persian after it.
class ScopedLang {
 public:
  ~ScopedLang() { lang.use(QStringLiteral("fa")); }
  Lang& lang = Lang::I();
};

// Counts the emissions of a signal.
struct Count {
  template <class Signal>
  Count(Lang* sender, Signal signal) {
    QObject::connect(sender, signal, [this] { ++n; });
  }
  int count() const { return n; }
  int n = 0;
};

// Values that cannot occur in any text, one per parameter.
QStringList sentinels(const L10nKey& key) {
  QStringList out;
  for (const char* p : key.params) out << QStringLiteral("<<%1>>").arg(QLatin1String(p));
  return out;
}

QString symbols(const QString& s) {
  QString out;
  for (QChar c : s)
    if (c.category() == QChar::Symbol_Other || c.unicode() == 0xFE0F) out += c;
  std::sort(out.begin(), out.end());
  return out;
}

TEST(L10nTable, EveryKeyHasATextWithEachOfItsParametersInEveryLanguage) {
  for (const char* code : kCodes) {
    const L10n& l = lookupL10n(QString::fromLatin1(code));
    EXPECT_EQ(l.languageCode(), QLatin1String(code));
    for (const L10nKey& key : L10n::keys()) {
      SCOPED_TRACE(std::string(code) + " " + key.name);
      const QStringList args = sentinels(key);
      const auto text = l.text(QLatin1String(key.name), args);
      ASSERT_TRUE(text.has_value());
      EXPECT_FALSE(text->trimmed().isEmpty());
      for (const QString& a : args) EXPECT_EQ(text->count(a), 1) << text->toStdString();
    }
  }
}

// A text left in English is an untranslated one, unless it is a name or a unit every language
// writes the same way.
TEST(L10nTable, TextsAreTranslatedExceptNamesAndUnits) {
  const L10n& en = lookupL10n(u"en");
  const std::map<std::string, QStringList> same = {
      {"fa", {}},
      {"tr", {QStringLiteral("appVersion"), QStringLiteral("gb"), QStringLiteral("gbValue"), QStringLiteral("tabWireguard"),
              QStringLiteral("telegram"), QStringLiteral("windowsSuffix"), QStringLiteral("linuxSuffix")}},
      {"ar", {QStringLiteral("tabWireguard")}},
      {"ru", {QStringLiteral("appVersion"), QStringLiteral("ok"), QStringLiteral("tabWireguard"), QStringLiteral("telegram"),
              QStringLiteral("windowsSuffix"), QStringLiteral("linuxSuffix")}},
  };
  for (const auto& [code, allowed] : same) {
    const L10n& l = lookupL10n(QString::fromStdString(code));
    QStringList untranslated;
    for (const L10nKey& key : L10n::keys()) {
      const QStringList args = sentinels(key);
      if (l.text(QLatin1String(key.name), args) == en.text(QLatin1String(key.name), args)) untranslated << QLatin1String(key.name);
    }
    EXPECT_EQ(untranslated, allowed) << code;
  }
}

TEST(L10nTable, EmojiAndSymbolsOfTheEnglishTextAreKept) {
  const L10n& en = lookupL10n(u"en");
  for (const char* code : {"fa", "tr", "ar", "ru"}) {
    const L10n& l = lookupL10n(QString::fromLatin1(code));
    for (const L10nKey& key : L10n::keys()) {
      const QStringList args = sentinels(key);
      EXPECT_EQ(symbols(*l.text(QLatin1String(key.name), args)), symbols(*en.text(QLatin1String(key.name), args)))
          << code << " " << key.name;
    }
  }
}

TEST(L10nTable, PersianUsesPersianLettersAndItsFixedNames) {
  const L10n& fa = lookupL10n(u"fa");
  for (const L10nKey& key : L10n::keys()) {
    const QString text = *fa.text(QLatin1String(key.name), sentinels(key));
    EXPECT_FALSE(text.contains(u'\u064A')) << key.name << ": Arabic yeh";
    EXPECT_FALSE(text.contains(u'\u0643')) << key.name << ": Arabic kaf";
  }
  EXPECT_EQ(fa.tabServices(), QStringLiteral("سرویس\u200Cها"));
  EXPECT_EQ(fa.tabBuy(), QStringLiteral("خرید"));
  EXPECT_EQ(fa.tabAccount(), QStringLiteral("حساب"));
  EXPECT_EQ(fa.toman(QStringLiteral("۱۰")), QStringLiteral("۱۰ تومان"));
  // The product name in the language's own script.
  EXPECT_TRUE(fa.appVersion(QStringLiteral("1")).contains(QStringLiteral("کسترو")));
  EXPECT_FALSE(fa.trayShow().contains(QStringLiteral("Kestro")));
  EXPECT_TRUE(lookupL10n(u"ar").appVersion(QStringLiteral("1")).contains(QStringLiteral("كسترو")));
  EXPECT_FALSE(lookupL10n(u"ar").trayShow().contains(QStringLiteral("Kestro")));
}

TEST(L10nTable, EnglishTextsAsWritten) {
  const L10n& en = lookupL10n(u"en");
  EXPECT_EQ(en.slowSwitch(QStringLiteral("Down"), QStringLiteral("Frankfurt 2"), QStringLiteral("87")),
            QStringLiteral("The current server got slow (Down); switching to Frankfurt 2 (87 ms)…"));
  // Reason in the first parentheses, the milliseconds with " ms)…" in the second, whatever
  // the values hold.
  const QString s = en.slowSwitch(QStringLiteral("950 ms"), QStringLiteral("A (b)"), QStringLiteral("120"));
  EXPECT_TRUE(s.startsWith(QStringLiteral("The current server got slow (950 ms); ")));
  EXPECT_TRUE(s.endsWith(QStringLiteral(" (120 ms)…")));
  EXPECT_EQ(en.helperInfo().count(u'\n'), 1);
  EXPECT_TRUE(en.helperInfo().contains(QStringLiteral("after that.\nOr connect")));
  EXPECT_EQ(en.noAccount(), QStringLiteral("No account? "));
  EXPECT_EQ(en.windowsSuffix(), QStringLiteral(" · Windows"));
  EXPECT_EQ(en.delete_(), QStringLiteral("Delete"));
  EXPECT_EQ(en.badDomain(kExampleSite.toString()),
            QStringLiteral("That is not a valid site address; type it like digikala.com."));
  EXPECT_EQ(en.siteHint(kExampleSite.toString()), QStringLiteral("e.g. digikala.com"));
  EXPECT_EQ(en.localSub(QStringLiteral("v2ray"), QStringLiteral("3")), QStringLiteral("v2ray · 3 servers · on this device"));
  EXPECT_EQ(en.toman(QStringLiteral("1,000")), QStringLiteral("1,000 Toman"));
}

// The example the add-site texts give must pass the site check they explain.
TEST(L10nTable, ExampleSiteIsAcceptedByTheSiteCheck) {
  EXPECT_EQ(webapps::cleanDomain(kExampleSite.toString()), kExampleSite.toString());
}

TEST(L10nTable, LookupByNameRejectsUnknownKeysAndWrongArity) {
  const L10n& en = lookupL10n(u"en");
  EXPECT_EQ(en.text(QStringLiteral("delete")), QStringLiteral("Delete"));
  EXPECT_EQ(en.text(QStringLiteral("days"), {QStringLiteral("3")}), QStringLiteral("3 days"));
  EXPECT_FALSE(en.text(QStringLiteral("nope")).has_value());
  EXPECT_FALSE(en.text(QStringLiteral("days")).has_value());
  EXPECT_FALSE(en.text(QStringLiteral("add"), {QStringLiteral("x")}).has_value());
}

TEST(LookupL10n, ByLocaleLanguageAndAnErrorNamingAnyOther) {
  EXPECT_EQ(lookupL10n(QLocale(QStringLiteral("fa_IR"))).languageCode(), QStringLiteral("fa"));
  EXPECT_EQ(lookupL10n(QLocale(QStringLiteral("ar_SA"))).languageCode(), QStringLiteral("ar"));
  EXPECT_EQ(lookupL10n(QLocale(QStringLiteral("tr"))).languageCode(), QStringLiteral("tr"));
  EXPECT_EQ(lookupL10n(QLocale(QStringLiteral("ru_RU"))).languageCode(), QStringLiteral("ru"));
  EXPECT_EQ(lookupL10n(QLocale(QStringLiteral("en_GB"))).languageCode(), QStringLiteral("en"));
  try {
    lookupL10n(QLocale(QStringLiteral("de_DE")));
    FAIL() << "German has no texts";
  } catch (const L10nError& e) {
    EXPECT_TRUE(e.message().contains(QStringLiteral("de_DE"))) << e.what();
  }
  EXPECT_THROW(lookupL10n(QLocale::c()), L10nError);
  try {
    lookupL10n(u"xx");
    FAIL();
  } catch (const L10nError& e) {
    EXPECT_TRUE(e.message().contains(QStringLiteral("\"xx\""))) << e.what();
  }
}

TEST(Digits, VersionInEachLanguageKeepsItsDots) {
  ScopedLang scoped;
  const struct {
    const char* code;
    QString want;
  } cases[] = {
      {"fa", QStringLiteral("۱.۰.۱۸")}, {"en", QStringLiteral("1.0.18")}, {"tr", QStringLiteral("1.0.18")},
      {"ar", QStringLiteral("١.٠.١٨")}, {"ru", QStringLiteral("1.0.18")},
  };
  for (const auto& c : cases) {
    scoped.lang.use(QString::fromLatin1(c.code));
    EXPECT_EQ(faDigits(QStringLiteral("1.0.18")), c.want) << c.code;
    EXPECT_EQ(latinDigits(faDigits(QStringLiteral("1.0.18"))), QStringLiteral("1.0.18")) << c.code;
  }
  scoped.lang.use(QStringLiteral("fa"));
  EXPECT_EQ(faDigits(1234567890), QStringLiteral("۱۲۳۴۵۶۷۸۹۰"));
  EXPECT_EQ(faDigits(-7LL), QStringLiteral("-۷"));
}

TEST(Digits, LatinDigitsReadsPersianAndArabicIndicDigits) {
  EXPECT_EQ(latinDigits(QStringLiteral("۰۱۲۳۴۵۶۷۸۹")), QStringLiteral("0123456789"));
  EXPECT_EQ(latinDigits(QStringLiteral("٠١٢٣٤٥٦٧٨٩")), QStringLiteral("0123456789"));
  EXPECT_EQ(latinDigits(QStringLiteral("pa۵s٥ 9x")), QStringLiteral("pa5s5 9x"));
  EXPECT_EQ(latinDigits(QStringLiteral("بدون عدد")), QStringLiteral("بدون عدد"));
}

TEST(Money, GroupedRoundedAndInTheLanguagesDigits) {
  ScopedLang scoped;
  scoped.lang.use(QStringLiteral("en"));
  EXPECT_EQ(money(1234567.4), QStringLiteral("1,234,567"));
  EXPECT_EQ(money(-1234567.4), QStringLiteral("-1,234,567"));
  const struct {
    double in;
    const char* want;
  } cases[] = {{0, "0"},       {999, "999"},        {1000, "1,000"},        {999999.5, "1,000,000"},
               {-0.4, "0"},    {-999.6, "-1,000"},  {12345.5, "12,346"},    {100000, "100,000"},
               {std::nan(""), "—"}, {std::numeric_limits<double>::infinity(), "—"}};
  for (const auto& c : cases) EXPECT_EQ(money(c.in), QString::fromUtf8(c.want)) << c.in;
  scoped.lang.use(QStringLiteral("fa"));
  EXPECT_EQ(money(1234567.4), QStringLiteral("۱,۲۳۴,۵۶۷"));
  EXPECT_EQ(money(-50000), QStringLiteral("-۵۰,۰۰۰"));
  scoped.lang.use(QStringLiteral("ar"));
  EXPECT_EQ(money(1234567.4), QStringLiteral("١,٢٣٤,٥٦٧"));
}

TEST(Lang, StartsInPersianRightToLeft) {
  Lang lang;
  EXPECT_EQ(lang.code(), QStringLiteral("fa"));
  EXPECT_EQ(lang.texts().languageCode(), QStringLiteral("fa"));
  EXPECT_TRUE(lang.rtl());
  EXPECT_EQ(lang.dir(), Qt::RightToLeft);
  EXPECT_EQ(lang.locale().language(), QLocale::Persian);
  const QStringList order = [] {
    QStringList o;
    for (const LangInfo& l : Lang::languages()) o << l.code.toString();
    return o;
  }();
  EXPECT_EQ(order, (QStringList{"fa", "en", "tr", "ar", "ru"}));
}

TEST(Lang, LoadAppliesAStoredLanguageAndIgnoresAnyOtherValue) {
  const struct {
    const char* stored;
    const char* want;
    bool changes;
  } cases[] = {{"en", "en", true}, {"ar", "ar", true}, {"de", "fa", false}, {"EN", "fa", false}, {"", "fa", false}};
  for (const auto& c : cases) {
    test::FreshData data;
    test::run(data.prefs().set(keys::language, QString::fromLatin1(c.stored)));
    Lang lang({.prefs = &data.prefs()});
    Count changed(&lang, &Lang::codeChanged);
    test::run(lang.load());
    EXPECT_EQ(lang.code(), QLatin1String(c.want)) << c.stored;
    EXPECT_EQ(lang.texts().languageCode(), QLatin1String(c.want)) << c.stored;
    EXPECT_EQ(changed.count(), c.changes ? 1 : 0) << c.stored;
  }
  test::FreshData none;
  Lang lang({.prefs = &none.prefs()});
  test::run(lang.load());
  EXPECT_EQ(lang.code(), QStringLiteral("fa"));
}

TEST(Lang, SetCurrentOrUnknownDoesNothingAndWritesNothing) {
  test::FreshData data;
  Lang lang({.prefs = &data.prefs()});
  Count changed(&lang, &Lang::codeChanged);
  Count rebuilt(&lang, &Lang::rebuildAll);
  lang.set(QStringLiteral("fa"));
  lang.set(QStringLiteral("de"));
  lang.set(QString());
  QCoreApplication::processEvents();
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(rebuilt.count(), 0);
  EXPECT_FALSE(data.prefs().contains(keys::language));
  EXPECT_FALSE(QFile::exists(data.prefs().path()));
}

TEST(Lang, SetSwitchesTextsAndDirectionAtOnceAndSurvivesARestart) {
  test::FreshData data;
  Lang lang({.prefs = &data.prefs()});
  QString textsWhenNotified;
  QObject::connect(&lang, &Lang::codeChanged, [&] { textsWhenNotified = lang.texts().languageCode(); });
  Count rebuilt(&lang, &Lang::rebuildAll);

  lang.set(QStringLiteral("en"));
  EXPECT_EQ(textsWhenNotified, QStringLiteral("en"));  // the texts are already switched for observers
  EXPECT_EQ(rebuilt.count(), 1);
  EXPECT_EQ(lang.texts().connect(), QStringLiteral("Connect"));
  EXPECT_FALSE(lang.rtl());
  EXPECT_EQ(lang.dir(), Qt::LeftToRight);
  EXPECT_EQ(lang.locale().language(), QLocale::English);

  lang.set(QStringLiteral("ar"));
  EXPECT_TRUE(lang.rtl());
  EXPECT_EQ(rebuilt.count(), 2);
  test::run(sleepFor(0));  // lets the store write
  Prefs reread(data.prefs().path());
  EXPECT_EQ(reread.find(keys::language), QStringLiteral("ar"));

  Lang restarted({.prefs = &reread});
  test::run(restarted.load());
  EXPECT_EQ(restarted.code(), QStringLiteral("ar"));
}

TEST(Lang, TheProcessTextsAndDigitsFollowTheProcessLanguage) {
  ScopedLang scoped;
  scoped.lang.use(QStringLiteral("en"));
  EXPECT_EQ(t().connect(), QStringLiteral("Connect"));
  EXPECT_EQ(faDigits(QStringLiteral("12")), QStringLiteral("12"));
  scoped.lang.use(QStringLiteral("fa"));
  EXPECT_EQ(t().languageCode(), QStringLiteral("fa"));
  EXPECT_EQ(faDigits(QStringLiteral("12")), QStringLiteral("۱۲"));
}

}  // namespace
}  // namespace kestro
