// Server names in the five languages, and how services and servers are presented.
#include <gtest/gtest.h>

#include "countries.h"
#include "l10n/lang.h"
#include "servers.h"
#include "test_support.h"

using namespace kestro;

namespace {
// One name, the language to show it in, and the text expected.
struct NameCase {
  const char* lang;
  QString name;
  QString shown;
};
}  // namespace

TEST(ServerName, TranslatesWholeWordsInOrder) {
  const QString germany2 = QStringLiteral("آلمان ۲");
  // A key is translated wherever it stands as a whole word, and the rest is kept: "New York, USA"
  // in Russian changes New and USA but leaves York. A hyphen or comma ends a word, a letter does
  // not. Digits change in Persian and Arabic and stay as they are in Russian. English names pass
  // through untouched.
  const std::vector<NameCase> cases{
      {"fa", QStringLiteral("Germany 2"), germany2},
      {"fa", QStringLiteral("US-West"), QStringLiteral("آمریکا-West")},
      {"fa", QStringLiteral("Russian"), QStringLiteral("Russian")},  // a letter follows the key
      {"fa", QStringLiteral("USAF"), QStringLiteral("USAF")},
      {"fa", QStringLiteral("New Germany"), QStringLiteral("جدید آلمان")},
      {"fa", QStringLiteral("Hong Kong 3"), QStringLiteral("هنگ\u200Cکنگ ۳")},
      {"fa", QStringLiteral("germany"), QStringLiteral("germany")},  // keys match their case only
      {"tr", QStringLiteral("Turkey"), QStringLiteral("Türkiye")},
      {"tr", QStringLiteral("Türkiye 1"), QStringLiteral("Türkiye 1")},
      {"tr", QStringLiteral("UK"), QStringLiteral("İngiltere")},
      {"tr", QStringLiteral("United Kingdom"), QStringLiteral("Birleşik Krallık")},
      {"ar", QStringLiteral("UK"), QStringLiteral("بريطانيا")},
      {"ar", QStringLiteral("United Kingdom"), QStringLiteral("المملكة المتحدة")},
      {"ar", QStringLiteral("US 4"), QStringLiteral("أمريكا ٤")},
      {"ar", QStringLiteral("United States"), QStringLiteral("الولايات المتحدة")},
      {"ru", QStringLiteral("Germany 12"), QStringLiteral("Германия 12")},
      {"ru", QStringLiteral("New York, USA"), QStringLiteral("Новый York, США")},
      {"en", QStringLiteral("Germany 2"), QStringLiteral("Germany 2")},
      {"en", QStringLiteral("New UK"), QStringLiteral("New UK")},
  };
  for (const NameCase& c : cases)
    EXPECT_EQ(serverName(c.name, QString::fromLatin1(c.lang)), c.shown) << c.lang << " " << c.name.toStdString();
}

TEST(ServerName, FollowsTheInterfaceLanguage) {
  test::ScopedLanguage persian(QStringLiteral("fa"));
  EXPECT_EQ(serverName(QStringLiteral("Finland 1")), QStringLiteral("فنلاند ۱"));
  // Overrides the Persian one while both are in scope. They end in reverse order, so the language
  // from before the test comes back last.
  test::ScopedLanguage english(QStringLiteral("en"));
  EXPECT_EQ(serverName(QStringLiteral("Finland 1")), QStringLiteral("Finland 1"));
}

