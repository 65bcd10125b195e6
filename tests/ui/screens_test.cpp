// Each screen offscreen on the stage: it loads, shows its model's state, follows the model's
// changes, and the views say nothing wrong on the way (the fixture checks that last).
#include <QQmlComponent>
#include <QQuickWindow>
#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

#include <QClipboard>
#include <QGuiApplication>

#include "api_error.h"
#include "formats.h"
#include "kit/keys.h"
#include "kit/prefs.h"
#include "kit/async.h"
#include "scenes.h"
#include "screens/apps_model.h"
#include "screens/configs_model.h"
#include "screens/home_shell_model.h"
#include "screens/login_model.h"
#include "screens/splash_model.h"
#include "views.h"
#include "widgets/app_icons.h"
#include "widgets/feedback.h"
#include "widgets/globe_view.h"
#include "widgets/reveal.h"

using namespace kestro;
using namespace kestro::ui;

namespace {

// The map carries a bare pointer, so the model has to outlive the view it is mounted in; the
// models made in this file are handed to the sample's keep for that reason. A test that needs a
// second property adds it to the returned map.
QVariantMap withModel(QObject* model) { return {{QStringLiteral("model"), QVariant::fromValue(model)}}; }

ConfigsModel* configsModel(Sample& sample) {
  // The model works on the sample's own store and connection, so a test can change either side and
  // watch the other follow. It reports nobody signed in, which is what brings up the reminder
  // after connecting, and its clipboard reads as empty.
  return sample.keep(new ConfigsModel({.local = sample.local,
                                       .vpn = sample.vpn,
                                       .signedIn = [] { return false; },
                                       .notify = {},
                                       .clipboard = [] { return QString(); }}));
}

// Invokes the signal by name instead of sending a mouse event, so neither position nor visibility
// of the control matters. A null control, or one without "clicked", gives false: wrapped in
// ASSERT_TRUE this also catches a control that was not found.
bool press(QObject* control) { return control && QMetaObject::invokeMethod(control, "clicked"); }

}  // namespace

// ---------------------------------------------------------------- every scene

class SceneLoads : public Views, public ::testing::WithParamInterface<QString> {};

TEST_P(SceneLoads, InBothDirectionsAndBothThemes) {
  // The test parameter is only a name, so the entry is looked up again here. With two scenes of
  // the same name the first one would be tested twice.
  const auto it = std::find_if(scenes().begin(), scenes().end(), [](const Scene& s) { return s.name == GetParam(); });
  ASSERT_NE(it, scenes().end());
  // Two of the four combinations are enough to meet each language, each direction and each theme
  // once: Persian in light, English in dark.
  for (const auto& [lang, dark] : {std::pair{QStringLiteral("fa"), false}, std::pair{QStringLiteral("en"), true}}) {
    SCOPED_TRACE(lang.toStdString());
    // The stage goes first because its views point at models the sample keeps. Language and theme
    // are then set before the new pair exists, so the scene is built in them from the start and
    // not switched into them.
    stage.reset();
    sample.reset();
    Lang::I().use(lang);
    Theme::I().setDark(dark);
    sample.emplace();
    stage.emplace();
    ASSERT_TRUE(it->build(*stage, *sample));
    stage->settle(800);
    ASSERT_NE(stage->current(), nullptr);
    const QImage image = stage->grab();
    ASSERT_FALSE(image.isNull());
    // The screen draws over the backdrop: hidden, a good part of the window changes. Its
    // sheets and dialogs live in the window's overlay and go with it.
    QList<QQuickItem*> hidden{stage->current()};
    // The overlay is recognised by its class name, as its C++ class is not part of Qt's public
    // headers. Without it an open sheet would stay in the second picture and not count as
    // something the scene drew.
    for (QQuickItem* item : stage->window().contentItem()->childItems())
      if (QByteArray(item->metaObject()->className()) == "QQuickOverlay") hidden << item;
    for (QQuickItem* item : hidden) item->setVisible(false);
    // Only the backdrop is left in this picture. The items are made visible again before the next
    // assertion, so a failure there does not leave the scene hidden.
    const QImage bare = stage->grab();
    for (QQuickItem* item : hidden) item->setVisible(true);
    ASSERT_EQ(bare.size(), image.size());
    // Counts the pixels that are not identical in the two pictures. The size check above has to
    // come first: both images are read at the same coordinates.
    qint64 differ = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) differ += image.pixel(x, y) != bare.pixel(x, y);
    // More than one fiftieth (2%) of the window must differ. For a window of 400 by 800 that is
    // 320000 / 50, so at least 6401 pixels. The product is taken in 64 bits.
    EXPECT_GT(differ, qint64(image.width()) * image.height() / 50);
  }
}

// The lambda is called on the spot and copies out the names alone; no scene is built while the
// tests are being registered. A new entry in the table becomes a test of its own without a change
// here.
INSTANTIATE_TEST_SUITE_P(Scenes, SceneLoads, ::testing::ValuesIn([] {
                           std::vector<QString> names;
                           for (const Scene& s : scenes()) names.push_back(s.name);
                           return names;
                         }()),
                         [](const ::testing::TestParamInfo<QString>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter's name and refuses an empty one, so "globe-idle" becomes
                           // "globe_idle". The results must stay unique: two scenes that differ
                           // only in "-" against "_" would clash.
                           return info.param.toStdString() == "" ? std::string("none")
                                                                 : QString(info.param).replace(u'-', u'_').toStdString();
                         });

// ---------------------------------------------------------------- the root view

