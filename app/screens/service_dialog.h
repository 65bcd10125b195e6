#pragma once
// The dialog the connect screen shows when full VPN failed because the connection service is
// missing or stuck: install (or repair) it with administrator rights, or switch to proxy-only
// mode. This is its view model; the QML binds to the properties and calls answer()/dismiss().
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/async.h"
#include "kit/clock.h"

namespace kestro {

class ServiceDialog : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the process dialog, from Screens")
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(bool stuck READ stuck NOTIFY changed)
  Q_PROPERTY(bool installing READ installing NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(QString proxyText READ proxyText NOTIFY changed)
  Q_PROPERTY(QString installText READ installText NOTIFY changed)

 public:
  // What the dialog does outside itself; none: the product's own.
  struct Deps {
    // Switches the connection mode (none: the controller's runner).
    std::function<QCoro::Task<>(bool)> setProxyOnly;
    // Starts the service program elevated with "--install"; false when refused (none: runAsAdmin).
    std::function<bool(const QString& program)> elevate;
    // Whether the user has refused the rights since elevate returned (none: elevationDeclined).
    std::function<bool()> declined;
    // Whether the service answers "status" (none: the process service client).
    std::function<QCoro::Task<bool>()> installed;
    Clock& clock = Clock::I();
  };

  ServiceDialog();
  explicit ServiceDialog(Deps deps, QObject* parent = nullptr);
  // The dialog of the process, created on first use and never freed.
  static ServiceDialog& I();

  // Shows the dialog and carries out the answer. True when the caller should connect again.
  // Toasts go out through toast() only while `screen` still exists.
  QCoro::Task<bool> helperMissing(QObject* screen, bool stuck);

  bool open() const { return _open; }
  bool stuck() const { return _stuck; }
  bool installing() const { return _installing; }
  QString title() const;
  QString body() const;
  QString proxyText() const;
  QString installText() const;
  // Answers to "status" asked while waiting for the installed service (for tests and logs).
  int polls() const { return _polls; }

  // "proxy" or "install"; anything else dismisses.
  Q_INVOKABLE void answer(const QString& choice);
  Q_INVOKABLE void dismiss();

  // The service program started for the install: "kestro-service" beside this program.
  static QString serviceProgram();

 signals:
  void changed();
  void toast(const QString& text);

 private:
  void close(std::optional<QString> choice);
  void show(QPointer<QObject> screen, const QString& text);

  Deps _d;
  bool _open = false;
  bool _stuck = false;
  bool _installing = false;
  int _polls = 0;
  std::optional<Deferred<std::optional<QString>>> _answer;
};

// The dialog of the process, as the connect screen calls it.
QCoro::Task<bool> helperMissing(QObject* screen, bool stuck);

}  // namespace kestro
