#pragma once
// Makes the view model of each screen, for the views to hold as their model. The views own
// what they get.
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "screens/account_model.h"
#include "screens/add_sheet_model.h"
#include "screens/apps_model.h"
#include "screens/configs_model.h"
#include "screens/connect_screen_model.h"
#include "screens/home_shell_model.h"
#include "screens/login_model.h"
#include "screens/splash_model.h"
#include "promo_banner.h"
#include "renew.h"
#include "update.h"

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
  // The account tab of a home shell, whose ways out (buy, bot, site) it uses.
  Q_INVOKABLE kestro::AccountModel* account(kestro::HomeShellModel* shell) const;
  // The sign-in screen with the codes of a sign-in link; linkTelegram: opened from the account
  // screen to link Telegram (it starts that sign-in at once and has a back button).
  Q_INVOKABLE kestro::LoginModel* login(const QString& telegramCode, const QString& googleCode, bool linkTelegram) const;
  // The process objects the shared pieces bind to (the views never own them): the banner row,
  // the renewal sheet, the update dialog and card.
  Q_INVOKABLE kestro::PromoBanner* promoBanner() const;
  Q_INVOKABLE kestro::Renew* renew() const;
  Q_INVOKABLE kestro::Updater* updater() const;
  Q_INVOKABLE kestro::AppsScreenModel* apps() const;
  // Opens the apps screen over whatever is shown (the root view follows appsRequested).
  Q_INVOKABLE void openApps() { emit appsRequested(); }

 signals:
  void appsRequested();

 private:
  Screens() = default;
};

}  // namespace kestro