TEST_F(Views, StoredDarkThemeIsOnTheFirstFrameOfTheMainWindow) {
  // As the program starts: the stored theme is applied, then the root view mounts.
  runSync(Prefs::I().set(keys::theme, QStringLiteral("dark")));
  // Reads the theme back from the preferences, the way a start does; setting it directly would
  // skip the path under test. runSync returns when the task is done, so the theme is in place
  // before the window is created.
  runSync(Theme::I().load());
  // The main window is a window of its own, so it is created from the stage's engine and not shown
  // through the stage. create() hands ownership to the caller, hence the unique_ptr; if loading
  // fails the cast gives null and the component's error is printed.
  QQmlComponent component(&stage->engine(), QUrl(QStringLiteral("qrc:/qt/qml/Kestro/screens/MainWindow.qml")));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "mount"));
  window->show();
  // There is deliberately no settling between show and grab: waiting would let a light first frame
  // be replaced by a dark one and the test would pass all the same.
  const QImage first = window->grabWindow();
  ASSERT_FALSE(first.isNull());
  // Away from the aurora: the dark background, not the light one.
  const QColor at = first.pixelColor(2, first.height() / 2);
  // The three channel differences are added up and must stay below 30, which leaves room for
  // slight blending: 9 off in each channel gives 27 and passes, 10 in each gives 30 and fails.
  const QColor bg = QColor::fromRgba(Palette::darkPalette().bg);
  EXPECT_LT(std::abs(at.red() - bg.red()) + std::abs(at.green() - bg.green()) + std::abs(at.blue() - bg.blue()), 30)
      << at.name().toStdString();
}

// ---------------------------------------------------------------- splash

TEST_F(Views, SplashGivesWayToTheSignInScreenWithTheCodeOfItsLink) {
  QStringList asked;
  // The model is taken out of the property map so that the test can check at the end that the very
  // same object reached the sign-in screen.
  LoginModel* signIn = qvariant_cast<LoginModel*>(signInProperties(*sample).value(QStringLiteral("model")));
  // The link is answered at once and the user counts as signed in, yet the sign-in screen is
  // expected: a link that brings a code wins over the existing session.
  auto* model = sample->keep(new SplashModel(
      {.clock = sample->clock,
       .initialLink = []() -> QCoro::Task<std::optional<QUrl>> { co_return QUrl(QStringLiteral("kestro://auth?code=g-42")); },
       .signedIn = [] { return true; },
       .signInModel = [&asked, signIn](QString c, QString code) {
         // Records both arguments of each call in one flat list. The comparison at the end of the
         // test therefore also proves a single call, since a second one would make the list four
         // entries long.
         asked << c << code;
         return signIn;
       }}));
  ASSERT_TRUE(stage->show(QStringLiteral("Splash.qml"), withModel(model)));
  stage->settle(200);
  ASSERT_EQ(stage->current()->objectName(), QStringLiteral("splash"));
  EXPECT_TRUE(withText(stage->current(), t().tagline()));

  // The pause is measured on the sample's clock, which moves only when told to, so the real time
  // spent settling does not count. One millisecond short of the pause the splash must still be
  // there; the next one ends it.
  sample->clock.advance(SplashModel::kPauseMs - 1);
  stage->settle(100);
  EXPECT_EQ(stage->current()->objectName(), QStringLiteral("splash"));
  sample->clock.advance(1);
  stage->settle(500);
  ASSERT_EQ(stage->current()->objectName(), QStringLiteral("loginScreen"));
  EXPECT_EQ(asked, (QStringList{QString(), QStringLiteral("g-42")}));
  EXPECT_EQ(stage->current()->property("model").value<QObject*>(), signIn);
}

// ---------------------------------------------------------------- sign-in screen

TEST_F(Views, LanguageSheetSwitchesTextsAndDirectionAtOnce) {
  ASSERT_TRUE(stage->show(QStringLiteral("LoginScreen.qml"), signInProperties(*sample)));
  stage->settle(600);
  QQuickItem* screen = stage->current();
  auto* language = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("languageButton")));
  auto* theme = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("themeToggle")));
  ASSERT_TRUE(language && theme);
  // t() gives the texts of the current language, which is Persian at this point, as the
  // right-to-left check below relies on.
  EXPECT_TRUE(withText(screen, t().welcome()));
  // Right to left: the bar's chips run from the right edge, the theme toggle last (leftmost).
  EXPECT_GT(centre(language).x(), centre(theme).x());

  ASSERT_TRUE(press(language));
  stage->settle(600);
  QObject* sheet = stage->find(QStringLiteral("languageSheet"));
  ASSERT_TRUE(sheet && sheet->property("opened").toBool());
  // The rows of the sheet signal "tapped" and not "clicked", so press() would not work on them.
  ASSERT_TRUE(QMetaObject::invokeMethod(stage->find(QStringLiteral("language-en")), "tapped"));
  stage->settle(600);

  EXPECT_EQ(Lang::I().code(), QStringLiteral("en"));
  // A popup's "opened" turns false as soon as it starts to close, while "visible" stays true until
  // the exit transition is over. Checking "visible" after settling proves that the sheet is really
  // gone.
  EXPECT_FALSE(sheet->property("visible").toBool());
  // The expected texts are spelled out here. Taken from t(), they would follow whatever language
  // is set and could match without the screen being in English.
  EXPECT_TRUE(withText(screen, QStringLiteral("Welcome")));
  EXPECT_TRUE(withText(screen, QStringLiteral("➕ Import config")));
  // The same two items as before, in the opposite order: the bar was mirrored in place and the
  // screen was not mounted anew.
  EXPECT_LT(centre(language).x(), centre(theme).x());
}

