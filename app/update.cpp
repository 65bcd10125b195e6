/*
 * Finds a newer build, downloads and verifies its installer, offers it and runs it. The timer, the
 * window's focus and the update link lead to check(), or straight to an offer or install when a
 * build is ready. _check() publishes the verified file through _setReady(), then _offerWin() asks
 * in the dialog, or sends a toast and leaves the offer in _deferred for the next focus. _install()
 * stores a marker before it runs the installer, and afterUpdate() reads it in the new build. Flags
 * keep checks and dialogs from overlapping.
 */
#include "update.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QWindow>
#include <vector>

#include "desktop.h"
#include "kit/log.h"
#include "l10n/lang.h"
#include "os/held_file.h"
#include "os/platform.h"
#include "settings_defaults.h"
#include "toasts.h"
#include "vpn.h"
#include "widgets/feedback.h"

namespace kestro {

namespace {

const QStringList kInstallerArgs{QStringLiteral("/SILENT"), QStringLiteral("/SUPPRESSMSGBOXES"), QStringLiteral("/NORESTART"),
                                 QStringLiteral("/RELAUNCH")};
// The link a toast carries; isUpdateLink() recognises it by its scheme and host.
const QString kUpdateLink = QStringLiteral("kestro://update");

// Opens the installer once, checks its hash through that handle and starts it from there:
// the file cannot be swapped between the check and the start.
QCoro::Task<int> runHeld(QString file, QString sha256, QStringList args, Clock* clock) {
  std::unique_ptr<os::HeldFile> held = os::HeldFile::open(file.toStdString());
  QCryptographicHash hash(QCryptographicHash::Sha256);
  // Read in pieces of 65,536 bytes, so the installer is not held in memory whole.
  std::vector<char> buffer(1 << 16);
  while (const std::size_t n = held->read(buffer.data(), buffer.size())) hash.addData(QByteArrayView(buffer.data(), qsizetype(n)));
  // toHex() writes lower case, so the expected hash must be lower case as well.
  if (QString::fromLatin1(hash.result().toHex()) != sha256)
    throw UpdateRefused(QStringLiteral("the installer changed since it was checked: ") + file);
  std::vector<std::string> argv;
  for (const QString& a : args) argv.push_back(a.toStdString());
  const std::unique_ptr<os::RunningProgram> program = held->start(argv);
  // Let go only after start() has returned: until then this handle ties the checked bytes to the
  // program being started.
  held.reset();
  std::optional<int> code = program->exitCode();
  // Polled with sleeps between, so the event loop keeps running while the installer works.
  while (!code) {
    co_await sleepFor(Updater::kExitPollMs, *clock);
    code = program->exitCode();
  }
  co_return *code;
}

// The outer trim skips leading blank lines and the inner one drops a carriage return: "\n Faster
// start\r\nFixes" gives "Faster start".
QString firstLine(const QString& text) {
  const QString trimmed = text.trimmed();
  return trimmed.section(QLatin1Char('\n'), 0, 0).trimmed();
}

}  // namespace

// ---------------------------------------------------------------- the dialog

UpdateOffer::UpdateOffer(QObject* parent) : QObject(parent) {
  // Its texts follow the language.
  connect(&Lang::I(), &Lang::codeChanged, this, &UpdateOffer::changed);
}

QCoro::Task<QString> UpdateOffer::ask(UpdateReady ready, bool forced) {
  // Only one question can be open: the earlier caller gets "later" and goes on instead of waiting
  // for ever.
  if (_answer) answer(QStringLiteral("later"));
  _ready = std::move(ready);
  _forced = forced;
  Deferred<QString> answered;
  // Both copies stand for the same answer: answer() resolves the stored one, and this coroutine
  // awaits the other.
  _answer = answered;
  emit changed();
  co_return co_await answered;
}

QString UpdateOffer::title() const { return _forced ? t().updateForced() : t().updateReady(); }

QString UpdateOffer::version() const {
  return _ready.versionName.isEmpty() ? QString() : t().appVersion(faDigits(_ready.versionName));
}

QString UpdateOffer::unsupported() const { return _forced ? t().updateUnsupported() : QString(); }

void UpdateOffer::answer(const QString& choice) {
  if (!_answer) return;
  Deferred<QString> answered = *_answer;
  // Cleared before the waiter is resolved, so a second click finds nothing to answer and a waiter
  // that asks again starts fresh.
  _answer.reset();
  emit changed();
  answered.resolve(choice);
}

void UpdateOffer::later() {
  // A forced offer cannot be put off here; it stays open until update() or a newer ask() answers
  // it.
  if (!_forced) answer(QStringLiteral("later"));
}

void UpdateOffer::update() { answer(QStringLiteral("update")); }

void UpdateOffer::dismissed() {
  // Closing the dialog counts as "later"; after update() has answered, this finds no open question
  // and does nothing.
  if (!_forced) answer(QStringLiteral("later"));
}

// ---------------------------------------------------------------- the updater

Updater::Updater() : Updater(Deps{}) {}

Updater::Updater(Deps deps) : _d(std::move(deps)), _timer(_d.clock) {
  // The title of a ready build is translated text, so a change of language must make the views
  // read it again.
  connect(&Lang::I(), &Lang::codeChanged, this, &Updater::readyChanged);
  if (_d.folder.isEmpty()) _d.folder = QDir::tempPath() + QStringLiteral("/Kestro-update");
  if (_d.build.isEmpty()) _d.build = QStringLiteral(KESTRO_BUILD_NUMBER);
  if (_d.version.isEmpty()) _d.version = QStringLiteral(KESTRO_VERSION);
  // With 0, any positive version code counts as newer.
  _buildNumber = _d.build.toLongLong();  // 0 when unreadable
  if (!_d.enabled) _d.enabled = update_check::enabledHere();
  if (!_d.connected) _d.connected = [] { return Vpn::I().connected(); };
  if (!_d.disconnect) _d.disconnect = [] { return Vpn::I().disconnect(); };
  if (!_d.reconnect) _d.reconnect = [] { return Vpn::I().connect(); };
  if (!_d.desktop) _d.desktop = &Desktop::I();
  if (!_d.inFront) {
    Desktop* desktop = _d.desktop;
    _d.inFront = [desktop](bool focused) {
      const QWindow* w = desktop->window();
      if (!w) return true;  // nothing to ask: as if in front
      // On a focus event the caller passes focused as true, which stands in for isActive(); a
      // hidden or minimized window is not in front either way.
      return w->isVisible() && !(w->windowStates() & Qt::WindowMinimized) && (focused || w->isActive());
    };
  }
  if (!_d.bringToFront) {
    Desktop* desktop = _d.desktop;
    _d.bringToFront = [desktop] { desktop->show(); };
  }
  if (!_d.toast) _d.toast = [](QString title, QString body, QString launch) { return Toasts::I().show(title, body, launch); };
  if (!_d.runInstaller) {
    Clock* clock = &_d.clock;
    _d.runInstaller = [clock](QString file, QString sha256, QStringList args) { return runHeld(file, sha256, args, clock); };
  }
  if (!_d.offer) {
    // Used when the caller brings no dialog object; it lives as long as the updater.
    _ownOffer = std::make_unique<UpdateOffer>();
    _d.offer = _ownOffer.get();
  }
}

Updater& Updater::I() {
  static Updater* updater = new Updater;  // never freed
  return *updater;
}

// The version code in the name, such as Kestro-Setup-125.exe for 125, lets _downloadWin() find an
// installer it fetched earlier.
QString Updater::installerName(qint64 versionCode) { return QStringLiteral("Kestro-Setup-%1.exe").arg(versionCode); }

bool Updater::isUpdateLink(const QUrl& link) {
  // Path and query are ignored; scheme and host decide.
  return link.scheme() == QLatin1String("kestro") && link.host() == QLatin1String("update");
}

QString Updater::readyVersion() const {
  if (!_ready) return QString();
  // Without a name the version code stands in, so a ready build has something to show.
  return _ready->versionName.isEmpty() ? QString::number(_ready->versionCode) : _ready->versionName;
}

QString Updater::readyTitle() const { return _ready ? t().versionReady(faDigits(readyVersion())) : QString(); }

QString Updater::readyNote() const { return _ready ? firstLine(_ready->changelogFa) : QString(); }

void Updater::_setReady(std::optional<UpdateReady> ready) {
  // Compared before the move below. The version code is left out, but the file name built by
  // installerName() carries it.
  const bool same = ready.has_value() == _ready.has_value() &&
                    (!ready || (ready->file == _ready->file && ready->versionName == _ready->versionName &&
                                ready->changelogFa == _ready->changelogFa && ready->sha256 == _ready->sha256));
  _ready = std::move(ready);
  if (!same) emit readyChanged();
}

void Updater::_message(const QString& text) {
  if (_d.message)
    _d.message(text);
  else
    Feedback::I().toast(text);
}

bool Updater::_paused(const QString& stored, qint64 versionCode, qint64 nowMs) {
  // `stored` is the text _offerWin() writes: the version code, a colon and the end of the pause in
  // milliseconds.
  return update_check::paused(stored, versionCode, nowMs);
}

std::optional<LatestBuild> Updater::_parse(const Json& answer, const Net& net, QString* why) {
  return update_check::parse(answer, net, why);
}

std::optional<QString> Updater::_sha256Of(const QString& path) {
  const QFileInfo info(path);
  // A link, a folder or an unreadable file yields none, which equals no expected hash, so callers
  // treat it as a mismatch.
  if (info.isSymLink() || !info.isFile()) return std::nullopt;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file)) return std::nullopt;
  return QString::fromLatin1(hash.result().toHex());
}

