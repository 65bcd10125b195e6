#include "screens/service_dialog.h"

#include <QCoreApplication>

#include "kit/prefs.h"
#include "l10n/lang.h"
#include "engine/service_client.h"
#include "kit/log.h"
#include "os/native.h"
#include "os/service_paths.h"

namespace kestro {

namespace {
constexpr int kPolls = 60;
constexpr qint64 kPollMs = 1000;
}  // namespace

ServiceDialog::ServiceDialog(Hooks hooks, QObject* parent) : QObject(parent) { setHooks(std::move(hooks)); }

ServiceDialog& ServiceDialog::I() {
  static auto* dialog = new ServiceDialog();
  return *dialog;
}

void ServiceDialog::setHooks(Hooks hooks) {
  _hooks = std::move(hooks);
  if (!_hooks.setProxyOnly)
    _hooks.setProxyOnly = [](bool on) -> QCoro::Task<> { co_await Prefs::I().setFlag(QStringLiteral("proxy_only"), on); };
  if (!_hooks.elevate) _hooks.elevate = [](const QString& program) { return runAsAdmin(program.toStdString()); };
  if (!_hooks.installed) _hooks.installed = []() { return ServiceClient::installed(); };
}

void ServiceDialog::setProxyOnlyHook(std::function<QCoro::Task<>(bool)> hook) {
  Hooks hooks = _hooks;
  hooks.setProxyOnly = std::move(hook);
  setHooks(std::move(hooks));
}

QString ServiceDialog::serviceProgram() {
  return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QString::fromStdString(serviceProgramName());
}

QString ServiceDialog::title() const { return _stuck ? t().helperStuckTitle() : t().helperTitle(); }
QString ServiceDialog::body() const { return _stuck ? t().helperStuckInfo() : t().helperInfo(); }
QString ServiceDialog::proxyText() const { return t().connectProxyOnly(); }
QString ServiceDialog::installText() const { return _stuck ? t().repairHelper() : t().installHelper(); }

void ServiceDialog::answer(const QString& choice) {
  if (choice == QLatin1String("proxy") || choice == QLatin1String("install"))
    close(choice);
  else
    close(std::nullopt);
}

void ServiceDialog::dismiss() { close(std::nullopt); }

void ServiceDialog::close(std::optional<QString> choice) {
  if (!_answer) return;
  auto pending = *_answer;
  _answer.reset();
  _open = false;
  emit changed();
  pending.resolve(std::move(choice));
}

void ServiceDialog::show(QPointer<QObject> screen, const QString& text) {
  if (screen) emit toast(text);
}

QCoro::Task<bool> ServiceDialog::helperMissing(QObject* screenObject, bool stuck) {
  QPointer<QObject> screen(screenObject);
  dismiss();  // a dialog still open from an earlier failure gives way
  Deferred<std::optional<QString>> answered;
  _answer = answered;
  _stuck = stuck;
  _open = true;
  emit changed();
  const std::optional<QString> choice = co_await answered;

  if (choice == QLatin1String("proxy")) {
    co_await _hooks.setProxyOnly(true);
    show(screen, t().proxyOnlyToast());
    co_return true;
  }
  if (choice != QLatin1String("install") || !screen) co_return false;

  // The same command installs a missing service and repairs a stuck one.
  if (!_hooks.elevate(serviceProgram())) {
    wlog(QStringLiteral("helper: install not started"));
    show(screen, t().installDenied());
    co_return false;
  }
  _installing = true;
  _polls = 0;
  emit changed();
  bool up = false;
  for (int i = 0; i < kPolls && !up; ++i) {
    co_await sleepFor(kPollMs);
    up = co_await _hooks.installed();
    ++_polls;
  }
  _installing = false;
  emit changed();
  wlog(up ? QStringLiteral("helper: installed after %1 s").arg(_polls) : QStringLiteral("helper: no answer after install"));
  show(screen, up ? t().helperInstalled() : t().helperNoAnswer());
  co_return up;
}

QCoro::Task<bool> helperMissing(QObject* screen, bool stuck) { return ServiceDialog::I().helperMissing(screen, stuck); }

}  // namespace kestro
