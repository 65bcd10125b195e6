// The self-update against the backend's stand-in on the manual clock, with the installer's
// stand-in program: the checks and their throttle, answers that are not used, the download
// (reuse, replacement, hash mismatch, size limit, a body that stops, redirects elsewhere), the
// offer as dialog or toast, "Later" and the forced dialog, the install and what the next run
// makes of it.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "desktop.h"
#include "kit/log.h"
#include "support/account_stage.h"
#include "support/fake_core.h"
#include "update.h"

namespace kestro {
namespace {

using test::letTrafficFlow;
using test::pumpUntil;
using test::ScopedEnv;
using test::ScopedLanguage;
using test::ScriptedAnswer;

const QString kLatest = QStringLiteral("/api/app/windows/latest");
const QString kExe121 = QStringLiteral("/dl/Kestro-Setup-121.exe");

QByteArray installerBytes() {
  QFile f(QStringLiteral(KESTRO_STANDIN_INSTALLER));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return f.readAll();
}

QString sha(const QByteArray& b) { return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex()); }

Json latest(qint64 code = 121, const char* exe = "{origin}/dl/Kestro-Setup-121.exe", const char* hash = "auto") {
  return Json{{"versionCode", code},
              {"versionName", "1.2." + std::to_string(code - 120)},
              {"exe_url", exe},
              {"sha256", hash},
              {"changelog_fa", "Faster connects\nFewer drops"}};
}

struct Run {
  QString file, sha256;
  QStringList args;
  QString installingThen;  // update_installing when the installer was started
};

struct UpdateStage : test::AccountStage {
  UpdateStage() : core(clock), vpn({.core = core, .prefs = prefs(), .secure = net.data.secure, .clock = clock}) {
    bytes = installerBytes();
    backend.setFile(kExe121, bytes);
    backend.setWindowsLatest(latest());
    updater.setNav(&root);
  }
  ~UpdateStage() {
    // Nothing of a check may still be on its way when the objects go.
    pumpUntil([&] { return !updater.checking(); }, 2'000);
    letTrafficFlow(50);
  }
  QString folder() const { return dir.path() + QStringLiteral("/Kestro-update"); }
  QString installer(qint64 code = 121) const { return folder() + QLatin1Char('/') + Updater::installerName(code); }
  QStringList files() const { return QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System); }
  int downloads(const QString& path = kExe121) const { return int(backend.served(path).size()); }
  // Runs a check to its end (a dialog it opens counts as the end).
  void check(bool launch = true, bool installNow = false) {
    TaskProbe<void> probe(updater.check(launch, installNow));
    ASSERT_TRUE(pumpUntil([&] { return probe.done() || updater.offer()->open(); }));
  }
  void answer(const char* choice) {
    if (QByteArray(choice) == "later")
      updater.offer()->later();
    else
      updater.offer()->update();
    ASSERT_TRUE(pumpUntil([&] { return !updater.checking(); }));
  }

  QTemporaryDir dir;
  QObject root;
  QByteArray bytes;
  bool connected = false;
  int disconnects = 0;
  int reconnects = 0;
  bool front = true;
  int fronts = 0;
  struct Toast {
    QString title, body, launch;
  };
  QList<Toast> toasts;
  QStringList messages;
  QList<Run> runs;
  int exitCode = 0;
  test::FakeCore core;
  Vpn vpn;
  Links links;
  Desktop desktop{{.prefs = prefs(), .vpn = vpn, .clock = clock, .links = links}};
  Updater::Deps deps() {
    return {.api = api,
            .prefs = prefs(),
            .clock = clock,
            .net = net.deps(),
            .folder = folder(),
            .build = QStringLiteral("120"),
            .version = QStringLiteral("1.2.1"),
            .enabled = true,
            .connected = [this] { return connected; },
            .disconnect = [this]() -> QCoro::Task<> {
              ++disconnects;
              connected = false;
              co_return;
            },
            .reconnect = [this]() -> QCoro::Task<std::optional<QString>> {
              ++reconnects;
              connected = true;
              co_return std::nullopt;
            },
            .inFront = [this](bool focused) { return front || focused; },
            .bringToFront = [this] { ++fronts; },
            .toast = [this](QString title, QString body, QString launch) -> QCoro::Task<bool> {
              toasts << Toast{title, body, launch};
              co_return true;
            },
            .message = [this](const QString& m) { messages << m; },
            .runInstaller = [this](QString file, QString sha256, QStringList args) -> QCoro::Task<int> {
              runs << Run{file, sha256, args, prefs().get(keys::updateInstalling)};
              co_return exitCode;
            },
            .desktop = &desktop};
  }
  Updater updater{deps()};
};

}  // namespace

