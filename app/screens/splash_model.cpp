/*
 * Runs the start-up pause and the reading of the start link side by side. When both are over, it
 * emits `finished` with the next screen and the codes the link held. start() launches run()
 * without waiting for it, and signIn() passes such codes to an injected factory, giving null when
 * there is none.
 */
#include "screens/splash_model.h"

#include <QUrlQuery>

#include "kit/async.h"

namespace kestro {

SplashModel::SplashModel(QObject* parent) : SplashModel(Deps{}, parent) {}

SplashModel::SplashModel(Deps deps, QObject* parent) : QObject(parent), _d(std::move(deps)) {}

void SplashModel::start() { spawn(run()); }

LoginModel* SplashModel::signIn(const QString& c, const QString& code) const {
  return _d.signInModel ? _d.signInModel(c, code) : nullptr;
}

QCoro::Task<> SplashModel::run() {
  const std::weak_ptr<int> alive = _alive;
  Deferred<> paused;
  // Scheduled before the link is read, so the link's 800 ms limit runs inside the 1300 ms pause
  // instead of adding to it.
  _d.clock.schedule(kPauseMs, [paused]() mutable { paused.resolve(); });
  QString c, code;
  try {
    if (_d.initialLink) {
      QCoro::Task<std::optional<QUrl>> link = _d.initialLink();
      const std::optional<QUrl> url = co_await withTimeout(std::move(link), kLinkWaitMs, QStringLiteral("start link"), _d.clock);
      if (url && url->scheme() == QLatin1String("kestro")) {
        const QUrlQuery query(*url);
        if (url->host() == QLatin1String("login")) c = query.queryItemValue(QStringLiteral("c"), QUrl::FullyDecoded);
        if (url->host() == QLatin1String("auth")) code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
      }
    }
  } catch (...) {
    // No link to act on.
  }
  co_await paused;
  // The object may be gone after either wait, so from the first suspension down to this check only
  // locals are used.
  if (alive.expired()) co_return;
  const bool signedIn = _d.signedIn && _d.signedIn();
  if (signedIn && c.isEmpty() && code.isEmpty())
    emit finished(QStringLiteral("home"), {}, {});
  else
    emit finished(QStringLiteral("login"), c, code);
}

}  // namespace kestro
