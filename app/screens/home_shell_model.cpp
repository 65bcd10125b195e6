/*
 * Keeps the frame around the tabs running: it refreshes services and account data, imports files,
 * handles sign-out and opens outside pages. start() runs a first refresh with one retry and
 * installs the timer, stall and sync hooks, which hide() takes down again. Later refreshes come
 * from tab selection, focus, resume, the timer and a stalled tunnel. The outside work goes through
 * callbacks in _d, and many of them may be empty, which skips that step or uses a default.
 * Coroutines that use the object after a suspension first check a weak copy of _alive.
 */
#include "screens/home_shell_model.h"

#include <QDesktopServices>
#include <QQmlEngine>

#include "api_error.h"
#include "desktop.h"
#include "kit/async.h"
#include "kit/log.h"
#include "kit/settings.h"
#include "l10n/lang.h"
#include "local_import.h"
#include "widgets/feedback.h"

namespace kestro {

namespace {
// These limits say how long one refresh may take, not how often it runs; the timer's period is
// kTimerMs.
constexpr qint64 kFocusMs = 8'000;
constexpr qint64 kStartServicesMs = 15'000;
constexpr qint64 kStartAccountMs = 12'000;
constexpr qint64 kTimerRefreshMs = 20'000;
constexpr qint64 kTabMs = 10'000;
const QString kBot = QStringLiteral("KestroBot");
}  // namespace

HomeShellModel::HomeShellModel(QObject* parent) : HomeShellModel(Deps{}, parent) {}

// The timer takes its clock from _d because deps has already been moved from, so _d must be
// declared before _timer.
HomeShellModel::HomeShellModel(Deps deps, QObject* parent) : QObject(parent), _d(std::move(deps)), _timer(_d.clock) {
  if (!_d.banner) _d.banner = &PromoBanner::I();
  if (!_d.notices) _d.notices = Notices::I().dialogs();
  // Without this, the QML engine could take ownership of a parentless object handed to it and
  // delete it during garbage collection.
  QQmlEngine::setObjectOwnership(_d.banner, QQmlEngine::CppOwnership);
  QQmlEngine::setObjectOwnership(_d.notices, QQmlEngine::CppOwnership);
}

// The installed hooks capture a raw this, so they must be gone before the object is.
HomeShellModel::~HomeShellModel() { hide(); }

void HomeShellModel::start() {
  if (_started) return;
  _started = true;
  setTab(Connect);
  // The coroutine runs at once up to its first suspension, so it can change state before the next
  // line.
  spawnQuiet(backgroundRefresh());
  // A refresh that answered at once may already have ended the sign-in.
  if (_signOutHandled) return;
  if (_d.setSyncMessageHook) _d.setSyncMessageHook([this](const QString& text) { toast(text); });
  if (_d.syncStart) _d.syncStart();
  _timer.start(kTimerMs, [this] { refreshServicesQuietly(kTimerRefreshMs); }, true);
  _d.vpn.onStalled = [this] { refreshServicesQuietly(kTimerRefreshMs); };
  const QStringList waiting = _d.takeFiles ? _d.takeFiles() : QStringList();
  if (!waiting.isEmpty()) {
    // The shell, the weak pointer and the paths are parameters, not captures: a coroutine keeps
    // its parameters, while captures die with the temporary lambda. Files go one at a time, and
    // importFlow handles its own import failures, so a bad file does not stop the next.
    spawnQuiet([](HomeShellModel* shell, std::weak_ptr<int> alive, QStringList paths) -> QCoro::Task<> {
      for (const QString& path : paths) {
        if (alive.expired()) co_return;
        co_await shell->importFlow(path);
      }
    }(this, _alive, waiting));
  }
}

void HomeShellModel::firstFrame() {
  if (_d.noticesStart) _d.noticesStart();
}

void HomeShellModel::hide() {
  if (!_shown) return;
  _shown = false;
  _timer.stop();
  // The hooks are cleared only if start() ran; otherwise they are not this object's to remove.
  if (!_started) return;
  _d.vpn.onStalled = nullptr;
  if (_d.syncReset) _d.syncReset();
  if (_d.setSyncMessageHook) _d.setSyncMessageHook(nullptr);
}

void HomeShellModel::setTab(int index) {
  if (_tab == index) return;
  _tab = index;
  emit tabChanged();
}

// An index outside Connect to Account is ignored. Choosing the tab already open emits no
// tabChanged but still refreshes.
void HomeShellModel::selectTab(int index) {
  if (index < Connect || index > Account) return;
  setTab(index);
  refreshServicesQuietly(kTabMs);
  if (index == Account) spawnQuiet(_account(kTabMs));
}

void HomeShellModel::focused() { refreshBoth(kFocusMs, kFocusMs); }

void HomeShellModel::resumed() {
  if (_d.syncStart) _d.syncStart();
  refreshBoth(kStartServicesMs, kStartAccountMs);
  if (_d.updaterCheck) _d.updaterCheck();
  if (_d.noticesCheck) _d.noticesCheck();
}

void HomeShellModel::refreshBoth(qint64 servicesMs, qint64 accountMs) {
  refreshServicesQuietly(servicesMs);
  spawnQuiet(_account(accountMs));
}

void HomeShellModel::refreshServicesQuietly(qint64 ms) { spawnQuiet(_services(ms)); }

// Without a callback the count is 0.
QCoro::Task<int> HomeShellModel::_services(qint64 ms) {
  if (!_d.refreshServices) co_return 0;
  QCoro::Task<int> refresh = _d.refreshServices();
  co_return co_await withTimeout(std::move(refresh), ms, QStringLiteral("services refresh"), _d.clock);
}

QCoro::Task<> HomeShellModel::_account(qint64 ms) {
  if (!_d.refreshAccount) co_return;
  QCoro::Task<> refresh = _d.refreshAccount();
  co_await withTimeout(std::move(refresh), ms, QStringLiteral("account refresh"), _d.clock);
}

// Makes at most two attempts, and a failure of either refresh repeats both. For example, if the
// account fails with status 500 while the services load, ok is false and both run again after
// kSecondTryAfterMs; a 401 ends the loop without a retry.
QCoro::Task<> HomeShellModel::backgroundRefresh() {
  const std::weak_ptr<int> alive = _alive;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      co_await sleepFor(kSecondTryAfterMs, _d.clock);
      if (alive.expired()) co_return;
    }
    if (!_shown) co_return;
    // Started first and awaited last: both refreshes run together.
    QCoro::Task<int> services = _services(kStartServicesMs);
    bool ok = true;
    bool endSignIn = false;
    try {
      co_await _account(kStartAccountMs);
    } catch (const ApiError& e) {
      wlog(QStringLiteral("me: %1 %2").arg(e.status).arg(e.error));
      endSignIn = e.signedOut || e.status == 401;
      ok = false;
    } catch (...) {
      wlog(QStringLiteral("me: ") + errorText(std::current_exception()));
      ok = false;
    }
    if (alive.expired()) co_return;
    if (endSignIn) {
      // Dropping the token raises the sign-out, which brings the sign-in screen.
      if (_d.tokenHeld && _d.tokenHeld()) {
        if (_d.clearToken) _d.clearToken();
      }
      co_return;
    }
    try {
      const int count = co_await std::move(services);
      if (alive.expired()) co_return;
      // The server list may be null, which is logged as 0.
      const auto servers = _d.vpn.servers();
      wlog(QStringLiteral("services: %1, servers %2").arg(count).arg(servers ? servers->size() : 0));
    } catch (...) {
      if (alive.expired()) co_return;
      wlog(QStringLiteral("services: ") + errorText(std::current_exception()));
      ok = false;
    }
    if (ok) co_return;
  }
}

