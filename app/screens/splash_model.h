#pragma once
// The first screen: the brand for 1.3 s while the start link is read, then the home shell for a
// signed-in user, else the sign-in screen with the codes a sign-in link carried.
#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"
#include "screens/login_model.h"

namespace kestro {

class SplashModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by Screens")

 public:
  static constexpr qint64 kPauseMs = 1300;
  static constexpr qint64 kLinkWaitMs = 800;

  struct Deps {
    Clock& clock = Clock::I();
    // The link the program was started with; none: no link.
    std::function<QCoro::Task<std::optional<QUrl>>()> initialLink;
    // Whether a token is held; none: nobody is signed in.
    std::function<bool()> signedIn;
    // Makes the sign-in screen's model for the codes of the start link.
    std::function<LoginModel*(QString c, QString code)> signInModel;
  };

  explicit SplashModel(QObject* parent = nullptr);
  SplashModel(Deps deps, QObject* parent = nullptr);

  Q_INVOKABLE void start();
  // The model of the sign-in screen that follows, for the codes `finished` gave.
  Q_INVOKABLE kestro::LoginModel* signIn(const QString& c, const QString& code) const;
  QCoro::Task<> run();

 signals:
  // "home", or "login" with the Telegram code `c` and the Google code `code` of the link.
  void finished(const QString& screen, const QString& c, const QString& code);

 private:
  Deps _d;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace kestro