TEST(Updater, ACheckDownloadsTheInstallerVerifiesItAndOffersItAsADialog) {
  ScopedLanguage english(QStringLiteral("en"));
  UpdateStage s;
  s.check();
  ASSERT_TRUE(s.updater.hasReady());
  EXPECT_EQ(s.updater.ready()->file, s.installer());
  EXPECT_EQ(s.updater.ready()->sha256, sha(s.bytes));
  EXPECT_EQ(s.files(), QStringList{Updater::installerName(121)});  // no .part left
  QFile file(s.installer());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), s.bytes);
  // The check asks with the User-Agent alone.
  const test::ServedRequest asked = s.backend.served(kLatest).last();
  EXPECT_TRUE(asked.header("x-kestro").isEmpty());
  EXPECT_FALSE(asked.header("user-agent").isEmpty());

  // The card's texts and the dialog.
  EXPECT_EQ(s.updater.readyTitle(), QStringLiteral("Version 1.2.1 is ready"));
  EXPECT_EQ(s.updater.readyNote(), QStringLiteral("Faster connects"));
  UpdateOffer& offer = *s.updater.offer();
  ASSERT_TRUE(offer.open());
  EXPECT_FALSE(offer.forced());
  EXPECT_EQ(offer.title(), t().updateReady());
  EXPECT_EQ(offer.version(), QStringLiteral("Kestro 1.2.1"));
  EXPECT_EQ(offer.changelog(), QStringLiteral("Faster connects\nFewer drops"));
  EXPECT_EQ(offer.unsupported(), QString());
  EXPECT_TRUE(s.updater.dialogOpen());
  const qint64 now = s.clock.nowMs();
  s.answer("later");
  EXPECT_FALSE(offer.open());
  EXPECT_EQ(s.prefs().get(keys::updateLater), QStringLiteral("121:%1").arg(now + Updater::kPauseMs));
  EXPECT_TRUE(s.runs.isEmpty());
  EXPECT_TRUE(s.toasts.isEmpty());
}

TEST(Updater, ChecksNotAskedForAreThrottledToOneEveryHalfHour) {
  UpdateStage s;
  s.backend.script(kLatest, ScriptedAnswer{500, R"({"error":"down"})", {}}, -1);
  const auto asked = [&] { return int(s.backend.served(kLatest).size()); };
  s.check(false);
  ASSERT_EQ(asked(), 1);
  // The time is kept although the network step failed.
  EXPECT_EQ(s.prefs().get(keys::updateCheckedAt), s.clock.nowMs());
  s.clock.advance(Updater::kThrottleMs - 1);
  s.check(false);
  EXPECT_EQ(asked(), 1);
  s.clock.advance(1);
  s.check(false);
  EXPECT_EQ(asked(), 2);
  s.check(true);  // asked for: no throttle
  EXPECT_EQ(asked(), 3);
}

