/*
 * Turns an English server name into the interface language by replacing the country names found in
 * it, then the word "New", and last its digits. A call to serverName maps the language code to a
 * column, runs the patterns in table order over one working string and passes the result to
 * localDigits. The rows are compile-time constants; the patterns are built from them once, for the
 * first name that needs translating. A language without a column skips the table and goes straight
 * to the digits.
 */
#include "countries.h"

#include <QRegularExpression>
#include <vector>

#include "l10n/digits.h"
#include "l10n/lang.h"

namespace kestro {

namespace {

// Applied in this order, each on the result of the one before; "Türkiye" after "Turkey" so
// both spellings end the same.
constexpr std::array<CountryRow, 52> kRows{{
    {u"United Kingdom", {u"انگلستان", u"Birleşik Krallık", u"المملكة المتحدة", u"Великобритания"}},
    {u"United States", {u"آمریکا", u"ABD", u"الولايات المتحدة", u"США"}},
    {u"Netherlands", {u"هلند", u"Hollanda", u"هولندا", u"Нидерланды"}},
    {u"South Korea", {u"کرهٔ جنوبی", u"Güney Kore", u"كوريا الجنوبية", u"Южная Корея"}},
    {u"Hong Kong", {u"هنگ\u200Cکنگ", u"Hong Kong", u"هونغ كونغ", u"Гонконг"}},
    {u"Germany", {u"آلمان", u"Almanya", u"ألمانيا", u"Германия"}},
    {u"Finland", {u"فنلاند", u"Finlandiya", u"فنلندا", u"Финляндия"}},
    {u"France", {u"فرانسه", u"Fransa", u"فرنسا", u"Франция"}},
    {u"Turkey", {u"ترکیه", u"Türkiye", u"تركيا", u"Турция"}},
    {u"Türkiye", {u"ترکیه", u"Türkiye", u"تركيا", u"Турция"}},
    {u"Iran", {u"ایران", u"İran", u"إيران", u"Иран"}},
    {u"Sweden", {u"سوئد", u"İsveç", u"السويد", u"Швеция"}},
    {u"Norway", {u"نروژ", u"Norveç", u"النرويج", u"Норвегия"}},
    {u"Denmark", {u"دانمارک", u"Danimarka", u"الدنمارك", u"Дания"}},
    {u"Poland", {u"لهستان", u"Polonya", u"بولندا", u"Польша"}},
    {u"Austria", {u"اتریش", u"Avusturya", u"النمسا", u"Австрия"}},
    {u"Switzerland", {u"سوئیس", u"İsviçre", u"سويسرا", u"Швейцария"}},
    {u"Italy", {u"ایتالیا", u"İtalya", u"إيطاليا", u"Италия"}},
    {u"Spain", {u"اسپانیا", u"İspanya", u"إسبانيا", u"Испания"}},
    {u"Portugal", {u"پرتغال", u"Portekiz", u"البرتغال", u"Португалия"}},
    {u"Belgium", {u"بلژیک", u"Belçika", u"بلجيكا", u"Бельгия"}},
    {u"Romania", {u"رومانی", u"Romanya", u"رومانيا", u"Румыния"}},
    {u"Bulgaria", {u"بلغارستان", u"Bulgaristan", u"بلغاريا", u"Болгария"}},
    {u"Hungary", {u"مجارستان", u"Macaristan", u"المجر", u"Венгрия"}},
    {u"Czechia", {u"چک", u"Çekya", u"التشيك", u"Чехия"}},
    {u"Latvia", {u"لتونی", u"Letonya", u"لاتفيا", u"Латвия"}},
    {u"Lithuania", {u"لیتوانی", u"Litvanya", u"ليتوانيا", u"Литва"}},
    {u"Estonia", {u"استونی", u"Estonya", u"إستونيا", u"Эстония"}},
    {u"Russia", {u"روسیه", u"Rusya", u"روسيا", u"Россия"}},
    {u"Ukraine", {u"اوکراین", u"Ukrayna", u"أوكرانيا", u"Украина"}},
    {u"Armenia", {u"ارمنستان", u"Ermenistan", u"أرمينيا", u"Армения"}},
    {u"Georgia", {u"گرجستان", u"Gürcistan", u"جورجيا", u"Грузия"}},
    {u"Azerbaijan", {u"آذربایجان", u"Azerbaycan", u"أذربيجان", u"Азербайджан"}},
    {u"Kazakhstan", {u"قزاقستان", u"Kazakistan", u"كازاخستان", u"Казахстан"}},
    {u"Canada", {u"کانادا", u"Kanada", u"كندا", u"Канада"}},
    {u"Japan", {u"ژاپن", u"Japonya", u"اليابان", u"Япония"}},
    {u"Singapore", {u"سنگاپور", u"Singapur", u"سنغافورة", u"Сингапур"}},
    {u"India", {u"هند", u"Hindistan", u"الهند", u"Индия"}},
    {u"Australia", {u"استرالیا", u"Avustralya", u"أستراليا", u"Австралия"}},
    {u"Qatar", {u"قطر", u"Katar", u"قطر", u"Катар"}},
    {u"UAE", {u"امارات", u"BAE", u"الإمارات", u"ОАЭ"}},
    {u"Emirates", {u"امارات", u"BAE", u"الإمارات", u"ОАЭ"}},
    {u"Cyprus", {u"قبرس", u"Kıbrıs", u"قبرص", u"Кипр"}},
    {u"Greece", {u"یونان", u"Yunanistan", u"اليونان", u"Греция"}},
    {u"Luxembourg", {u"لوکزامبورگ", u"Lüksemburg", u"لوكسمبورغ", u"Люксембург"}},
    {u"Moldova", {u"مولداوی", u"Moldova", u"مولدوفا", u"Молдова"}},
    {u"Serbia", {u"صربستان", u"Sırbistan", u"صربيا", u"Сербия"}},
    {u"Iceland", {u"ایسلند", u"İzlanda", u"آيسلندا", u"Исландия"}},
    {u"Ireland", {u"ایرلند", u"İrlanda", u"أيرلندا", u"Ирландия"}},
    {u"USA", {u"آمریکا", u"ABD", u"أمريكا", u"США"}},
    {u"UK", {u"انگلستان", u"İngiltere", u"بريطانيا", u"Великобритания"}},
    {u"US", {u"آمریکا", u"ABD", u"أمريكا", u"США"}},
}};

// Added to the patterns after the countries, so it is replaced last: in Turkish "New Germany"
// first becomes "New Almanya", then "Yeni Almanya".
constexpr CountryRow kWord{u"New", {u"جدید", u"Yeni", u"جديد", u"Новый"}};

// The row pointer refers to kRows or kWord, which live as long as the program, so it stays valid
// when the vector grows.
struct Pattern {
  const CountryRow* row;
  QRegularExpression re;
};

// Compiles the expressions on the first call; later calls share the same list. Initialization of a
// local static is thread-safe, and the list is const afterwards.
const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> all = [] {
    std::vector<Pattern> v;
    // Takes the row by reference because its address is kept: with a by-value parameter the stored
    // pointer would dangle once the lambda returns.
    auto add = [&v](const CountryRow& row) {
      const QString key = row.english.toString();
      // The lookarounds test the neighbours without consuming them, so spaces and punctuation
      // survive the replacement. "US-1" and "US1" both match the key "US", but in "USA" the
      // following A blocks it. Matching is case-sensitive.
      v.push_back({&row, QRegularExpression(QStringLiteral("(?<![A-Za-z])") + QRegularExpression::escape(key) +
                                            QStringLiteral("(?![A-Za-z])"))});
    };
    for (const CountryRow& row : kRows) add(row);
    add(kWord);
    return v;
  }();
  return all;
}

}  // namespace