TEST_F(Views, ThemeToggleRevealsTheOtherThemeOnceAndEnds) {
  ASSERT_TRUE(stage->show(QStringLiteral("LoginScreen.qml"), signInProperties(*sample)));
  stage->settle(600);
  QObject* toggle = stage->find(QStringLiteral("themeToggle"));
  QObject* overlay = stage->find(QStringLiteral("revealOverlay"));
  ASSERT_TRUE(toggle && overlay);
  ASSERT_FALSE(Theme::I().darkMode());

  // The theme must change exactly once. If the second tap counted too, it would switch back to
  // light and the last check of this test would fail.
  ASSERT_TRUE(press(toggle));
  ASSERT_TRUE(press(toggle));  // a second tap while the first reveal runs
  EXPECT_FALSE(Theme::I().darkMode());  // not before the snapshot of the old theme
  stage->settle(100);                   // its frame takes it
  EXPECT_TRUE(ThemeReveal::I().running());
  EXPECT_TRUE(overlay->property("visible").toBool());
  EXPECT_TRUE(Theme::I().darkMode());  // switched under the snapshot

  // The reveal runs in real time, so the wait is its full duration plus a margin of 100 ms for the
  // last frame.
  stage->settle(ThemeReveal::kDurationMs + 100);
  EXPECT_FALSE(ThemeReveal::I().running());
  EXPECT_FALSE(overlay->property("visible").toBool());
  EXPECT_TRUE(Theme::I().darkMode());
}

TEST_F(Views, ThemeToggleSwitchesEvenWhenNoSnapshotComes) {
  ASSERT_TRUE(stage->show(QStringLiteral("LoginScreen.qml"), signInProperties(*sample)));
  stage->settle(600);
  QObject* toggle = stage->find(QStringLiteral("themeToggle"));
  ASSERT_TRUE(toggle);
  // The window goes away right after the tap: no frame brings the snapshot, and the view
  // stops waiting for it.
  ASSERT_TRUE(press(toggle));
  stage->window().hide();
  // Polls while events are processed and returns as soon as the reveal stops; the five seconds are
  // only the limit after which the test gives up.
  EXPECT_TRUE(QTest::qWaitFor([] { return !ThemeReveal::I().running(); }, 5000));
  EXPECT_TRUE(Theme::I().darkMode());
  EXPECT_FALSE(ThemeReveal::I().running());
  EXPECT_FALSE(stage->find(QStringLiteral("revealOverlay"))->property("visible").toBool());
  // A hidden window switches at once.
  ASSERT_TRUE(press(toggle));
  // Nothing is settled between the tap and this check, so the switch has to happen within the tap
  // itself. The theme was dark, hence light is expected now.
  EXPECT_FALSE(Theme::I().darkMode());
  EXPECT_FALSE(ThemeReveal::I().running());
}

// Types a text into the window's focused item, one key at a time.
void typeText(QWindow& window, const QString& text) {
  // The character travels as the event's text and the key code stays unknown, so Persian digits
  // can be typed without a matching keyboard layout. The events go to the window: the caller must
  // first give the wanted input the active focus.
  for (const QChar c : text) QTest::sendKeyEvent(QTest::Click, &window, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// The text input inside one of the app's text fields.
QQuickItem* inputOf(QObject* field) {
  // Only direct children are searched, and a subclass of the text input matches as well. A null
  // field, an object that is no item, or a field without an input gives null.
  auto* item = qobject_cast<QQuickItem*>(field);
  if (!item) return nullptr;
  for (QQuickItem* child : item->childItems())
    if (child->inherits("QQuickTextInput")) return child;
  return nullptr;
}

TEST_F(Views, SignInScreenShowsEachStepOfItsModel) {
  // Telegram counts as not installed, which leads straight to the QR code, and the e-mail sign-in
  // fails with this error. The test expects the model to read that failure as "password accepted,
  // code wanted" and not as a refusal. The Google exchange is left without an answer.
  LoginModel* model = signInModel(*sample, {.telegramInstalled = false,
                                            .email = std::make_exception_ptr(ApiError(QStringLiteral("code?"), 409, false, true))});
  ASSERT_TRUE(stage->show(QStringLiteral("LoginScreen.qml"), withModel(model)));
  stage->settle(600);
  auto* methods = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("methodsPanel")));
  auto* waiting = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("waitingPanel")));
  auto* qr = stage->find(QStringLiteral("qrDialog"));
  ASSERT_TRUE(methods && waiting && qr);
  EXPECT_TRUE(shown(methods));
  EXPECT_FALSE(shown(waiting));
  // Without Telegram here: the phone's QR code of the bot's link at once, over the waiting steps.
  ASSERT_TRUE(press(stage->find(QStringLiteral("connectTelegram"))));
  stage->settle(600);
  EXPECT_TRUE(shown(waiting));
  EXPECT_FALSE(shown(methods));
  EXPECT_TRUE(qr->property("opened").toBool());
  EXPECT_EQ(stage->find(QStringLiteral("telegramQrCode"))->property("text").toString(), model->telegramLink());
  EXPECT_TRUE(stage->find(QStringLiteral("telegramQrCode"))->property("valid").toBool());
  EXPECT_TRUE(withText(waiting, model->steps().first()));
  // Dialogs live in the window's overlay and not under the screen, so the button is searched from
  // the window's root item.
  ASSERT_TRUE(press(withText(stage->window().contentItem(), t().close())));
  ASSERT_TRUE(press(stage->find(QStringLiteral("otherMethod"))));
  stage->settle(600);
  EXPECT_TRUE(shown(methods));

  // The e-mail way: the backend asks for the code; the field takes digits only.
  auto* code = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("emailCode")));
  ASSERT_TRUE(code);
  EXPECT_FALSE(shown(code));
  // E-mail and password are set directly, as their typing is not what is tested. The code below
  // goes through real key events, because the filtering of typed characters is the point there.
  inputOf(stage->find(QStringLiteral("email")))->setProperty("text", QStringLiteral("sara@example.com"));
  inputOf(stage->find(QStringLiteral("password")))->setProperty("text", QStringLiteral("pw"));
  ASSERT_TRUE(press(stage->find(QStringLiteral("emailLogin"))));
  stage->settle(600);
  EXPECT_TRUE(shown(code));
  EXPECT_TRUE(model->passwordConfirmed());
  EXPECT_TRUE(withText(stage->current(), t().passwordOk()));
  QQuickItem* typed = inputOf(code);
  typed->forceActiveFocus();
  typeText(stage->window(), QStringLiteral("۲۴a6-8109"));
  stage->settle(100);
  // Of the nine typed characters "a" and "-" are dropped for not being digits, and the final 9
  // because six digits are already in. Persian digits are kept as typed and are not turned into
  // Latin ones.
  EXPECT_EQ(model->code(), QStringLiteral("۲۴6810"));
  EXPECT_EQ(typed->property("text").toString(), QStringLiteral("۲۴6810"));
}

