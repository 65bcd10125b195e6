/*
 * Puts screens of the interface on show for tests, with sample services and servers, animation
 * time moved by hand and a collector for warnings from the views. Sample writes its records to its
 * own storage and then has the service objects load them, so addServices comes before measure,
 * which needs a current service. Stage loads the app's root item with a chosen first screen;
 * settle then moves the animations and draws a frame, and find and call reach objects by name. The
 * warning state is file-level because a Qt message handler is process-wide.
 */
#include "stage.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QQmlComponent>
#include <QQmlContext>
#include <QUrl>
#include <cstdio>

#include "engine/wireguard.h"
#include "kit/keys.h"
#include "kit/async.h"
#include "kit/json.h"
#include "ui.h"

namespace kestro::ui {

// ---------------------------------------------------------------- warnings

namespace {

// Guards trapped, because Qt calls the message handler on whichever thread logs.
QMutex trapLock;
// Null while no trap is alive; the handler then collects nothing and only passes messages on.
QStringList* trapped = nullptr;
QtMessageHandler previous = nullptr;

// What the views say when something is wrong with them: QML and JavaScript errors, failed
// bindings and loads, Qt Quick's complaints.
bool fromTheViews(const QMessageLogContext& context, const QString& message) {
  const QString category = QString::fromLatin1(context.category ? context.category : "");
  // Text is tested as well as category, so a message logged under the default category still
  // counts if it mentions a .qml file or QML.
  return category == QLatin1String("qml") || category == QLatin1String("js") || category.startsWith(QLatin1String("qt.qml")) ||
         category.startsWith(QLatin1String("qt.quick")) || message.contains(QLatin1String(".qml")) ||
         message.contains(QLatin1String("QML"));
}

// Collects warnings and criticals from the views, then hands every message, whatever its type, to
// the handler that was there before. The lock ends with the if block, so that earlier handler runs
// without it.
void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg || type == QtCriticalMsg) {
    QMutexLocker lock(&trapLock);
    if (trapped && fromTheViews(context, message)) trapped->append(message);
  }
  if (previous) previous(type, context, message);
}

}  // namespace

// Only one trap may be alive at a time: the list and the previous handler are single file-level
// variables, and a second trap would record this handler as its own predecessor.
WarningTrap::WarningTrap() {
  QMutexLocker lock(&trapLock);
  trapped = new QStringList;
  previous = qInstallMessageHandler(handler);
}

// The old handler goes back first, then the list is deleted under the lock. A message already
// inside the handler on another thread finds either the whole list or null.
WarningTrap::~WarningTrap() {
  qInstallMessageHandler(previous);
  QMutexLocker lock(&trapLock);
  delete std::exchange(trapped, nullptr);
  previous = nullptr;
}

// Hands over what was collected since the last call and leaves an empty list behind, so each
// warning is reported once.
QStringList WarningTrap::take() {
  QMutexLocker lock(&trapLock);
  return trapped ? std::exchange(*trapped, {}) : QStringList();
}

// ---------------------------------------------------------------- animations

SteppedAnimations::SteppedAnimations() { install(); }

SteppedAnimations::~SteppedAnimations() { uninstall(); }

