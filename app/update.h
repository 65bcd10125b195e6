#pragma once
// The self-update of the Windows app: it asks the backend for the latest Windows build,
// downloads the installer in the background into a folder of this user alone in the temporary
// folder, checks it against the SHA-256 the backend announced, and offers it (a dialog while
// the window is in front, a desktop toast when it is not, the card on the servers screen).
// Installing runs the installer silently; the new app reconnects when the tunnel was up.
//
// On Linux updates come from the system's packages: there the updater is off (it says so once
// in the log), while probe() still reads what the backend offers.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "api.h"
#include "update_check.h"
#include "kit/async.h"
#include "kit/clock.h"
#include "kit/prefs.h"
#include "net.h"

namespace kestro {

class Desktop;

// The downloaded, verified update.
struct UpdateReady {
  QString file;         // the installer's path
  QString versionName;  // empty when the backend sent none
  QString changelogFa;  // empty when none
  qint64 versionCode = 0;
  QString sha256;  // checked again right before the installer starts
};

// What this run knows after an update (the connect screen shows it and reconnects).
struct AfterUpdate {
  QString version;            // the version just installed
  bool wasConnected = false;  // the app was connected when the update began
};


// The offer dialog: its texts and its two answers. The updater asks it; the view binds to it.
class UpdateOffer : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the updater's dialog")
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(bool forced READ forced NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  // "Kestro 1.2.0", empty without a version name.
  Q_PROPERTY(QString version READ version NOTIFY changed)
  Q_PROPERTY(QString changelog READ changelog NOTIFY changed)
  // The forced offer's reason; empty otherwise.
  Q_PROPERTY(QString unsupported READ unsupported NOTIFY changed)

 public:
  explicit UpdateOffer(QObject* parent = nullptr);

  // Shows the dialog; "later" or "update" once answered. A second ask while one is open
  // answers the first with "later".
  QCoro::Task<QString> ask(UpdateReady ready, bool forced);

  bool open() const { return _answer.has_value(); }
  bool forced() const { return _forced; }
  QString title() const;
  QString version() const;
  QString changelog() const { return _ready.changelogFa; }
  QString unsupported() const;

  Q_INVOKABLE void later();
  Q_INVOKABLE void update();
  // Closed by tapping outside or going back: "later", which a forced dialog does not allow.
  Q_INVOKABLE void dismissed();

 signals:
  void changed();

 private:
  void answer(const QString& choice);
  UpdateReady _ready;
  bool _forced = false;
  std::optional<Deferred<QString>> _answer;
};

class Updater : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the process updater, from Screens")
  // The update card (servers screen) shows while an update is ready.
  Q_PROPERTY(bool hasReady READ hasReady NOTIFY readyChanged)
  Q_PROPERTY(QString readyVersion READ readyVersion NOTIFY readyChanged)
  // "Version 1.2.0 is ready", in the language's digits.
  Q_PROPERTY(QString readyTitle READ readyTitle NOTIFY readyChanged)
  // The first line of the change log.
  Q_PROPERTY(QString readyNote READ readyNote NOTIFY readyChanged)
  Q_PROPERTY(UpdateOffer* offer READ offer CONSTANT)

 public:
  static constexpr qint64 kThrottleMs = 1'800'000;
  static constexpr qint64 kEveryMs = 1'800'000;
  static constexpr qint64 kFirstAfterMs = 5'000;
  static constexpr qint64 kCheckMs = 20'000;
  static constexpr qint64 kCheckTryMs = 9'000;
  // The download: until the answer's head, and the longest silence of its body.
  static constexpr qint64 kHeadMs = 30'000;
  static constexpr qint64 kInactivityMs = 30'000;
  // Installers are tens of megabytes; a larger answer is refused before or while it is read.
  static constexpr qint64 kMaxDownloadBytes = qint64(256) << 20;
  static constexpr qint64 kPauseMs = 14'400'000;
  static constexpr qint64 kReconnectWithinMs = 1'800'000;
  // How often a running installer is asked whether it ended.
  static constexpr qint64 kExitPollMs = 250;