TEST_F(Views, ThePasswordAndCodeFieldsCopyNothingOut) {
  ASSERT_TRUE(stage->show(QStringLiteral("LoginScreen.qml"), signInProperties(*sample)));
  stage->settle(600);
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Puts a known text on the clipboard, fills the field, then selects all, copies and cuts by
  // keyboard. An unchanged clipboard still reads "before".
  const auto copyOut = [&](const char* field, const QString& text) {
    clipboard->setText(QStringLiteral("before"));
    QQuickItem* input = inputOf(stage->find(QString::fromLatin1(field)));
    input->setProperty("text", text);
    input->forceActiveFocus();
    QTest::keySequence(&stage->window(), QKeySequence::SelectAll);
    QTest::keySequence(&stage->window(), QKeySequence::Copy);
    QTest::keySequence(&stage->window(), QKeySequence::Cut);
    stage->settle(50);
    // The second value shows whether the cut removed anything. In a field that permits cutting the
    // text is gone by now, so the e-mail check looks at the first value only.
    return std::pair{clipboard->text(), input->property("text").toString()};
  };
  // The e-mail field copies as any field does: the test would see a copy.
  EXPECT_EQ(copyOut("email", QStringLiteral("sara@example.com")).first, QStringLiteral("sara@example.com"));
  EXPECT_EQ(copyOut("password", QStringLiteral("secret-1")), std::pair(QStringLiteral("before"), QStringLiteral("secret-1")));
  // Shown in the clear, still not copied.
  auto* reveal = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("passwordReveal")));
  // The button is found and pressed the way a screen reader does it, which also checks that its
  // spoken name changes along with what the next press will do.
  QAccessibleInterface* face = reveal ? QAccessible::queryAccessibleInterface(reveal) : nullptr;
  ASSERT_TRUE(face && face->actionInterface());
  EXPECT_EQ(face->text(QAccessible::Name), t().showPassword());
  face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  stage->settle(50);
  EXPECT_EQ(face->text(QAccessible::Name), t().hidePassword());
  // Zero is TextInput.Normal, the mode that shows the characters as they are.
  EXPECT_EQ(inputOf(stage->find(QStringLiteral("password")))->property("echoMode").toInt(), 0);
  // This round matters more than the first: a text input refuses to copy by itself while its
  // characters are hidden, so only with the text in the clear does the field's own guard get
  // tested.
  EXPECT_EQ(copyOut("password", QStringLiteral("secret-2")), std::pair(QStringLiteral("before"), QStringLiteral("secret-2")));
}

TEST_F(Views, AccountScreenShowsTheRecordAndOpensItsSheetAndDialogs) {
  AccountModel* model = accountModel(*sample, kTelegramUser);
  ASSERT_TRUE(stage->show(QStringLiteral("AccountScreen.qml"), withModel(model)));
  stage->settle(600);
  QQuickItem* screen = stage->current();
  EXPECT_EQ(stage->find(QStringLiteral("accountName"))->property("text").toString(), QStringLiteral("سارا محمدی"));
  EXPECT_TRUE(withText(screen, model->balanceText()));
  EXPECT_TRUE(withText(screen, model->telegramStatus()));

  QObject* sheet = stage->find(QStringLiteral("walletSheet"));
  ASSERT_TRUE(QMetaObject::invokeMethod(stage->find(QStringLiteral("walletRow")), "tapped"));
  stage->settle(600);
  ASSERT_TRUE(sheet->property("opened").toBool());
  ASSERT_TRUE(QMetaObject::invokeMethod(stage->find(QStringLiteral("preset2")), "tapped"));
  stage->settle(100);
  EXPECT_TRUE(stage->find(QStringLiteral("preset2"))->property("highlighted").toBool());
  // The third preset (index 2) stands for 500,000. The amount is read from the model, so the tap
  // is proven to reach it and not just to light up the button.
  EXPECT_EQ(model->wallet()->picked(), 500'000);
  // Typed into the field, the preset is no longer highlighted.
  QQuickItem* custom = inputOf(stage->find(QStringLiteral("walletCustom")));
  custom->forceActiveFocus();
  typeText(stage->window(), QStringLiteral("abc"));
  stage->settle(100);
  EXPECT_EQ(model->wallet()->custom(), QStringLiteral("abc"));
  EXPECT_FALSE(stage->find(QStringLiteral("preset2"))->property("highlighted").toBool());
  model->wallet()->pick(-1);  // out of range: nothing changes
  EXPECT_EQ(model->wallet()->custom(), QStringLiteral("abc"));
  // Closes the sheet without pressing any of its buttons; the check that follows makes sure that
  // closing alone starts no payment.
  sheet->setProperty("visible", false);
  stage->settle(400);
  EXPECT_FALSE(model->wallet()->busy());

  QObject* signOut = stage->find(QStringLiteral("signOutDialog"));
  ASSERT_TRUE(press(stage->find(QStringLiteral("signOut"))));
  stage->settle(400);
  EXPECT_TRUE(signOut->property("opened").toBool());
  ASSERT_TRUE(press(withText(stage->window().contentItem(), t().cancel())));
  stage->settle(400);
  EXPECT_FALSE(signOut->property("visible").toBool());
  EXPECT_FALSE(model->signingOut());

  // The about line's long press asks before it copies.
  QObject* scroll = stage->find(QStringLiteral("accountScroll"));
  // Scrolls to the very end: the largest offset is the content's height minus the visible height,
  // so 1000 of content in a view of 700 gives 300. The mouse events below hit a point of the
  // window, so the line has to be in sight first.
  scroll->setProperty("contentY", scroll->property("contentHeight").toDouble() - scroll->property("height").toDouble());
  stage->settle(100);
  auto* about = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("aboutPress")));
  ASSERT_TRUE(about);
  const QPoint at = centre(about).toPoint();
  QTest::mousePress(&stage->window(), Qt::LeftButton, {}, at);
  // A press is timed by real time and not by the sample's clock, hence the real waits: 300 ms has
  // to stay under the long-press limit and the 1000 ms further down has to exceed it.
  QTest::qWait(300);
  QTest::mouseRelease(&stage->window(), Qt::LeftButton, {}, at);
  stage->settle(400);
  EXPECT_FALSE(stage->find(QStringLiteral("reportDialog"))->property("opened").toBool());  // a tap is not enough
  QTest::mousePress(&stage->window(), Qt::LeftButton, {}, at);
  QTest::qWait(1000);
  QTest::mouseRelease(&stage->window(), Qt::LeftButton, {}, at);
  stage->settle(400);
  EXPECT_TRUE(stage->find(QStringLiteral("reportDialog"))->property("opened").toBool());
}

