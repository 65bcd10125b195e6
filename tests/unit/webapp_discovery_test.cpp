// Web apps of Chromium browsers, found in profile folders made by the test in the browsers'
// own shape.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "engine/webapp_discovery.h"
#include "support/browser_profiles.h"

using namespace kestro;
using namespace kestro::webapps;
using kestro::test::appId;
using kestro::test::FakeWebApp;
using kestro::test::writeFile;
using kestro::test::writeProfile;

namespace {

const QByteArray kPreferences =
    R"({"profile":{"name":"Person 1"},"browser":{"last_known_url":"https://news.example.org/today"},)"
    R"("sites":["https://www.bankmelli.ir/","https://mail.proton.me/inbox","https://web.whatsapp.com"]})";

class WebApps : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString chrome = dir.filePath("Google/Chrome/User Data"), edge = dir.filePath("Microsoft/Edge/User Data"),
          brave = dir.filePath("BraveSoftware/Brave-Browser/User Data"), launchers = dir.filePath("applications");
  WebAppSources sources() const {
    return {{{"Chrome", chrome, "chrome"}, {"Edge", edge, "msedge"}, {"Brave", brave, "brave"}}, QString()};
  }
  const WebApp* byId(const QList<WebApp>& apps, const QString& id) {
    for (const WebApp& a : apps)
      if (a.id == id) return &a;
    return nullptr;
  }
};

}  // namespace

TEST_F(WebApps, AcrossBrowsersAndProfilesSortedByName) {
  const QString mail = appId(1), chat = appId(2), bank = appId(3), x = appId(4), edgeOnly = appId(5), broken = appId(6);
  QString withQ = appId(7);
  withQ[5] = QLatin1Char('q');
  writeProfile(chrome + "/Default",
               {{mail, "Proton Mail", "https://account.proton.me:8443/login/start?x=1", {64, 32}},
                {chat, "WhatsApp", "", {128}},
                {withQ, "Not An App", "https://notanapp.com", {48}}},
               kPreferences);
  writeProfile(chrome + "/Profile 1",
               {{bank, "Bank", "https://ib.bank-shahr.ir/web/login", {}, true, "_crx__"},
                {x, "X", "https://twitter.com/home", {48}}},
               kPreferences);
  writeProfile(edge + "/Default",
               {{mail, "Proton Mail (Edge)", "https://mail.proton.me", {48}}, {edgeOnly, "Digikala", "https://www.digikala.com/", {}}},
               kPreferences);
  // Brave's profile: a Preferences file that is no JSON at all, and an app folder without ICO.
  writeProfile(brave + "/Default", {{broken, "Aparat", "https://www.aparat.com/", {32}}, {appId(8), "No Icon", "https://noicon.com", {32}, false}},
               QByteArray("\x00\x01{\"sites\":[\"https://aparat", 20));
  writeFile(chrome + "/System Profile/Preferences", "{}");  // a profile without web apps
  writeFile(chrome + "/Local State", "{}");

  const QList<WebApp> apps = listWebApps(sources());
  QStringList names;
  for (const WebApp& a : apps) names << a.name;
  EXPECT_EQ(names, (QStringList{"Aparat", "Bank", "Digikala", "Proton Mail", "WhatsApp", "X"}));

  const WebApp* m = byId(apps, mail);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->browser, "Chrome");  // the Edge copy came later
  EXPECT_EQ(m->icon, chrome + "/Default/Web Applications/Manifest Resources/" + mail + "/Icons/64.png");  // 48 missing
  EXPECT_EQ(m->domain, "proton.me");  // the start URL's port and path do not matter
  const WebApp* w = byId(apps, chat);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->domain, "whatsapp.com");  // no sync URL: the preferences' candidate that names it
  EXPECT_EQ(w->icon, chrome + "/Default/Web Applications/Manifest Resources/" + chat + "/Icons/128.png");
  const WebApp* b = byId(apps, bank);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->domain, "bank-shahr.ir");
  EXPECT_EQ(b->icon, chrome + "/Profile 1/Web Applications/_crx__" + bank + "/Bank.ico");  // no PNG: the shortcut's ICO
  EXPECT_EQ(byId(apps, x)->domain, "twitter.com");  // too short to match by name: the first URL near its id
  EXPECT_EQ(byId(apps, edgeOnly)->browser, "Edge");
  EXPECT_EQ(byId(apps, edgeOnly)->domain, "digikala.com");
  ASSERT_NE(byId(apps, broken), nullptr);  // a broken Preferences file is only empty text
  EXPECT_EQ(byId(apps, broken)->domain, "aparat.com");
  EXPECT_EQ(byId(apps, broken)->browser, "Brave");
  EXPECT_EQ(byId(apps, withQ), nullptr);
  EXPECT_EQ(byId(apps, appId(8)), nullptr);  // no ICO, no launcher: not an app
}