  struct Deps {
    Api& api = Api::I();
    Prefs& prefs = Prefs::I();
    Clock& clock = Clock::I();
    // The download's transport.
    NetClient::Deps net;
    // The update folder; empty: "Kestro-update" in the temporary folder.
    QString folder;
    // This build's number and version; empty: the build's own.
    QString build;
    QString version;
    // Whether updates are this app's to make; none: only on Windows.
    std::optional<bool> enabled;
    qint64 maxDownloadBytes = kMaxDownloadBytes;
    qint64 inactivityMs = kInactivityMs;
    // The tunnel; none: the controller's.
    std::function<bool()> connected;
    std::function<QCoro::Task<>()> disconnect;
    // Brings the tunnel back after an installer that did not take over; none: the controller's
    // connect. A text when it failed.
    std::function<QCoro::Task<std::optional<QString>>()> reconnect;
    // Whether the window is in front (visible, not minimized and focused, or `focused`);
    // none: the desktop's window, and a window that cannot be asked counts as in front.
    std::function<bool(bool focused)> inFront;
    // Brings the window to the front; none: the desktop's.
    std::function<void()> bringToFront;
    // A desktop toast whose click opens the launch link; none: Toasts.
    std::function<QCoro::Task<bool>(QString title, QString body, QString launch)> toast;
    // An in-app message; none: Feedback.
    std::function<void(const QString&)> message;
    // Starts the installer once the file still has that SHA-256 and waits for it to end;
    // its exit code. Throws UpdateRefused for a file that changed, NativeError when it could
    // not be started. None: a held file of the native layer.
    std::function<QCoro::Task<int>(QString file, QString sha256, QStringList args)> runInstaller;
    // Where the link and focus hooks go and the start link comes from; none: the process's.
    Desktop* desktop = nullptr;
    // The dialog; none: one of its own.
    UpdateOffer* offer = nullptr;
  };

  // Why an update is or is not offered (kestro-cli update check).
  using Verdict = UpdateVerdict;

  Updater();
  explicit Updater(Deps deps);
  // The process updater, created on first use and never freed.
  static Updater& I();

  bool enabled() const { return *_d.enabled; }
  const std::optional<UpdateReady>& ready() const { return _ready; }
  bool hasReady() const { return _ready.has_value(); }
  QString readyVersion() const;
  QString readyTitle() const;
  QString readyNote() const;
  UpdateOffer* offer() const { return _d.offer; }
  QString folder() const { return _d.folder; }
  qint64 build() const { return _buildNumber; }
  bool checking() const { return _checking; }
  bool dialogOpen() const { return _dialogOpen; }
  bool installPending() const { return _installPending; }
  // The offer held back while the app was not in front: its version code and forced flag.
  std::optional<std::pair<qint64, bool>> deferred() const { return _deferred; }

  // The root view that dialogs and in-app messages appear on; checks that need it do nothing
  // without one.
  Q_INVOKABLE void setNav(QObject* root) { _nav = root; }

  // Once per run, from the start: the link and focus hooks, the periodic check, and the first
  // check 5 s after start (or at once for a start by kestro://update). Off: one log line.
  void startWin();
  // One check; see the class comment. `launch` skips the 30-minute throttle; `installNow`
  // installs once the update is ready.
  QCoro::Task<> check(bool launch = false, bool installNow = false);
  // The window got the focus: a deferred offer is made now, else a (throttled) check.
  void onWinFocus();
  // A kestro://update link: the window comes forward; a ready update installs, else a check
  // that installs.
  void _fromLink();
  // The card's button.
  Q_INVOKABLE void installReady();
  // What the previous run left before its installer started; none when this run does not
  // follow an update. Called once by the connect screen.
  QCoro::Task<std::optional<AfterUpdate>> afterUpdate();
  // What the backend offers and whether this app would take it; nothing is downloaded.
  QCoro::Task<Verdict> probe();

  // The steps, for tests.
  QCoro::Task<> _install(UpdateReady ready);
  QCoro::Task<> _offerWin(UpdateReady ready, qint64 versionCode, bool forced, bool focused = false);
  QCoro::Task<QString> _dialog(UpdateReady ready, bool forced);
  QCoro::Task<std::optional<QString>> _downloadWin(QUrl url, qint64 versionCode, QString sha256);
  // The answer of GET /app/windows/latest when it can be used: `why` says what is wrong.
  static std::optional<LatestBuild> _parse(const Json& answer, const Net& net, QString* why = nullptr);
  // "CODE:UNTIL" pauses this version while UNTIL lies ahead.
  static bool _paused(const QString& stored, qint64 versionCode, qint64 nowMs);
  // The SHA-256 of a file in lower-case hexadecimal, read as a stream; none when it cannot
  // be read or is not a regular file.
  static std::optional<QString> _sha256Of(const QString& path);
  // The installer's file name for a version.
  static QString installerName(qint64 versionCode);
  // The kestro://update link's host.
  static bool isUpdateLink(const QUrl& link);
  void _setReady(std::optional<UpdateReady> ready);

 signals:
  void readyChanged();

 private:
  QCoro::Task<> _check(bool launch);
  QCoro::Task<std::optional<QString>> _fetch(QUrl url, QString part);
  void _message(const QString& text);

  Deps _d;
  qint64 _buildNumber = 0;
  std::unique_ptr<UpdateOffer> _ownOffer;
  std::optional<UpdateReady> _ready;
  bool _checking = false;
  bool _dialogOpen = false;
  bool _installPending = false;
  std::optional<std::pair<qint64, bool>> _deferred;
  bool _armed = false;
  QPointer<QObject> _nav;
  Timer _timer;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

// The installer changed between its download and its start.
class UpdateRefused : public KestroError {
 public:
  using KestroError::KestroError;
};

}  // namespace kestro