TEST_F(Views, TheAccountTabsTelegramLinkPutsTheSignInScreenOverTheShell) {
  auto* shell = sample->keep(new HomeShellModel({.clock = sample->clock, .local = sample->local, .vpn = sample->vpn}));
  AccountModel* account = accountModel(*sample, kSiteUser);
  QVariantMap properties = withModel(shell);
  properties[QStringLiteral("accountModel")] = QVariant::fromValue(account);
  ASSERT_TRUE(stage->show(QStringLiteral("HomeShell.qml"), properties));
  stage->settle(300);
  shell->selectTab(HomeShellModel::Account);
  stage->settle(300);
  // The link is started on the model, with the account tab already selected. The record in use is
  // the website account, the one without Telegram.
  account->linkTelegram();
  stage->settle(600);
  ASSERT_EQ(stage->current()->objectName(), QStringLiteral("loginScreen"));
  auto* login = stage->current()->property("model").value<LoginModel*>();
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->pushed());
  // Its back button returns to the shell.
  auto* view = stage->find(QStringLiteral("navigator"));
  ASSERT_TRUE(view);
  // Two entries on the stack mean that the shell is still underneath, so going back has somewhere
  // to go.
  EXPECT_EQ(view->property("depth").toInt(), 2);
}

// ---------------------------------------------------------------- configs screen

TEST_F(Views, ConfigsScreenShowsACardPerConfigNewestFirstAndChangesOneCardInPlace) {
  sample->addConfigs();
  ConfigsModel* model = configsModel(*sample);
  ASSERT_TRUE(stage->show(QStringLiteral("ConfigsScreen.qml"), withModel(model)));
  stage->settle(600);
  QQuickItem* screen = stage->current();

  // A copy of the rows as they are now. The rename below does not touch it, so it still knows the
  // old name when the test checks that this name has left the screen.
  const QList<ConfigList::Row> rows = model->configs()->rows();
  ASSERT_EQ(rows.size(), 4);
  // Starts above any possible position, so the first row passes. Each further name must lie
  // strictly lower than the one before, which ties the order on screen to the order of the model.
  qreal above = -1;
  for (const ConfigList::Row& row : rows) {
    QQuickItem* name = withText(screen, row.name);
    ASSERT_TRUE(name) << row.name.toStdString();
    EXPECT_TRUE(withText(screen, row.subtitle)) << row.subtitle.toStdString();
    EXPECT_GT(centre(name).y(), above);
    above = centre(name).y();
  }
  // The shown (newest) config's card, and only that one, is highlighted.
  int highlighted = 0;
  for (QQuickItem* card : ofType(screen, "SoftCard"))
    if (card->property("highlighted").toBool()) {
      ++highlighted;
      EXPECT_TRUE(withText(card, rows.first().name));
    }
  // The check inside the loop says which card is highlighted, this one how many: it fails for none
  // as well as for two.
  EXPECT_EQ(highlighted, 1);

  // The label is fetched before the rename. A card changed in place shows the new name in this
  // same item, whereas rebuilding the list would put it into another one.
  QQuickItem* second = withText(screen, rows[1].name);
  ASSERT_TRUE(runSync(model->rename(rows[1].id, QStringLiteral("Work"))));
  stage->settle(100);
  EXPECT_EQ(second->property("text").toString(), QStringLiteral("Work"));  // the same card, renamed
  EXPECT_FALSE(withText(screen, rows[1].name));
}

