#pragma once
// Every screen, sheet and dialog that exists, each in a state worth looking at, built on the
// stage from the sample world. The screenshots and the views' tests both walk this table: a
// new screen is one more entry.
#include <QString>
#include <QVariantMap>
#include <functional>
#include <vector>

#include "screens/account_model.h"
#include "screens/login_model.h"
#include "stage.h"

namespace kestro::ui {

struct Scene {
  QString name;
  // Mounts the scene: its models (made through their Deps from the sample) and whatever it
  // opens on top. False when a piece it needs is missing.
  std::function<bool(Stage&, Sample&)> build;
};

const std::vector<Scene>& scenes();

// The sign-in screen's properties: a model over the sample whose backend calls never leave the
// process (the Telegram start answers with a code, nothing else answers).
QVariantMap signInProperties(Sample& sample);

// The backend's answers of a sign-in scene: each call answers at once, nothing leaves the process.
struct SignInAnswers {
  bool telegramInstalled = true;
  // The e-mail sign-in and the Google exchange fail with this; none: they never answer.
  std::exception_ptr email;
  std::exception_ptr exchange;
};
// The sign-in screen's model over the sample, with the backend's answers in place.
LoginModel* signInModel(Sample& sample, SignInAnswers answers = {}, LoginModel::Start start = {});

// A signed-in user linked to Telegram, with money in the wallet; a website account without.
inline constexpr const char* kTelegramUser = R"({"id": 52841, "name": "سارا محمدی", "username": "sara_m", "balance": 1250000})";
inline constexpr const char* kSiteUser = R"({"id": -3107, "name": "Reza Karimi", "balance": 0})";
// The account tab's model over the sample, showing the record (none: no record) as the cache
// holds it; nothing leaves the process (links "open" without opening anything).
AccountModel* accountModel(Sample& sample, const char* me);

}  // namespace kestro::ui
