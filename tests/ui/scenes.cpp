#include "scenes.h"

#include <QBuffer>
#include <QPainter>
#include <QRegularExpression>
#include <QUrl>

#include "l10n/lang.h"
#include "desktop.h"
#include "screens/apps_model.h"
#include "screens/configs_model.h"
#include "screens/connect_screen_model.h"
#include "screens/home_shell_model.h"
#include "widgets/qr_image.h"
#include "screens/servers_model.h"
#include "screens/services_model.h"
#include "screens/splash_model.h"
#include "widgets/app_icons.h"
#include "widgets/feedback.h"

namespace kestro::ui {

namespace {

QVariantMap withModel(QObject* model) { return {{QStringLiteral("model"), QVariant::fromValue(model)}}; }

// The configs screen over the sample's configs (none unless `withConfigs`); nobody is signed in.
ConfigsModel* configsScreen(Stage& stage, Sample& sample, bool withConfigs) {
  if (withConfigs) sample.addConfigs();
  auto* model = sample.keep(new ConfigsModel({.local = sample.local,
                                              .vpn = sample.vpn,
                                              .signedIn = [] { return false; },
                                              .notify = {},
                                              .clipboard = [] { return QString(); }}));
  if (!stage.show(QStringLiteral("ConfigsScreen.qml"), withModel(model))) return nullptr;
  stage.settle(600);
  return model;
}

// The shown config's card: its id and name.
QVariantList shownCard(ConfigsModel& model) {
  for (const ConfigList::Row& row : model.configs()->rows())
    if (row.shown) return {row.id, row.name};
  return {};
}

// The services a connect screen reads in a scene.
struct SceneServices {
  QList<Json> list;
  std::optional<qint64> selected;
};

// A service of the account in a scene (no servers of its own).
Json account(qint64 id, const char* name, const char* status, std::optional<double> left = {}, std::optional<double> total = {},
             bool renew = false) {
  Json j{{"id", id}, {"name", name}, {"type", "⭐ Premium"}, {"status", status}, {"renew", renew}, {"servers", Json::array()}};
  if (left) j["left_gb"] = *left;
  if (total) j["total_gb"] = *total;
  return j;
}

// The sample's Frankfurt config as an active service with 12.5 of 50 GB left, and its id.
std::pair<Json, qint64> frankfurt(Sample& sample) {
  if (sample.local.items().empty()) sample.addConfigs();
  for (const LocalServices::Record& r : sample.local.items())
    if (jsonText(*r, "name").contains(QStringLiteral("Frankfurt"))) {
      Json j = *r;
      j["status"] = "active";
      j["left_gb"] = 12.5;
      j["total_gb"] = 50;
      return {j, jsonInt(j, "id")};
    }
  return {Json::object(), 0};
}

// The connect screen's model over the sample and the given services; it never connects by
// itself at opening.
ConnectScreenModel* connectModel(Sample& sample, SceneServices given) {
  static bool autoDone = true;
  auto services = std::make_shared<SceneServices>(std::move(given));
  ConnectScreenModel::Deps d{.vpn = sample.vpn, .clock = sample.clock, .prefs = sample.prefs};
  d.desktop = sample.keep(new Desktop({.prefs = sample.prefs, .vpn = sample.vpn, .clock = sample.clock}));
  d.dialog = sample.keep(new ServiceDialog({.clock = sample.clock}));
  d.autoDone = &autoDone;
  d.services.list = [services] { return services->list; };
  d.services.current = [services]() -> std::optional<Json> {
    for (const Json& j : services->list)
      if (services->selected && jsonInt(j, "id") == *services->selected) return j;
    return std::nullopt;
  };
  d.services.refresh = []() -> QCoro::Task<> { co_return; };
  d.services.listen = [](std::function<void()>) { return std::function<void()>([] {}); };
  return sample.keep(new ConnectScreenModel(std::move(d)));
}

ConnectScreenModel* connectScreen(Stage& stage, Sample& sample, SceneServices services) {
  auto* model = connectModel(sample, std::move(services));
  if (!stage.show(QStringLiteral("ConnectScreen.qml"), withModel(model))) return nullptr;
  stage.settle(600);
  return model;
}

// The connect screen with the Frankfurt service chosen and the given services before it.
ConnectScreenModel* connectWith(Stage& stage, Sample& sample, QList<Json> before) {
  auto [service, id] = frankfurt(sample);
  before << service;
  return connectScreen(stage, sample, {before, id});
}

ServersScreenModel* serversModel(Sample& sample, bool sheet = false);

// The home shell of a signed-in user with nothing behind its account seams.
HomeShellModel* homeShell(Stage& stage, Sample& sample) {
  auto* model = sample.keep(new HomeShellModel({.clock = sample.clock, .local = sample.local, .vpn = sample.vpn}));
  auto [service, id] = frankfurt(sample);
  QVariantMap properties = withModel(model);
  properties[QStringLiteral("connectModel")] = QVariant::fromValue(connectModel(sample, {{service}, id}));
  properties[QStringLiteral("serversModel")] = QVariant::fromValue(serversModel(sample));
  if (!stage.show(QStringLiteral("HomeShell.qml"), properties)) return nullptr;
  stage.settle(300);
  return model;
}

// The servers screen over the sample's services, measured; in the sheet form when `sheet`.
ServersScreenModel* serversModel(Sample& sample, bool sheet) {
  ServersScreenModel::Deps d{.vpn = sample.vpn, .services = sample.services, .prefs = sample.prefs, .tab = sample.serversTab};
  d.inSheet = sheet;
  d.connectIfIdle = [] {};
  return sample.keep(new ServersScreenModel(std::move(d)));
}

// The sample's services as a signed-in user has them, the given one chosen (0: the bought
// one), measured.
void servicesOf(Sample& sample, qint64 chosen = 0) {
  sample.addServices();
  if (chosen) runSync(sample.services.choose(chosen));
  sample.measure();
}

// The id of the sample's local config whose name holds `part`.
qint64 localId(Sample& sample, const char* part) {
  for (const LocalServices::Record& r : sample.local.items())
    if (jsonText(*r, "name").contains(QString::fromUtf8(part))) return jsonInt(*r, "id");
  return 0;
}

ServersScreenModel* serversScreen(Stage& stage, Sample& sample, qint64 chosen = 0, std::optional<QString> tab = {}) {
  servicesOf(sample, chosen);
  if (tab) sample.serversTab.set(*tab);
  auto* model = serversModel(sample);
  if (!stage.show(QStringLiteral("ServersScreen.qml"), withModel(model))) return nullptr;
  stage.settle(600);
  return model;
}

// The services screen over the sample's services; the backend's QR pictures are drawn here
// from the links, as the backend draws them.
ServicesScreenModel* servicesModel(Sample& sample) {
  ServicesScreenModel::Deps d{.services = sample.services, .local = sample.local, .vpn = sample.vpn, .api = sample.api};
  d.copy = [](const QString&) {};
  d.qr = [&sample](qint64 id) -> QCoro::Task<QByteArray> {
    QString link;
    for (const Services::Record& r : sample.services.list())
      if (jsonInt(*r, "id") == id) link = subscriptionLink(*r);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    qr::image(link, 8).save(&buffer, "PNG");
    co_return png;
  };
  d.rotate = [](qint64) -> QCoro::Task<QString> { co_return QStringLiteral("https://sub.kestro.example/s/new"); };
  return sample.keep(new ServicesScreenModel(std::move(d)));
}

ServicesScreenModel* servicesScreen(Stage& stage, Sample& sample, bool withServices = true) {
  if (withServices) sample.addServices();
  auto* model = servicesModel(sample);
  if (!stage.show(QStringLiteral("ServicesScreen.qml"), withModel(model))) return nullptr;
  stage.settle(600);
  return model;
}

// The connect screen's services seam over the sample's services.
SceneServices sampleServices(Sample& sample) {
  SceneServices out;
  for (const Services::Record& r : sample.services.list()) out.list << *r;
  out.selected = sample.services.selected();
  return out;
}

// The globe button alone. Its motion is set to rest at once (as under reduced motion), so each
// shot shows where the globe comes to a stop: turned to the country, or at its idle view.
bool globeScene(Stage& stage, bool connected, bool connecting, const QString& cc) {
  const QString url = QUrl::fromLocalFile(QStringLiteral(KESTRO_UI_SCENES_DIR "/GlobeScene.qml")).toString();
  if (!stage.show(url, {{QStringLiteral("connected"), connected},
                        {QStringLiteral("connecting"), connecting},
                        {QStringLiteral("countryCode"), cc}}))
    return false;
  stage.settle(300);
  QObject* globe = stage.find(QStringLiteral("globeView"));
  if (!globe) return false;
  globe->setProperty("animated", false);
  stage.settle(600);
  return true;
}

// A program's icon as the catalogue hands it over: a coloured tile with its initial, as PNG.
std::string sampleIcon(const std::string& path) {
  const QString name = QString::fromStdString(path).section(QRegularExpression(QStringLiteral("[\\\\/]")), -1);
  QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor::fromHsv(int(qHash(name) % 360), 150, 210));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
  p.setPen(Qt::white);
  QFont font(QStringLiteral("Vazirmatn"));
  font.setPixelSize(32);
  font.setBold(true);
  p.setFont(font);
  p.drawText(QRectF(0, 0, 64, 64), Qt::AlignCenter, name.left(1).toUpper());
  p.end();
  QByteArray png;
  QBuffer buffer(&png);
  image.save(&buffer, "PNG");
  return png.toStdString();
}

const QString kBale = QStringLiteral("fhgpjbiodnmiclkdpgomkblfpnpcnada");

// The apps screen over a catalogue of a typical Windows machine in Iran, with a few choices
// saved; the icons are in before the shot.
AppsScreenModel* appsScreen(Stage& stage, Sample& sample) {
  runSync(sample.vpn.saveBypass({QStringLiteral("iran:sites"), QStringLiteral("site:digikala.com"),
                                 QStringLiteral("site:shaparak.ir"), QStringLiteral("webapp:") + kBale + QStringLiteral(":bale.ai"),
                                 QStringLiteral("MellatBank.exe")}));
  auto* icons = sample.keep(new AppIcons({.iconOf = sampleIcon,
                                          .readFile = [](const QString& f) { return std::optional(QByteArray::fromStdString(sampleIcon(f.toStdString()))); }}));
  AppsScreenModel::Deps d{.vpn = sample.vpn, .icons = *icons};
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
  d.listWebApps = [] {
    return QList<webapps::WebApp>{
        {kBale, QStringLiteral("بله"), QStringLiteral("Edge"), QStringLiteral("C:/bale.png"), QStringLiteral("bale.ai")},
        {QStringLiteral("pkmdfgjpfcdbcdmcmmkpccfjpmhmjhae"), QStringLiteral("Proton Mail"), QStringLiteral("Chrome"),
         QStringLiteral("C:/proton.png"), QStringLiteral("proton.me")},
        {QStringLiteral("dmfoaknhgjebeaaeakapelfjifojddmm"), QStringLiteral("Snapp"), QStringLiteral("Chrome"), QString(),
         std::nullopt}};
  };
  d.toast = [](const QString& text) { Feedback::I().toast(text); };
  auto* model = sample.keep(new AppsScreenModel(std::move(d)));
  runSync(model->load());
  if (!stage.show(QStringLiteral("AppsScreen.qml"), withModel(model))) return nullptr;
  // The rows ask for their icons as they are built; each comes in on its own turn.
  for (int i = 0; i < 6; ++i) stage.settle(100);
  return model;
}

bool opened(Stage& stage, const QString& popup, const char* method = "open", const QVariantList& args = {}) {
  if (!stage.call(popup, method, args)) return false;
  stage.settle(600);
  return true;
}

}  // namespace