TEST(Updater, AnswersThatCannotBeUsedAreIgnoredBeforeAnyDownload) {
  const QString good = sha(installerBytes());
  struct Case {
    const char* why;
    Json answer;
  };
  Json textCode = latest();
  textCode["versionCode"] = "121";
  Json noSha = latest();
  noSha.erase("sha256");
  const Case cases[] = {
      {"plain http", latest(121, "http://main.test/dl/Kestro-Setup-121.exe")},
      {"another host", latest(121, "https://evil.test/dl/Kestro-Setup-121.exe")},
      {"a host under ours is not ours", latest(121, "https://cdn.main.test.evil.test/dl/x.exe")},
      {"upper-case hash", latest(121, "{origin}/dl/Kestro-Setup-121.exe", good.toUpper().toLatin1().constData())},
      {"short hash", latest(121, "{origin}/dl/Kestro-Setup-121.exe", "abc123")},
      {"no hash", noSha},
      {"code as text", textCode},
      {"the same build", latest(120, "{origin}/dl/Kestro-Setup-121.exe")},
      {"an older build", latest(90, "{origin}/dl/Kestro-Setup-121.exe")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    UpdateStage s;
    s.backend.setWindowsLatest(c.answer);
    s.check();
    EXPECT_EQ(s.downloads(), 0);
    EXPECT_FALSE(s.updater.hasReady());
    EXPECT_FALSE(s.updater.offer()->open());
  }
  // No record at all (404), and an answer that is not an object.
  UpdateStage s;
  s.backend.setWindowsLatest(Json(nullptr));
  s.check();
  s.backend.script(kLatest, ScriptedAnswer{200, "[121]", {}});
  s.check();
  EXPECT_EQ(s.downloads(), 0);
  EXPECT_FALSE(s.updater.hasReady());
}

TEST(Updater, AVerifiedInstallerIsReusedAndANewerVersionReplacesIt) {
  UpdateStage s;
  s.check();
  s.answer("later");
  ASSERT_EQ(s.downloads(), 1);
  // A stray file and a leftover partial download of another version.
  QFile(s.folder() + QStringLiteral("/Kestro-Setup-119.exe.part")).open(QIODevice::WriteOnly);
  s.check();
  EXPECT_EQ(s.downloads(), 1);  // the file in the folder still has the right hash
  EXPECT_TRUE(s.updater.hasReady());
  EXPECT_TRUE(s.files().contains(QStringLiteral("Kestro-Setup-119.exe.part")));

  // Version 122: everything else in the folder goes.
  const QByteArray newer = s.bytes + QByteArray(100, '\0');
  s.backend.setFile(QStringLiteral("/dl/Kestro-Setup-122.exe"), newer);
  s.backend.setWindowsLatest(latest(122, "{origin}/dl/Kestro-Setup-122.exe"));
  s.check();
  s.answer("later");
  EXPECT_EQ(s.downloads(QStringLiteral("/dl/Kestro-Setup-122.exe")), 1);
  EXPECT_EQ(s.files(), QStringList{Updater::installerName(122)});
  EXPECT_EQ(s.updater.ready()->sha256, sha(newer));
}

TEST(Updater, AHashMismatchDeletesThePartialFileAndNothingIsReady) {
  UpdateStage s;
  s.backend.setWindowsLatest(latest(121, "{origin}/dl/Kestro-Setup-121.exe", QByteArray(64, 'a').constData()));
  s.check();
  EXPECT_EQ(s.downloads(), 1);
  EXPECT_TRUE(s.files().isEmpty());
  EXPECT_FALSE(s.updater.hasReady());
  // A complete file of that name with another hash is not taken either: it is fetched again.
  QFile stale(s.installer());
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.write("old bytes");
  stale.close();
  s.backend.setWindowsLatest(latest());
  s.check();
  s.answer("later");
  EXPECT_EQ(s.downloads(), 2);
  EXPECT_EQ(s.updater.ready()->sha256, sha(s.bytes));
}

TEST(Updater, DownloadsThatAreTooLargeStopMidWayOrRedirectElsewhereLeaveNothing) {
  // Larger than the limit (here 64 KiB; the product's is 256 MiB): refused by its length.
  {
    UpdateStage s;
    Updater::Deps d = s.deps();
    d.maxDownloadBytes = 64 * 1024;
    Updater small(d);
    small.setNav(&s.root);
    s.backend.setFile(kExe121, QByteArray(200 * 1024, 'x'));
    test::settle(small.check(true));
    EXPECT_EQ(s.downloads(), 1);
    EXPECT_TRUE(s.files().isEmpty());
    EXPECT_FALSE(small.hasReady());
  }
  // A body that stops: silence past the inactivity time-out, and a connection cut off.
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes);
    UpdateStage s;
    s.backend.cut(kExe121, 4096, closes, 3);
    const qint64 began = s.clock.nowMs();
    TaskProbe<void> probe(s.updater.check(true));
    // The part file exists while its body is on its way.
    ASSERT_TRUE(pumpUntil([&] { return QFileInfo::exists(s.installer() + QStringLiteral(".part")) || probe.done(); }));
    // Silence: the body's inactivity time-out ends it (the clock moves in small steps until then).
    ASSERT_TRUE(pumpUntil([&] {
      if (!closes) s.clock.advance(500);
      return probe.done();
    }));
    if (!closes) {
      // It was the silence that ended it, once the time-out had passed.
      EXPECT_GE(s.clock.nowMs() - began, Updater::kInactivityMs);
      EXPECT_LE(s.clock.nowMs() - began, Updater::kInactivityMs + 2'000);
    }
    EXPECT_TRUE(s.files().isEmpty()) << s.files().join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(s.updater.hasReady());
  }
  // A redirect to another host is refused; one on the same host is followed.
  {
    UpdateStage s;
    s.backend.script(kExe121, ScriptedAnswer{302, {}, {{"Location", "https://evil.test/Kestro-Setup-121.exe"}}}, 3);
    const test::LogMark log;
    s.check();
    // Each host's answer was refused so (a refused redirect fails that attempt).
    EXPECT_FALSE(log.filter(QStringLiteral("update: download: redirect to another host refused: evil.test")).isEmpty())
        << log.text();
    EXPECT_TRUE(s.files().isEmpty());
    EXPECT_FALSE(s.updater.hasReady());
    s.backend.clearScripts();
    s.backend.setFile(QStringLiteral("/mirror/Kestro-Setup-121.exe"), s.bytes);
    s.backend.script(kExe121, ScriptedAnswer{302, {}, {{"Location", "/mirror/Kestro-Setup-121.exe"}}});
    s.check();
    EXPECT_TRUE(s.updater.hasReady());
  }
}

