// Toasts on Linux: the freedesktop notification service (org.freedesktop.Notifications on the
// session bus) shows the toast document's title and body; a click on the notification comes
// back as its "default" action and hands the launch link to the program that showed it.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QXmlStreamReader>
#include <functional>
#include <optional>

#include "os/toast.h"

namespace kestro {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

struct Toast {
  QString title, body, launch;
};

// The title, body and launch link of a toast document; none when it is not one.
std::optional<Toast> readDocument(const QString& xml) {
  QXmlStreamReader r(xml);
  Toast t;
  int texts = 0;
  bool toast = false;
  while (!r.atEnd()) {
    if (r.readNext() != QXmlStreamReader::StartElement) continue;
    if (r.name() == u"toast") {
      toast = true;
      t.launch = r.attributes().value(QLatin1String("launch")).toString();
    } else if (r.name() == u"text") {
      const QString text = r.readElementText();
      if (texts == 0) t.title = text;
      if (texts == 1) t.body = text;
      ++texts;
    }
  }
  if (r.hasError() || !toast) return std::nullopt;
  return t;
}

class Notifier : public QObject {
  Q_OBJECT

 public:
  using Clicked = std::function<void(const std::string&)>;
  using Done = std::function<void(ToastResult)>;

  static Notifier& I() {
    static auto* n = new Notifier;  // lives as long as the process
    return *n;
  }

  void show(Toast toast, Done done, Clicked clicked) {
    listen();
    // Whether the body is read as markup decides how "&" and "<" must travel. Asked each time:
    // the user may switch notification daemons, and toasts are rare.
    auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(message(QStringLiteral("GetCapabilities"))), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, toast = std::move(toast), done = std::move(done), clicked = std::move(clicked)](QDBusPendingCallWatcher* w) mutable {
              w->deleteLater();
              const QDBusPendingReply<QStringList> reply = *w;
              if (reply.isError()) {
                if (done) done(kToastFailed);
                return;
              }
              const bool markup = reply.value().contains(QStringLiteral("body-markup"));
              notify(std::move(toast), markup, std::move(done), std::move(clicked));
            });
  }

 private slots:
  void onAction(uint id, const QString& key) {
    const auto it = _shown.find(id);
    if (it == _shown.end()) return;
    const auto [launch, clicked] = *it;
    _shown.erase(it);
    if (key == QLatin1String("default") && clicked && !launch.isEmpty()) clicked(launch.toStdString());
  }
  void onClosed(uint id, uint) { _shown.remove(id); }

 private:
  static QDBusConnection bus() { return QDBusConnection::sessionBus(); }
  static QDBusMessage message(const QString& method) { return QDBusMessage::createMethodCall(kService, kPath, kService, method); }

  void listen() {
    if (_listening) return;
    _listening = bus().connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this, SLOT(onAction(uint, QString))) &&
                 bus().connect(kService, kPath, kService, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
  }

  void notify(Toast toast, bool markup, Done done, Clicked clicked) {
    const QString icon = QCoreApplication::applicationDirPath() + QStringLiteral("/assets/kestro.png");
    QVariantMap hints;
    hints[QStringLiteral("desktop-entry")] = QStringLiteral("kestro");
    hints[QStringLiteral("urgency")] = QVariant::fromValue(uchar(1));
    QDBusMessage call = message(QStringLiteral("Notify"));
    call << QStringLiteral("Kestro") << uint(0) << (QFileInfo(icon).isFile() ? icon : QStringLiteral("kestro")) << toast.title
         << (markup ? toast.body.toHtmlEscaped() : toast.body) << QStringList{QStringLiteral("default"), toast.title}
         << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, launch = toast.launch, done = std::move(done), clicked = std::move(clicked)](QDBusPendingCallWatcher* w) {
              w->deleteLater();
              const QDBusPendingReply<uint> reply = *w;
              if (reply.isError()) {
                if (done) done(kToastFailed);
                return;
              }
              _shown.insert(reply.value(), {launch, clicked});
              if (done) done(0);
            });
  }

  bool _listening = false;
  QHash<uint, std::pair<QString, Clicked>> _shown;
};

}  // namespace

void showToast(const std::string&, const std::string& xml, std::function<void(ToastResult)> done,
               std::function<void(const std::string&)> clicked) {
  auto toast = readDocument(QString::fromStdString(xml));
  if (!toast) {
    if (done) done(kToastBadDocument);
    return;
  }
  Notifier::I().show(std::move(*toast), std::move(done), std::move(clicked));
}

}  // namespace kestro

#include "toast_linux.moc"