TEST_F(Views, ConfigsScreenConnectRowFollowsTheControllerAndAsksToSignIn) {
  sample->addConfigs();
  ConfigsModel* model = configsModel(*sample);
  ASSERT_TRUE(stage->show(QStringLiteral("ConfigsScreen.qml"), withModel(model)));
  stage->settle(600);
  QObject* toggle = stage->find(QStringLiteral("toggle"));
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->property("text").toString(), t().connect());

  ASSERT_TRUE(press(toggle));
  stage->settle(600);
  EXPECT_EQ(toggle->property("text").toString(), t().disconnect());
  ASSERT_TRUE(sample->vpn.current());
  QQuickItem* line = withText(stage->current(), model->connectedLine());
  ASSERT_TRUE(line);
  // The expected speed is formatted here from the figure of the sample's core, so the line is
  // checked against its source and not only against the model's own text.
  EXPECT_TRUE(line->property("text").toString().contains(speed(sample->core.downSpeed)));
  // Not signed in: the reminder follows a connection.
  QObject* reminder = stage->find(QStringLiteral("reminderDialog"));
  ASSERT_TRUE(reminder);
  EXPECT_TRUE(reminder->property("opened").toBool());
}

TEST_F(Views, ConfigsScreenWithoutConfigsInvitesAnImport) {
  ConfigsModel* model = configsModel(*sample);
  ASSERT_TRUE(stage->show(QStringLiteral("ConfigsScreen.qml"), withModel(model)));
  stage->settle(600);
  auto* import = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("importConfigEmpty")));
  auto* toggle = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("toggle")));
  ASSERT_TRUE(import && toggle);
  EXPECT_TRUE(shown(import));
  EXPECT_FALSE(shown(toggle));
  EXPECT_TRUE(withText(stage->current(), t().noConfigsYet()));

  ASSERT_TRUE(press(import));
  stage->settle(600);
  EXPECT_TRUE(stage->find(QStringLiteral("addSheet"))->property("opened").toBool());
}

TEST_F(Views, AddSheetShowsItsErrorThenImportsAndAnnouncesTheNewConfig) {
  ConfigsModel* model = configsModel(*sample);
  ASSERT_TRUE(stage->show(QStringLiteral("ConfigsScreen.qml"), withModel(model)));
  stage->settle(600);
  QObject* sheet = stage->find(QStringLiteral("addSheet"));
  ASSERT_TRUE(stage->call(QStringLiteral("addSheet"), "open"));
  stage->settle(600);

  QObject* field = stage->find(QStringLiteral("addTypedField"));
  QObject* add = stage->find(QStringLiteral("addTyped"));
  auto* error = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("addError")));
  ASSERT_TRUE(field && add && error);
  EXPECT_FALSE(shown(error));
  // Blanks alone count as nothing typed: the hint appears as the error and the sheet stays open
  // for another try.
  field->setProperty("text", QStringLiteral("   "));
  ASSERT_TRUE(press(add));
  stage->settle(200);
  EXPECT_TRUE(shown(error));
  EXPECT_EQ(error->property("text").toString(), t().addTypedHint());
  EXPECT_TRUE(sheet->property("opened").toBool());

  field->setProperty("text", QStringLiteral("trojan://secret@nl.example.net:443?security=tls#%F0%9F%87%B3%F0%9F%87%B1%20Rotterdam"));
  ASSERT_TRUE(press(add));
  stage->settle(600);
  EXPECT_FALSE(sheet->property("visible").toBool());
  // The sample starts without configs in this test, so the single row must be the one just
  // imported, and it has to become the shown config at once.
  ASSERT_EQ(model->configs()->rowCount(), 1);
  const ConfigList::Row row = model->configs()->rows().first();
  EXPECT_TRUE(row.shown);
  EXPECT_TRUE(withText(stage->current(), row.name));
  // The message wraps the name with isolate(), and the expected text has to do the same or it
  // would not match.
  EXPECT_TRUE(withText(stage->window().contentItem(), t().importedSelected(ConfigsModel::isolate(row.name))));
}

TEST_F(Views, RenameAndDeleteDialogsActOnTheirConfig) {
  sample->addConfigs();
  ConfigsModel* model = configsModel(*sample);
  ASSERT_TRUE(stage->show(QStringLiteral("ConfigsScreen.qml"), withModel(model)));
  stage->settle(600);
  const ConfigList::Row first = model->configs()->rows().first();
  QQuickItem* overlay = stage->window().contentItem();

  ASSERT_TRUE(stage->call(QStringLiteral("renameDialog"), "ask", {first.id, first.name}));
  stage->settle(400);
  const QList<QQuickItem*> fields = ofType(overlay, "KTextField");
  // Exactly one field must be found in the window; otherwise first() might be the field of some
  // other sheet.
  ASSERT_EQ(fields.size(), 1);
  EXPECT_EQ(fields.first()->property("text").toString(), first.name);
  // The blanks around the name are trimmed on confirming: "  Home  " is stored as "Home". The row
  // is still the first afterwards, so renaming does not reorder the list.
  fields.first()->setProperty("text", QStringLiteral("  Home  "));
  ASSERT_TRUE(press(withText(overlay, t().confirm())));
  stage->settle(400);
  EXPECT_EQ(model->configs()->rows().first().name, QStringLiteral("Home"));
  EXPECT_TRUE(withText(stage->current(), QStringLiteral("Home")));

  // The id was read before the rename and still names the same config. Four configs less this one
  // leave the three checked below.
  ASSERT_TRUE(stage->call(QStringLiteral("deleteDialog"), "ask", {first.id, QStringLiteral("Home")}));
  stage->settle(400);
  EXPECT_TRUE(withText(overlay, t().deleteConfigAsk(ConfigsModel::isolate(QStringLiteral("Home")))));
  ASSERT_TRUE(press(withText(overlay, t().delete_())));
  stage->settle(400);
  EXPECT_EQ(model->configs()->rowCount(), 3);
  EXPECT_FALSE(withText(stage->current(), QStringLiteral("Home")));
}

