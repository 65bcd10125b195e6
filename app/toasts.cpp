/*
 * Holds both ends of the toast channel. Toasts::show registers the sender, builds the document and
 * sends it as a map with aumid and xml; answerToastChannel unpacks that map on the host's side,
 * passes it to the shower and waits for its callback. The result travels back as a 32-bit number,
 * of which show counts 0 as success.
 */
#include "toasts.h"

#include <QCoreApplication>
#include <QVariantMap>

#include "kit/async.h"
#include "kit/log.h"
#include "os/desktop_os.h"

namespace kestro {

HostChannel& HostChannel::toast() {
  static auto* c = new HostChannel(QStringLiteral("kestro/toast"));  // never freed
  return *c;
}

QCoro::Task<HostChannel::Reply> HostChannel::call(QString method, QVariant args) {
  if (!handler) co_return Reply{};
  co_return co_await handler(std::move(method), std::move(args));
}

Toasts::Toasts() : Toasts(Deps{}) {}

Toasts::Toasts(Deps deps) : _d(std::move(deps)) {
  if (!_d.registerSender) {
    _d.registerSender = [] {
      const QString icon = QCoreApplication::applicationDirPath() + QStringLiteral("/assets/tray.ico");
      registerToastSender(kAumid, "Kestro", icon.toStdString());
    };
  }
}

Toasts& Toasts::I() {
  static auto* t = new Toasts;  // never freed
  return *t;
}

QCoro::Task<bool> Toasts::show(QString title, QString body, QString launch) {
  try {
    _d.registerSender();
    const std::string xml = toastDocument(title.toStdString(), body.toStdString(), launch.toStdString());
    QVariantMap args;
    args[QStringLiteral("aumid")] = QString::fromLatin1(kAumid);
    args[QStringLiteral("xml")] = QString::fromStdString(xml);
    const HostChannel::Reply reply = co_await _d.channel.call(QStringLiteral("show"), QVariant(args));
    bool isNumber = false;
    // isNumber stays false when the host did not answer or the value does not convert, and both
    // cases end as kNoReply below.
    const qint32 result = reply.implemented ? reply.value.toInt(&isNumber) : kNoReply;
    const qint32 hr = isNumber ? result : kNoReply;
    if (hr == 0) co_return true;
    // The unsigned cast gives the usual HRESULT form: -2 is logged as 0xfffffffe.
    wlog(QStringLiteral("toast: 0x") + QString::number(quint32(hr), 16));
  } catch (...) {
    wlog(QStringLiteral("toast: ") + errorText(std::current_exception()));
  }
  co_return false;
}

QCoro::Task<HostChannel::Reply> answerToastChannel(QString method, QVariant args, const ToastShower& show) {
  if (method != QLatin1String("show") || args.typeId() != QMetaType::QVariantMap) co_return HostChannel::Reply{};
  const QVariantMap map = args.toMap();
  auto text = [&map](const char* key) {
    const QVariant v = map.value(QLatin1String(key));
    return v.typeId() == QMetaType::QString ? v.toString().toStdString() : std::string();
  };
  // The callback holds a copy that shares its state with this one, so it may fire inside `show` or
  // long after; the await below gets the result either way.
  Deferred<ToastResult> done;
  show(text("aumid"), text("xml"), [done](ToastResult r) mutable { done.resolve(r); });
  const ToastResult result = co_await done;
  co_return HostChannel::Reply{true, QVariant(qint32(result))};
}

}  // namespace kestro
