// The service dialog's answers: proxy-only, install or repair with the elevation refused or
// granted, and a screen that went away meanwhile.
#include <gtest/gtest.h>

#include <QObject>
#include <memory>

#include "l10n/lang.h"
#include "test_support.h"
#include "vpn.h"
#include "engine/process_runner.h"
#include "screens/service_dialog.h"

using namespace kestro;
using namespace kestro::test;

namespace {

// A dialog whose outside effects are recorded; `upAfter` polls the service answers.
struct Rig {
  explicit Rig(bool elevationGranted = true, int upAfter = 1)
      : dialog({.setProxyOnly = [this](bool on) -> QCoro::Task<> {
                  proxyOnly.push_back(on);
                  co_return;
                },
                .elevate =
                    [this, elevationGranted](const QString& program) {
                      elevated << program;
                      return elevationGranted;
                    },
                .declined = [this]() { return declinedAfter > 0 && asked >= declinedAfter; },
                .installed = [this, upAfter]() -> QCoro::Task<bool> { co_return ++asked >= upAfter; },
                .clock = clock}) {
    QObject::connect(&dialog, &ServiceDialog::toast, [this](const QString& text) { toasts << text; });
  }
  ManualClock clock;
  ServiceDialog dialog;
  std::vector<bool> proxyOnly;
  QStringList elevated, toasts;
  int asked = 0;
  // The poll after which the prompt (pkexec's) turns out refused; 0: never.
  int declinedAfter = 0;
};

// Runs the manual clock one second at a time until the task is done (at most `seconds`).
template <class T>
void drive(ManualClock& clock, TaskProbe<T>& probe, int seconds = 120) {
  for (int i = 0; i < seconds && !probe.done(); ++i) clock.advance(1000);
}

}  // namespace

TEST(ServiceDialog, TextsFollowTheStuckFlag) {
  Rig rig;
  QObject screen;
  TaskProbe<bool> missing(rig.dialog.helperMissing(&screen, false));
  EXPECT_TRUE(rig.dialog.open());
  EXPECT_EQ(rig.dialog.title(), t().helperTitle());
  EXPECT_EQ(rig.dialog.body(), t().helperInfo());
  EXPECT_EQ(rig.dialog.installText(), t().installHelper());
  EXPECT_EQ(rig.dialog.proxyText(), t().connectProxyOnly());
  // A second failure replaces the open dialog; the first gets no answer.
  TaskProbe<bool> stuck(rig.dialog.helperMissing(&screen, true));
  QCoreApplication::processEvents();
  ASSERT_TRUE(missing.done());
  EXPECT_FALSE(missing.get());
  EXPECT_EQ(rig.dialog.title(), t().helperStuckTitle());
  EXPECT_EQ(rig.dialog.body(), t().helperStuckInfo());
  EXPECT_EQ(rig.dialog.installText(), t().repairHelper());
  rig.dialog.dismiss();
  QCoreApplication::processEvents();
  ASSERT_TRUE(stuck.done());
  EXPECT_FALSE(stuck.get());
  EXPECT_FALSE(rig.dialog.open());
  EXPECT_TRUE(rig.toasts.isEmpty());
  EXPECT_TRUE(rig.elevated.isEmpty());
}

TEST(ServiceDialog, ProxyOnlySwitchesTheModeAndSaysWhere) {
  Rig rig;
  QObject screen;
  TaskProbe<bool> result(rig.dialog.helperMissing(&screen, false));
  rig.dialog.answer(QStringLiteral("proxy"));
  QCoreApplication::processEvents();
  ASSERT_TRUE(result.done());
  EXPECT_TRUE(result.get());
  EXPECT_EQ(rig.proxyOnly, std::vector<bool>{true});
  EXPECT_EQ(rig.toasts, QStringList{t().proxyOnlyToast()});
  EXPECT_TRUE(rig.elevated.isEmpty());
}

TEST(ServiceDialog, ARefusedElevationSaysSoAndNeverPolls) {
  Rig rig(false);
  QObject screen;
  TaskProbe<bool> result(rig.dialog.helperMissing(&screen, true));
  rig.dialog.answer(QStringLiteral("install"));
  drive(rig.clock, result);
  ASSERT_TRUE(result.done());
  EXPECT_FALSE(result.get());
  EXPECT_EQ(rig.elevated, QStringList{ServiceDialog::serviceProgram()});
  EXPECT_EQ(rig.toasts, QStringList{t().installDenied()});
  EXPECT_EQ(rig.asked, 0);
  EXPECT_EQ(rig.clock.pending(), 0);
}

