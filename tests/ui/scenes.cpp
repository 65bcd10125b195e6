/*
 * Builds the named scenes that the UI tests put on the stage, each a QML screen over real models
 * whose outside seams are replaced by fixed answers. A scene's builder prepares the sample, makes
 * the models and hands them to sample.keep, shows the QML file with those models as properties,
 * then lets the stage settle. Many go on to drive the model into a certain state, and the returned
 * bool says whether the scene came up as wanted. Order matters throughout: saved data goes in
 * before the model that reads it, and items are looked up by object name only after the screen is
 * shown.
 */
#include "scenes.h"

#include <QBuffer>
#include <QPainter>
#include <QRegularExpression>
#include <QUrl>

#include "l10n/lang.h"
#include "desktop.h"
#include "account.h"
#include "kit/keys.h"
#include "screens/account_model.h"
#include "screens/apps_model.h"
#include "screens/configs_model.h"
#include "screens/connect_screen_model.h"
#include "screens/home_shell_model.h"
#include "screens/login_model.h"
#include "screens/splash_model.h"
#include "notices.h"
#include "promo_banner.h"
#include "renew.h"
#include "update.h"
#include "widgets/app_icons.h"
#include "widgets/feedback.h"

namespace kestro::ui {

namespace {

// The map carries the bare pointer under the "model" name that the screens take; it doesn't own
// the object, so callers pass models already given to sample.keep.
QVariantMap withModel(QObject* model) { return {{QStringLiteral("model"), QVariant::fromValue(model)}}; }

// The configs screen over the sample's configs (none unless `withConfigs`); nobody is signed in.
ConfigsModel* configsScreen(Stage& stage, Sample& sample, bool withConfigs) {
  // The configs go in before the model is made, so the screen is built with its cards already
  // there.
  if (withConfigs) sample.addConfigs();
  auto* model = sample.keep(new ConfigsModel({.local = sample.local,
                                              .vpn = sample.vpn,
                                              .signedIn = [] { return false; },
                                              .notify = {},
                                              .clipboard = [] { return QString(); }}));
  // Null stands for a screen that couldn't be shown; the scene builders turn it into false.
  if (!stage.show(QStringLiteral("ConfigsScreen.qml"), withModel(model))) return nullptr;
  stage.settle(600);
  return model;
}

// The shown config's card: its id and name.
QVariantList shownCard(ConfigsModel& model) {
  // The order, id then name, is the argument order of the dialogs' "ask" method, to which the
  // rename and delete scenes pass this list unchanged. With no card shown the list is empty.
  for (const ConfigList::Row& row : model.configs()->rows())
    if (row.shown) return {row.id, row.name};
  return {};
}

// The services a connect screen reads in a scene.
struct SceneServices {
  // What the services seam hands out: the list in display order and the id of the chosen one.
  // Without a selected id there is no current service, even when the list has entries.
  QList<Json> list;
  std::optional<qint64> selected;
};

// A service of the account in a scene (no servers of its own).
Json account(qint64 id, const char* name, const char* status, std::optional<double> left = {}, std::optional<double> total = {},
             bool renew = false) {
  // The traffic fields are written only when given, so absent and zero stay different: service 501
  // is made with 0 of 100 and gets left_gb 0, while 503 is made with neither and has no traffic
  // keys at all.
  Json j{{"id", id}, {"name", name}, {"type", "⭐ Premium"}, {"status", status}, {"renew", renew}, {"servers", Json::array()}};
  if (left) j["left_gb"] = *left;
  if (total) j["total_gb"] = *total;
  return j;
}

// The sample's Frankfurt config as an active service with 12.5 of 50 GB left, and its id.
std::pair<Json, qint64> frankfurt(Sample& sample) {
  // Configs are added only to an empty sample, so a scene that has already added them doesn't get
  // a second set.
  if (sample.local.items().empty()) sample.addConfigs();
  for (const LocalServices::Record& r : sample.local.items())
    if (jsonText(*r, "name").contains(QStringLiteral("Frankfurt"))) {
      // A copy: the status and traffic figures go into this Json alone, and the record in
      // sample.local stays as it was.
      Json j = *r;
      j["status"] = "active";
      j["left_gb"] = 12.5;
      j["total_gb"] = 50;
      return {j, jsonInt(j, "id")};
    }
  // Without a Frankfurt config the caller gets an empty object and id 0 rather than a failure.
  return {Json::object(), 0};
}

// The connect screen's model over the sample and the given services; it never connects by
// itself at opening.
ConnectScreenModel* connectModel(Sample& sample, SceneServices given) {
  // Static because the model's Deps keep a pointer to it, which must outlive this call. All
  // connect models of the process share it, and it starts as true, meaning that the automatic
  // connect has already been done.
  static bool autoDone = true;
  // Held by shared_ptr because the list and current lambdas live on in the model after this
  // function returns, and both must see the same data.
  auto services = std::make_shared<SceneServices>(std::move(given));
  ConnectScreenModel::Deps d{.vpn = sample.vpn, .clock = sample.clock, .prefs = sample.prefs};
  d.desktop = sample.keep(new Desktop({.prefs = sample.prefs, .vpn = sample.vpn, .clock = sample.clock}));
  d.banners = &sample.banners;
  d.dialog = sample.keep(new ServiceDialog({.clock = sample.clock}));
  d.autoDone = &autoDone;
  d.services.list = [services] { return services->list; };
  d.services.current = [services]() -> std::optional<Json> {
    // Finds the chosen service by id on each call. No selection, or a selected id that isn't in
    // the list, both end in nullopt.
    for (const Json& j : services->list)
      if (services->selected && jsonInt(j, "id") == *services->selected) return j;
    return std::nullopt;
  };
  d.services.refresh = []() -> QCoro::Task<> { co_return; };
  // Nothing is subscribed: the callback is dropped and the returned unsubscribe function does
  // nothing. The services of a scene therefore never announce a change.
  d.services.listen = [](std::function<void()>) { return std::function<void()>([] {}); };
  return sample.keep(new ConnectScreenModel(std::move(d)));
}

ConnectScreenModel* connectScreen(Stage& stage, Sample& sample, SceneServices services) {
  // The services are moved into the model first; the screen is then shown over it, and null comes
  // back if that fails.
  auto* model = connectModel(sample, std::move(services));
  if (!stage.show(QStringLiteral("ConnectScreen.qml"), withModel(model))) return nullptr;
  stage.settle(600);
  return model;
}

// The connect screen with the Frankfurt service chosen and the given services before it.
ConnectScreenModel* connectWith(Stage& stage, Sample& sample, QList<Json> before) {
  // Frankfurt goes last but is the selected one, so services passed in `before` appear in the list
  // without being current. With an empty `before` it is the only service.
  auto [service, id] = frankfurt(sample);
  before << service;
  return connectScreen(stage, sample, {before, id});
}


}  // namespace

AccountModel* accountModel(Sample& sample, const char* me) {
  // The user reaches the account only through the preferences, so the cache has to be written to
  // the end, hence runSync, before loadSaved reads it. A null `me` skips the write and leaves the
  // cache as it is.
  if (me) runSync(sample.prefs.set(keys::meCache, QString::fromUtf8(me)));
  auto* account = sample.keep(new Account({.prefs = sample.prefs}));
  account->loadSaved();
  AccountModel::Deps d{.account = *account, .vpn = sample.vpn, .clock = sample.clock};
  // The account's outside actions are stubs that finish at once: refresh brings nothing new, and
  // no page, bot or clipboard is touched. What the screen shows comes from the saved user and the
  // fixed values below.
  d.refresh = [](qint64) -> QCoro::Task<> { co_return; };
  d.openBuy = [] {};
  d.openBot = [] {};
  d.openSite = [](QString, std::optional<qint64>) -> QCoro::Task<> { co_return; };
  d.autostartOn = [] { return true; };
  d.setAutostart = [](bool) -> QCoro::Task<> { co_return; };
  d.openUrl = [](const QUrl&) { return true; };
  d.webHost = [] { return QStringLiteral("kestro.example"); };
  d.copy = [](const QString&) {};
  d.version = QStringLiteral("1.0.18");
  return sample.keep(new AccountModel(std::move(d)));
}

namespace {

// Leaving `me` out means the Telegram user; a scene without a user has to pass nullptr outright.
AccountModel* accountScreen(Stage& stage, Sample& sample, const char* me = kTelegramUser) {
  auto* model = accountModel(sample, me);
  if (!stage.show(QStringLiteral("AccountScreen.qml"), withModel(model))) return nullptr;
  stage.settle(600);
  return model;
}

// The home shell of a signed-in user with nothing behind its account seams; its banner and
// notices are the given ones (none: empty ones of its own).
HomeShellModel* homeShell(Stage& stage, Sample& sample, PromoBanner* banner = nullptr, NoticeQueue* notices = nullptr) {
  if (!banner) banner = sample.keep(new PromoBanner({.prefs = sample.prefs, .clock = sample.clock, .sampleRun = true}));
  if (!notices) notices = sample.keep(new NoticeQueue);
  HomeShellModel::Deps deps{.clock = sample.clock, .local = sample.local, .vpn = sample.vpn};
  deps.banner = banner;
  deps.notices = notices;
  auto* model = sample.keep(new HomeShellModel(std::move(deps)));
  auto [service, id] = frankfurt(sample);
  QVariantMap properties = withModel(model);
  // The shell's tabs take their own models as separate properties beside "model". Both are made
  // before the QML is shown, so neither tab starts without one. The connect tab gets a single
  // service, Frankfurt, already chosen.
  properties[QStringLiteral("connectModel")] = QVariant::fromValue(connectModel(sample, {{service}, id}));
  properties[QStringLiteral("accountModel")] = QVariant::fromValue(accountModel(sample, kTelegramUser));
  if (!stage.show(QStringLiteral("HomeShell.qml"), properties)) return nullptr;
  stage.settle(300);
  return model;
}

// The globe button alone. Its motion is set to rest at once (as under reduced motion), so each
// shot shows where the globe comes to a stop: turned to the country, or at its idle view.
bool globeScene(Stage& stage, bool connected, bool connecting, const QString& cc) {
  // The wrapper QML lies in the test's scenes directory, known from a compile-time path, so it is
  // shown by a full file URL instead of by a bare screen name.
  const QString url = QUrl::fromLocalFile(QStringLiteral(KESTRO_UI_SCENES_DIR "/GlobeScene.qml")).toString();
  if (!stage.show(url, {{QStringLiteral("connected"), connected},
                        {QStringLiteral("connecting"), connecting},
                        {QStringLiteral("countryCode"), cc}}))
    return false;
  stage.settle(300);
  QObject* globe = stage.find(QStringLiteral("globeView"));
  if (!globe) return false;
  // The item exists only after the scene is shown, so the property is set here and followed by a
  // second, longer settle for the globe to take its resting view.
  globe->setProperty("animated", false);
  stage.settle(600);
  return true;
}

}  // namespace

LoginModel* signInModel(Sample& sample, SignInAnswers answers, LoginModel::Start start) {
  // The answers are shared by several lambdas that outlive this call, some of them coroutines that
  // run much later, so they are moved into one shared object.
  auto shared = std::make_shared<SignInAnswers>(std::move(answers));
  LoginModel::Deps d{.clock = sample.clock, .vpn = sample.vpn, .links = *sample.keep(new Links)};
  // The login screen gets a banner object with no banner set in it.
  d.banner = sample.keep(new PromoBanner({.prefs = sample.prefs, .clock = sample.clock, .sampleRun = true}));
  d.signedIn = [] { return false; };
  d.telegramInstalled = [shared] { return shared->telegramInstalled; };
  d.openUrl = [](const QUrl&) { return true; };  // as if the system took it; nothing opens
  d.webHost = [] { return QStringLiteral("kestro.example"); };
  // Starting the Telegram sign-in succeeds at once with a fixed code and a link that contains the
  // same code.
  d.tgStart = []() -> QCoro::Task<Api::TgStart> {
    co_return Api::TgStart{QStringLiteral("Kq7mZtW2"), QStringLiteral("https://t.me/KestroBot?start=app_Kq7mZtW2")};
  };
  // Each poll says that nobody has confirmed yet, so a started Telegram sign-in stays in its
  // waiting state for the whole scene.
  d.tgPoll = [](QString) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
  d.exchange = [shared](QString, std::optional<QString>) -> QCoro::Task<QString> {
    // A prepared exception is thrown inside the coroutine, so the model receives it where it
    // awaits the answer, as with a failed request. Without one the request stays pending.
    if (shared->exchange) std::rethrow_exception(shared->exchange);
    co_await Deferred<>();  // never answers
    co_return QString();
  };
  // Works like exchange, but with its own exception, so a scene can make one way of signing in
  // fail and leave the other pending.
  d.email = [shared](QString, QString, std::optional<QString>) -> QCoro::Task<QString> {
    if (shared->email) std::rethrow_exception(shared->email);
    co_await Deferred<>();
    co_return QString();
  };
  d.finish = [](QString) -> QCoro::Task<> { co_return; };
  return sample.keep(new LoginModel(std::move(d), std::move(start)));
}

namespace {

// With the defaults no request fails and nothing starts by itself; scenes name just the answer or
// start value they need.
LoginModel* signInScreen(Stage& stage, Sample& sample, SignInAnswers answers = {}, LoginModel::Start start = {}) {
  auto* model = signInModel(sample, std::move(answers), std::move(start));
  if (!stage.show(QStringLiteral("LoginScreen.qml"), withModel(model))) return nullptr;
  stage.settle(600);
  return model;
}

// The e-mail and password typed, as the user would have before signing in.
void typeEmail(Stage& stage) {
  // Only fills the visible fields, and a field that isn't found is skipped. The scenes pass the
  // credentials to signInByEmail themselves, so this is for the look of the screen.
  if (QObject* email = stage.find(QStringLiteral("email"))) email->setProperty("text", QStringLiteral("sara@example.com"));
  if (QObject* password = stage.find(QStringLiteral("password"))) password->setProperty("text", QStringLiteral("kestro-sara-1"));
}

// Scrolls a Flickable to its end, where the e-mail sign-in is.
void scrollToEnd(Stage& stage, const QString& flickable) {
  QObject* f = stage.find(flickable);
  if (!f) return;
  // contentHeight is right only after the layout has caught up with the latest change, so the
  // stage settles before it is read.
  stage.settle(100);
  // The last position is the content's height minus the visible one: 900 of content in a 640 view
  // gives 260. Content shorter than the view would give a negative number, which max turns into 0.
  f->setProperty("contentY", std::max(0.0, f->property("contentHeight").toDouble() - f->property("height").toDouble()));
  stage.settle(100);
}

// Picks between the Persian and English sample texts. It reads the language on each call, so the
// language has to be set before a scene is built.
bool fa() { return Lang::I().code() == QLatin1String("fa"); }

// A banner as the backend sends one, in the scene's language.
PromoBanner* sampleBanner(Sample& sample, bool withButton) {
  auto* banner = sample.keep(new PromoBanner({.prefs = sample.prefs, .clock = sample.clock, .sampleRun = true}));
  Json b{{"id", "spring-27"},
         {"text", fa() ? "۳۰٪ تخفیف همه‌ی سرویس‌های سه‌ماهه تا پایان هفته؛ همین حالا تمدید کنید و حجم بیشتری بگیرید"
                       : "30% off every three-month plan until Sunday; renew now and get more data"},
         {"url", "https://kestro.example/app#/buy"}};
  // The key is left out altogether for a banner without a call-to-action, rather than sent as an
  // empty text.
  if (withButton) b["button"] = fa() ? "خرید" : "Buy now";
  banner->_setCurrent(b);
  return banner;
}

// The update just downloaded, as the dialog and the card show it.
UpdateReady sampleUpdate() {
  // The release notes are one text with a line break between the points. No download takes place:
  // the path and the other values are just filled in.
  return {QStringLiteral("/tmp/Kestro-update/Kestro-Setup-121.exe"), QStringLiteral("1.2.1"),
          fa() ? QStringLiteral("اتصال سریع‌تر در شبکه‌های کند\nرفع قطعی‌های پس از خواب ویندوز\nفهرست سرورها مرتب‌تر شد")
               : QStringLiteral("Faster connects on slow networks\nNo more drops after Windows sleeps\nA tidier server list"),
          121, QString(64, QLatin1Char('a'))};
}

// The update offer over the home shell; forced: for a build no longer supported.
bool updateScene(Stage& stage, Sample& sample, bool forced) {
  // The shell must come first, because the offer is attached to the root item found in it.
  if (!homeShell(stage, sample)) return false;
  auto* offer = sample.keep(new UpdateOffer);
  QObject* root = stage.find(QStringLiteral("kestroApp"));
  if (!root) return false;
  root->setProperty("updateOffer", QVariant::fromValue(offer));
  // ask() waits for the user's answer, so it is spawned and not awaited; awaiting it here would
  // hold the scene up with the dialog open. The offer is set on the root before this, so the
  // dialog is already bound when it opens.
  spawnQuiet(offer->ask(sampleUpdate(), forced));
  stage.settle(600);
  return offer->open();
}

// A program's icon as the catalogue hands it over: a coloured tile with its initial, as PNG.
std::string sampleIcon(const std::string& path) {
  // Takes the part after the last slash of either kind: "C:\Program Files\Mellat\MellatBank.exe"
  // gives "MellatBank.exe" and the letter M, and "C:/bale.png" gives "bale.png" and B.
  const QString name = QString::fromStdString(path).section(QRegularExpression(QStringLiteral("[\\\\/]")), -1);
  QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // The remainder by 360 keeps the hue within 0 to 359, the range fromHsv accepts. The colour
  // depends on the file name alone, so a program keeps its colour wherever it is drawn.
  p.setBrush(QColor::fromHsv(int(qHash(name) % 360), 150, 210));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
  // The pen was switched off so that the tile has no outline; text is drawn with the pen, so
  // without this line the letter wouldn't appear.
  p.setPen(Qt::white);
  QFont font(QStringLiteral("Vazirmatn"));
  font.setPixelSize(32);
  font.setBold(true);
  p.setFont(font);
  p.drawText(QRectF(0, 0, 64, 64), Qt::AlignCenter, name.left(1).toUpper());
  // Ends the painting before the image is read for saving.
  p.end();
  QByteArray png;
  QBuffer buffer(&png);
  // The buffer is passed unopened, as the image writer opens a closed device for writing by
  // itself. The PNG bytes land in `png`.
  image.save(&buffer, "PNG");
  return png.toStdString();
}

// Shared by the saved choice and the catalogue entry below. The two must carry the same id, or the
// saved choice would belong to no listed web app.
const QString kBale = QStringLiteral("fhgpjbiodnmiclkdpgomkblfpnpcnada");

// The apps screen over a catalogue of a typical Windows machine in Iran, with a few choices
// saved; the icons are in before the shot.
AppsScreenModel* appsScreen(Stage& stage, Sample& sample) {
  // Saved to the end before the model is made and loaded, so these choices are in place when it
  // reads them. The entries come in several forms: a prefixed group, two sites, a web app with its
  // id and site, and a bare program name that matches an entry of listApps.
  runSync(sample.vpn.saveBypass({QStringLiteral("iran:sites"), QStringLiteral("site:digikala.com"),
                                 QStringLiteral("site:shaparak.ir"), QStringLiteral("webapp:") + kBale + QStringLiteral(":bale.ai"),
                                 QStringLiteral("MellatBank.exe")}));
  // Both ways of getting an icon, from a program and from an image file, draw the same kind of
  // tile from the path's last part, so none of the paths below has to exist on the test machine.
  auto* icons = sample.keep(new AppIcons({.iconOf = sampleIcon,
                                          .readFile = [](const QString& f) { return std::optional(QByteArray::fromStdString(sampleIcon(f.toStdString()))); }}));
  AppsScreenModel::Deps d{.vpn = sample.vpn, .icons = *icons};
  // Replaces the scan of installed programs with a fixed list, so the screen looks the same on
  // every machine. Each entry has the program's file name, its full path, the name to show and a
  // flag, set here for just two of them.
  d.listApps = [] {
    const std::string home = "C:\\Users\\Sara\\AppData\\";
    return std::vector<os::PcApp>{
        {"Telegram.exe", home + "Roaming\\Telegram Desktop\\Telegram.exe", "Telegram Desktop", false},
        {"chrome.exe", "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "Google Chrome", false},
        {"firefox.exe", "C:\\Program Files\\Mozilla Firefox\\firefox.exe", "Mozilla Firefox", false},
        {"MellatBank.exe", "C:\\Program Files\\Mellat\\MellatBank.exe", "همراه بانک ملت", false},
        {"SadadPay.exe", "C:\\Program Files (x86)\\Sadad\\SadadPay.exe", "سداد", false},
        {"AnyDesk.exe", "C:\\Program Files (x86)\\AnyDesk\\AnyDesk.exe", "AnyDesk", false},
        {"Spotify.exe", home + "Roaming\\Spotify\\Spotify.exe", "Spotify", false},
        {"steam.exe", "C:\\Program Files (x86)\\Steam\\steam.exe", "Steam", false},
        {"Zoom.exe", home + "Roaming\\Zoom\\bin\\Zoom.exe", "Zoom Workplace", false},
        {"Code.exe", home + "Local\\Programs\\Microsoft VS Code\\Code.exe", "Visual Studio Code", false},
        {"Divar.exe", "C:\\Program Files\\Divar\\Divar.exe", "دیوار", false},
        {"OneDrive.exe", home + "Local\\Microsoft\\OneDrive\\OneDrive.exe", "Microsoft OneDrive", true},
        {"SecurityHealthSystray.exe", "C:\\Windows\\System32\\SecurityHealthSystray.exe", "Windows Security notification icon", false},
        {"NVDisplay.Container.exe", "C:\\Program Files\\NVIDIA Corporation\\Display.NvContainer\\NVDisplay.Container.exe", "NVIDIA Container", true}};
  };
  // The three web apps cover different cases: the first also has a saved choice, the second has an
  // icon and a site but no choice, and the last has neither an icon file nor a site.
  d.listWebApps = [] {
    return QList<webapps::WebApp>{
        {kBale, QStringLiteral("بله"), QStringLiteral("Edge"), QStringLiteral("C:/bale.png"), QStringLiteral("bale.ai")},
        {QStringLiteral("pkmdfgjpfcdbcdmcmmkpccfjpmhmjhae"), QStringLiteral("Proton Mail"), QStringLiteral("Chrome"),
         QStringLiteral("C:/proton.png"), QStringLiteral("proton.me")},
        {QStringLiteral("dmfoaknhgjebeaaeakapelfjifojddmm"), QStringLiteral("Snapp"), QStringLiteral("Chrome"), QString(),
         std::nullopt}};
  };
  // Goes to the shared Feedback object, the same one the toast scene for a missing core uses.
  d.toast = [](const QString& text) { Feedback::I().toast(text); };
  auto* model = sample.keep(new AppsScreenModel(std::move(d)));
  // Loading finishes before the screen is shown, so the list is built with its rows at once.
  runSync(model->load());
  if (!stage.show(QStringLiteral("AppsScreen.qml"), withModel(model))) return nullptr;
  // The rows ask for their icons as they are built; each comes in on its own turn.
  for (int i = 0; i < 6; ++i) stage.settle(100);
  return model;
}

// Opens a popup by object name and waits for it to come to rest. Dialogs that need data are opened
// through another method, such as "ask" with an id and a name. False means that the call failed.
bool opened(Stage& stage, const QString& popup, const char* method = "open", const QVariantList& args = {}) {
  if (!stage.call(popup, method, args)) return false;
  stage.settle(600);
  return true;
}

}  // namespace

// Gives the sign-in model as properties without showing anything, for a caller that puts up the
// screen itself.
QVariantMap signInProperties(Sample& sample) { return withModel(signInModel(sample)); }

const std::vector<Scene>& scenes() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. Only names and builders are stored: sample texts are chosen when a builder runs,
  // not when the table is made. Names must be unique, since a lookup that stops at the first match
  // would never reach a second scene with the same name.
  static const std::vector<Scene> table{
      {QStringLiteral("splash"),
       [](Stage& stage, Sample& sample) {
         // Its pause runs on the sample's clock, which stands still: the splash stays.
         auto* model = sample.keep(new SplashModel({.clock = sample.clock, .initialLink = {}, .signedIn = {}}));
         return stage.show(QStringLiteral("Splash.qml"), withModel(model)) != nullptr;
       }},
      {QStringLiteral("signin"),
       [](Stage& stage, Sample& sample) { return signInScreen(stage, sample) != nullptr; }},
      {QStringLiteral("signin-waiting"),
       [](Stage& stage, Sample& sample) {
         LoginModel* model = signInScreen(stage, sample);
         if (!model) return false;
         // Spawned because the flow doesn't end here: tgPoll never brings a confirmation. That
         // unfinished state is the scene, and waiting() confirms it.
         spawnQuiet(model->startTelegram());
         stage.settle(600);
         return model->waiting();
       }},
      {QStringLiteral("signin-qr"),
       [](Stage& stage, Sample& sample) {
         // No Telegram on this computer: the phone's QR code comes up at once.
         LoginModel* model = signInScreen(stage, sample, {.telegramInstalled = false});
         if (!model) return false;
         spawnQuiet(model->startTelegram());
         stage.settle(600);
         return model->waiting();
       }},
      {QStringLiteral("signin-linking"),
       [](Stage& stage, Sample& sample) {
         // From the account screen's "Connect": a back button, and the bot opened at once.
         LoginModel* model = signInScreen(stage, sample, {}, {.linkTelegram = true});
         if (!model) return false;
         // The offscreen window swaps no frames; this is what its first one does.
         model->firstFrame();
         stage.settle(600);
         return model->waiting();
       }},
      {QStringLiteral("signin-code"),
       [](Stage& stage, Sample& sample) {
         // The status is 409, as in the wrong-password scene. What differs is the text and the two
         // extra arguments, and here the model has to ask for the code instead of just showing the
         // error.
         LoginModel* model = signInScreen(stage, sample,
                                          {.email = std::make_exception_ptr(ApiError(QStringLiteral("کد تأیید دومرحله‌ای را وارد کنید"), 409, false, true))});
         if (!model) return false;
         typeEmail(stage);
         spawnQuiet(model->signInByEmail(QStringLiteral("sara@example.com"), QStringLiteral("kestro-sara-1")));
         // Comes after the sign-in attempt, so that the code field it brings up is already counted
         // in the content's height.
         scrollToEnd(stage, QStringLiteral("signInScroll"));
         return model->codeShown();
       }},
      {QStringLiteral("signin-wrong"),
       [](Stage& stage, Sample& sample) {
         LoginModel* model = signInScreen(stage, sample, {.email = std::make_exception_ptr(ApiError(QStringLiteral("ایمیل یا رمز عبور اشتباه است"), 409))});
         if (!model) return false;
         typeEmail(stage);
         spawnQuiet(model->signInByEmail(QStringLiteral("sara@example.com"), QStringLiteral("kestro-sara-2")));
         scrollToEnd(stage, QStringLiteral("signInScroll"));
         // The failed attempt has to leave its text beside the e-mail form; an empty message means
         // that the scene didn't come up.
         return !model->emailMessage().isEmpty();
       }},
      {QStringLiteral("signin-google-code"),
       [](Stage& stage, Sample& sample) {
         // Back from the browser with a code; the account asks for its two-step code.
         LoginModel* model = signInScreen(stage, sample,
                                          {.exchange = std::make_exception_ptr(ApiError(QStringLiteral("کد تأیید دومرحله‌ای را وارد کنید"), 409, false, true))},
                                          {.googleCode = QStringLiteral("g-7f3a")});
         return model && model->codeForGoogle();
       }},
      {QStringLiteral("signin-unreachable"),
       [](Stage& stage, Sample& sample) {
         // Back from the browser, but the backend cannot be reached without a tunnel here.
         LoginModel* model = signInScreen(stage, sample, {.exchange = std::make_exception_ptr(TimeoutError(QStringLiteral("POST /app/exchange")))},
                                          {.googleCode = QStringLiteral("g-7f3a")});
         return model && !model->message().isEmpty();
       }},
      {QStringLiteral("languages"),
       [](Stage& stage, Sample& sample) {
         return signInScreen(stage, sample) && opened(stage, QStringLiteral("languageSheet"));
       }},
      {QStringLiteral("configs"),
       [](Stage& stage, Sample& sample) { return configsScreen(stage, sample, true) != nullptr; }},
      {QStringLiteral("configs-connected"),
       [](Stage& stage, Sample& sample) {
         if (!configsScreen(stage, sample, true)) return false;
         // configsScreen has already added the configs, so the connection starts on a screen that
         // is up and the card changes in place.
         sample.connect();
         return true;
       }},
      {QStringLiteral("configs-empty"),
       [](Stage& stage, Sample& sample) { return configsScreen(stage, sample, false) != nullptr; }},
      {QStringLiteral("add"),
       [](Stage& stage, Sample& sample) {
         return configsScreen(stage, sample, true) && opened(stage, QStringLiteral("addSheet"));
       }},
      {QStringLiteral("add-error"),
       [](Stage& stage, Sample& sample) {
         ConfigsModel* model = configsScreen(stage, sample, false);
         if (!model || !opened(stage, QStringLiteral("addSheet"))) return false;
         // Blank text, three spaces with nothing to import, is enough to bring up the sheet's
         // error. The sheet must be open first for it to be seen.
         model->addSheet()->addTyped(QStringLiteral("   "));
         stage.settle(100);
         return true;
       }},
      {QStringLiteral("rename"),
       [](Stage& stage, Sample& sample) {
         ConfigsModel* model = configsScreen(stage, sample, true);
         // The dialog is asked about the card currently shown, so it opens with that config's id
         // and name.
         return model && opened(stage, QStringLiteral("renameDialog"), "ask", shownCard(*model));
       }},
      {QStringLiteral("delete"),
       [](Stage& stage, Sample& sample) {
         ConfigsModel* model = configsScreen(stage, sample, true);
         return model && opened(stage, QStringLiteral("deleteDialog"), "ask", shownCard(*model));
       }},
      {QStringLiteral("reminder"),
       [](Stage& stage, Sample& sample) {
         return configsScreen(stage, sample, true) && opened(stage, QStringLiteral("reminderDialog"));
       }},
      {QStringLiteral("toast"),
       [](Stage& stage, Sample& sample) {
         ConfigsModel* model = configsScreen(stage, sample, true);
         if (!model) return false;
         // As after an import from the add sheet: the newest config is shown and announced.
         model->added(model->nameOf(shownCard(*model).value(0).toLongLong()));
         stage.settle(400);
         return true;
       }},
      {QStringLiteral("toast-core-missing"),
       [](Stage& stage, Sample& sample) {
         if (!configsScreen(stage, sample, true)) return false;
         // A first connect without cores: the longest of the first-run texts, with a path in it.
         Feedback::I().toast(t().coreMissing(QStringLiteral("Xray"), QStringLiteral("kestro-xray"),
                                             QStringLiteral("/home/you/kestro/build/cli/core")) +
                             QLatin1Char(' ') + t().coreInstallFix());
         stage.settle(400);
         return true;
       }},
      {QStringLiteral("home"),
       [](Stage& stage, Sample& sample) { return homeShell(stage, sample) != nullptr; }},
      {QStringLiteral("home-account"),
       [](Stage& stage, Sample& sample) {
         HomeShellModel* model = homeShell(stage, sample);
         if (!model) return false;
         // The tab is switched through the model after the shell is up, the way the running app
         // changes it, and not set as a start value.
         model->selectTab(HomeShellModel::Account);
         stage.settle(300);
         return true;
       }},
      {QStringLiteral("account"),
       [](Stage& stage, Sample& sample) { return accountScreen(stage, sample) != nullptr; }},
      {QStringLiteral("account-end"),
       [](Stage& stage, Sample& sample) {
         if (!accountScreen(stage, sample)) return false;
         // accountScreen has already settled, so the page has its full length when the end is
         // worked out.
         scrollToEnd(stage, QStringLiteral("accountScroll"));
         return true;
       }},
      {QStringLiteral("account-site"),
       [](Stage& stage, Sample& sample) { return accountScreen(stage, sample, kSiteUser) != nullptr; }},
      {QStringLiteral("account-none"),
       [](Stage& stage, Sample& sample) { return accountScreen(stage, sample, nullptr) != nullptr; }},
      {QStringLiteral("account-link"),
       [](Stage& stage, Sample& sample) {
         AccountModel* model = accountScreen(stage, sample, kSiteUser);
         if (!model) return false;
         // Called on a site user, who has no Telegram linked yet in this scene's story; the
         // question is raised by the model and the screen shows it.
         model->askLinkTelegram();
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("account-signout"),
       [](Stage& stage, Sample& sample) {
         AccountModel* model = accountScreen(stage, sample);
         if (!model) return false;
         model->askSignOut();
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("account-report"),
       [](Stage& stage, Sample& sample) {
         AccountModel* model = accountScreen(stage, sample);
         if (!model) return false;
         model->askReport();
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("wallet"),
       [](Stage& stage, Sample& sample) {
         AccountModel* model = accountScreen(stage, sample);
         if (!model) return false;
         model->openWallet();
         // The sheet is opened before a preset is picked, so the choice is made on the open
         // wallet. The argument 1 names the preset to mark.
         model->wallet()->pick(1);
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("wallet-error"),
       [](Stage& stage, Sample& sample) {
         AccountModel* model = accountScreen(stage, sample);
         if (!model) return false;
         model->openWallet();
         // Letters only and no preset: the sheet asks for an amount.
         model->wallet()->setCustom(QStringLiteral("abc"));
         // Runs the same flow as the sheet's button. It is spawned so that the scene can go on to
         // settle and then check that an error was really set.
         spawnQuiet(model->wallet()->topUpFlow());
         stage.settle(600);
         return !model->wallet()->error().isEmpty();
       }},
      {QStringLiteral("connect"),
       [](Stage& stage, Sample& sample) { return connectWith(stage, sample, {}) != nullptr; }},
      {QStringLiteral("connect-connecting"),
       [](Stage& stage, Sample& sample) {
         ConnectScreenModel* model = connectWith(stage, sample, {});
         if (!model) return false;
         // Has to be set before the press: the core then holds the start back, and the screen
         // stays at connecting. Set afterwards, the start could already be over.
         sample.core.holdStarts = true;
         model->press();
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("connect-connected"),
       [](Stage& stage, Sample& sample) {
         ConnectScreenModel* model = connectWith(stage, sample, {});
         if (!model) return false;
         // The same press as in the connecting scene, but with the core free to finish its start,
         // so the screen moves on to connected.
         model->press();
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("connect-finished"),
       [](Stage& stage, Sample& sample) {
         // The finished service has 0 of 100 GB left and can be renewed. It isn't the current one:
         // Frankfurt stays chosen, so this shows a warning about another service.
         return connectWith(stage, sample, {account(501, "Pro · 3 months", "finished", 0, 100, true)}) != nullptr;
       }},
      {QStringLiteral("connect-low"),
       [](Stage& stage, Sample& sample) {
         // 0.3 of 30 GB is 1 percent left on a service that is still active, which makes it low
         // and not finished.
         return connectWith(stage, sample, {account(502, "خانواده", "active", 0.3, 30)}) != nullptr;
       }},
      {QStringLiteral("connect-warnings"),
       [](Stage& stage, Sample& sample) {
         // Three warnings at once, in this order: finished and renewable, finished without renewal
         // or traffic figures, and active but low. Frankfurt follows as the fourth and chosen
         // service.
         return connectWith(stage, sample,
                            {account(501, "Pro · 3 months", "finished", 0, 100, true), account(503, "Basic", "finished"),
                             account(502, "خانواده", "active", 0.3, 30)}) != nullptr;
       }},
      {QStringLiteral("connect-noservice"),
       [](Stage& stage, Sample& sample) { return connectScreen(stage, sample, {}) != nullptr; }},
      {QStringLiteral("connect-pending"),
       [](Stage& stage, Sample& sample) {
         // The only service is pending and nothing is selected, so the screen has an entry in its
         // list but no current service.
         return connectScreen(stage, sample, {{account(504, "Pro", "pending")}, std::nullopt}) != nullptr;
       }},
      {QStringLiteral("connect-help"),
       [](Stage& stage, Sample& sample) {
         return connectWith(stage, sample, {}) && opened(stage, QStringLiteral("togglesHelpSheet"));
       }},
      {QStringLiteral("connect-service"),
       [](Stage& stage, Sample& sample) {
         ConnectScreenModel* model = connectWith(stage, sample, {});
         if (!model) return false;
         // What a full-VPN start without the service raises; the scene ends with it open.
         spawnQuiet(model->serviceDialog()->helperMissing(model, false));
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("globe-idle"),
       [](Stage& stage, Sample&) { return globeScene(stage, false, false, QString()); }},
      {QStringLiteral("globe-connecting"),
       [](Stage& stage, Sample&) { return globeScene(stage, false, true, QStringLiteral("NL")); }},
      {QStringLiteral("globe-connected"),
       [](Stage& stage, Sample&) { return globeScene(stage, true, false, QStringLiteral("DE")); }},
      {QStringLiteral("home-banner"),
       [](Stage& stage, Sample& sample) {
         // The banner is filled before the shell is made; the extra settle gives its row time to
         // take its full height.
         if (!homeShell(stage, sample, sampleBanner(sample, true))) return false;
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("home-banner-plain"),
       [](Stage& stage, Sample& sample) {
         // A banner without a call-to-action, over the account tab.
         HomeShellModel* model = homeShell(stage, sample, sampleBanner(sample, false));
         if (!model) return false;
         model->selectTab(HomeShellModel::Account);
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("notice"),
       [](Stage& stage, Sample& sample) {
         auto* notices = sample.keep(new NoticeQueue);
         // Pushed before the shell exists, so the dialog comes up with the screen. This notice has
         // a url, which gives the dialog its open button.
         notices->push(Json{{"id", 41},
                            {"kind", "info"},
                            {"title", fa() ? "سرورهای تازه در آلمان و هلند" : "New servers in Germany and the Netherlands"},
                            {"body", fa() ? "از امروز شش سرور تازه با پینگ کمتر در فهرست شماست. برای دیدن آن‌ها فهرست سرورها را تازه کنید؛ "
                                            "اگر روی سرویس سه‌ماهه هستید، تا پایان ماه حجم اضافه هم هدیه می‌گیرید."
                                          : "Six new servers with lower ping are in your list from today. Refresh the server list to "
                                            "see them; on a three-month plan you also get extra data until the end of the month."},
                            {"url", "https://kestro.example/news/41"}});
         if (!homeShell(stage, sample, nullptr, notices)) return false;
         stage.settle(600);
         return notices->open();
       }},
      {QStringLiteral("notice-plain"),
       [](Stage& stage, Sample& sample) {
         auto* notices = sample.keep(new NoticeQueue);
         // No url here, so the dialog has just its OK. The notice test builds on this scene and
         // pushes a second notice behind this one.
         notices->push(Json{{"id", 42}, {"kind", "info"}, {"title", fa() ? "نگهداری برنامه‌ریزی‌شده" : "Planned maintenance"},
                            {"body", fa() ? "امشب ساعت ۳ بامداد سرویس‌ها چند دقیقه قطع می‌شوند." : "Services pause for a few minutes tonight at 3 am."}});
         if (!homeShell(stage, sample, nullptr, notices)) return false;
         stage.settle(600);
         return notices->open();
       }},
      {QStringLiteral("update"),
       [](Stage& stage, Sample& sample) { return updateScene(stage, sample, false); }},
      {QStringLiteral("update-forced"),
       [](Stage& stage, Sample& sample) { return updateScene(stage, sample, true); }},
      {QStringLiteral("update-card"),
       [](Stage& stage, Sample& sample) {
         auto* desktop = sample.keep(new Desktop({.prefs = sample.prefs, .vpn = sample.vpn, .clock = sample.clock}));
         // Built with enabled off and then given its finished update directly, so the card has
         // something to show without a check or a download.
         auto* updater = sample.keep(new Updater({.prefs = sample.prefs, .clock = sample.clock, .enabled = false, .desktop = desktop}));
         updater->_setReady(sampleUpdate());
         const QString url = QUrl::fromLocalFile(QStringLiteral(KESTRO_UI_SCENES_DIR "/UpdateCardScene.qml")).toString();
         if (!stage.show(url, {{QStringLiteral("updater"), QVariant::fromValue(updater)}})) return false;
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("renew"),
       [](Stage& stage, Sample& sample) {
         if (!connectWith(stage, sample, {account(501, "Pro · 3 months", "finished", 0, 100, true)})) return false;
         auto* renew = sample.keep(new Renew);
         QObject* root = stage.find(QStringLiteral("kestroApp"));
         if (!root) return false;
         // Attached to the root before the offer is made, so the dialog is already bound to it
         // when it opens.
         root->setProperty("renewal", QVariant::fromValue(renew));
         // The two links lead to the same renewal, one on the site and one through the bot; both
         // carry 501, the id of the finished service on the screen behind.
         renew->_offer(QStringLiteral("Pro · 3 months"), QStringLiteral("https://kestro.example/app#/renew/501"),
                       QStringLiteral("https://t.me/KestroBot?start=renew_501"));
         stage.settle(600);
         return renew->open();
       }},
      {QStringLiteral("apps"),
       [](Stage& stage, Sample& sample) { return appsScreen(stage, sample) != nullptr; }},
      {QStringLiteral("apps-system"),
       [](Stage& stage, Sample& sample) {
         AppsScreenModel* model = appsScreen(stage, sample);
         if (!model) return false;
         model->toggleSystem();
         // The rows brought in by the toggle may lie below the visible part, so the list is moved
         // to its end once they are in.
         if (QObject* list = stage.find(QStringLiteral("appsList"))) QMetaObject::invokeMethod(list, "positionViewAtEnd");
         // Rows that come into view ask for their icons only then; several short waits let the
         // icons arrive one after another.
         for (int i = 0; i < 4; ++i) stage.settle(100);
         return true;
       }},
      {QStringLiteral("apps-search"),
       [](Stage& stage, Sample& sample) {
         AppsScreenModel* model = appsScreen(stage, sample);
         if (!model) return false;
         if (QObject* field = stage.find(QStringLiteral("appsSearch"))) field->setProperty("text", QStringLiteral("بانک"));
         stage.settle(300);
         // The text is typed into the QML field, not set on the model, so this also proves that
         // the field passes its text on. In the catalogue the word occurs in the name of
         // MellatBank.exe.
         return model->query() == QStringLiteral("بانک");
       }},
      {QStringLiteral("apps-site"),
       [](Stage& stage, Sample& sample) {
         AppsScreenModel* model = appsScreen(stage, sample);
         if (!model) return false;
         model->addSite();
         stage.settle(300);
         // The name has no ending such as .com, so it isn't a full domain. The scene holds only if
         // the dialog stays open after the submit.
         model->domainDialog()->submit(QStringLiteral("digikala"));
         stage.settle(400);
         return model->domainDialog()->open();
       }},
      {QStringLiteral("apps-browser"),
       [](Stage& stage, Sample& sample) {
         AppsScreenModel* model = appsScreen(stage, sample);
         if (!model) return false;
         // Switching a browser on doesn't pass silently: the model raises a question first, and
         // the scene holds only while that question is open.
         model->setProgram(QStringLiteral("chrome.exe"), true);
         stage.settle(600);
         return model->question()->open();
       }},
      {QStringLiteral("apps-pick"),
       [](Stage& stage, Sample& sample) {
         AppsScreenModel* model = appsScreen(stage, sample);
         if (!model) return false;
         // Stands for a file chosen by the user. chrome_proxy.exe lies in the same folder as the
         // listed chrome.exe but isn't in the catalogue itself.
         model->picked(QStringLiteral("C:\\Program Files\\Google\\Chrome\\Application\\chrome_proxy.exe"));
         for (int i = 0; i < 4; ++i) stage.settle(150);
         return model->picker()->open();
       }},
      {QStringLiteral("apps-apply"),
       [](Stage& stage, Sample& sample) {
         sample.addConfigs();
         // The connection needs a service to run on, so Frankfurt is set before connect() is
         // called; the check after the screen is built makes sure that the tunnel is up.
         for (const LocalServices::Record& r : sample.local.items())
           if (jsonText(*r, "name").contains(QStringLiteral("Frankfurt"))) sample.vpn.setService(*r);
         sample.connect();
         AppsScreenModel* model = appsScreen(stage, sample);
         if (!model || !sample.vpn.connected()) return false;
         // Changes one of the choices saved by appsScreen, so there is something to apply while
         // the connection is running.
         model->setIran(false);
         // A true result means that the screen may be left at once, with nothing to ask. The scene
         // needs the opposite: leaving is held back and the question about applying the change
         // opens.
         if (model->leave()) return false;
         stage.settle(600);
         return model->question()->open();
       }},
      {QStringLiteral("buy"),
       [](Stage& stage, Sample& sample) { return homeShell(stage, sample) && opened(stage, QStringLiteral("buySheet")); }},
  };
  return table;
}

}  // namespace kestro::ui