void HomeShellModel::signedOut() { spawnQuiet(signOutFlow()); }

// Runs once: the flag turns later calls away and also stops start() from installing its hooks.
// signInNeeded comes only after both caches have finished clearing.
QCoro::Task<> HomeShellModel::signOutFlow() {
  if (_signOutHandled) co_return;
  _signOutHandled = true;
  const std::weak_ptr<int> alive = _alive;
  _timer.stop();
  // The disconnect is not awaited, so a slow one does not hold back the sign-in screen.
  spawnQuiet(withTimeout(_d.vpn.signOut(), kSignOutMs, QStringLiteral("disconnect on sign-out"), _d.clock));
  // Both caches go together; a failure of one does not keep the other.
  // The clear starts before the first suspension, so the pointer is not read after it.
  auto cleared = [](const std::function<QCoro::Task<>()>* clear) -> QCoro::Task<> {
    if (!*clear) co_return;
    try {
      co_await (*clear)();
    } catch (...) {
    }
  };
  QCoro::Task<> services = cleared(&_d.clearServices);
  QCoro::Task<> account = cleared(&_d.clearAccount);
  co_await std::move(services);
  co_await std::move(account);
  if (alive.expired() || !_shown) co_return;
  emit signInNeeded();
}

void HomeShellModel::importFile(const QString& path) { spawnQuiet(importFlow(path)); }