// pkexec asks in the background: a prompt dismissed after the start is a refusal too, told at
// once instead of after a minute of polling as "no answer".
TEST(ServiceDialog, APromptRefusedAfterTheStartSaysSoAtOnce) {
  Rig rig(true, 1000);
  rig.declinedAfter = 3;
  QObject screen;
  TaskProbe<bool> result(rig.dialog.helperMissing(&screen, false));
  rig.dialog.answer(QStringLiteral("install"));
  drive(rig.clock, result);
  ASSERT_TRUE(result.done());
  EXPECT_FALSE(result.get());
  EXPECT_EQ(rig.toasts, QStringList{t().installDenied()});
  EXPECT_EQ(rig.dialog.polls(), 3);
  EXPECT_FALSE(rig.dialog.installing());
  EXPECT_EQ(rig.clock.pending(), 0);
}

TEST(ServiceDialog, InstallPollsEverySecondUntilTheServiceAnswers) {
  Rig rig(true, 5);
  QObject screen;
  TaskProbe<bool> result(rig.dialog.helperMissing(&screen, false));
  rig.dialog.answer(QStringLiteral("install"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(rig.dialog.installing());
  for (int i = 1; i <= 4; ++i) {
    rig.clock.advance(1000);
    EXPECT_EQ(rig.asked, i);
    EXPECT_FALSE(result.done());
  }
  rig.clock.advance(1000);
  QCoreApplication::processEvents();
  ASSERT_TRUE(result.done());
  EXPECT_TRUE(result.get());
  EXPECT_EQ(rig.asked, 5);
  EXPECT_FALSE(rig.dialog.installing());
  EXPECT_EQ(rig.toasts, QStringList{t().helperInstalled()});
}

TEST(ServiceDialog, GivesUpAfterSixtyPollsAndKeepsQuietWhenTheScreenIsGone) {
  {
    Rig rig(true, 1000);
    QObject screen;
    TaskProbe<bool> result(rig.dialog.helperMissing(&screen, false));
    rig.dialog.answer(QStringLiteral("install"));
    drive(rig.clock, result);
    ASSERT_TRUE(result.done());
    EXPECT_FALSE(result.get());
    EXPECT_EQ(rig.asked, 60);
    EXPECT_EQ(rig.toasts, QStringList{t().helperNoAnswer()});
  }
  {
    // The screen closes while the service installs: the answer still counts, without a toast.
    Rig rig(true, 3);
    auto screen = std::make_unique<QObject>();
    TaskProbe<bool> result(rig.dialog.helperMissing(screen.get(), false));
    rig.dialog.answer(QStringLiteral("install"));
    rig.clock.advance(1000);
    screen.reset();
    drive(rig.clock, result);
    ASSERT_TRUE(result.done());
    EXPECT_TRUE(result.get());
    EXPECT_TRUE(rig.toasts.isEmpty());
  }
  {
    // Gone before the answer: nothing is installed.
    Rig rig;
    auto screen = std::make_unique<QObject>();
    TaskProbe<bool> result(rig.dialog.helperMissing(screen.get(), false));
    screen.reset();
    rig.dialog.answer(QStringLiteral("install"));
    QCoreApplication::processEvents();
    ASSERT_TRUE(result.done());
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(rig.elevated.isEmpty());
  }
}

// The product's wiring: the process dialog switches the process controller's runner (this
// test has a process of its own and a private data folder).
TEST(ServiceDialog, ProxyOnlyReachesTheControllersRunner) {
  Vpn& vpn = Vpn::I();
  run(vpn.core().initialize());
  ASSERT_FALSE(vpn.core().proxyOnly());
  QObject screen;
  TaskProbe<bool> result(ServiceDialog::I().helperMissing(&screen, false));
  ServiceDialog::I().answer(QStringLiteral("proxy"));
  for (int i = 0; i < 20 && !result.done(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_TRUE(result.done());
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(vpn.core().proxyOnly());  // the next connect uses proxy-only mode
  EXPECT_TRUE(Prefs::I().get(keys::proxyOnly));
}