// ---- arming and triggers

void Updater::startWin() {
  if (_armed) return;
  // Set even where updates are off, so that line is logged once however often this is called.
  _armed = true;
  if (!enabled()) {
    wlog(QStringLiteral("update: off; on %1 updates come from the system's packages").arg(QString::fromStdString(os::platformName())));
    return;
  }
  Desktop& desktop = *_d.desktop;
  // Both hooks hold a bare `this`, so the updater must live as long as the desktop can call them.
  desktop.updateLinkHook = [this](const QUrl&) { _fromLink(); };
  desktop.updateFocusHook = [this] { onWinFocus(); };
  _timer.start(kEveryMs, [this] { spawnQuiet(check(true)); }, true);
  const std::optional<QUrl>& link = desktop.links().initial();
  // Started by an update link: _fromLink() checks at once, so the delayed first check is left out.
  if (link && isUpdateLink(*link)) {
    _fromLink();
    return;
  }
  // This one-off callback is not held by a member and may fire after the updater is gone, hence
  // the guard.
  const std::weak_ptr<int> alive = _alive;
  _d.clock.schedule(kFirstAfterMs, [this, alive] {
    if (!alive.expired()) spawnQuiet(check(true));
  });
}

void Updater::onWinFocus() {
  if (!enabled()) return;
  if (_ready && _deferred) {
    const auto [code, forced] = *_deferred;
    // Taken out before the offer starts, so another focus event does not bring the same offer
    // twice.
    _deferred.reset();
    spawnQuiet(_offerWin(*_ready, code, forced, true));
    return;
  }
  spawnQuiet(check());
}

