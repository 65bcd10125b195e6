#pragma once
// Renewing a service: the backend says where to pay (its site, its Telegram bot, or both), and
// the app opens that place, or lets the user choose in a sheet when there are two. Telegram's
// web links open in the Telegram app when it is there.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <qcoro/qcorotask.h>

#include "api.h"
#include "kit/json.h"

namespace kestro {

class Renew : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the process renewal, from Screens")
  // The sheet with both ways to pay.
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)

 public:
  struct Deps {
    Api& api = Api::I();
    // Opens a link with its scheme's handler; false when nothing took it. None: QDesktopServices.
    std::function<bool(const QUrl&)> openUrl;
    // An in-app message; none: Feedback.
    std::function<void(const QString&)> toast;
  };

  Renew();
  explicit Renew(Deps deps);
  // The process renewal, created on first use and never freed.
  static Renew& I();

  bool open() const { return _open; }
  QString title() const;

  // Asks where to renew the service and opens it (or the sheet). Nothing is shown once
  // `screen` is gone.
  QCoro::Task<> open(QObject* screen, Json service);
  // Opens a renewal link: a Telegram web link in the Telegram app first, else in the browser.
  // Failures are ignored.
  void _launch(const QString& url);
  // The sheet's choices for a service: its name and the two links.
  void _offer(const QString& name, const QString& site, const QString& bot);

  Q_INVOKABLE void onSite();
  Q_INVOKABLE void inBot();
  Q_INVOKABLE void dismiss();

 signals:
  void changed();

 private:
  bool _openUrl(const QUrl& url);
  void _toast(const QString& text);
  void _close();

  Deps _d;
  bool _open = false;
  QString _name, _site, _bot;
};

}  // namespace kestro