std::span<const CountryRow> countryRows() { return kRows; }
const CountryRow& wordRow() { return kWord; }

// The numbers index CountryRow::names, so they must change together with the order of that array.
// The comparison is exact: "FA" or "tr-TR" gives -1.
int countryLangIndex(QStringView code) {
  if (code == u"fa") return 0;
  if (code == u"tr") return 1;
  if (code == u"ar") return 2;
  if (code == u"ru") return 3;
  return -1;
}

// Reads the language on each call, so a name returned earlier does not follow a later change of
// language.
QString serverName(const QString& name) { return serverName(name, Lang::I().code()); }

QString serverName(const QString& name, QStringView code) {
  const int col = countryLangIndex(code);
  // Besides serving untranslated languages, this return keeps -1 from being used as an array index
  // below.
  if (col < 0) return localDigits(name, code);
  QString out = name;
  for (const Pattern& p : patterns()) {
    // Most names hold one country at most; skip the expression when the key is absent.
    if (!out.contains(p.row->english)) continue;
    // Replaces each whole-word occurrence, not just the first. The contains test above may also
    // hit inside a longer word, as "US" does in "USA"; the expression then leaves the text
    // unchanged.
    out.replace(p.re, p.row->names[col].toString());
  }
  return localDigits(out, code);
}

}  // namespace kestro