// Moves time in whole steps of 16 ms, rounding up: advance(100) takes 7 steps and adds 112 to _ms.
// Events are processed after every step, so what one step triggers is handled before the next.
void SteppedAnimations::advance(int ms) {
  for (int done = 0; done < ms; done += 16) {
    _ms += 16;
    QAnimationDriver::advance();
    QCoreApplication::processEvents();
  }
  // processEvents leaves deleteLater requests made at this loop level pending, so they are sent
  // explicitly; otherwise discarded items would live on between steps of a test.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// ---------------------------------------------------------------- the sample world

namespace {

QString vless(const QString& host, const QString& name) {
  return QStringLiteral("vless://b831381d-6324-4d53-ad4f-8cda48b30811@%1:443?encryption=none&security=tls&sni=%1&type=ws&host=%1&path=%2Fws#%2")
      .arg(host, QString::fromLatin1(QUrl::toPercentEncoding(name)));
}

// Percent-encoding leaves plain ASCII, so fromLatin1 loses nothing: "Frankfurt 3" becomes
// "Frankfurt%203". Both values go into one arg call, which keeps the percent signs of the encoded
// name from being read as placeholders.
QString trojan(const QString& host, const QString& name) {
  return QStringLiteral("trojan://sample-password@%1:443?security=tls&sni=%1#%2")
      .arg(host, QString::fromLatin1(QUrl::toPercentEncoding(name)));
}

const char* kWireGuard =
    "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.8.0.2/32\nDNS = 1.1.1.1\n\n"
    "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 0.0.0.0/0\n"
    "Endpoint = 203.0.113.20:51820\n";

}  // namespace

// Members are initialised in the order the class declares them, so dir has to be declared before
// prefs, whose file path is taken from it.
Sample::Sample()
    : prefs(dir.path() + QStringLiteral("/prefs.json")),
      vpn({.core = core, .prefs = prefs, .secure = secure, .clock = clock}),
      local({.secure = secure, .clock = clock}),
      api({.secure = secure, .prefs = prefs, .clock = clock}),
      services({.api = api, .local = local, .prefs = prefs, .secure = secure, .clock = clock}),
      serversTab({.prefs = prefs}) {}

// Clearing in the body empties _models before the destructor of any member runs, wherever it is
// declared.
Sample::~Sample() { _models.clear(); }

void Sample::addConfigs() {
  // The subscription as its last refresh an hour ago left it, so none is due.
  Json servers = Json::array();
  Json links = Json::array();
  const QList<std::pair<QString, QString>> subServers{{QStringLiteral("🇫🇮 Helsinki"), QStringLiteral("fi.example.net")},
                                                      {QStringLiteral("🇹🇷 Istanbul"), QStringLiteral("tr.example.net")},
                                                      {QStringLiteral("🇦🇪 Dubai"), QStringLiteral("ae.example.net")},
                                                      {QStringLiteral("🇺🇸 New York"), QStringLiteral("us.example.net")},
                                                      {QStringLiteral("🇬🇧 London"), QStringLiteral("gb.example.net")}};
  for (const auto& [name, host] : subServers) {
    const QString link = trojan(host, name);
    servers.push_back(Json{{"name", toStd(name)}, {"link", toStd(link)}});
    links.push_back(toStd(link));
  }
  const Json sub{{"id", -1001},
                 {"name", "sub.example.net"},
                 {"type", "V2Ray"},
                 {"kind", "v2ray"},
                 {"status", "active"},
                 {"local", true},
                 {"protocol", "v2ray"},
                 {"renew", false},
                 {"subscription", nullptr},
                 {"servers", servers},
                 {"links", links},
                 {"sub_url", "https://sub.example.net/s/7f3a"},
                 {"sub_at", toStd(clock.now().addSecs(-3600).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")))}};
  // The record has to be in storage before load reads it, and the imports below add to the loaded
  // list.
  runSync(secure.write(keys::localServices, QString::fromStdString(Json::array({sub}).dump())));
  runSync(local.load());

  // Three kinds of import: a WireGuard file, a text file with three links on separate lines, and a
  // single link whose Persian file name is too long for one line.
  const QByteArray wg = kWireGuard;
  runSync(local.importBytes(QStringLiteral("🇳🇱 Amsterdam.conf"), wg));
  const QByteArray frankfurt = (vless(QStringLiteral("de1.example.net"), QStringLiteral("🇩🇪 Frankfurt 1")) + u'\n' +
                                vless(QStringLiteral("de2.example.net"), QStringLiteral("🇩🇪 Frankfurt 2")) + u'\n' +
                                trojan(QStringLiteral("de3.example.net"), QStringLiteral("🇩🇪 Frankfurt 3")))
                                   .toUtf8();
  runSync(local.importBytes(QStringLiteral("🇩🇪 Frankfurt.txt"), frankfurt));
  const QByteArray office = vless(QStringLiteral("office.example.net"), QStringLiteral("دفتر")).toUtf8();
  runSync(local.importBytes(QStringLiteral("سرور دفتر مرکزی تهران با نامی که در یک خط جا نمی‌شود.txt"), office));
}

void Sample::connect() { runSync(vpn.connect()); }

namespace {

// %1 is the last number of the address and %2 the endpoint host, filled in that order by chained
// arg calls.
const char* kWgSample =
    "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.8.0.%1/32\nDNS = 1.1.1.1\n\n"
    "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 0.0.0.0/0\nEndpoint = %2:51820\n";

// The bought service's servers: flag and name, and the latency each answers with (0: down,
// -1: left unmeasured).
const QList<std::tuple<const char*, const char*, int>>& premiumServers() {
  static const QList<std::tuple<const char*, const char*, int>> list{
      {"🇩🇪", "Germany 1", 48},        {"🇩🇪", "Germany 2", 62},        {"🇩🇪", "Germany 3 · 2.5x", 35},
      {"🇳🇱", "Netherlands 1", 71},    {"🇳🇱", "Netherlands 2", 310},  {"🇫🇮", "Finland", 95},
      {"🇫🇷", "France", 128},           {"🇬🇧", "United Kingdom 1", 142}, {"🇬🇧", "United Kingdom 2", 520},
      {"🇺🇸", "United States 1", 410},  {"🇺🇸", "United States 2", 870}, {"🇹🇷", "Turkey", 88},
      {"🇦🇪", "UAE", 166},              {"🇸🇪", "Sweden", 233},          {"🇨🇭", "Switzerland", 0},
      {"🇦🇹", "Austria", 276},          {"🇵🇱", "Poland", 640},          {"🇨🇦", "Canada", 1320},
      {"🇯🇵", "Japan", 940},            {"🇸🇬", "Singapore", 760},       {"🇮🇳", "India", 0},
      {"🇦🇺", "Australia", 1650},       {"🇷🇴", "Romania", 190},         {"🇧🇬", "Bulgaria", 205},
      {"🇭🇺", "Hungary", -1},           {"🇨🇿", "Czechia", 255},         {"🇱🇻", "Latvia", 380},
      {"🇪🇸", "Spain", -1},             {"🇮🇹", "Italy", 299},           {"🇳🇴", "Norway", 300},
  };
  return list;
}

}  // namespace

// Adds the user's own configs only if there are none yet, then saves a token, a service cache and
// the chosen service id before loadSaved picks them up.
void Sample::addServices() {
  if (local.items().empty()) addConfigs();
  Json premium = Json::array();
  int n = 0;
  for (const auto& [flag, name, ms] : premiumServers()) {
    const QString full = QString::fromUtf8(flag) + u' ' + QString::fromUtf8(name);
    const QString host = QStringLiteral("p%1.kestro.example").arg(++n);
    // n was already raised for the host, so p1 and p2 get vless links and p3 a trojan one, and so
    // on. The numbered hosts keep every link distinct, which measure relies on when it stores
    // answers by link.
    premium.push_back(Json{{"name", toStd(full)}, {"link", toStd(n % 3 ? vless(host, full) : trojan(host, full))}});
  }
  Json wg = Json::array();
  const QList<std::pair<const char*, const char*>> wgHosts{
      {"WG 1", "vs9.wg.kestro.example"}, {"WG 2", "vs2.wg.kestro.example"}, {"WG 3", "vs3.wg.kestro.example"}};
  int w = 1;
  for (const auto& [name, host] : wgHosts) {
    const QString conf = QString::fromLatin1(kWgSample).arg(++w).arg(QString::fromLatin1(host));
    wg.push_back(Json{{"name", name}, {"link", toStd(WgConfig::toLink(conf, QString::fromLatin1(name)))}});
  }
  // One active service with servers, one used up with none, and one for WireGuard. Used and left
  // traffic add up to the total, as in 36.6 + 63.4 = 100; keep that when changing figures. Id 501
  // is the one selected below.
  const Json cache = Json::array({
      Json{{"id", 501}, {"name", "Premium · 3 months"}, {"type", "⭐ Premium"}, {"status", "active"},
           {"expires_at", "2099-03-01T00:00:00Z"}, {"days_left", 41}, {"total_gb", 100}, {"used_gb", 36.6},
           {"left_gb", 63.4}, {"renew", true}, {"subscription", "https://sub.kestro.example/s/8f2c1e7d"}, {"servers", premium}},
      Json{{"id", 502}, {"name", "خانواده"}, {"type", "⭐ Premium"}, {"status", "finished"}, {"days_left", 0},
           {"total_gb", 50}, {"used_gb", 50}, {"left_gb", 0}, {"renew", true},
           {"subscription", "https://sub.kestro.example/s/41aa09"}, {"servers", Json::array()}},
      Json{{"id", 503}, {"name", "kestro-wireguard-1"}, {"type", "WireGuard"}, {"protocol", "wireguard"},
           {"status", "active"}, {"total_gb", 30}, {"used_gb", 11.8}, {"left_gb", 18.2}, {"days_left", 23},
           {"renew", false}, {"subscription", nullptr}, {"servers", wg}},
  });
  runSync(api.saveToken(QStringLiteral("sample-token")));
  runSync(secure.write(keys::servicesCache, QString::fromStdString(cache.dump())));
  runSync(prefs.set(keys::service, qint64(501)));
  runSync(services.loadSaved());
}

// Fills in latencies for the current service by giving the core its answers and running the real
// test; does nothing when no service is chosen.
void Sample::measure() {
  const Services::Record chosen = services.current();
  if (!chosen) return;
  // The test runs over the service without the servers left unmeasured; the full service
  // then keeps their latency unknown, whoever builds its servers again.
  Json measured = *chosen;
  Json kept = Json::array();
  for (const Json& entry : measured["servers"]) {
    const QString name = jsonText(entry, "name");
    bool skip = false;
    // Stored names carry a flag in front, so "Germany 1" is matched as an ending. No label in the
    // table may therefore be the ending of another. A server that matches none is kept without a
    // prepared answer.
    for (const auto& [flag, label, ms] : premiumServers())
      if (name.endsWith(QString::fromUtf8(label))) {
        // Zero is stored as an answer too, meaning down, while -1 stores nothing and drops the
        // server from the test: Switzerland is tested, Hungary is not.
        if (ms >= 0) core.answers[jsonText(entry, "link")] = ms;
        skip = ms < 0;
      }
    if (!skip) kept.push_back(entry);
  }
  measured["servers"] = kept;
  vpn.setService(measured);
  runSync(vpn.testAll());
  vpn.setService(*chosen);
}

// ---------------------------------------------------------------- the stage

Stage::Stage(QSize size) : _engine(std::make_unique<QQmlEngine>()), _window(std::make_unique<QQuickWindow>()) {
  prepareUi(*_engine);
  _window->resize(size);
  _window->setTitle(QStringLiteral("Kestro"));
  _window->show();
}

// The order matters: QML items need their engine while they are destroyed, so the root goes first,
// then the window, and the engine last.
Stage::~Stage() {
  delete _root;
  _window.reset();
  _engine.reset();
}

// Loads the app's root item, gives it the first screen and its properties, and returns it, or null
// if the component fails to load or its root is not an item.
QQuickItem* Stage::show(const QString& screen, const QVariantMap& properties) {
  QQmlComponent component(_engine.get(), QUrl(QStringLiteral("qrc:/qt/qml/Kestro/screens/KestroApp.qml")));
  if (component.isError()) {
    // The "QML" in the text is what lets WarningTrap recognise this message, which is logged under
    // the default category.
    qWarning().noquote() << "QML:" << component.errorString();
    return nullptr;
  }
  // Creation is split in two so that the initial properties, parent and size are in place before
  // bindings are completed and Component.onCompleted runs.
  QObject* object = component.beginCreate(_engine->rootContext());
  auto* root = qobject_cast<QQuickItem*>(object);
  if (!root) {
    delete object;
    return nullptr;
  }
  // A scene of the tests' own (a full URL) or a screen of the module.
  const QUrl first = screen.contains(QLatin1String(":/")) ? QUrl(screen) : QUrl(QStringLiteral("qrc:/qt/qml/Kestro/screens/") + screen);
  component.setInitialProperties(root, {{QStringLiteral("first"), first},
                                        {QStringLiteral("firstProperties"), properties}});
  // In the window before it completes, as in the app: the sheets find their overlay at once.
  root->setParentItem(_window->contentItem());
  root->setSize(_window->size());
  component.completeCreate();
  _root = root;
  return root;
}

// Null when there is no navigator or its currentItem does not hold an item.
QQuickItem* Stage::current() const {
  QObject* nav = find(QStringLiteral("navigator"));
  return nav ? nav->property("currentItem").value<QQuickItem*>() : nullptr;
}

void Stage::settle(int ms) {
  _animations.advance(ms);
  render();
}

QImage Stage::grab() { return _window->grabWindow(); }

// Grabbing forces a frame to be drawn; the image is dropped, and the events that the frame posted
// are then handled.
void Stage::render() {
  _window->grabWindow();
  QCoreApplication::processEvents();
}

namespace {

// Depth-first search that returns the first match, so a repeated objectName yields only the one
// reached first. Visual children are followed only when their QObject parent is another object,
// which avoids walking the same branch twice from here.
QObject* search(QObject* at, const QString& name) {
  if (!at) return nullptr;
  if (at->objectName() == name) return at;
  for (QObject* child : at->children())
    if (QObject* found = search(child, name)) return found;
  // Items shown by a view (the navigator's screens, popups in the overlay) are not always its
  // QObject children.
  if (auto* item = qobject_cast<QQuickItem*>(at))
    for (QQuickItem* child : item->childItems())
      if (child->parent() != at)
        if (QObject* found = search(child, name)) return found;
  return nullptr;
}

}  // namespace

QObject* Stage::find(const QString& objectName) const { return search(_window->contentItem(), objectName); }

// Arguments are passed as QVariant, the type QML functions take for untyped parameters. True means
// the method was invoked; its return value is not passed back.
bool Stage::call(const QString& objectName, const char* method, const QVariantList& args) {
  QObject* o = find(objectName);
  if (!o) return false;
  switch (args.size()) {
    case 0: return QMetaObject::invokeMethod(o, method);
    case 1: return QMetaObject::invokeMethod(o, method, Q_ARG(QVariant, args[0]));
    case 2: return QMetaObject::invokeMethod(o, method, Q_ARG(QVariant, args[0]), Q_ARG(QVariant, args[1]));
    // Three or more arguments are refused; a longer call needs its own case.
    default: return false;
  }
}

}  // namespace kestro::ui