const std::vector<Scene>& scenes() {
  static const std::vector<Scene> table{
      {QStringLiteral("splash"),
       [](Stage& stage, Sample& sample) {
         // Its pause runs on the sample's clock, which stands still: the splash stays.
         auto* model = sample.keep(new SplashModel({.clock = sample.clock, .initialLink = {}, .signedIn = {}}));
         return stage.show(QStringLiteral("Splash.qml"), withModel(model)) != nullptr;
       }},
      {QStringLiteral("signin"),
       [](Stage& stage, Sample&) { return stage.show(QStringLiteral("LoginScreen.qml"), {}) != nullptr; }},
      {QStringLiteral("languages"),
       [](Stage& stage, Sample&) {
         return stage.show(QStringLiteral("LoginScreen.qml"), {}) && opened(stage, QStringLiteral("languageSheet"));
       }},
      {QStringLiteral("configs"),
       [](Stage& stage, Sample& sample) { return configsScreen(stage, sample, true) != nullptr; }},
      {QStringLiteral("configs-connected"),
       [](Stage& stage, Sample& sample) {
         if (!configsScreen(stage, sample, true)) return false;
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
         model->addSheet()->addTyped(QStringLiteral("   "));
         stage.settle(100);
         return true;
       }},
      {QStringLiteral("rename"),
       [](Stage& stage, Sample& sample) {
         ConfigsModel* model = configsScreen(stage, sample, true);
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
         model->selectTab(HomeShellModel::Account);
         stage.settle(300);
         return true;
       }},
      {QStringLiteral("connect"),
       [](Stage& stage, Sample& sample) { return connectWith(stage, sample, {}) != nullptr; }},
      {QStringLiteral("connect-connecting"),
       [](Stage& stage, Sample& sample) {
         ConnectScreenModel* model = connectWith(stage, sample, {});
         if (!model) return false;
         sample.core.holdStarts = true;
         model->press();
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("connect-connected"),
       [](Stage& stage, Sample& sample) {
         ConnectScreenModel* model = connectWith(stage, sample, {});
         if (!model) return false;
         model->press();
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("connect-finished"),
       [](Stage& stage, Sample& sample) {
         return connectWith(stage, sample, {account(501, "Pro · 3 months", "finished", 0, 100, true)}) != nullptr;
       }},
      {QStringLiteral("connect-low"),
       [](Stage& stage, Sample& sample) {
         return connectWith(stage, sample, {account(502, "خانواده", "active", 0.3, 30)}) != nullptr;
       }},
      {QStringLiteral("connect-warnings"),
       [](Stage& stage, Sample& sample) {
         return connectWith(stage, sample,
                            {account(501, "Pro · 3 months", "finished", 0, 100, true), account(503, "Basic", "finished"),
                             account(502, "خانواده", "active", 0.3, 30)}) != nullptr;
       }},
      {QStringLiteral("connect-noservice"),
       [](Stage& stage, Sample& sample) { return connectScreen(stage, sample, {}) != nullptr; }},
      {QStringLiteral("connect-pending"),
       [](Stage& stage, Sample& sample) {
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
      {QStringLiteral("servers"),
       [](Stage& stage, Sample& sample) { return serversScreen(stage, sample) != nullptr; }},
      {QStringLiteral("servers-connected"),
       [](Stage& stage, Sample& sample) {
         ServersScreenModel* model = serversScreen(stage, sample);
         if (!model) return false;
         for (const ServerRow& r : model->rows()->rows())
           if (r.title.startsWith(QLatin1String("Netherlands 1")) || r.title.contains(QStringLiteral("هلند ۱"))) {
             runSync(sample.vpn.choose(r.link));
             break;
           }
         sample.connect();
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("servers-wg"),
       [](Stage& stage, Sample& sample) { return serversScreen(stage, sample, 503, QStringLiteral("wg")) != nullptr; }},
      {QStringLiteral("servers-mine"),
       [](Stage& stage, Sample& sample) {
         sample.addConfigs();
         return serversScreen(stage, sample, localId(sample, "Frankfurt"), QStringLiteral("mine")) != nullptr;
       }},
      {QStringLiteral("servers-empty"),
       [](Stage& stage, Sample& sample) {
         auto* model = serversModel(sample);
         if (!stage.show(QStringLiteral("ServersScreen.qml"), withModel(model))) return false;
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("servers-delete"),
       [](Stage& stage, Sample& sample) {
         ServersScreenModel* model = serversScreen(stage, sample, 503, QStringLiteral("wg"));
         if (!model) return false;
         model->askDelete(503);
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("servers-sheet"),
       [](Stage& stage, Sample& sample) {
         servicesOf(sample);
         auto* connect = connectModel(sample, sampleServices(sample));
         QVariantMap properties = withModel(connect);
         properties[QStringLiteral("serversModel")] = QVariant::fromValue(serversModel(sample, true));
         if (!stage.show(QStringLiteral("ConnectScreen.qml"), properties)) return false;
         stage.settle(600);
         connect->openServers();
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("home-servers"),
       [](Stage& stage, Sample& sample) {
         servicesOf(sample);
         auto* model = sample.keep(new HomeShellModel({.clock = sample.clock, .local = sample.local, .vpn = sample.vpn}));
         QVariantMap properties = withModel(model);
         properties[QStringLiteral("connectModel")] = QVariant::fromValue(connectModel(sample, sampleServices(sample)));
         properties[QStringLiteral("serversModel")] = QVariant::fromValue(serversModel(sample));
         if (!stage.show(QStringLiteral("HomeShell.qml"), properties)) return false;
         stage.settle(300);
         model->selectTab(HomeShellModel::Servers);
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("services"),
       [](Stage& stage, Sample& sample) { return servicesScreen(stage, sample) != nullptr; }},
      {QStringLiteral("services-empty"),
       [](Stage& stage, Sample& sample) { return servicesScreen(stage, sample, false) != nullptr; }},
      {QStringLiteral("service-details"),
       [](Stage& stage, Sample& sample) {
         ServicesScreenModel* model = servicesScreen(stage, sample);
         if (!model) return false;
         model->openDetails(501);
         stage.settle(600);
         return true;
       }},
      {QStringLiteral("service-rotate"),
       [](Stage& stage, Sample& sample) {
         ServicesScreenModel* model = servicesScreen(stage, sample);
         if (!model) return false;
         model->openDetails(501);
         stage.settle(600);
         return opened(stage, QStringLiteral("rotateDialog"));
       }},
      {QStringLiteral("apps"),
       [](Stage& stage, Sample& sample) { return appsScreen(stage, sample) != nullptr; }},
      {QStringLiteral("apps-system"),
       [](Stage& stage, Sample& sample) {
         AppsScreenModel* model = appsScreen(stage, sample);
         if (!model) return false;
         model->toggleSystem();
         if (QObject* list = stage.find(QStringLiteral("appsList"))) QMetaObject::invokeMethod(list, "positionViewAtEnd");
         for (int i = 0; i < 4; ++i) stage.settle(100);
         return true;
       }},
      {QStringLiteral("apps-search"),
       [](Stage& stage, Sample& sample) {
         AppsScreenModel* model = appsScreen(stage, sample);
         if (!model) return false;
         if (QObject* field = stage.find(QStringLiteral("appsSearch"))) field->setProperty("text", QStringLiteral("بانک"));
         stage.settle(300);
         return model->query() == QStringLiteral("بانک");
       }},
      {QStringLiteral("apps-site"),
       [](Stage& stage, Sample& sample) {
         AppsScreenModel* model = appsScreen(stage, sample);
         if (!model) return false;
         model->addSite();
         stage.settle(300);
         model->domainDialog()->submit(QStringLiteral("digikala"));
         stage.settle(400);
         return model->domainDialog()->open();
       }},
      {QStringLiteral("apps-browser"),
       [](Stage& stage, Sample& sample) {
         AppsScreenModel* model = appsScreen(stage, sample);
         if (!model) return false;
         model->setProgram(QStringLiteral("chrome.exe"), true);
         stage.settle(600);
         return model->question()->open();
       }},
      {QStringLiteral("apps-pick"),
       [](Stage& stage, Sample& sample) {
         AppsScreenModel* model = appsScreen(stage, sample);
         if (!model) return false;
         model->picked(QStringLiteral("C:\\Program Files\\Google\\Chrome\\Application\\chrome_proxy.exe"));
         for (int i = 0; i < 4; ++i) stage.settle(150);
         return model->picker()->open();
       }},
      {QStringLiteral("apps-apply"),
       [](Stage& stage, Sample& sample) {
         sample.addConfigs();
         for (const LocalServices::Record& r : sample.local.items())
           if (jsonText(*r, "name").contains(QStringLiteral("Frankfurt"))) sample.vpn.setService(*r);
         sample.connect();
         AppsScreenModel* model = appsScreen(stage, sample);
         if (!model || !sample.vpn.connected()) return false;
         model->setIran(false);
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
