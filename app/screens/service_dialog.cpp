/*
 * Runs the dialog about a missing or stuck service as one coroutine: helperMissing() opens it,
 * suspends on a Deferred, and resumes when answer() or dismiss() resolves that through close(). It
 * then either switches to proxy-only mode or starts the elevated install and polls until the
 * service answers. The properties change along the way, with changed() telling the view to read
 * them again.
 */
#include "screens/service_dialog.h"

#include <QCoreApplication>

#include "l10n/lang.h"
#include "engine/service_client.h"
#include "kit/log.h"
#include "os/native.h"
#include "os/service_paths.h"
#include "vpn.h"

namespace kestro {

namespace {
constexpr int kPolls = 60;
constexpr qint64 kPollMs = 1000;
}  // namespace

ServiceDialog::ServiceDialog() : ServiceDialog(Deps{}) {}

ServiceDialog::ServiceDialog(Deps deps, QObject* parent) : QObject(parent), _d(std::move(deps)) {
  // "Proxy only" changes the running runner's mode, not just the preference.
  if (!_d.setProxyOnly) _d.setProxyOnly = [](bool on) { return Vpn::I().core().setProxyOnly(on); };
  if (!_d.elevate) _d.elevate = [](const QString& program) { return runAsAdmin(program.toStdString()); };
  if (!_d.installed) _d.installed = []() { return ServiceClient::I().installed(); };
}

ServiceDialog& ServiceDialog::I() {
  static auto* dialog = new ServiceDialog;  // never freed
  return *dialog;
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
  // The pending answer is copied out and the state cleared before resolving, because resolving can
  // resume helperMissing() and a new dialog may then be opened. A second answer finds _answer
  // empty and is ignored.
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
  // This has to come before _answer is replaced, or the earlier caller would wait for good; it
  // gets no choice and returns false.
  dismiss();  // a dialog still open from an earlier failure gives way
  Deferred<std::optional<QString>> answered;
  _answer = answered;
  _stuck = stuck;
  _open = true;
  emit changed();
  const std::optional<QString> choice = co_await answered;

  if (choice == QLatin1String("proxy")) {
    co_await _d.setProxyOnly(true);
    show(screen, t().proxyOnlyToast());
    co_return true;
  }
  // Without its screen an install is not started, whereas the proxy choice above is carried out
  // regardless and only its toast is dropped.
  if (choice != QLatin1String("install") || !screen) co_return false;

  // The same command installs a missing service and repairs a stuck one.
  if (!_d.elevate(serviceProgram())) {
    wlog(QStringLiteral("helper: install not started"));
    show(screen, t().installDenied());
    co_return false;
  }
  _installing = true;
  _polls = 0;
  emit changed();
  bool up = false;
  // Each round sleeps first, so the first check comes after 1 s and the wait ends after 60 checks,
  // a minute plus the time the checks take. If the third check succeeds, _polls is 3.
  for (int i = 0; i < kPolls && !up; ++i) {
    co_await sleepFor(kPollMs, _d.clock);
    up = co_await _d.installed();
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
