/*
 * Asks the user what to do when the helper service is missing or stuck, and carries out the
 * answer. helperMissing() publishes the dialog state through changed() and suspends; answer() or
 * dismiss() resumes it by way of close(). The coroutine then switches to proxy-only mode, or
 * starts the service program elevated and polls until it is installed. Its outside effects go
 * through hooks, for which setHooks() supplies defaults.
 */
#include "win/helper_dialog.h"

#include <QCoreApplication>

#include "kit/prefs.h"
#include "lang.h"
#include "win/helper.h"
#include "win/log.h"
#include "win/native.h"
#include "win/service_paths.h"

namespace kestro {

namespace {
constexpr int kPolls = 60;
constexpr qint64 kPollMs = 1000;
}  // namespace

HelperDialog::HelperDialog(Hooks hooks, QObject* parent) : QObject(parent) { setHooks(std::move(hooks)); }

HelperDialog& HelperDialog::I() {
  // Allocated once without a parent, so static destruction at exit does not touch it.
  static auto* dialog = new HelperDialog();
  return *dialog;
}

void HelperDialog::setHooks(Hooks hooks) {
  _hooks = std::move(hooks);
  // Each empty hook gets its default here, which lets helperMissing() call all three without
  // checking them.
  if (!_hooks.setProxyOnly)
    _hooks.setProxyOnly = [](bool on) -> QCoro::Task<> { co_await Prefs::I().setFlag(QStringLiteral("proxy_only"), on); };
  if (!_hooks.elevate) _hooks.elevate = [](const QString& program) { return runAsAdmin(program.toStdString()); };
  if (!_hooks.installed) _hooks.installed = []() { return Helper::installed(); };
}

void HelperDialog::setProxyOnlyHook(std::function<QCoro::Task<>(bool)> hook) {
  // Starts from the current hooks so the other two are kept; passing an empty function brings back
  // the default.
  Hooks hooks = _hooks;
  hooks.setProxyOnly = std::move(hook);
  setHooks(std::move(hooks));
}

QString HelperDialog::serviceProgram() {
  return QCoreApplication::applicationDirPath() + QLatin1Char('/') + serviceProgramName();
}

QString HelperDialog::title() const { return _stuck ? t().helperStuckTitle() : t().helperTitle(); }
QString HelperDialog::body() const { return _stuck ? t().helperStuckInfo() : t().helperInfo(); }
QString HelperDialog::proxyText() const { return t().connectProxyOnly(); }
QString HelperDialog::installText() const { return _stuck ? t().repairHelper() : t().installHelper(); }

void HelperDialog::answer(const QString& choice) {
  if (choice == QLatin1String("proxy") || choice == QLatin1String("install"))
    close(choice);
  else
    close(std::nullopt);
}

void HelperDialog::dismiss() { close(std::nullopt); }

void HelperDialog::close(std::optional<QString> choice) {
  if (!_answer) return;
  // The pending answer is taken out and the state cleared before anyone is told. A slot or the
  // resumed coroutine may then call close() again, which finds nothing pending, or open a new
  // dialog whose answer is not wiped.
  auto pending = *_answer;
  _answer.reset();
  _open = false;
  emit changed();
  pending.resolve(std::move(choice));
}

void HelperDialog::show(QPointer<QObject> screen, const QString& text) {
  if (screen) emit toast(text);
}

QCoro::Task<bool> HelperDialog::helperMissing(QObject* screenObject, bool stuck) {
  // Becomes null if the screen is destroyed during one of the waits below; show() then drops its
  // toast.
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
  // Reached with "install" or no choice at all. Installing needs the screen to be still there,
  // whereas the proxy branch above runs without it.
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
  // Each round sleeps first, then asks. If the third poll succeeds, _polls is 3 and the log says 3
  // s, not counting the time the checks themselves took.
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

QCoro::Task<bool> helperMissing(QObject* screen, bool stuck) { return HelperDialog::I().helperMissing(screen, stuck); }

}  // namespace kestro
