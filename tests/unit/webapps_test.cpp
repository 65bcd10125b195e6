// Bypass entries and the domain helpers behind them.
#include <gtest/gtest.h>

#include "engine/webapps.h"

using namespace kestro::webapps;

// An entry is one string whose prefix gives its kind, and a bare executable name counts as a
// program. The tests pin the exact text because the builders and the parsers must agree on it.
TEST(Webapps, Entries) {
  EXPECT_TRUE(isProgramEntry(QStringLiteral("Telegram.exe")));
  EXPECT_FALSE(isProgramEntry(QStringLiteral("iran:sites")));
  EXPECT_FALSE(isProgramEntry(QStringLiteral("site:example.com")));
  EXPECT_EQ(siteEntry(QStringLiteral("example.com")), QStringLiteral("site:example.com"));
  const QString app = webAppEntry(QStringLiteral("abcdefghijklmnopabcdefghijklmnop"), QStringLiteral("mail.example.com"));
  EXPECT_EQ(app, QStringLiteral("webapp:abcdefghijklmnopabcdefghijklmnop:mail.example.com"));
  EXPECT_EQ(webAppIdOf(app), QStringLiteral("abcdefghijklmnopabcdefghijklmnop"));
  // Comparing an optional with a QString fails when the optional is empty, so this demands a
  // present but empty id: the prefix alone decides that the entry is a web app.
  EXPECT_EQ(webAppIdOf(QStringLiteral("webapp:")), QString());
  EXPECT_FALSE(webAppIdOf(QStringLiteral("site:example.com")).has_value());
  // The prefix match is case-sensitive, so a capital W is enough to yield no id.
  EXPECT_FALSE(webAppIdOf(QStringLiteral("Webapp:abc:x.com")).has_value());
  EXPECT_EQ(domainOf(app), QStringLiteral("mail.example.com"));
  // Only the first colon after the prefix ends the id, so "id" is dropped and "a:b" comes back
  // whole.
  EXPECT_EQ(domainOf(QStringLiteral("webapp:id:a:b")), QStringLiteral("a:b"));
  EXPECT_EQ(domainOf(QStringLiteral("site:example.com")), QStringLiteral("example.com"));
  EXPECT_FALSE(domainOf(QStringLiteral("iran:sites")).has_value());
  // Launcher names match in any letter case.
  for (const char* launcher : {"chrome_proxy.exe", "MSEDGE_PROXY.EXE", "Brave_Proxy.exe"})
    EXPECT_TRUE(isBrowserProxy(QString::fromLatin1(launcher))) << launcher;
  EXPECT_FALSE(isBrowserProxy(QStringLiteral("chrome.exe")));
}

TEST(Webapps, CleanDomain) {
  struct Case {
    const char* text;
    const char* domain;  // nullptr: none
  };
  for (const Case& c : {
           Case{"digikala.com", "digikala.com"},
           Case{"  HTTPS://WWW.Example.COM:8443/path/page?q=1#top  ", "example.com"},
           Case{"http://sub.example.co.uk/", "sub.example.co.uk"},
           Case{"*.example.com", "example.com"},
           Case{".example.com", "example.com"},
           Case{"www.example.com", "example.com"},
           Case{"example.com?x", "example.com"},
           Case{"example.com#frag", "example.com"},
           Case{"a-b.example.com", "a-b.example.com"},
           Case{"123.example.com", "123.example.com"},
           Case{"www.www.example.com", "www.example.com"},  // only one leading www. goes
           Case{"example", nullptr},
           Case{"exa_mple.com", nullptr},
           Case{"-example.com", nullptr},
           Case{"example-.com", nullptr},
           Case{"example.c", nullptr},
           Case{"example.c0m", nullptr},
           Case{"", nullptr},
           Case{"   ", nullptr},
           Case{"https://", nullptr},
           Case{"1.2.3.4", nullptr},
           Case{"exa mple.com", nullptr},
           Case{"example..com", nullptr},
           Case{"دیجی‌کالا.com", nullptr},
       }) {
    // The table holds a Persian name, so the text must be read as UTF-8; such a name is refused,
    // not converted.
    const auto d = cleanDomain(QString::fromUtf8(c.text));
    if (c.domain)
      EXPECT_EQ(d, QString::fromLatin1(c.domain)) << c.text;
    else
      EXPECT_FALSE(d.has_value()) << c.text << " gave " << d.value_or(QString()).toStdString();
  }
}

TEST(Webapps, BrandOf) {
  struct Case {
    const char* domain;
    const char* brand;
  };
  // The brand is the label left of the suffix, if it has at least five letters. In
  // "shop.amazon.co.uk" the "co" is skipped and "amazon" remains; in "co.uk" the candidate is "co"
  // itself, which is too short.
  for (const Case& c : {
           Case{"digikala.com", "digikala"},
           Case{"mail.google.com", "google"},
           Case{"shop.amazon.co.uk", "amazon"},
           Case{"www.bbc.co.uk", nullptr},   // "bbc": too short
           Case{"bing.com", nullptr},        // four letters
           Case{"apple.com", "apple"},       // exactly five
           Case{"co.uk", nullptr},           // "co" is only skipped with three labels
           Case{"company.co", "company"},
           Case{"example.gov.ir", "example"},
           Case{"tehran.ac.ir", "tehran"},
           Case{"x.y.id.au", nullptr},
           Case{"localhost", nullptr},
           Case{"", nullptr},
       }) {
    const auto b = brandOf(QString::fromLatin1(c.domain));
    if (c.brand)
      EXPECT_EQ(b, QString::fromLatin1(c.brand)) << c.domain;
    else
      EXPECT_FALSE(b.has_value()) << c.domain;
  }
}

TEST(Webapps, Registrable) {
  struct Case {
    const char* host;
    const char* domain;
  };
  // The result is the last two labels, or three when the second-last is one like "co", "net" or
  // "com": "deep.a.b.net.ir" gives "b.net.ir". Names with fewer labels come back whole, so there
  // is no empty optional to handle here.
  for (const Case& c : {
           Case{"a.b.co.cc", "b.co.cc"},
           Case{"x.name.tld", "name.tld"},
           Case{"Mail.Example.COM", "example.com"},
           Case{"example.com", "example.com"},
           Case{"localhost", "localhost"},
           Case{"co.uk", "co.uk"},
           Case{"b.co.uk", "b.co.uk"},
           Case{"deep.a.b.net.ir", "b.net.ir"},
           Case{"a.com.tr", "a.com.tr"},
           Case{"", ""},
       })
    EXPECT_EQ(registrable(QString::fromLatin1(c.host)), QString::fromLatin1(c.domain)) << c.host;
}