void Updater::_fromLink() {
  if (!enabled()) return;
  _d.bringToFront();
  if (_ready) {
    // The user has already asked for the update, so the next focus must not ask again.
    _deferred.reset();
    spawnQuiet(_install(*_ready));
    return;
  }
  // Nothing is downloaded yet: the wish to install is passed along, and _check() acts on it once
  // the file is ready.
  spawnQuiet(check(true, true));
}

void Updater::installReady() {
  if (_ready) spawnQuiet(_install(*_ready));
}

// ---- the check

QCoro::Task<> Updater::check(bool launch, bool installNow) {
  if (!enabled()) co_return;
  // Noted before the busy test, so a check already under way picks the wish up when its download
  // ends.
  if (installNow) _installPending = true;
  // A second check could also clear the download folder while the dialog offers a file from it.
  if (_checking || _dialogOpen) co_return;
  _checking = true;
  const std::weak_ptr<int> alive = _alive;
  try {
    co_await _check(launch);
  } catch (...) {
    // Quietly: the next scheduled check tries again.
  }
  // Cleared after a failure too, or no later check would run.
  if (!alive.expired()) _checking = false;
}

QCoro::Task<> Updater::_check(bool launch) {
  const std::weak_ptr<int> alive = _alive;
  const qint64 now = _d.clock.nowMs();
  // Launch checks skip this limit; the others end here if the last one began less than kThrottleMs
  // ago.
  if (!launch && now - _d.prefs.get(keys::updateCheckedAt) < kThrottleMs) co_return;
  // Stored before the request, so a failed request counts against the limit as well.
  co_await _d.prefs.set(keys::updateCheckedAt, now);
  const Json answer = co_await _d.api.windowsLatest();
  if (alive.expired()) co_return;
  _d.net.net.load();
  QString why;
  const std::optional<LatestBuild> latest = _parse(answer, _d.net.net, &why);
  if (!latest) {
    wlog(QStringLiteral("update: answer not used: ") + why);
    co_return;
  }
  if (_buildNumber >= latest->versionCode) co_return;
  // Downloaded and verified before anything is asked, so a "yes" can start the installer at once.
  const std::optional<QString> file = co_await _downloadWin(latest->exeUrl, latest->versionCode, latest->sha256);
  if (alive.expired() || !file) co_return;
  const UpdateReady ready{*file, latest->versionName, latest->changelogFa, latest->versionCode, latest->sha256};
  // Published before the offer, so the views and installReady() have the build even if the offer
  // is paused or put off.
  _setReady(ready);
  if (!_nav) co_return;
  if (_installPending) {
    // Cleared before the wait, so one wish leads to one install.
    _installPending = false;
    co_await _install(ready);
    co_return;
  }
  // With a minimum of 125, build 120 is forced and build 125 is not; without a minimum nothing is
  // forced.
  const bool forced = latest->minSupported && _buildNumber < *latest->minSupported;
  co_await _offerWin(ready, latest->versionCode, forced);
}