// The path is taken by value because the coroutine can outlive the caller's string.
QCoro::Task<> HomeShellModel::importFlow(QString path) {
  const std::weak_ptr<int> alive = _alive;
  try {
    // Read again here: the file may have changed since it was handed over.
    const QByteArray bytes = _d.readFile ? _d.readFile(path) : FileOpen::read(path);
    const QPair<QString, int> made = co_await _d.local.importBytes(LocalServices::fileNameOf(path), bytes);
    if (alive.expired()) co_return;
    // back() on an empty list is undefined, hence the check before the last item's id is read.
    if (_d.localChanged && !_d.local.items().empty()) _d.localChanged(jsonInt(*_d.local.items().back(), "id"));
    setTab(Servers);
    if (_d.setServersTab) _d.setServersTab(QStringLiteral("wg"));
    const QString skipped = _d.local.skippedNote();
    if (_shown) toast(t().wgImported(faDigits(made.second)) + (skipped.isEmpty() ? QString() : QLatin1Char('\n') + skipped));
  } catch (const ImportError& e) {
    if (!alive.expired()) toast(e.message());
  } catch (...) {
    wlog(QStringLiteral("import file: ") + errorText(std::current_exception()));
    if (!alive.expired()) toast(t().importFailed());
  }
}

void HomeShellModel::openBuy() { emit buyRequested(); }

// Tries the installed app's link scheme first and falls back to the web address when that returns
// false or throws.
void HomeShellModel::openBot() {
  const auto open = [this](const QUrl& url) {
    try {
      return _d.openUrl ? _d.openUrl(url) : QDesktopServices::openUrl(url);
    } catch (...) {
      return false;
    }
  };
  if (open(QUrl(QStringLiteral("tg://resolve?domain=") + kBot))) return;
  open(QUrl(QStringLiteral("https://%1/%2").arg(settings::tgLinkHost(), kBot)));
}

void HomeShellModel::openSite(const QString& page, std::optional<qint64> amount) { spawnQuiet(openSiteFlow(page, amount)); }

// The plain address is built first, so a missing, failing or non-https webLink result still leaves
// something to open.
QCoro::Task<> HomeShellModel::openSiteFlow(QString page, std::optional<qint64> amount) {
  const std::weak_ptr<int> alive = _alive;
  const QString host = _d.webHost ? _d.webHost() : settings::mainDomain();
  QString address = QStringLiteral("https://%1/app#/%2").arg(host, page);
  // An amount of 500 adds "?amount=500" after the "#", so it belongs to the fragment, which the
  // browser keeps for the page and does not send to the server.
  if (amount) address += QStringLiteral("?amount=%1").arg(*amount);
  if (_d.webLink) {
    try {
      QCoro::Task<QString> link = _d.webLink(page, amount);
      const QString url = co_await std::move(link);
      if (url.startsWith(QLatin1String("https://"))) address = url;
    } catch (...) {
      // The plain address still opens the page.
    }
  }
  if (alive.expired()) co_return;
  try {
    if (_d.openUrl)
      _d.openUrl(QUrl(address));
    else
      QDesktopServices::openUrl(QUrl(address));
  } catch (...) {
  }
}

void HomeShellModel::toast(const QString& text) {
  if (_d.toast)
    _d.toast(text);
  else
    Feedback::I().toast(text);
}

}  // namespace kestro