TEST_F(Views, ToastShowsTheMessageOfTheMoment) {
  ASSERT_TRUE(stage->show(QStringLiteral("LoginScreen.qml"), signInProperties(*sample)));
  stage->settle(300);
  auto* toast = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("toast")));
  ASSERT_TRUE(toast);
  EXPECT_FALSE(shown(toast));
  Feedback::I().toast(QStringLiteral("first"));
  // The second message comes while the first is current and must replace it, not queue up behind
  // it.
  Feedback::I().toast(QStringLiteral("second"));
  stage->settle(300);
  EXPECT_TRUE(shown(toast));
  EXPECT_TRUE(withText(toast, QStringLiteral("second")));
  EXPECT_FALSE(withText(toast, QStringLiteral("first")));
}

// ---------------------------------------------------------------- the globe

TEST_F(Views, GlobeTicksOnlyWhileItAndItsWindowAreShownAndMotionIsAllowed) {
  const auto scene = std::find_if(scenes().begin(), scenes().end(), [](const Scene& s) { return s.name == QLatin1String("globe-idle"); });
  ASSERT_NE(scene, scenes().end());
  ASSERT_TRUE(scene->build(*stage, *sample));
  auto* globe = qobject_cast<GlobeView*>(stage->find(QStringLiteral("globeView")));
  auto* button = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("globeButton")));
  ASSERT_TRUE(globe && button);
  EXPECT_FALSE(globe->ticking()) << "the scene rests it, as reduced motion does";
  globe->setAnimated(true);
  EXPECT_TRUE(globe->ticking());

  stage->window().hide();
  // None of the ticking checks settles first: each change of visibility has to stop or start the
  // ticker immediately.
  EXPECT_FALSE(globe->ticking()) << "hidden window";
  stage->window().show();
  EXPECT_TRUE(globe->ticking());
  button->setVisible(false);
  EXPECT_FALSE(globe->ticking()) << "globe not shown";
  button->setVisible(true);
  EXPECT_TRUE(globe->ticking());

  // Pressed as a screen reader does: a ripple starts and the screen is told.
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(button);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->role(), QAccessible::Button);
  EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("OFF"));
  // The string form of the signal is needed because "tapped" belongs to a QML type and has no C++
  // member to point at.
  QSignalSpy tapped(button, SIGNAL(tapped()));
  ASSERT_NE(face->actionInterface(), nullptr);
  face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(tapped.count(), 1);
  EXPECT_GT(globe->frame().ripple, 0);

  // Connected: the name follows, the globe aims at the country; a label replaces the name.
  button->setProperty("countryCode", QStringLiteral("DE"));
  button->setProperty("connected", true);
  EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("ON"));
  // 276 is the ISO 3166 numeric code of Germany, whose two-letter code "DE" was set on the button.
  EXPECT_EQ(globe->frame().isoCode, 276);
  EXPECT_TRUE(globe->frame().aim.has_value());
  button->setProperty("label", QStringLiteral("Disconnect"));
  EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("Disconnect"));

  globe->setAnimated(false);
  EXPECT_FALSE(globe->ticking()) << "reduced motion";
  // With motion off no tick will carry the globe to its target, so it must already stand at the
  // final tilt for the country.
  EXPECT_NEAR(globe->frame().tilt, globe::Frame::targetTilt(*globe::aimOf(QStringLiteral("DE"))), 1e-9);

  // At rest on the country it is connected to, nothing moves: motion allowed again, the ticker
  // stays stopped until the inputs change.
  globe->setAnimated(true);
  EXPECT_FALSE(globe->ticking()) << "at rest on DE";
  button->setProperty("connected", false);
  EXPECT_TRUE(globe->ticking()) << "disconnected: spinning again";
}

// ---------------------------------------------------------------- apps screen

namespace {

AppsScreenModel* appsModel(Sample& sample) {
  // The model's Deps take the icons by reference, so the sample keeps them along with the model.
  // The icon lookup finds nothing for any program.
  AppsScreenModel::Deps d{.vpn = sample.vpn, .icons = *sample.keep(new AppIcons({.iconOf = [](const std::string&) {
                            return std::optional<std::string>();
                          }}))};
  // A fixed pair of programs replaces the real list, so the result does not depend on the machine:
  // one ordinary program, and one browser for the warning.
  d.listApps = [] {
    return std::vector<os::PcApp>{{"Telegram.exe", "C:\\Apps\\Telegram.exe", "Telegram Desktop", false},
                                  {"chrome.exe", "C:\\Chrome\\chrome.exe", "Google Chrome", false}};
  };
  d.listWebApps = [] { return QList<webapps::WebApp>(); };
  d.toast = [](const QString&) {};
  return sample.keep(new AppsScreenModel(std::move(d)));
}

}  // namespace

