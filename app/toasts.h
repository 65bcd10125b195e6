#pragma once
// Toast notifications. The app describes a toast as a document and sends it to the host
// program on the channel "kestro/toast"; the host shows it through the desktop (the Windows
// Runtime on Windows, the notification service on Linux) and answers with an HRESULT.
#include <QString>
#include <QVariant>
#include <functional>
#include <qcoro/qcorotask.h>

#include "os/toast.h"

namespace kestro {

// A named channel from the app module to its host program: one method call, one answer.
class HostChannel {
 public:
  struct Reply {
    bool implemented = false;  // false: the host knows no such method (or nothing answers)
    QVariant value;
  };
  using Handler = std::function<QCoro::Task<Reply>(QString method, QVariant args)>;

  explicit HostChannel(QString name) : _name(std::move(name)) {}
  // "kestro/toast", created on first use and never freed.
  static HostChannel& toast();

  const QString& name() const { return _name; }
  // Set by the host when it opens the channel; empty until then.
  Handler handler;

  QCoro::Task<Reply> call(QString method, QVariant args);

 private:
  QString _name;
};

class Toasts {
 public:
  static constexpr const char* kAumid = "Kestro.VPN";
  // A reply that is missing or not a number counts as this.
  static constexpr qint32 kNoReply = -2;

  struct Deps {
    HostChannel& channel = HostChannel::toast();
    // Names the sender and its icon before every toast; none: the desktop's registration
    // with the tray icon in the program's assets folder.
    std::function<void()> registerSender;
  };

  Toasts();
  explicit Toasts(Deps deps);
  // The process object, created on first use and never freed.
  static Toasts& I();

  // Shows a toast whose click opens launch; true when the desktop took it. Failures are
  // logged ("toast: 0x…" with the HRESULT, or "toast: " and the error) and never thrown.
  QCoro::Task<bool> show(QString title, QString body, QString launch);

 private:
  Deps _d;
};

// The host's side of "kestro/toast": "show" with a map of aumid and xml (a missing or
// non-text value is empty) hands the document to `show` and answers with its HRESULT; any
// other call is not implemented. `show` is called before the first suspension, so the caller's
// object may go after that (a closure passed by value to a coroutine trips g++ 12).
using ToastShower = std::function<void(const std::string& aumid, const std::string& xml, std::function<void(ToastResult)> done)>;
QCoro::Task<HostChannel::Reply> answerToastChannel(QString method, QVariant args, const ToastShower& show);

}  // namespace kestro
