#pragma once
// Makes the view model of each screen, for the views to hold as their model. The views own
// what they get.
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "screens/add_sheet_model.h"
#include "screens/apps_model.h"
#include "screens/configs_model.h"
#include "screens/connect_screen_model.h"
#include "screens/home_shell_model.h"
#include "screens/servers_model.h"
#include "screens/services_model.h"
#include "screens/splash_model.h"

class QQmlEngine;
class QJSEngine;

namespace kestro {

class Screens : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // The one instance (no public constructor: Qt 6.4 would make a singleton of its own with it).
  static Screens* create(QQmlEngine*, QJSEngine*);

  Q_INVOKABLE kestro::SplashModel* splash() const;
  Q_INVOKABLE kestro::ConfigsModel* configs() const;
  Q_INVOKABLE kestro::AddSheetModel* addSheet() const;
  Q_INVOKABLE kestro::HomeShellModel* home() const;
  Q_INVOKABLE kestro::ConnectScreenModel* connectScreen() const;
  // The servers screen of the home tab, and the one of the connect screen's sheet.
  Q_INVOKABLE kestro::ServersScreenModel* servers() const;
  Q_INVOKABLE kestro::ServersScreenModel* serversSheet() const;
  Q_INVOKABLE kestro::ServicesScreenModel* services() const;
  Q_INVOKABLE kestro::AppsScreenModel* apps() const;
  // Opens the apps screen over whatever is shown (the root view follows appsRequested).
  Q_INVOKABLE void openApps() { emit appsRequested(); }

 signals:
  void appsRequested();

 private:
  Screens() = default;
};

}  // namespace kestro