TEST_F(Views, AppsScreenReadsFirstThenItsRowsFollowTheModel) {
  AppsScreenModel* model = appsModel(*sample);
  ASSERT_TRUE(stage->show(QStringLiteral("AppsScreen.qml"), withModel(model)));
  // The catalogue is read after the first frame: until then only the loading mark.
  QQuickItem* screen = stage->current();
  // Checked right after show, with no settling: the catalogue is read once events run, and a wait
  // here would skip the loading state.
  ASSERT_TRUE(screen);
  auto* reading = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("readingApps")));
  ASSERT_TRUE(reading);
  EXPECT_TRUE(shown(reading));
  EXPECT_FALSE(shown(qobject_cast<QQuickItem*>(stage->find(QStringLiteral("appsList")))));
  stage->settle(400);
  EXPECT_FALSE(model->loading());
  EXPECT_FALSE(shown(reading));
  QQuickItem* telegram = withText(screen, QStringLiteral("Telegram Desktop"));
  ASSERT_TRUE(telegram);
  EXPECT_TRUE(withText(screen, QStringLiteral("Google Chrome")));

  // The Iranian sites' card switches the list entry; its switch shows the model's state.
  QObject* iran = stage->find(QStringLiteral("iranAll"));
  ASSERT_TRUE(iran);
  ASSERT_TRUE(QMetaObject::invokeMethod(iran, "tapped"));
  stage->settle(300);
  EXPECT_TRUE(model->iranOn());
  EXPECT_TRUE(sample->vpn.bypass().contains(QStringLiteral("iran:sites")));
  bool switchOn = false;
  // Should the card contain no switch, the flag stays false and the check below fails.
  for (QQuickItem* s : ofType(qobject_cast<QQuickItem*>(iran), "KSwitch")) switchOn = s->property("checked").toBool();
  EXPECT_TRUE(switchOn);

  // Typing filters the rows through the model.
  QObject* search = stage->find(QStringLiteral("appsSearch"));
  ASSERT_TRUE(search);
  search->setProperty("text", QStringLiteral("  TELE"));
  stage->settle(300);
  // The query is trimmed and lowercased before matching: "  TELE" becomes "tele", which finds
  // "Telegram Desktop" and leaves "Google Chrome" out.
  EXPECT_EQ(model->query(), QStringLiteral("tele"));
  EXPECT_TRUE(withText(screen, QStringLiteral("Telegram Desktop")));
  EXPECT_FALSE(withText(screen, QStringLiteral("Google Chrome")));

  // A browser's switch raises the warning over the page; "Cancel" leaves it off.
  search->setProperty("text", QString());
  stage->settle(300);
  model->setProgram(QStringLiteral("chrome.exe"), true);
  stage->settle(400);
  QObject* question = stage->find(QStringLiteral("appsQuestion"));
  ASSERT_TRUE(question);
  EXPECT_TRUE(question->property("visible").toBool());
  QObject* no = stage->find(QStringLiteral("questionNo"));
  ASSERT_TRUE(press(no));
  stage->settle(400);
  EXPECT_FALSE(question->property("visible").toBool());
  // The switch takes effect only on a yes: until then the model holds the request, and after
  // "Cancel" the program has not reached the bypass list.
  EXPECT_FALSE(sample->vpn.bypass().contains(QStringLiteral("chrome.exe")));
}

TEST_F(Views, AppsScreenAsksBeforeLeavingAndAppliesOnceItIsGone) {
  sample->addConfigs();
  for (const LocalServices::Record& r : sample->local.items())
    if (jsonText(*r, "name").contains(QStringLiteral("Frankfurt"))) sample->vpn.setService(*r);
  sample->connect();
  ASSERT_TRUE(sample->vpn.connected());
  AppsScreenModel* model = appsModel(*sample);
  // A scene of the tests' own, loaded by file URL: it puts a page beneath the apps screen, so that
  // going back has a destination.
  const QString scene = QUrl::fromLocalFile(QStringLiteral(KESTRO_UI_SCENES_DIR "/AppsOverScene.qml")).toString();
  ASSERT_TRUE(stage->show(scene, {{QStringLiteral("appsModel"), QVariant::fromValue(model)}}));
  stage->settle(800);
  ASSERT_EQ(stage->current()->objectName(), QStringLiteral("appsScreen"));
  // Changed while connected, so the running connection still uses the old list. That difference is
  // what makes leaving the screen raise the question.
  model->setIran(true);
  const qsizetype starts = sample->core.starts.size();

  // Back: held for the question, which names the choice.
  ASSERT_TRUE(stage->call(QStringLiteral("appsScreen"), "goBack"));
  stage->settle(500);
  EXPECT_EQ(stage->current()->objectName(), QStringLiteral("appsScreen"));
  QObject* question = stage->find(QStringLiteral("appsQuestion"));
  ASSERT_TRUE(question && question->property("visible").toBool());
  EXPECT_EQ(question->property("title").toString(), t().appsTitle());
  ASSERT_TRUE(press(stage->find(QStringLiteral("questionYes"))));
  stage->settle(800);
  EXPECT_EQ(stage->current()->objectName(), QStringLiteral("underApps"));
  // The reconnect waits on the sample's clock, so time is moved by a second at a time and events
  // are handled in between. The loop ends at the first new start, or after ten simulated seconds
  // without one.
  for (int i = 0; i < 10 && sample->core.starts.size() == starts; ++i) {
    sample->clock.advance(1000);
    stage->settle(100);
  }
  ASSERT_EQ(sample->core.starts.size(), starts + 1);  // reconnected with the new list
  EXPECT_TRUE(sample->core.starts.last().contains(QStringLiteral("iran:sites")));
}

TEST_F(Views, ConfigsScreenLeadsToTheAppsScreen) {
  sample->addConfigs();
  ConfigsModel* model = configsModel(*sample);
  ASSERT_TRUE(stage->show(QStringLiteral("ConfigsScreen.qml"), withModel(model)));
  stage->settle(600);
  auto* row = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("configsApps")));
  ASSERT_TRUE(row);
  EXPECT_TRUE(shown(row));
  EXPECT_TRUE(withText(row, t().bypassAll()));
  // Saved through the controller and not through the screen's model, so the row is shown to follow
  // changes made elsewhere. Two entries give the count 2, written in Persian digits.
  runSync(sample->vpn.saveBypass({QStringLiteral("site:digikala.com"), QStringLiteral("iran:sites")}));
  stage->settle(100);
  EXPECT_TRUE(withText(row, t().bypassCount(faDigits(2))));
}

