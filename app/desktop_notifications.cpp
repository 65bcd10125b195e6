/*
 * Shows a toast document as a desktop notification and reports the outcome through a callback. On
 * Windows the document goes to the native call as it is; elsewhere its title, body and launch link
 * are read out and sent to the notification service on the session bus. That takes two
 * asynchronous calls, first for the service's capabilities, then for the notification itself. The
 * id in the second reply links a later click or closing signal to the stored launch link and click
 * callback.
 */
#include "desktop_notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <optional>

#include "os/platform.h"

namespace kestro {

namespace {

// The service uses one name for both its bus name and its interface, so this constant fills both
// places in the calls and signal subscriptions.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

QDBusConnection bus() { return QDBusConnection::sessionBus(); }
QDBusMessage message(const QString& method) { return QDBusMessage::createMethodCall(kService, kPath, kService, method); }

}  // namespace

DesktopNotifications& DesktopNotifications::I() {
  static auto* n = new DesktopNotifications;  // lives as long as the process
  return *n;
}

// The done callback may run before this returns (on Windows, or for a bad document) or later from
// the event loop, so callers must cope with both.
void DesktopNotifications::show(const std::string& aumid, const std::string& xml, Done done, Clicked clicked) {
  if (os::platformName() == "windows") {
    const ToastResult result = showToast(aumid, xml);
    if (done) done(result);
    return;
  }
  // The title, body and launch link of the document.
  QXmlStreamReader r(QString::fromStdString(xml));
  Toast t;
  int texts = 0;
  bool toast = false;
  // The loop also ends on malformed XML, since atEnd is true after an error; hasError below tells
  // the two apart.
  while (!r.atEnd()) {
    if (r.readNext() != QXmlStreamReader::StartElement) continue;
    if (r.name() == u"toast") {
      toast = true;
      t.launch = r.attributes().value(QLatin1String("launch")).toString();
    } else if (r.name() == u"text") {
      // Entities are decoded here, and a child element inside the text raises a reader error,
      // which rejects the document.
      const QString text = r.readElementText();
      // The first text is the title and the second the body; further ones are only counted.
      if (texts == 0) t.title = text;
      if (texts == 1) t.body = text;
      ++texts;
    }
  }
  if (r.hasError() || !toast) {
    if (done) done(kToastBadDocument);
    return;
  }
  _showOverBus(std::move(t), std::move(done), std::move(clicked));
}

void DesktopNotifications::_showOverBus(Toast toast, Done done, Clicked clicked) {
  // Subscribes before anything is sent, so the signals are already wired when the notification
  // appears.
  _listen();
  // Whether the body is read as markup decides how "&" and "<" must travel. Asked each time:
  // the user may switch notification daemons, and toasts are rare.
  auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(message(QStringLiteral("GetCapabilities"))), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, toast = std::move(toast), done = std::move(done), clicked = std::move(clicked)](QDBusPendingCallWatcher* w) mutable {
            // Deferred because the watcher is still emitting its signal here.
            w->deleteLater();
            const QDBusPendingReply<QStringList> reply = *w;
            if (reply.isError()) {
              if (done) done(kToastFailed);
              return;
            }
            const bool markup = reply.value().contains(QStringLiteral("body-markup"));
            _notify(std::move(toast), markup, std::move(done), std::move(clicked));
          });
}

void DesktopNotifications::onAction(uint id, const QString& key) {
  const auto it = _shown.find(id);
  if (it == _shown.end()) return;
  // Copies the entry, since erasing it invalidates the iterator and the callback is still needed
  // afterwards.
  const auto [launch, clicked] = *it;
  _shown.erase(it);
  // The key "default" is the one _notify registers, for a click on the notification itself.
  if (key == QLatin1String("default") && clicked && !launch.isEmpty()) clicked(launch.toStdString());
}

// Drops the stored callback of a notification that went away unclicked; an unknown id changes
// nothing.
void DesktopNotifications::onClosed(uint id, uint) { _shown.remove(id); }

void DesktopNotifications::_listen() {
  if (_listening) return;
  // Becomes true only when both subscriptions succeed; otherwise the next toast tries again. The
  // slots are matched by their text at run time, so renaming one still compiles but breaks the
  // connection.
  _listening = bus().connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this, SLOT(onAction(uint, QString))) &&
               bus().connect(kService, kPath, kService, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
}

void DesktopNotifications::_notify(Toast toast, bool markup, Done done, Clicked clicked) {
  const QString icon = QCoreApplication::applicationDirPath() + QStringLiteral("/assets/kestro.png");
  QVariantMap hints;
  hints[QStringLiteral("desktop-entry")] = QStringLiteral("kestro");
  hints[QStringLiteral("urgency")] = QVariant::fromValue(uchar(1));
  QDBusMessage call = message(QStringLiteral("Notify"));
  // The order and exact D-Bus types matter, hence the casts: 0 replaces no earlier notification,
  // -1 leaves the timeout to the service. With markup, a body "A & B" travels as "A &amp; B";
  // without it, escaping would show up literally. The title is plain text either way.
  call << QStringLiteral("Kestro") << uint(0) << (QFileInfo(icon).isFile() ? icon : QStringLiteral("kestro")) << toast.title
       << (markup ? toast.body.toHtmlEscaped() : toast.body) << QStringList{QStringLiteral("default"), toast.title} << hints
       << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, launch = toast.launch, done = std::move(done), clicked = std::move(clicked)](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusPendingReply<uint> reply = *w;
            if (reply.isError()) {
              if (done) done(kToastFailed);
              return;
            }
            // Stored before success is reported, under the id the service chose, which its signals
            // will carry.
            _shown.insert(reply.value(), {launch, clicked});
            if (done) done(0);
          });
}

}  // namespace kestro