TEST(Updater, NotInFrontTheOfferIsAToastOnceAndTheDialogComesWithTheFocus) {
  ScopedLanguage english(QStringLiteral("en"));
  UpdateStage s;
  s.front = false;
  s.check();
  ASSERT_EQ(s.toasts.size(), 1);
  EXPECT_EQ(s.toasts[0].title, t().updateToastTitle());
  EXPECT_EQ(s.toasts[0].body, QStringLiteral("Kestro 1.2.1 is downloaded. Click to install."));
  EXPECT_EQ(s.toasts[0].launch, QStringLiteral("kestro://update"));
  EXPECT_EQ(s.prefs().get(keys::updateToasted), QStringLiteral("121:%1").arg(s.clock.nowMs() + Updater::kPauseMs));
  ASSERT_TRUE(s.updater.deferred().has_value());
  EXPECT_FALSE(s.updater.offer()->open());
  // A second check: no second toast while paused.
  s.check();
  EXPECT_EQ(s.toasts.size(), 1);

  // The window gets the focus: the deferred offer becomes the dialog.
  s.updater.onWinFocus();
  ASSERT_TRUE(pumpUntil([&] { return s.updater.offer()->open(); }));
  EXPECT_FALSE(s.updater.deferred().has_value());
}

TEST(Updater, LaterPausesThatVersionForFourHoursButNotTheNextOne) {
  UpdateStage s;
  s.check();
  s.answer("later");
  const UpdateReady ready = *s.updater.ready();
  const auto offered = [&](qint64 code) {
    TaskProbe<void> probe(s.updater._offerWin(ready, code, false));
    pumpUntil([&] { return probe.done() || s.updater.offer()->open(); }, 2'000);
    const bool open = s.updater.offer()->open();
    if (open) s.updater.offer()->later();
    EXPECT_TRUE(pumpUntil([&] { return probe.done(); }));
    return open;
  };
  EXPECT_FALSE(offered(121));
  EXPECT_TRUE(offered(122));  // and 122 is now put off too
  s.clock.advance(Updater::kPauseMs + 1);
  EXPECT_TRUE(offered(121));
  // Tapping outside counts as "later".
  TaskProbe<void> probe(s.updater._offerWin(ready, 123, false));
  ASSERT_TRUE(pumpUntil([&] { return s.updater.offer()->open(); }));
  s.updater.offer()->dismissed();
  ASSERT_TRUE(pumpUntil([&] { return probe.done(); }));
  EXPECT_TRUE(s.prefs().get(keys::updateLater).startsWith(QStringLiteral("123:")));
}

TEST(Updater, TheForcedDialogIgnoresBothPausesAndCannotBePutOff) {
  ScopedLanguage english(QStringLiteral("en"));
  UpdateStage s;
  Json forced = latest();
  forced["min_supported_versionCode"] = 121;
  s.backend.setWindowsLatest(forced);
  // Put off and toasted already, for hours still.
  test::run(s.prefs().set(keys::updateLater, QStringLiteral("121:%1").arg(s.clock.nowMs() + 3'600'000)));
  test::run(s.prefs().set(keys::updateToasted, QStringLiteral("121:%1").arg(s.clock.nowMs() + 3'600'000)));
  s.front = false;
  s.check();
  EXPECT_EQ(s.toasts.size(), 1);  // the toast pause does not hold it back
  s.front = true;
  s.updater.onWinFocus();
  UpdateOffer& offer = *s.updater.offer();
  ASSERT_TRUE(pumpUntil([&] { return offer.open(); }));
  EXPECT_TRUE(offer.forced());
  EXPECT_EQ(offer.title(), t().updateForced());
  EXPECT_EQ(offer.unsupported(), t().updateUnsupported());
  offer.later();
  offer.dismissed();
  letTrafficFlow(50);
  EXPECT_TRUE(offer.open());
  offer.update();
  ASSERT_TRUE(pumpUntil([&] { return s.runs.size() == 1; }));
  EXPECT_FALSE(offer.open());
}

TEST(Updater, InstallingDisconnectsFirstRecordsTheRunAndSaysSoWhenTheAppIsStillThere) {
  ScopedLanguage english(QStringLiteral("en"));
  UpdateStage s;
  s.connected = true;
  s.check();
  s.answer("update");
  ASSERT_TRUE(pumpUntil([&] { return s.messages.contains(t().updateNotStarted()); }));
  EXPECT_EQ(s.disconnects, 1);
  // The installer did not take over: the tunnel it took down comes back.
  ASSERT_TRUE(pumpUntil([&] { return s.reconnects == 1; }));
  EXPECT_TRUE(s.connected);
  ASSERT_EQ(s.runs.size(), 1);
  EXPECT_EQ(s.runs[0].file, s.installer());
  EXPECT_EQ(s.runs[0].sha256, sha(s.bytes));
  EXPECT_EQ(s.runs[0].args, (QStringList{QStringLiteral("/SILENT"), QStringLiteral("/SUPPRESSMSGBOXES"), QStringLiteral("/NORESTART"),
                                         QStringLiteral("/RELAUNCH")}));
  EXPECT_EQ(s.runs[0].installingThen, QStringLiteral("120:true:%1").arg(s.clock.nowMs()));
  EXPECT_FALSE(s.prefs().contains(keys::updateInstalling));
  // The update stays ready: the card can try again.
  EXPECT_TRUE(s.updater.hasReady());
  s.updater.installReady();
  ASSERT_TRUE(pumpUntil([&] { return s.runs.size() == 2; }));
  EXPECT_EQ(s.runs[1].installingThen.section(QLatin1Char(':'), 1, 1), QStringLiteral("true"));
  ASSERT_TRUE(pumpUntil([&] { return s.reconnects == 2; }));
  // Not connected before the install: nothing is connected after it.
  s.connected = false;
  s.updater.installReady();
  ASSERT_TRUE(pumpUntil([&] { return s.runs.size() == 3; }));
  EXPECT_EQ(s.runs[2].installingThen.section(QLatin1Char(':'), 1, 1), QStringLiteral("false"));
  ASSERT_TRUE(pumpUntil([&] { return s.messages.count(t().updateNotStarted()) == 3; }));
  letTrafficFlow(50);
  EXPECT_EQ(s.reconnects, 2);
  EXPECT_FALSE(s.connected);
}

TEST(Updater, TheRealInstallerStartsFromTheCheckedFileAndAChangedFileIsRefused) {
  UpdateStage s;
  Updater::Deps d = s.deps();
  d.runInstaller = nullptr;  // the held file of the native layer
  Updater real(d);
  real.setNav(&s.root);
  const QString out = s.dir.path() + QStringLiteral("/started.txt");
  ScopedEnv record("KESTRO_STANDIN_INSTALLER_OUT", out.toLocal8Bit());
  ScopedEnv code("KESTRO_STANDIN_INSTALLER_EXIT", "3");
  const test::LogMark log;
  TaskProbe<void> probe(real.check(true, true));  // as from kestro://update: installs at once
  // The installer's end is looked for on the clock.
  ASSERT_TRUE(pumpUntil([&] {
    s.clock.advance(Updater::kExitPollMs);
    return probe.done();
  }));
  EXPECT_TRUE(log.filter(QStringLiteral("update: installer exit 3")).size() == 1)
      << log.text();
  QFile started(out);
  ASSERT_TRUE(started.open(QIODevice::ReadOnly));
  EXPECT_EQ(started.readAll(), QByteArray("/SILENT\t/SUPPRESSMSGBOXES\t/NORESTART\t/RELAUNCH\t\n"));

  // The file changes after its check: it does not start, it goes, and nothing stays ready.
  QFile file(real.ready()->file);
  ASSERT_TRUE(file.open(QIODevice::Append));
  file.write("!");
  file.close();
  QFile::remove(out);
  real.installReady();
  ASSERT_TRUE(pumpUntil([&] { return !real.hasReady(); }));
  EXPECT_FALSE(QFile::exists(out));
  EXPECT_FALSE(QFileInfo::exists(s.installer()));
  EXPECT_EQ(log.filter(QStringLiteral("changed since it was checked")).size(), 1);
}

TEST(Updater, AfterUpdateReconnectsOnlyWithinHalfAnHourOfAnOlderBuildsInstaller) {
  UpdateStage s;
  const qint64 now = s.clock.nowMs();
  struct Case {
    QString stored;
    bool answered;
    bool reconnect;
  };
  const Case cases[] = {
      {QStringLiteral("119:true:%1").arg(now - 60'000), true, true},
      {QStringLiteral("119:false:%1").arg(now - 60'000), true, false},
      {QStringLiteral("119:true:%1").arg(now - Updater::kReconnectWithinMs), false, false},  // 30 minutes: too late
      {QStringLiteral("120:true:%1").arg(now - 60'000), false, false},  // the installer did not replace this build
      {QStringLiteral("119:true"), false, false},
      {QStringLiteral("x:true:y"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.toStdString());
    test::run(s.prefs().set(keys::updateInstalling, c.stored));
    const std::optional<AfterUpdate> after = test::settle(s.updater.afterUpdate());
    EXPECT_EQ(after.has_value(), c.answered);
    if (after) {
      EXPECT_EQ(after->version, QStringLiteral("1.2.1"));
      EXPECT_EQ(after->wasConnected, c.reconnect);
    }
    // Read once, whatever it said.
    EXPECT_FALSE(s.prefs().contains(keys::updateInstalling));
    EXPECT_FALSE(test::settle(s.updater.afterUpdate()).has_value());
  }
}

TEST(Updater, TheUpdateLinkInstallsAReadyUpdateOrChecksAndInstallsWithoutAsking) {
  UpdateStage s;
  s.updater._fromLink();
  ASSERT_TRUE(pumpUntil([&] { return s.runs.size() == 1; }));
  EXPECT_EQ(s.fronts, 1);
  EXPECT_FALSE(s.updater.offer()->open());
  EXPECT_FALSE(s.updater.installPending());
  ASSERT_TRUE(pumpUntil([&] { return !s.updater.checking(); }));
  // Ready now: the link installs at once, no second download.
  s.updater._fromLink();
  ASSERT_TRUE(pumpUntil([&] { return s.runs.size() == 2; }));
  EXPECT_EQ(s.downloads(), 1);
}

TEST(Updater, ArmingInstallsTheHooksAndChecksFiveSecondsAfterStartThenEveryHalfHour) {
  UpdateStage s;
  s.updater.startWin();
  s.updater.startWin();  // once per run
  ASSERT_TRUE(bool(s.desktop.updateLinkHook));
  ASSERT_TRUE(bool(s.desktop.updateFocusHook));
  s.clock.advance(Updater::kFirstAfterMs - 1);
  letTrafficFlow(100);
  EXPECT_EQ(s.backend.served(kLatest).size(), 0);
  s.clock.advance(1);
  ASSERT_TRUE(pumpUntil([&] { return s.updater.offer()->open(); }));
  s.answer("later");
  s.clock.advance(Updater::kEveryMs - Updater::kFirstAfterMs);
  ASSERT_TRUE(pumpUntil([&] { return s.backend.served(kLatest).size() == 2 && !s.updater.checking(); }));
  // The link hook is the update link.
  s.desktop.updateLinkHook(QUrl(QStringLiteral("kestro://update")));
  ASSERT_TRUE(pumpUntil([&] { return s.runs.size() == 1; }));

  // Started by kestro://update: no 5-second wait, the update installs.
  UpdateStage linked;
  linked.links.keepInitial(QUrl(QStringLiteral("kestro://update")));
  linked.updater.startWin();
  ASSERT_TRUE(pumpUntil([&] { return linked.runs.size() == 1; }));

  // Off (Linux): one log line, no hooks, no checks.
  UpdateStage off;
  Updater::Deps d = off.deps();
  d.enabled = false;
  Updater linux(d);
  const test::LogMark log;
  linux.startWin();
  linux.startWin();
  test::settle(linux.check(true));
  off.clock.advance(Updater::kEveryMs);
  letTrafficFlow(100);
  EXPECT_EQ(log.filter(QStringLiteral("update: off")).size(), 1);
  EXPECT_FALSE(bool(off.desktop.updateLinkHook));
  EXPECT_EQ(off.backend.served(kLatest).size(), 0);
}

TEST(Updater, OneCheckAtATimeAndWithoutTheRootViewTheUpdateIsOnlyMadeReady) {
  UpdateStage s;
  s.backend.hold(kLatest);
  TaskProbe<void> first(s.updater.check(true));
  ASSERT_TRUE(pumpUntil([&] { return s.backend.held() == 1; }));
  TaskProbe<void> second(s.updater.check(true));
  ASSERT_TRUE(pumpUntil([&] { return second.done(); }));
  s.backend.release();
  ASSERT_TRUE(pumpUntil([&] { return s.updater.offer()->open(); }));
  EXPECT_EQ(s.backend.served(kLatest).size(), 1);
  s.answer("later");

  UpdateStage bare;
  bare.updater.setNav(nullptr);
  test::settle(bare.updater.check(true));
  EXPECT_TRUE(bare.updater.hasReady());
  EXPECT_FALSE(bare.updater.offer()->open());
  EXPECT_TRUE(bare.toasts.isEmpty());
}

}  // namespace kestro