QCoro::Task<Updater::Verdict> Updater::probe() {
  co_return co_await update_check::probe({.api = _d.api, .net = _d.net.net, .prefs = _d.prefs, .clock = _d.clock},
                                         _buildNumber, enabled());
}

// ---- the download

QCoro::Task<std::optional<QString>> Updater::_downloadWin(QUrl url, qint64 versionCode, QString sha256) {
  try {
    os::makePrivateFolder(QDir::toNativeSeparators(_d.folder).toStdString());
  } catch (...) {
    wlog(QStringLiteral("update: ") + errorText(std::current_exception()));
    co_return std::nullopt;
  }
  const QString target = _d.folder + QLatin1Char('/') + installerName(versionCode);
  // A file left by an earlier check is reused only when its hash matches, which saves the
  // download.
  if (QFileInfo::exists(target) && _sha256Of(target) == sha256) co_return target;
  // Another version's installer, a broken one, a partial download: all go.
  for (const QFileInfo& entry : QDir(_d.folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
    QFile::remove(entry.absoluteFilePath());
  // Written under another name and renamed after the hash check, so the final name is given only
  // to a complete, matching file.
  const QString part = target + QStringLiteral(".part");
  const std::optional<QString> written = co_await _fetch(url, part);
  if (!written) co_return std::nullopt;
  if (_sha256Of(part) != sha256) {
    wlog(QStringLiteral("update: the download of %1 does not match its SHA-256").arg(versionCode));
    QFile::remove(part);
    co_return std::nullopt;
  }
  // QFile::rename() does not replace an existing file; the clearing above has made room for the
  // target.
  if (!QFile::rename(part, target)) {
    QFile::remove(part);
    co_return std::nullopt;
  }
  co_return target;
}

QCoro::Task<std::optional<QString>> Updater::_fetch(QUrl url, QString part) {
  auto client = std::make_shared<NetClient>(_d.net);
  client->tryTimeout = kHeadMs;
  HttpRequest request(url);
  request.headers << qMakePair(QByteArray("User-Agent"), _d.api.userAgent().toUtf8());
  request.sameHostRedirects = true;
  const qint64 max = _d.maxDownloadBytes;
  bool done = false;
  try {
    QCoro::Task<HttpResponse> sending = client->send(std::move(request));
    const QString what = QStringLiteral("update download");
    // This limit covers the wait for the response object. The body has an inactivity limit
    // instead, so a slow but steady download may take longer.
    HttpResponse response = co_await withTimeout(std::move(sending), kHeadMs, what, _d.clock);
    if (response.status() != 200) throw KestroError(QStringLiteral("status %1").arg(response.status()));
    bool announced = false;
    const qint64 length = response.header("content-length").trimmed().toLongLong(&announced);
    // An early refusal only: the length may be missing or unreadable, and the running total below
    // holds the limit in that case.
    if (announced && length > max) throw KestroError(QStringLiteral("%1 bytes announced, more than %2").arg(length).arg(max));
    QFile file(part);
    // A new file only: nothing that was put there before (a link among it) is written through.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) throw KestroError(QStringLiteral("cannot write ") + part);
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    response.setInactivityTimeout(_d.inactivityMs);
    qint64 total = 0;
    for (;;) {
      std::optional<QByteArray> piece = co_await response.next();
      if (!piece) break;
      total += piece->size();
      // Tested before the write: with a limit of 100 and pieces of 60 and 50, the second makes 110
      // and is not written.
      if (total > max) throw KestroError(QStringLiteral("more than %1 bytes").arg(max));
      if (file.write(*piece) != piece->size()) throw KestroError(QStringLiteral("cannot write ") + part);
    }
    // Buffered data may fail to reach the disk only now, so this comes before the download counts
    // as done.
    if (!file.flush()) throw KestroError(QStringLiteral("cannot write ") + part);
    file.close();
    done = true;
  } catch (...) {
    wlog(QStringLiteral("update: download: ") + errorText(std::current_exception()));
  }
  client->close(true);
  if (!done) {
    // The QFile was local to the try block and is closed by now; Windows would not delete it while
    // open.
    QFile::remove(part);
    co_return std::nullopt;
  }
  co_return part;
}

// ---- the offer and the install

QCoro::Task<> Updater::_offerWin(UpdateReady ready, qint64 versionCode, bool forced, bool focused) {
  const std::weak_ptr<int> alive = _alive;
  // Forced offers pass by both pauses, this one and the toast's.
  if (!forced && _paused(_d.prefs.get(keys::updateLater), versionCode, _d.clock.nowMs())) co_return;
  bool front = true;
  try {
    front = _d.inFront(focused);
  } catch (...) {
    // If the window's state cannot be told, the offer is made now instead of being put off.
    front = true;
  }
  if (!front) {
    // Kept before the toast's pause is tested, so the offer waits for the next focus even when no
    // new toast is shown.
    _deferred = std::make_pair(versionCode, forced);
    if (!forced && _paused(_d.prefs.get(keys::updateToasted), versionCode, _d.clock.nowMs())) co_return;
    const QString toasted = QStringLiteral("%1:%2").arg(versionCode).arg(_d.clock.nowMs() + kPauseMs);
    // Stored before the toast is sent, so a toast that fails is not repeated until the pause ends.
    co_await _d.prefs.set(keys::updateToasted, toasted);
    const QString version = ready.versionName.isEmpty() ? QString::number(versionCode) : ready.versionName;
    QCoro::Task<bool> shown = _d.toast(t().updateToastTitle(), t().updateToastBody(faDigits(version)), kUpdateLink);
    co_await std::move(shown);
    co_return;
  }
  // Tested here, after the front check, because a dialog may be open from another path; the flag
  // is then set before the wait to keep others out.
  if (!_nav || _dialogOpen) co_return;
  _dialogOpen = true;
  const QString answer = co_await _dialog(ready, forced);
  if (alive.expired()) co_return;
  _dialogOpen = false;
  if (answer == QLatin1String("later")) {
    const QString later = QStringLiteral("%1:%2").arg(versionCode).arg(_d.clock.nowMs() + kPauseMs);
    co_await _d.prefs.set(keys::updateLater, later);
  }
}

QCoro::Task<QString> Updater::_dialog(UpdateReady ready, bool forced) {
  QString answer = co_await _d.offer->ask(ready, forced);
  // Spawned, not awaited: the dialog's flag can then clear while the installer runs.
  if (answer == QLatin1String("update")) spawnQuiet(_install(ready));
  co_return answer;
}

QCoro::Task<> Updater::_install(UpdateReady ready) {
  const std::weak_ptr<int> alive = _alive;
  // Read before the tunnel is taken down; both the marker and the reconnect after a failed start
  // depend on it.
  const bool wasConnected = _d.connected();
  const QString installing = QStringLiteral("%1:%2:%3")
                                 .arg(_buildNumber)
                                 .arg(wasConnected ? QStringLiteral("true") : QStringLiteral("false"))
                                 .arg(_d.clock.nowMs());
  // Stored before the installer starts, as that may end this process. Build 120 with the tunnel up
  // gives "120:true:" and the time in milliseconds.
  co_await _d.prefs.set(keys::updateInstalling, installing);
  if (wasConnected) {
    try {
      // A failure to disconnect does not hold the update back.
      co_await _d.disconnect();
    } catch (...) {
    }
  }
  if (alive.expired()) co_return;
  _message(t().installingUpdate());
  bool changed = false;
  try {
    QCoro::Task<int> run = _d.runInstaller(ready.file, ready.sha256, kInstallerArgs);
    // Coming back from this wait counts as not updated whatever the exit code, since a successful
    // installer replaces this process.
    const int code = co_await std::move(run);
    wlog(QStringLiteral("update: installer exit %1").arg(code));
  } catch (const UpdateRefused& e) {
    wlog(QStringLiteral("update: ") + e.message());
    // Set for a hash mismatch alone; after other failures the file stays and can be tried again.
    changed = true;
  } catch (...) {
    wlog(QStringLiteral("update: ") + errorText(std::current_exception()));
  }
  // Still running: the installer did not take over.
  if (alive.expired()) co_return;
  if (changed) {
    // A file that no longer is what was checked is not offered again; the next check fetches anew.
    QFile::remove(ready.file);
    // A newer build may have become ready during the wait; only the entry for this file is
    // withdrawn.
    if (_ready && _ready->file == ready.file) _setReady(std::nullopt);
  }
  // Left in place, the marker could make a later start look like the first one after an update.
  co_await _d.prefs.remove(keys::updateInstalling);
  _message(t().updateNotStarted());
  // The tunnel went down for an update that did not happen: it comes back.
  if (wasConnected && !_d.connected()) {
    try {
      const std::optional<QString> failed = co_await _d.reconnect();
      // A non-empty text from the reconnect is its failure; none or an empty one counts as
      // success.
      if (failed && !failed->isEmpty()) wlog(QStringLiteral("update: reconnect failed: ") + *failed);
    } catch (...) {
      wlog(QStringLiteral("update: reconnect failed: ") + errorText(std::current_exception()));
    }
  }
}

QCoro::Task<std::optional<AfterUpdate>> Updater::afterUpdate() {
  const std::optional<QString> stored = _d.prefs.find(keys::updateInstalling);
  if (!stored) co_return std::nullopt;
  // Read once: whatever it says, it does not apply to a later run.
  co_await _d.prefs.remove(keys::updateInstalling);
  const QStringList parts = stored->split(QLatin1Char(':'));
  // Exactly the three parts _install() writes; any other shape is ignored.
  if (parts.size() != 3) co_return std::nullopt;
  bool buildOk = false, timeOk = false;
  const qint64 oldBuild = parts[0].toLongLong(&buildOk);
  const qint64 at = parts[2].toLongLong(&timeOk);
  // The marker counts only if the build has grown and little time has passed: "120:true:" with a
  // recent time gives a reconnect in build 125, but nothing in build 120.
  if (!buildOk || !timeOk || oldBuild >= _buildNumber || _d.clock.nowMs() - at >= kReconnectWithinMs) co_return std::nullopt;
  wlog(QStringLiteral("update: now %1, reconnect %2").arg(_d.version, parts[1]));
  co_return AfterUpdate{_d.version, parts[1] == QLatin1String("true")};
}

}  // namespace kestro