TEST(ServerName, TableHasEveryRowOnceAndTurkeyRowsAgree) {
  ASSERT_EQ(countryRows().size(), 52u);
  QStringList keys;
  for (const CountryRow& r : countryRows()) {
    // A key listed twice would leave two translations for one name.
    EXPECT_FALSE(keys.contains(r.english.toString())) << r.english.toString().toStdString();
    keys << r.english.toString();
  }
  // Pins both ends of the table, since the order of the rows is part of what this test guards.
  EXPECT_EQ(keys.first(), QStringLiteral("United Kingdom"));
  EXPECT_EQ(keys.last(), QStringLiteral("US"));
  // Returns a copy, and an empty row for an unknown key, so pass keys that are in the table.
  const auto row = [](const char* key) {
    for (const CountryRow& r : countryRows())
      if (r.english == QString::fromUtf8(key)) return r;
    return CountryRow{};
  };
  // Two spellings of one country, so they must agree in all languages.
  EXPECT_EQ(row("Turkey").names, row("Türkiye").names);
  // Short and long forms keep translations of their own, as the Turkish and Arabic cases above
  // show: UK and United Kingdom are different words there.
  EXPECT_NE(row("UK").names[1], row("United Kingdom").names[1]);
  EXPECT_NE(row("US").names[2], row("United States").names[2]);
  // The zero-width non-joiner inside the Persian name cannot be seen in an editor and is easily
  // lost when the table is edited.
  EXPECT_TRUE(row("Hong Kong").names[0].contains(QChar(0x200C)));
}

TEST(Flags, OfNamesCodesAndServers) {
  const QString de = QStringLiteral("🇩🇪");
  // With several flags the first one counts.
  EXPECT_EQ(servers::flagOf(QStringLiteral("🇩🇪 Germany 🇫🇷")), de);
  EXPECT_EQ(servers::flagOf(QStringLiteral("Germany")), QStringLiteral("🌐"));
  // The space next to the flag goes with it, at either end of the name.
  EXPECT_EQ(servers::withoutFlag(QStringLiteral("🇩🇪 Germany")), QStringLiteral("Germany"));
  EXPECT_EQ(servers::withoutFlag(QStringLiteral("Germany 🇩🇪")), QStringLiteral("Germany"));
  EXPECT_EQ(servers::withoutFlag(de), de);  // only a flag: kept
  EXPECT_EQ(servers::withoutFlag(QStringLiteral("Plain")), QStringLiteral("Plain"));
  // The case of the code does not matter. A flag is two regional indicator symbols, one per
  // letter, counted from A at U+1F1E6: D is 3 further, U+1F1E9, and E is 4 further, U+1F1EA.
  EXPECT_EQ(servers::flag(u"de"), de);
  EXPECT_EQ(servers::flag(u"IR"), QStringLiteral("🇮🇷"));
  EXPECT_EQ(servers::ccOfFlag(QStringLiteral("x 🇮🇷 🇩🇪")), QStringLiteral("IR"));
  // No flag gives no value here, unlike flagOf(), which falls back to the globe.
  EXPECT_EQ(servers::ccOfFlag(QStringLiteral("no flag")), std::nullopt);
  EXPECT_EQ(servers::ccOfFlag(std::nullopt), std::nullopt);

  const auto proxy = Server::fromLink(1, QStringLiteral("🇳🇱 Amsterdam"), QStringLiteral("trojan://pw@nl.example.com:443"));
  EXPECT_EQ(servers::serverFlag(*proxy), QStringLiteral("🇳🇱"));
  const QString conf = QStringLiteral(
      "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.0.0.2\n"
      "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = 192.0.2.1:51820\n");
  // The name carries a flag on purpose, to show that it is ignored for WireGuard while the proxy
  // server above takes its flag from its name.
  const auto wg = Server::fromLink(1, QStringLiteral("🇩🇪 Frankfurt"), WgConfig::toLink(conf, QStringLiteral("x")));
  EXPECT_EQ(servers::serverFlag(*wg), QStringLiteral("🌐"));  // its name's flag says nothing of its exit
}

