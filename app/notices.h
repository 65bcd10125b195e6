#pragma once
// The backend's notices for this platform: shown as desktop toasts and, while the window has
// the focus, as in-app dialogs; a notice of kind "update" starts an update check instead. A
// new installation never shows old notices: its first fetch only records the newest id.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <deque>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

#include "api.h"
#include "kit/clock.h"
#include "kit/json.h"
#include "kit/prefs.h"

namespace kestro {

// The in-app notice dialogs, one at a time in the order they came: the front one is shown.
class NoticeQueue : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the notices' dialogs, from the home shell")
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString body READ body NOTIFY changed)
  // The dialog offers "Open": its notice has a link that may be opened.
  Q_PROPERTY(bool canOpen READ canOpen NOTIFY changed)

 public:
  // More waiting dialogs than anyone reads; older ones give way.
  static constexpr int kMaxWaiting = 9;

  struct Deps {
    // Opens a link outside the app; none: QDesktopServices.
    std::function<bool(const QUrl&)> openUrl;
  };

  explicit NoticeQueue(QObject* parent = nullptr);
  explicit NoticeQueue(Deps deps, QObject* parent = nullptr);

  void push(const Json& notice);
  bool open() const { return !_queue.empty(); }
  int waiting() const { return int(_queue.size()); }
  QString title() const;
  QString body() const;
  bool canOpen() const;

  // "OK": the front dialog closes.
  Q_INVOKABLE void ok();
  // "Open": the front dialog closes and its link opens.
  Q_INVOKABLE void openLink();

 signals:
  void changed();

 private:
  Deps _d;
  std::deque<Json> _queue;
};

class Notices : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kEveryMs = 1'800'000;
  static constexpr int kShownAtMost = 3;
  static constexpr qint64 kRequestMs = 15'000;

  struct Deps {
    Api& api = Api::I();
    Prefs& prefs = Prefs::I();
    Clock& clock = Clock::I();
    // Shows a desktop toast whose click opens the launch link; none: Toasts.
    std::function<QCoro::Task<bool>(QString title, QString body, QString launch)> toast;
    // Whether the main window has the focus; none: the desktop's window.
    std::function<bool()> focused;
    // The update check a notice of kind "update" runs; none: the updater's.
    std::function<void()> updateCheck;
    // The dialogs; none: a queue of its own.
    NoticeQueue* dialogs = nullptr;
  };

  Notices();
  explicit Notices(Deps deps);
  // The process notices, created on first use and never freed.
  static Notices& I();

  NoticeQueue* dialogs() const { return _d.dialogs; }

  // The home shell opened (its view is `shell`): the periodic check starts once, and a check
  // runs now.
  void start(QObject* shell);
  // One pass: the notices to show, each as a toast (and a dialog while the window has the
  // focus), while the shell that started the notices is still shown. Errors end it silently.
  QCoro::Task<> check();
  // Fetches the notices after the highest one handled and moves that mark; returns the ones
  // to show (the newest three at most).
  QCoro::Task<QList<Json>> _fetchWin();
  // A notice in the app: a dialog, or the update check for kind "update".
  void _open(const Json& notice, bool inApp);

 private:
  QCoro::Task<> _check();

  Deps _d;
  std::unique_ptr<NoticeQueue> _ownDialogs;
  QPointer<QObject> _shell;
  bool _timerStarted = false;
  Timer _timer;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace kestro
