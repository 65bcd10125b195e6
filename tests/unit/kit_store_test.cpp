#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

#include "kit/files.h"
#include "kit/json.h"
#include "os/json_depth.h"
#include "kit/prefs.h"
#include "kit/secure_store.h"
#include "kit/settings.h"
#include "test_support.h"

using namespace kestro;
using kestro::test::FreshData;
using kestro::test::run;
using kestro::test::ScopedEnv;

namespace {
// Keys only these tests use.
const PrefKey<QString> kA{QStringLiteral("a")};
const PrefKey<QString> kB{QStringLiteral("b")};
const PrefKey<QString> kGone{QStringLiteral("gone")};
// A text under a key the catalogue holds as a flag: what a damaged or older store may have.
const PrefKey<bool> kLanguageAsFlag{keys::language.name, false};
// What an earlier version kept in the preference store.
PrefKey<QString> legacy(const SecretKey& key) { return {key.name, QString()}; }
}  // namespace

TEST(Prefs, FreshStoreReadsAbsentAndKeepsKindsAcrossReload) {
  FreshData d;
  Prefs& p = d.prefs();
  // find() reports whether a key is stored at all, while get() fills in the key's default, so the
  // same empty store gives nothing here and fa and true below.
  EXPECT_FALSE(p.find(keys::language));
  EXPECT_FALSE(p.find(keys::smart));
  EXPECT_EQ(p.get(keys::language), QStringLiteral("fa"));  // the catalogue's default
  EXPECT_TRUE(p.get(keys::smart));
  run(p.set(keys::language, QStringLiteral("en")));
  run(p.set(keys::killSwitch, true));
  // Too large for 32 bits, so a narrower integer anywhere on the way to the disk and back would
  // change it.
  run(p.set(keys::service, qint64(-9'000'000'000LL)));
  run(p.set(keys::bypass, {QStringLiteral("site:digikala.com"), QStringLiteral("iran:sites")}));
  // Set and then removed, so that the removal has to reach the disk as well.
  run(p.set(kGone, QStringLiteral("x")));
  run(p.remove(kGone));

  Prefs again(p.path());
  EXPECT_EQ(again.find(keys::language), QStringLiteral("en"));
  EXPECT_EQ(again.find(keys::killSwitch), true);
  EXPECT_EQ(again.find(keys::service), -9'000'000'000LL);
  EXPECT_EQ(again.find(keys::bypass), (QStringList{QStringLiteral("site:digikala.com"), QStringLiteral("iran:sites")}));
  EXPECT_FALSE(again.contains(kGone));
  // A key read as the wrong kind is absent rather than a converted value.
  EXPECT_FALSE(again.find(kLanguageAsFlag));
  // A text under a flag's key counts as absent, so get() returns that key's own default, false.
  EXPECT_FALSE(again.get(kLanguageAsFlag));
  // The preferences are private: neither the group nor others may read the file, and others may
  // not list or enter its folder.
  EXPECT_EQ(QFile::permissions(p.path()) & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
  EXPECT_EQ(QFile::permissions(d.dataDir()) & (QFile::ReadOther | QFile::ExeOther), QFile::Permissions());
}

TEST(Prefs, WriteIsInMemoryAtOnceAndBatchedOnDisk) {
  FreshData d;
  Prefs& p = d.prefs();
  // The tasks are kept instead of run, which lets the test look between the change in memory and
  // the save.
  auto a = p.set(kA, QStringLiteral("1"));
  auto b = p.set(kB, QStringLiteral("2"));
  EXPECT_EQ(p.find(kA), QStringLiteral("1"));
  EXPECT_FALSE(QFile::exists(p.path()));  // not yet persisted
  run(std::move(a));
  run(std::move(b));
  Prefs again(p.path());
  // The later of the two writes must be in the file as well as the first.
  EXPECT_EQ(again.find(kB), QStringLiteral("2"));
}

TEST(Prefs, CrashBetweenWriteAndRenameKeepsTheOldStore) {
  FreshData d;
  run(d.prefs().set(keys::language, QStringLiteral("tr")));
  // A crash mid-save leaves only a half-written temporary file beside the store.
  QFile tmp(d.prefs().path() + QStringLiteral(".aBcDeF"));
  ASSERT_TRUE(tmp.open(QIODevice::WriteOnly));
  // Cut off inside the value, so a Prefs that picked up this file instead of the store could not
  // return tr.
  tmp.write("{\"lang\": \"r");
  tmp.close();
  Prefs again(d.prefs().path());
  EXPECT_EQ(again.find(keys::language), QStringLiteral("tr"));
}

TEST(Prefs, CorruptStoreIsMovedAsideAndStartsEmpty) {
  FreshData d;
  // Three ways to be unreadable: an object cut short, valid JSON that is not an object, and bytes
  // that are not UTF-8.
  for (const QByteArray& broken : {QByteArray("{\"lang\": \"fa\""), QByteArray("[1,2]"), QByteArray("\xff\xfe garbage")}) {
    QDir().mkpath(d.dataDir());
    const QString path = d.dataDir() + QStringLiteral("/broken.json");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(broken);
    // Closed by hand because f is still in scope when Prefs reads the path; unwritten bytes would
    // otherwise be missed.
    f.close();
    Prefs p(path);
    EXPECT_FALSE(p.contains(keys::language)) << broken.constData();
    ASSERT_FALSE(p.movedAside().isEmpty());
    QFile kept(p.movedAside());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // The copy keeps the exact bytes, so the old settings can still be recovered by hand.
    EXPECT_EQ(kept.readAll(), broken);
    EXPECT_FALSE(QFile::exists(path));
    // Each round uses the same path, so the copy is removed before the next one starts.
    kept.remove();
  }
}

// A store that cannot be used safely is refused with the reason and left exactly as it is:
// the user's settings are neither reset nor overwritten.
TEST(Prefs, UnusableStoreIsRefusedAndLeftAsItIs) {
  FreshData d;
  QDir().mkpath(d.dataDir());
  // The brackets are balanced, so the depth is all that is wrong with the text. The array sits
  // inside an object, which adds one more level, and the flag before it stands for a setting that
  // must not be lost.
  const auto deep = [](int levels) {
    return QByteArray("{\"kill_switch\": true, \"x\": ") + QByteArray(levels, '[') + QByteArray(levels, ']') + "}";
  };
  struct Case {
    const char* name;
    QByteArray content;  // empty: a FIFO
    QString error;
  };
  const Case cases[] = {
      {"fifo", {}, QStringLiteral("not a regular file")},
      {"100000 levels", deep(100000), QStringLiteral("nests deeper than 128 levels")},
      {"20000 levels", deep(20000), QStringLiteral("nests deeper than 128 levels")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position of the case in the array, 0 to 2, gives each one its own file. This works
    // because c refers to the array element and is not a copy.
    const QString path = d.dataDir() + QStringLiteral("/unusable-") + QString::number(&c - cases) + QStringLiteral(".json");
    if (c.content.isEmpty()) {
      // Opening a FIFO for reading can block until a writer appears, so Prefs has to look at the
      // type of the file before it opens it.
      ASSERT_EQ(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
    } else {
      // Goes out of scope at the end of this branch, which flushes the content before Prefs reads
      // it.
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.content);
    }
    try {
      Prefs p(path);
      // Records the failure and goes on, so the checks on the file below still run.
      ADD_FAILURE() << "loaded";
    } catch (const FileError& e) {
      EXPECT_TRUE(e.message().contains(c.error)) << e.message().toStdString();
    }
    const QFileInfo after(path);
    if (c.content.isEmpty()) {
      // Only the type is checked, since reading an empty FIFO could hang the test.
      EXPECT_TRUE(after.exists() && !after.isFile());
    } else {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(f.readAll(), c.content);
    }
    // No moved-aside copy may appear either, unlike with the broken stores in the previous test.
    EXPECT_TRUE(QDir(d.dataDir()).entryList({QStringLiteral("*.bad-*")}).isEmpty());
  }
}

TEST(SecureStore, LegacyKeysMoveFromPreferencesOnce) {
  FreshData d;
  run(d.prefs().set(legacy(keys::serverLink), QStringLiteral("vless://old")));
  run(d.prefs().set(keys::language, QStringLiteral("en")));
  // The secure store has nothing yet, so the read takes the old preference, stores it securely and
  // deletes the original, as the next two checks show.
  EXPECT_EQ(run(readSecureMigrating(d.secure, d.prefs(), keys::serverLink)), QStringLiteral("vless://old"));
  EXPECT_EQ(d.secure.values().value(QStringLiteral("server_link")), QStringLiteral("vless://old"));
  EXPECT_FALSE(d.prefs().contains(legacy(keys::serverLink)));
  // A value already in the secure store wins over a stale preference copy.
  run(d.secure.write(keys::wgGood, QStringLiteral("new")));
  run(d.prefs().set(legacy(keys::wgGood), QStringLiteral("stale")));
  EXPECT_EQ(run(readSecureMigrating(d.secure, d.prefs(), keys::wgGood)), QStringLiteral("new"));
  // Only the four legacy keys move.
  EXPECT_FALSE(run(readSecureMigrating(d.secure, d.prefs(), SecretKey{keys::language.name})));
  // The refused key stays where it was, because an ordinary preference must not be taken away by a
  // secure read.
  EXPECT_TRUE(d.prefs().contains(keys::language));
  // A key that may move but is stored in neither place is simply absent.
  EXPECT_FALSE(run(readSecureMigrating(d.secure, d.prefs(), keys::liveLink)));
  // Removing a key removes an old copy too, which would otherwise come back on the next read.
  run(d.prefs().set(legacy(keys::liveRecord), QStringLiteral("{}")));
  run(d.secure.write(keys::liveRecord, QStringLiteral("{}")));
  // Must clear both places: with only the secure value gone, the next read would find the
  // preference and move it back.
  run(removeSecure(d.secure, d.prefs(), keys::liveRecord));
  EXPECT_FALSE(run(readSecureMigrating(d.secure, d.prefs(), keys::liveRecord)));
}

TEST(DataDir, LocalAppDataOrThePlatformFolder) {
  {
    ScopedEnv env("LOCALAPPDATA", "/some/where");
    EXPECT_EQ(dataDirPath(), QStringLiteral("/some/where/Kestro"));
  }
  QTemporaryDir home;
  // The guard is set up first so that it covers the change; qunsetenv() then removes the variable
  // outright, so the rest runs with none instead of an empty one.
  ScopedEnv unset("LOCALAPPDATA", "");
  qunsetenv("LOCALAPPDATA");
#ifdef Q_OS_WIN
  EXPECT_EQ(dataDirPath(), QDir::cleanPath(QDir::tempPath() + QStringLiteral("/Kestro")));
#else
  {
    ScopedEnv xdg("XDG_DATA_HOME", home.path().toLocal8Bit());
    EXPECT_EQ(dataDirPath(), home.path() + QStringLiteral("/Kestro"));
    // dataDirPath() is compared only as text, while dataDir() must also leave a folder that exists
    // and is closed to group and others.
    const QString made = dataDir();
    EXPECT_TRUE(QDir(made).exists());
    EXPECT_EQ(QFile::permissions(made) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
  }
  ScopedEnv h("HOME", home.path().toLocal8Bit());
  // Without this variable the path falls back to .local/share under HOME, which the guard above
  // points at the temporary folder.
  qunsetenv("XDG_DATA_HOME");
  EXPECT_EQ(dataDirPath(), home.path() + QStringLiteral("/.local/share/Kestro"));
#endif
}

TEST(Json, StrictUtf8AndOrderedKeys) {
  EXPECT_EQ(decodeUtf8Strict(QByteArray("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85")), QStringLiteral("سلام"));
  // A sequence cut short, a byte that UTF-8 never uses, an encoded surrogate and an overlong form.
  // The third literal piece is separate because b is a hex digit and would otherwise join the
  // escape before it.
  for (const QByteArray& bad : {QByteArray("\xc3"), QByteArray("a\xff" "b"), QByteArray("\xed\xa0\x80"), QByteArray("\xc0\xaf")})
    EXPECT_FALSE(decodeUtf8Strict(bad)) << bad.toHex().constData();
  // The strict decoding also covers text inside a JSON string, so a bad byte fails the whole parse
  // instead of being replaced.
  EXPECT_THROW(parseJson(QByteArray("{\"a\": \"\xff\"}")), JsonError);
  EXPECT_THROW(parseJson(QByteArray("{")), JsonError);
  Json j = parseJson(QByteArray(R"({"z":1,"a":{"y":true,"b":"t"}})"));
  // z stays ahead of a: keys keep the order in which they were read and are not sorted.
  EXPECT_EQ(toJsonText(j), QStringLiteral(R"({"z":1,"a":{"y":true,"b":"t"}})"));
  EXPECT_EQ(jsonText(j["a"], "b"), QStringLiteral("t"));
  // The value under a is an object, so the number reader returns the fallback it was given.
  EXPECT_EQ(jsonInt(j, "a", -1), -1);
  EXPECT_EQ(jsonInt(j, "z"), 1);
}

// Large texts go between JSON and QString without a whole UTF-8 copy: read from the UTF-16
// characters, written through a small buffer. Both must give what the byte forms give, with
// characters of every UTF-8 length, pairs of surrogates, and characters cut by the writer's
// 64 KiB pieces.
TEST(Json, TextFormsMatchTheByteForms) {
  Json j = Json::array();
  const QString mixed = QStringLiteral("سلام 👤 ✓ é a");
  for (int shift = 0; shift < 4; ++shift) {
    QString name = QString(shift, QLatin1Char('x'));
    for (int i = 0; i < 9000; ++i) name += mixed;
    j.push_back(Json{{"name", toStd(name)}, {"n", shift}, {"quote\"", "tab\t\u0001"}});
  }
  const QByteArray bytes = toJsonBytes(j);
  ASSERT_GT(bytes.size(), 4 * 65536);
  qint64 size = 0;
  const QString text = toJsonText(j, &size);
  EXPECT_EQ(text, QString::fromUtf8(bytes));
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(tryParseJson(text), tryParseJson(bytes));
  EXPECT_EQ(*tryParseJson(text), j);
  // A string that is not UTF-8 is written the way the byte form writes it (replaced).
  const Json notUtf8 = Json{{"k", std::string("a\xff" "b")}};
  EXPECT_EQ(toJsonText(notUtf8, &size), QString::fromUtf8(toJsonBytes(notUtf8)));
  EXPECT_EQ(size, toJsonBytes(notUtf8).size());

  // The text form refuses what the byte form refuses.
  for (const char* bad : {"{", "[1,]", "{\"a\":1}x"}) {
    EXPECT_FALSE(tryParseJson(QString::fromLatin1(bad))) << bad;
    EXPECT_FALSE(tryParseJson(QByteArray(bad))) << bad;
  }
  const QString deep = QString(20000, QLatin1Char('[')) + QString(20000, QLatin1Char(']'));
  EXPECT_EQ(tryParseJson(deep), std::nullopt);
  const QString fine = QString(kMaxJsonDepth, QLatin1Char('[')) + QString(kMaxJsonDepth, QLatin1Char(']'));
  EXPECT_TRUE(tryParseJson(fine).has_value());
}

TEST(Settings, EnvironmentOverridesTheProductValue) {
  // Read before any override is set, so this is the built-in value.
  EXPECT_EQ(settings::traceUrl(), QStringLiteral("http://1.1.1.1/cdn-cgi/trace"));
  ScopedEnv host("KESTRO_CHECK_HOST", "127.0.0.1:8443");
  EXPECT_EQ(settings::checkHttpsUrl(), QStringLiteral("https://127.0.0.1:8443/generate_204"));
  // The port given for https is left out here, because it would not answer plain http.
  EXPECT_EQ(settings::checkHttpUrl(), QStringLiteral("http://127.0.0.1/generate_204"));
  ScopedEnv extra("KESTRO_EXTRA_HOSTS", " A.example ,, b.example ");
  // Entries are trimmed and put in lower case, and the empty one between the two commas is
  // dropped.
  EXPECT_EQ(settings::extraHosts(), (QStringList{QStringLiteral("a.example"), QStringLiteral("b.example")}));
}

TEST(Settings, BackendAddressListsHaveTheProductShapeAndOverride) {
  // Every product value is an IPv4 address (a name here would need the resolver it stands in for).
  const auto allAddresses = [](const QStringList& list) {
    // A host name does not parse as an address, so it has no IPv4 protocol and makes the list
    // fail.
    for (const QString& a : list)
      if (QHostAddress(a).protocol() != QAbstractSocket::IPv4Protocol) return false;
    return true;
  };
  EXPECT_EQ(settings::mainDomainIps().size(), 2);
  EXPECT_EQ(settings::fallback1DomainIps().size(), 1);
  EXPECT_EQ(settings::fallback2DomainIps().size(), 2);
  EXPECT_EQ(settings::cdnEdges().size(), 8);
  // removeDuplicates() returns how many entries it took out, so 0 means that all eight differ.
  EXPECT_EQ(settings::cdnEdges().removeDuplicates(), 0);
  for (const QStringList& l : {settings::mainDomainIps(), settings::fallback1DomainIps(), settings::fallback2DomainIps(),
                               settings::cdnEdges()})
    EXPECT_TRUE(allAddresses(l)) << l.join(QLatin1Char(',')).toStdString();
  EXPECT_EQ(settings::dohUrls().size(), 6);
  // The first resolver is named by its address, so reaching it needs no lookup of its own.
  EXPECT_EQ(settings::dohUrls().first(), QStringLiteral("https://1.1.1.1/dns-query"));
  EXPECT_EQ(settings::cdnRanges().size(), 9);
  EXPECT_EQ(settings::mirrorsPath(), QStringLiteral("/api/app/mirrors"));

  ScopedEnv edges("KESTRO_CDN_EDGES", " 127.0.0.5 ,,127.0.0.6");
  // The override replaces the list instead of adding to it: two entries remain, not ten.
  EXPECT_EQ(settings::cdnEdges(), (QStringList{QStringLiteral("127.0.0.5"), QStringLiteral("127.0.0.6")}));
  ScopedEnv doh("KESTRO_DOH_URLS", "https://127.0.0.9:4443/dns-query");
  EXPECT_EQ(settings::dohUrls(), QStringList{QStringLiteral("https://127.0.0.9:4443/dns-query")});
  ScopedEnv path("KESTRO_MIRRORS_PATH", "/m");
  EXPECT_EQ(settings::mirrorsPath(), QStringLiteral("/m"));
}