TEST(Emoji, OfTypesAndRemoval) {
  EXPECT_EQ(servers::emojiOf(QStringLiteral("⚡ Fast")), QStringLiteral("⚡"));
  // The first emoji wins, wherever it stands in the name.
  EXPECT_EQ(servers::emojiOf(QStringLiteral("Gold 🚀 ⭐")), QStringLiteral("🚀"));
  EXPECT_EQ(servers::emojiOf(QStringLiteral("🇩🇪 Germany")), QStringLiteral("🛡️"));  // flags are not emoji
  EXPECT_EQ(servers::emojiOf(QString()), QStringLiteral("\U0001F6E1\uFE0F"));
  // The family is several emoji held together by zero-width joiners, and the heart has a variation
  // selector. These invisible characters must go as well, or they would stay behind in the name.
  EXPECT_EQ(servers::withoutEmoji(QStringLiteral(" ❤️ Love 👨‍👩‍👧 ")), QStringLiteral("Love"));
  EXPECT_EQ(servers::withoutEmoji(QStringLiteral("⭐Star")), QStringLiteral("Star"));
}

TEST(Categories, OfServicesAndTheirOrder) {
  const Json typeA{{"id", 1}, {"type", "A"}};
  const Json wg{{"id", 2}, {"protocol", "wireguard"}};
  const Json local{{"id", -1}, {"local", true}, {"type", "V2Ray"}};
  const Json localWg{{"id", -2}, {"local", true}, {"type", "WireGuard"}};
  // WireGuard is checked before local, so a local WireGuard config lands in wg and not in mine.
  // Otherwise the type is the category, without its emoji but with its flag. If nothing is left,
  // as with a lone emoji, or there is no type, it is v2.
  const struct {
    Json service;
    QString category;
  } cases[] = {
      {typeA, QStringLiteral("A")},
      {wg, QStringLiteral("wg")},
      {local, QStringLiteral("mine")},
      {localWg, QStringLiteral("wg")},
      {Json{{"type", "🇩🇪 Germany"}}, QStringLiteral("🇩🇪 Germany")},
      {Json{{"type", "⚡ Fast"}}, QStringLiteral("Fast")},
      {Json{{"type", "⚡"}}, QStringLiteral("v2")},
      {Json{{"id", 3}}, QStringLiteral("v2")},
  };
  for (const auto& c : cases) EXPECT_EQ(servers::categoryOf(c.service), c.category) << c.service.dump();

  EXPECT_TRUE(servers::isWireguard(wg));
  EXPECT_FALSE(servers::isWireguard(localWg));  // local WireGuard configs say so by type, not protocol
  // Duplicates are merged, and the order is not that of the input: other types come first, then
  // mine, and wg is last even when it was given first, as in the next check.
  EXPECT_EQ(servers::categories({typeA, wg, local, typeA}),
            (QStringList{QStringLiteral("A"), QStringLiteral("mine"), QStringLiteral("wg")}));
  EXPECT_EQ(servers::categories({wg, Json{{"id", 9}}, local}),
            (QStringList{QStringLiteral("v2"), QStringLiteral("mine"), QStringLiteral("wg")}));
  EXPECT_TRUE(servers::categories({}).isEmpty());
}

TEST(WgTitle, CleansNamesAndFallsBack) {
  // The fallback title is translated text, so the language has to be fixed before it is read.
  test::ScopedLanguage english(QStringLiteral("en"));
  const QString national = t().wgCategory();
  // Underscores and hyphens become spaces, then the app's name and the words for WireGuard and
  // config are dropped in any letter case: "kestro_Shiraz--fast" ends as "Shiraz fast". The first
  // row leaves just 12, and a bare number is no title, so the general name is used; in "2 Mashhad"
  // the number stays.
  const struct {
    QString name;
    QString title;
  } cases[] = {
      {QStringLiteral("wireguard-config_12"), national},
      {QStringLiteral("Kestro WG Tehran"), QStringLiteral("WG Tehran")},
      {QStringLiteral("Wire Guard configs"), national},
      {QStringLiteral("__--__"), national},
      {QStringLiteral("kestro_Shiraz--fast"), QStringLiteral("Shiraz fast")},
      {QStringLiteral("Wireguards"), QStringLiteral("Wireguards")},  // not a whole word
      {QStringLiteral("Config 2 Mashhad"), QStringLiteral("2 Mashhad")},
  };
  for (const auto& c : cases) EXPECT_EQ(servers::wgTitle(c.name), c.title) << c.name.toStdString();
}
