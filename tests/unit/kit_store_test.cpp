#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "kit/files.h"
#include "kit/json.h"
#include "kit/prefs.h"
#include "kit/secure_store.h"
#include "kit/settings.h"
#include "test_support.h"

using namespace kestro;
using kestro::test::FreshData;
using kestro::test::run;
using kestro::test::ScopedEnv;

TEST(Prefs, FreshStoreReadsAbsentAndKeepsKindsAcrossReload) {
  FreshData d;
  Prefs& p = d.prefs();
  EXPECT_FALSE(p.text(QStringLiteral("lang")));
  EXPECT_FALSE(p.flag(QStringLiteral("smart")));
  run(p.setText(QStringLiteral("lang"), QStringLiteral("en")));
  run(p.setFlag(QStringLiteral("kill_switch"), true));
  run(p.setInteger(QStringLiteral("service"), -9'000'000'000LL));
  run(p.setTextList(QStringLiteral("bypass"), {QStringLiteral("site:digikala.com"), QStringLiteral("iran:sites")}));
  run(p.setText(QStringLiteral("gone"), QStringLiteral("x")));
  run(p.remove(QStringLiteral("gone")));

  Prefs again(p.path());
  EXPECT_EQ(again.text(QStringLiteral("lang")), QStringLiteral("en"));
  EXPECT_EQ(again.flag(QStringLiteral("kill_switch")), true);
  EXPECT_EQ(again.integer(QStringLiteral("service")), -9'000'000'000LL);
  EXPECT_EQ(again.textList(QStringLiteral("bypass")),
            (QStringList{QStringLiteral("site:digikala.com"), QStringLiteral("iran:sites")}));
  EXPECT_FALSE(again.contains(QStringLiteral("gone")));
  // A key read as the wrong kind is absent rather than a converted value.
  EXPECT_FALSE(again.flag(QStringLiteral("lang")));
#ifndef Q_OS_WIN
  EXPECT_EQ(QFile::permissions(p.path()) & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
  EXPECT_EQ(QFile::permissions(d.dataDir()) & (QFile::ReadOther | QFile::ExeOther), QFile::Permissions());
#endif
}

TEST(Prefs, WriteIsInMemoryAtOnceAndBatchedOnDisk) {
  FreshData d;
  Prefs& p = d.prefs();
  auto a = p.setText(QStringLiteral("a"), QStringLiteral("1"));
  auto b = p.setText(QStringLiteral("b"), QStringLiteral("2"));
  EXPECT_EQ(p.text(QStringLiteral("a")), QStringLiteral("1"));
  EXPECT_FALSE(QFile::exists(p.path()));  // not yet persisted
  run(std::move(a));
  run(std::move(b));
  Prefs again(p.path());
  EXPECT_EQ(again.text(QStringLiteral("b")), QStringLiteral("2"));
}

TEST(Prefs, CrashBetweenWriteAndRenameKeepsTheOldStore) {
  FreshData d;
  run(d.prefs().setText(QStringLiteral("lang"), QStringLiteral("tr")));
  // A crash mid-save leaves only a half-written temporary file beside the store.
  QFile tmp(d.prefs().path() + QStringLiteral(".aBcDeF"));
  ASSERT_TRUE(tmp.open(QIODevice::WriteOnly));
  tmp.write("{\"lang\": \"r");
  tmp.close();
  Prefs again(d.prefs().path());
  EXPECT_EQ(again.text(QStringLiteral("lang")), QStringLiteral("tr"));
}

TEST(Prefs, CorruptStoreIsMovedAsideAndStartsEmpty) {
  FreshData d;
  for (const QByteArray& broken : {QByteArray("{\"lang\": \"fa\""), QByteArray("[1,2]"), QByteArray("\xff\xfe garbage")}) {
    QDir().mkpath(d.dataDir());
    const QString path = d.dataDir() + QStringLiteral("/broken.json");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(broken);
    f.close();
    Prefs p(path);
    EXPECT_FALSE(p.contains(QStringLiteral("lang"))) << broken.constData();
    ASSERT_FALSE(p.movedAside().isEmpty());
    QFile kept(p.movedAside());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), broken);
    EXPECT_FALSE(QFile::exists(path));
    kept.remove();
  }
}

TEST(SecureStore, LegacyKeysMoveFromPreferencesOnce) {
  FreshData d;
  run(d.prefs().setText(QStringLiteral("server_link"), QStringLiteral("vless://old")));
  run(d.prefs().setText(QStringLiteral("lang"), QStringLiteral("en")));
  EXPECT_EQ(run(readSecureMigrating(d.secure, d.prefs(), QStringLiteral("server_link"))), QStringLiteral("vless://old"));
  EXPECT_EQ(d.secure.values().value(QStringLiteral("server_link")), QStringLiteral("vless://old"));
  EXPECT_FALSE(d.prefs().contains(QStringLiteral("server_link")));
  // A value already in the secure store wins over a stale preference copy.
  run(d.secure.write(QStringLiteral("wg_good"), QStringLiteral("new")));
  run(d.prefs().setText(QStringLiteral("wg_good"), QStringLiteral("stale")));
  EXPECT_EQ(run(readSecureMigrating(d.secure, d.prefs(), QStringLiteral("wg_good"))), QStringLiteral("new"));
  // Only the four legacy keys move.
  EXPECT_FALSE(run(readSecureMigrating(d.secure, d.prefs(), QStringLiteral("lang"))));
  EXPECT_TRUE(d.prefs().contains(QStringLiteral("lang")));
  EXPECT_FALSE(run(readSecureMigrating(d.secure, d.prefs(), QStringLiteral("live_link"))));
}

TEST(DataDir, LocalAppDataOrThePlatformFolder) {
  {
    ScopedEnv env("LOCALAPPDATA", "/some/where");
    EXPECT_EQ(dataDirPath(), QStringLiteral("/some/where/Kestro"));
  }
  QTemporaryDir home;
  ScopedEnv unset("LOCALAPPDATA", "");
  qunsetenv("LOCALAPPDATA");
#ifdef Q_OS_WIN
  EXPECT_EQ(dataDirPath(), QDir::cleanPath(QDir::tempPath() + QStringLiteral("/Kestro")));
#else
  {
    ScopedEnv xdg("XDG_DATA_HOME", home.path().toLocal8Bit());
    EXPECT_EQ(dataDirPath(), home.path() + QStringLiteral("/Kestro"));
    const QString made = dataDir();
    EXPECT_TRUE(QDir(made).exists());
    EXPECT_EQ(QFile::permissions(made) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
  }
  ScopedEnv h("HOME", home.path().toLocal8Bit());
  qunsetenv("XDG_DATA_HOME");
  EXPECT_EQ(dataDirPath(), home.path() + QStringLiteral("/.local/share/Kestro"));
#endif
}

TEST(Json, StrictUtf8AndOrderedKeys) {
  EXPECT_EQ(decodeUtf8Strict(QByteArray("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85")), QStringLiteral("سلام"));
  for (const QByteArray& bad : {QByteArray("\xc3"), QByteArray("a\xff" "b"), QByteArray("\xed\xa0\x80"), QByteArray("\xc0\xaf")})
    EXPECT_FALSE(decodeUtf8Strict(bad)) << bad.toHex().constData();
  EXPECT_THROW(parseJson(QByteArray("{\"a\": \"\xff\"}")), JsonError);
  EXPECT_THROW(parseJson(QByteArray("{")), JsonError);
  Json j = parseJson(QByteArray(R"({"z":1,"a":{"y":true,"b":"t"}})"));
  EXPECT_EQ(toJsonText(j), QStringLiteral(R"({"z":1,"a":{"y":true,"b":"t"}})"));
  EXPECT_EQ(jsonText(j["a"], "b"), QStringLiteral("t"));
  EXPECT_EQ(jsonInt(j, "a", -1), -1);
  EXPECT_EQ(jsonInt(j, "z"), 1);
}

TEST(Settings, EnvironmentOverridesTheProductValue) {
  EXPECT_EQ(settings::traceUrl(), QStringLiteral("http://1.1.1.1/cdn-cgi/trace"));
  ScopedEnv host("KESTRO_CHECK_HOST", "127.0.0.1:8443");
  EXPECT_EQ(settings::checkHttpsUrl(), QStringLiteral("https://127.0.0.1:8443/generate_204"));
  EXPECT_EQ(settings::checkHttpUrl(), QStringLiteral("http://127.0.0.1/generate_204"));
  ScopedEnv extra("KESTRO_EXTRA_HOSTS", " A.example ,, b.example ");
  EXPECT_EQ(settings::extraHosts(), (QStringList{QStringLiteral("a.example"), QStringLiteral("b.example")}));
}
