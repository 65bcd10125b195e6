// The pieces that keep the app current, on the stage: the banner row (its button opens the
// link, closing slides it away), the notice dialogs one after another, and the update dialog
// whose forced form cannot be put off.
#include <QTest>
#include <QUrl>

#include "kit/keys.h"
#include "notices.h"
#include "promo_banner.h"
#include "scenes.h"
#include "update.h"
#include "views.h"

using namespace kestro;
using namespace kestro::ui;

namespace {

// A null control gives false, so a button that isn't found fails the caller's ASSERT_TRUE instead
// of crashing. The signal is invoked directly, with no pointer position involved, so this doesn't
// prove that the button can be reached by a click.
bool press(QObject* control) { return control && QMetaObject::invokeMethod(control, "clicked"); }

// Looks the scene up by its exact name and runs its builder. False means either an unknown name or
// a builder that didn't reach its state.
bool build(Stage& stage, Sample& sample, const char* name) {
  const auto it = std::find_if(scenes().begin(), scenes().end(), [&](const Scene& s) { return s.name == QLatin1String(name); });
  return it != scenes().end() && it->build(stage, sample);
}

template <class T>
T* modelOf(Stage& stage, const char* objectName) {
  // Null when the view isn't found, and also when its model property holds another type, since
  // QVariant then gives a default pointer. Callers assert on the result before using it.
  QObject* view = stage.find(QString::fromLatin1(objectName));
  return view ? view->property("model").value<T*>() : nullptr;
}

}  // namespace

TEST_F(Views, TheBannerRowOpensItsLinkAndSlidesAwayWhenClosed) {
  QStringList opened;
  auto* banner = sample->keep(new PromoBanner({.prefs = sample->prefs,
                                               .clock = sample->clock,
                                               .openUrl = [&](const QUrl& u) {
                                                 // Records the address instead of opening it;
                                                 // returning true tells the banner that the link was
                                                 // taken.
                                                 opened << u.toString();
                                                 return true;
                                               },
                                               .sampleRun = true}));
  banner->_setCurrent(Json{{"id", 5}, {"text", "تخفیف"}, {"url", "https://kestro.example/buy"}, {"button", "خرید"}});
  const QString url = QUrl::fromLocalFile(QStringLiteral(KESTRO_UI_SCENES_DIR "/BannerRowScene.qml")).toString();
  ASSERT_TRUE(stage->show(url, {{QStringLiteral("banner"), QVariant::fromValue(banner)}}));
  // The height and the button's place are read next, so the row has to finish sliding in first.
  stage->settle(600);
  auto* row = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("placedBanner")));
  ASSERT_TRUE(row);
  EXPECT_GT(row->height(), 40);
  auto* button = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("promoButton")));
  ASSERT_TRUE(button && shown(button));
  EXPECT_LE(button->width(), 110);
  // A real click at the button's centre, unlike press(): it also checks that nothing covers the
  // button.
  QTest::mouseClick(&stage->window(), Qt::LeftButton, {}, centre(button).toPoint());
  EXPECT_EQ(opened, QStringList{QStringLiteral("https://kestro.example/buy")});

  auto* close = qobject_cast<QQuickItem*>(stage->find(QStringLiteral("promoClose")));
  ASSERT_TRUE(close);
  QTest::mouseClick(&stage->window(), Qt::LeftButton, {}, centre(close).toPoint());
  stage->settle(400);
  EXPECT_FALSE(banner->shown());
  EXPECT_EQ(row->height(), 0);
  // The banner's id went in as the number 5 and is kept in the closed list as text, hence "5".
  EXPECT_EQ(sample->prefs.get(keys::closedPromo), QStringList{QStringLiteral("5")});
}

TEST_F(Views, NoticeDialogsComeOneAfterAnother) {
  ASSERT_TRUE(build(*stage, *sample, "notice-plain"));
  NoticeQueue* notices = modelOf<NoticeQueue>(*stage, "noticeDialog");
  ASSERT_TRUE(notices);
  // Notice 42 from the scene is already open, so 43 has to wait behind it. Unlike 42 it carries a
  // url, which is what brings the open button later on.
  notices->push(Json{{"id", 43}, {"title", "دومی"}, {"body", "متن"}, {"url", "https://kestro.example/43"}});
  stage->settle(300);
  QQuickItem* overlay = stage->window().contentItem();
  EXPECT_FALSE(shown(qobject_cast<QQuickItem*>(stage->find(QStringLiteral("noticeOpen")))));  // the first has no link
  ASSERT_TRUE(press(stage->find(QStringLiteral("noticeOk"))));
  stage->settle(400);
  EXPECT_TRUE(withText(overlay, QStringLiteral("دومی")));
  EXPECT_TRUE(shown(qobject_cast<QQuickItem*>(stage->find(QStringLiteral("noticeOpen")))));
  ASSERT_TRUE(press(stage->find(QStringLiteral("noticeOk"))));
  stage->settle(400);
  // The second OK empties the queue: nothing is open and the last title has left the window.
  EXPECT_FALSE(notices->open());
  EXPECT_FALSE(withText(overlay, QStringLiteral("دومی")));
}

TEST_F(Views, TheForcedUpdateDialogHasNoLaterAndStaysThroughEscape) {
  ASSERT_TRUE(build(*stage, *sample, "update-forced"));
  UpdateOffer* offer = modelOf<UpdateOffer>(*stage, "updateDialog");
  ASSERT_TRUE(offer && offer->open());
  EXPECT_FALSE(shown(qobject_cast<QQuickItem*>(stage->find(QStringLiteral("updateLater")))));
  QTest::keyClick(&stage->window(), Qt::Key_Escape);
  QTest::mouseClick(&stage->window(), Qt::LeftButton, {}, QPoint(10, 10));  // outside it
  stage->settle(400);
  EXPECT_TRUE(offer->open());
  // Accepting is the one way out tried here that closes the forced offer; Escape and the outside
  // click left it open.
  ASSERT_TRUE(press(stage->find(QStringLiteral("updateNow"))));
  stage->settle(400);
  EXPECT_FALSE(offer->open());
}

TEST_F(Views, TheUpdateDialogPutOffByTappingOutside) {
  ASSERT_TRUE(build(*stage, *sample, "update"));
  UpdateOffer* offer = modelOf<UpdateOffer>(*stage, "updateDialog");
  ASSERT_TRUE(offer && offer->open());
  EXPECT_TRUE(shown(qobject_cast<QQuickItem*>(stage->find(QStringLiteral("updateLater")))));
  // The same point near the window's corner as in the forced test; here the click outside counts
  // as "later" and closes the offer.
  QTest::mouseClick(&stage->window(), Qt::LeftButton, {}, QPoint(10, 10));
  stage->settle(400);
  EXPECT_FALSE(offer->open());
}