TEST_F(WebApps, MissingFoldersAndUnreadableFilesAreNothing) {
  EXPECT_TRUE(listWebApps(sources()).isEmpty());
  EXPECT_TRUE(listWebApps({{{"Chrome", "", "chrome"}}, QString()}).isEmpty());
  // The sync log and Preferences are folders, not files: the app is still listed.
  const QString id = appId(11);
  writeProfile(chrome + "/Default", {{id, "Filimo", "", {48}}}, "{}");
  QFile::remove(chrome + "/Default/Preferences");
  QDir().mkpath(chrome + "/Default/Preferences");
  QFile::remove(chrome + "/Default/Sync Data/LevelDB/000003.log");
  QDir().mkpath(chrome + "/Default/Sync Data/LevelDB/000003.log");
  const QList<WebApp> apps = listWebApps(sources());
  ASSERT_EQ(apps.size(), 1);
  EXPECT_EQ(apps[0].name, "Filimo");
  EXPECT_EQ(apps[0].domain, std::nullopt);  // asked of the user
  // "Web Applications" as a file is no folder of apps.
  writeFile(edge + "/Default/Web Applications", "x");
  EXPECT_EQ(listWebApps(sources()).size(), 1);
}

// Linux: apps whose name is in the launcher the browser wrote (chrome-ID-PROFILE.desktop).
TEST_F(WebApps, LaunchersNameTheAppsOfTheirProfile) {
  const QString a = appId(21), b = appId(22), other = appId(23);
  writeProfile(chrome + "/Default", {{a, "", "https://web.bale.ai/chat", {48}, false}}, "{}");
  writeProfile(chrome + "/Profile 2", {{b, "", "https://web.eitaa.com", {32}, false}}, "{}");
  writeFile(launchers + "/chrome-" + a + "-Default.desktop", "#!/usr/bin/env xdg-open\n[Desktop Entry]\nVersion=1.0\nName=Bale\nName[fa]=بله\nExec=/opt/google/chrome/google-chrome --profile-directory=Default --app-id=" + a.toLatin1() + "\n");
  writeFile(launchers + "/chrome-" + b + "-Profile_2.desktop", "[Desktop Entry]\nName = Eitaa\n");
  writeFile(launchers + "/msedge-" + other + "-Default.desktop", "[Desktop Entry]\nName=Not Chrome's\n");
  WebAppSources s = sources();
  s.launchers = launchers;
  const QList<WebApp> apps = listWebApps(s);
  ASSERT_EQ(apps.size(), 2);
  EXPECT_EQ(apps[0].name, "Bale");
  EXPECT_EQ(apps[0].domain, "bale.ai");
  EXPECT_EQ(apps[0].icon, chrome + "/Default/Web Applications/Manifest Resources/" + a + "/Icons/48.png");
  EXPECT_EQ(apps[1].name, "Eitaa");
  EXPECT_EQ(apps[1].domain, "eitaa.com");
}

TEST(WebAppDomain, NameMatchThenTheFirstUrlNearTheId) {
  const QString id = appId(31);
  const QString filler(700, QLatin1Char('.'));
  struct Case {
    const char* what;
    QString name, sync, prefs;
    std::optional<QString> domain;
  };
  const Case cases[] = {
      {"a sync candidate whose label is the name", "Mail Box", id + " https://cdn.example.com https://app.mailbox.org/x", "",
       QString("mailbox.org")},
      {"a preferences candidate matches only by name", "Mail Box", id + " https://cdn.example.com", "https://www.mailbox.org",
       QString("mailbox.org")},
      {"no name match: the first sync candidate", "Chat", id + " https://cdn.example.com https://chat.other.net", "https://talk.org",
       QString("example.com")},
      {"without a name match preferences never decide", "Chat", "nothing here", "https://www.talk.org https://x.com", std::nullopt},
      {"URLs beyond 600 characters of the id do not count", "Xy", id + filler + "https://far.example.com", "", std::nullopt},
      {"every occurrence of the id counts", "Xy", id + filler + id + " https://second.example.co.uk/a", "", QString("example.co.uk")},
      {"letter case of URLs is ignored", "Shop", id + " HTTPS://WWW.SHOP.Example.COM", "", QString("example.com")},
      {"a two-letter name never matches by name", "Go", id + " https://a.example.com https://go.dev", "", QString("example.com")},
  };
  for (const Case& c : cases) EXPECT_EQ(_domainOf(id, c.name, c.sync, c.prefs), c.domain) << c.what;
}
