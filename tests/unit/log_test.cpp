/*
 * Checks that a log entry reaches two places, a tail in memory and app.log in the data folder, and
 * that secrets are cut out of log text. wlog feeds both places; logLines reads the tail back,
 * while logTail parses the files on disk, so the two can be checked against each other. The tests
 * that touch the disk create FreshData first, because it supplies the data folder that the log is
 * written to. scrubLog and scrubLinks work on plain strings, and reportText applies the same
 * scrubbing to entries handed to it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "test_support.h"
#include "kit/log.h"

using namespace kestro;
using kestro::test::FreshData;
using kestro::test::ScopedEnv;

namespace {
// Makes the parent folder first, because the log may not have written anything yet. Truncating
// matters for a second call on the same path: the file ends up with exactly this size. A failed
// ASSERT leaves only this helper, not the test that called it.
void fillFile(const QString& path, qint64 size) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(QByteArray(size, 'x'));
}
qint64 sizeOf(const QString& path) { return QFileInfo(path).size(); }
}  // namespace

TEST(Log, EntryIsTimeStampBlankTextAndReachesTheFile) {
  FreshData d;
  wlog(QStringLiteral("start --autostart"));
  const QString last = logLines().last();
  // Anchored at both ends, so a second time stamp, a zone suffix or a trailing line break would
  // not match.
  static const QRegularExpression shape(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d start --autostart$"));
  EXPECT_TRUE(shape.match(last).hasMatch()) << last.toStdString();
  QFile f(d.dataDir() + QStringLiteral("/app.log"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Compares the whole file, which proves that the entry was written once, in the same form as in
  // the tail, with one line feed after it.
  EXPECT_EQ(f.readAll(), (last + QLatin1Char('\n')).toUtf8());
}

TEST(Log, TailKeepsTheNewest300) {
  FreshData d;
  // One entry more than the tail holds: "tail 1" must drop out, leaving 2 to 301, which is 300
  // entries.
  for (int i = 1; i <= 301; ++i) wlog(QStringLiteral("tail %1").arg(i));
  ASSERT_EQ(logLines().size(), 300);
  EXPECT_TRUE(logLines().first().endsWith(QStringLiteral(" tail 2")));
  EXPECT_TRUE(logLines().last().endsWith(QStringLiteral(" tail 301")));
}

TEST(Log, RolloverOnlyAboveOneMebibyte) {
  struct Case {
    qint64 size;
    bool rolls;
  };
  // 1'048'576 is 1024 * 1024, and a file of exactly that size is still appended to. One byte more
  // and it is moved aside before the entry is written, which is why the old file keeps its exact
  // size.
  for (const Case c : {Case{1'048'576, false}, Case{1'048'577, true}}) {
    FreshData d;
    const QString log = d.dataDir() + QStringLiteral("/app.log");
    const QString old = d.dataDir() + QStringLiteral("/app.old.log");
    fillFile(log, c.size);
    wlog(QStringLiteral("next"));
    if (c.rolls) {
      EXPECT_EQ(sizeOf(old), c.size);
      // The new file holds just this entry. Its size is counted in UTF-8 bytes, not characters,
      // plus one for the line feed.
      EXPECT_EQ(sizeOf(log), logLines().last().toUtf8().size() + 1);
    } else {
      EXPECT_FALSE(QFile::exists(old));
      EXPECT_GT(sizeOf(log), c.size);
    }
  }
}

TEST(Log, SecondRolloverReplacesTheFirstGeneration) {
  FreshData d;
  const QString log = d.dataDir() + QStringLiteral("/app.log");
  const QString old = d.dataDir() + QStringLiteral("/app.old.log");
  // The two sizes differ so that the old file tells which generation it came from. This one moves
  // to app.old.log when "first" is written.
  fillFile(log, 1'048'600);
  wlog(QStringLiteral("first"));
  // Overwrites the short log that holds "first" with another oversized one, so the next entry must
  // replace an app.old.log that already exists.
  fillFile(log, 1'048'700);
  wlog(QStringLiteral("second"));
  EXPECT_EQ(sizeOf(old), 1'048'700);
  QFile f(log);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().endsWith(" second\n"));
}

TEST(Log, UnwritableFolderLosesOnlyTheFileCopy) {
  FreshData d;
  // A file where the data folder should be: the entry still reaches the tail.
  QTemporaryDir base;
  QFile blocker(base.path() + QStringLiteral("/Kestro"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // Set after FreshData so that it takes the place of that folder for this test. Being declared
  // last, it is undone before the temporary folder goes away.
  ScopedEnv env("LOCALAPPDATA", base.path().toLocal8Bit());
  wlog(QStringLiteral("nowhere to write"));
  EXPECT_TRUE(logLines().last().endsWith(QStringLiteral(" nowhere to write")));
}

TEST(ScrubLog, CutsThenReplacesKeysAndUuids) {
  // 44 Base64 characters, the length that 32 bytes encode to. The "AAAA=" case below has the same
  // ending but is too short to count as a key.
  const QString key = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
  const QString uuid = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");
  struct Case {
    QString in, out;
  };
  const Case cases[] = {
      {QStringLiteral("PrivateKey = ") + key + QStringLiteral(" link vless://") + uuid + QStringLiteral("@h:443 ok"),
       QStringLiteral("PrivateKey = <key> link vless://<uuid>@h:443 ok")},
      {QStringLiteral("upper ") + uuid.toUpper(), QStringLiteral("upper <uuid>")},
      {QStringLiteral("short AAAA="), QStringLiteral("short AAAA=")},
      {QStringLiteral("plain line"), QStringLiteral("plain line")},
  };
  for (const Case& c : cases) EXPECT_EQ(scrubLog(c.in), c.out) << c.in.toStdString();

  const QString longLine(500, QLatin1Char('.'));
  const QString cut = scrubLog(longLine);
  // 400 characters are kept and the ellipsis is added on top, so a line of 500 becomes 401.
  EXPECT_EQ(cut.size(), 401);
  EXPECT_EQ(cut.back(), QChar(0x2026));
  // A key split by the cut is no longer recognised.
  const QString split = QString(380, QLatin1Char(' ')) + key;
  // 380 blanks and 44 key characters make 424, so the cut at 400 leaves 20 characters of the key.
  // This pins the order: cutting comes before replacing.
  EXPECT_FALSE(scrubLog(split).contains(QStringLiteral("<key>")));
}

TEST(ScrubLog, HidesTheQueryValuesOfKestroLinks) {
  struct Case {
    QString in, out;
  };
  // A value ends at a blank, a quote, & or #, and the parameter name before = stays readable. A
  // query without = is hidden whole, as is the fragment. The scheme is matched without regard to
  // case, and links of other schemes are left alone.
  const Case cases[] = {
      {QStringLiteral("start kestro://auth?code=Zx81-Q /tmp/a.conf"), QStringLiteral("start kestro://auth?code=<hidden> /tmp/a.conf")},
      {QStringLiteral("instance: KESTRO://login?c=123456&lang=fa"), QStringLiteral("instance: KESTRO://login?c=<hidden>&lang=<hidden>")},
      {QStringLiteral("kestro://login?secret#frag and kestro://show"), QStringLiteral("kestro://login?<hidden>#<hidden> and kestro://show")},
      {QStringLiteral("kestro://update"), QStringLiteral("kestro://update")},
      {QStringLiteral("https://example.com/?code=1"), QStringLiteral("https://example.com/?code=1")},
      {QStringLiteral("\"kestro://auth?code=9\""), QStringLiteral("\"kestro://auth?code=<hidden>\"")},
  };
  // None of these inputs holds a key or UUID or is long enough to be cut, so both functions must
  // agree. That shows scrubLog includes the link step.
  for (const Case& c : cases) {
    EXPECT_EQ(scrubLinks(c.in), c.out) << c.in.toStdString();
    EXPECT_EQ(scrubLog(c.in), c.out) << c.in.toStdString();
  }
}

TEST(Report, FreshInstallHeaderAndScrubbedEntries) {
  ReportInfo info;
  info.version = QStringLiteral("1.2.0");
  info.platform = QStringLiteral("windows");
  info.osVersion = QStringLiteral("10.0.19045");
  info.state = QStringLiteral("DISCONNECTED");
  info.server = QStringLiteral("-");
  info.entries = {QStringLiteral("2026-01-01T00:00:00 start "),
                  QStringLiteral("2026-01-01T00:00:01 id b831381d-6324-4d53-ad4f-8cda48b30811")};
  // Scrubbing happens while the report is built, since the UUID is still in info.entries. The
  // blank at the end of the "start " entry is kept, and no line feed follows the last entry.
  EXPECT_EQ(reportText(info), QStringLiteral("Kestro 1.2.0 windows 10.0.19045\n"
                                             "state DISCONNECTED · server -\n"
                                             "--- app\n"
                                             "2026-01-01T00:00:00 start \n"
                                             "2026-01-01T00:00:01 id <uuid>"));
}

TEST(Report, LogTailReadsMultiLineEntriesAcrossGenerations) {
  FreshData d;
  QDir().mkpath(d.dataDir());
  QFile old(d.dataDir() + QStringLiteral("/app.old.log"));
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("2026-01-01T00:00:00 one\n2026-01-01T00:00:01 error: boom\nframe 1\nframe 2\n");
  old.close();
  QFile cur(d.dataDir() + QStringLiteral("/app.log"));
  ASSERT_TRUE(cur.open(QIODevice::WriteOnly));
  cur.write("2026-01-01T00:00:02 three\n");
  cur.close();
  // A line without a time stamp belongs to the entry above it, so the two frame lines stay with
  // the error. The old generation is read first, which keeps the entries in time order across both
  // files.
  EXPECT_EQ(logTail(d.dataDir()), (QStringList{QStringLiteral("2026-01-01T00:00:00 one"),
                                               QStringLiteral("2026-01-01T00:00:01 error: boom\nframe 1\nframe 2"),
                                               QStringLiteral("2026-01-01T00:00:02 three")}));
  // The limit counts back from the newest entry, so 1 leaves only the one in app.log.
  EXPECT_EQ(logTail(d.dataDir(), 1), QStringList{QStringLiteral("2026-01-01T00:00:02 three")});
}
