#include "scenes.h"

#include <QUrl>

#include "l10n/lang.h"
#include "screens/configs_model.h"
#include "screens/home_shell_model.h"
#include "screens/splash_model.h"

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

// The home shell of a signed-in user with nothing behind its account seams.
HomeShellModel* homeShell(Stage& stage, Sample& sample) {
  auto* model = sample.keep(new HomeShellModel({.clock = sample.clock, .local = sample.local, .vpn = sample.vpn}));
  if (!stage.show(QStringLiteral("HomeShell.qml"), withModel(model))) return nullptr;
  stage.settle(300);
  return model;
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
      {QStringLiteral("globe-idle"),
       [](Stage& stage, Sample&) { return globeScene(stage, false, false, QString()); }},
      {QStringLiteral("globe-connecting"),
       [](Stage& stage, Sample&) { return globeScene(stage, false, true, QStringLiteral("NL")); }},
      {QStringLiteral("globe-connected"),
       [](Stage& stage, Sample&) { return globeScene(stage, true, false, QStringLiteral("DE")); }},
      {QStringLiteral("buy"),
       [](Stage& stage, Sample& sample) { return homeShell(stage, sample) && opened(stage, QStringLiteral("buySheet")); }},
  };
  return table;
}

}  // namespace kestro::ui
