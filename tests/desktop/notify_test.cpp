// Toasts on Linux through the freedesktop notification service, against a stand-in service on
// a private session bus (run inside dbus-run-session): what the service is asked to show, and
// a click on the notification coming back as the launch link.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QEventLoop>
#include <QTimer>

#include "desktop_notifications.h"

using namespace kestro;

namespace {

// Stands in for the desktop's notification daemon: records Notify calls, answers with ids,
// and sends the signals a daemon sends when the user clicks.
class NotificationServiceStandIn : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  // One recorded Notify call. Notify fills it by position, so the fields must stay in the order
  // app, icon, summary, body, actions, hints.
  struct Call {
    QString app, icon, summary, body;
    QStringList actions;
    QVariantMap hints;
  };
  QStringList caps;
  QList<Call> calls;

  explicit NotificationServiceStandIn(QStringList capabilities)
      : caps(std::move(capabilities)), _bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stand-in"))) {
    // The object goes up before the name is claimed, so a caller that finds the service also finds
    // the object. Only the slots are exported; click() stays a plain C++ method.
    _bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots);
    _registered = _bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
  }
  ~NotificationServiceStandIn() override {
    _bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    _bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("stand-in"));
  }
  // False when the name could not be taken, for instance because another daemon owns it. Tests
  // must check it first, or they would talk to that daemon.
  bool registered() const { return _registered; }

  // The signal names no receiver, so it reaches every subscriber whatever the id. Telling its own
  // id from a foreign one is the listener's work.
  void click(uint id, const QString& action) {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    signal << id << action;
    _bus.send(signal);
  }

 public slots:
  QStringList GetCapabilities() { return caps; }
  uint Notify(const QString& app, uint, const QString& icon, const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int) {
    // The call is stored before the id is computed, so the first notification gets 101 and no id
    // is ever 0.
    calls << Call{app, icon, summary, body, actions, hints};
    return uint(100 + calls.size());
  }
  void CloseNotification(uint) {}

 private:
  QDBusConnection _bus;
  bool _registered = false;
};

// Turns the event loop for up to 500 rounds of 10 ms, about five seconds, because D-Bus calls and
// replies are delivered through it. A condition that already holds returns without waiting, and
// the last check still counts one that came true in the final round.
template <class F>
bool waitFor(F cond) {
  for (int i = 0; i < 500 && !cond(); ++i) {
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return cond();
}

}  // namespace

TEST(Notifications, ShowTheToastAndHandTheClickedLinkBack) {
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run inside dbus-run-session";
  // Both rounds use the same DesktopNotifications object with a fresh daemon, so capabilities
  // remembered from the first round would give the wrong body in the second.
  for (const bool markup : {true, false}) {
    SCOPED_TRACE(markup ? "daemon reads markup" : "plain-text daemon");
    NotificationServiceStandIn daemon(markup ? QStringList{QStringLiteral("actions"), QStringLiteral("body-markup")}
                                             : QStringList{QStringLiteral("actions")});
    ASSERT_TRUE(daemon.registered());
    // Stays empty until the callback runs, which keeps "no answer yet" apart from the success
    // value 0.
    std::optional<ToastResult> result;
    std::vector<std::string> clicked;
    DesktopNotifications::I().show("Kestro.VPN", toastDocument("Update & more", "Version <2.0> is \"ready\"", "kestro://update"),
              [&](ToastResult r) { result = r; }, [&](const std::string& launch) { clicked.push_back(launch); });
    ASSERT_TRUE(waitFor([&]() { return result.has_value(); }));
    EXPECT_EQ(*result, 0);
    ASSERT_EQ(daemon.calls.size(), 1);
    const auto& call = daemon.calls.first();
    EXPECT_EQ(call.app, QStringLiteral("Kestro"));
    EXPECT_EQ(call.summary, QStringLiteral("Update & more"));
    // Markup is escaped only for a daemon that lists "body-markup"; a plain-text daemon would show
    // the escapes literally. The summary keeps its bare ampersand in both rounds.
    EXPECT_EQ(call.body, markup ? QStringLiteral("Version &lt;2.0&gt; is &quot;ready&quot;") : QStringLiteral("Version <2.0> is \"ready\""));
    // Actions are a flat list of key and label pairs, so index 0 is the first key. "default" is
    // the key sent for a click on the notification itself.
    EXPECT_EQ(call.actions.value(0), QStringLiteral("default"));
    EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("kestro"));

    // With one call recorded, this is id 108 and the next line sends 101. Both travel over one
    // connection in order, so once the link arrives the foreign click has been handled too, and
    // the single entry in clicked shows it was ignored.
    daemon.click(uint(100 + daemon.calls.size()) + 7, QStringLiteral("default"));  // someone else's
    daemon.click(uint(100 + daemon.calls.size()), QStringLiteral("default"));
    ASSERT_TRUE(waitFor([&]() { return !clicked.empty(); }));
    EXPECT_EQ(clicked, std::vector<std::string>({"kestro://update"}));
  }
}

TEST(Notifications, WithoutADaemonTheToastFails) {
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run inside dbus-run-session";
  // The test means something only while nobody owns the name; a running daemon would accept the
  // toast.
  ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")));
  std::optional<ToastResult> result;
  // The failure has to arrive through the result callback. No click can follow, so the launch
  // callback is left null.
  DesktopNotifications::I().show("Kestro.VPN", toastDocument("t", "b", "kestro://show"), [&](ToastResult r) { result = r; }, nullptr);
  ASSERT_TRUE(waitFor([&]() { return result.has_value(); }));
  EXPECT_EQ(*result, kToastFailed);
}

#include "notify_test.moc"
