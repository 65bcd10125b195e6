// The servers screen with 1,000 servers in 20 services (one tab, the chosen service open with
// its 50 servers): the time from opening the screen to its first frame, the cost of each frame
// while the list scrolls, and the UI work of one latency result (the model's rebuild, the rows
// it changes and the bindings they touch), then the frame that shows it.
//
// Runs offscreen with the software scene graph unless QT_QPA_PLATFORM / QT_QUICK_BACKEND say
// otherwise. Nothing leaves the machine: the services come from a cache, the latency answers
// from the core runner's stand-in.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "api.h"
#include "bench_support.h"
#include "kit/async.h"
#include "kit/keys.h"
#include "local_services.h"
#include "screens/servers_model.h"
#include "services.h"
#include "support/stand_in_core.h"
#include "ui.h"
#include "vpn.h"

using namespace kestro;
using kestro::bench::printFrameTimes;
using kestro::bench::spin;

namespace {

constexpr int kServices = 20;
constexpr int kServersEach = 50;

const char* const kFlags[] = {"🇩🇪", "🇳🇱", "🇫🇮", "🇫🇷", "🇬🇧", "🇺🇸", "🇹🇷", "🇦🇪", "🇸🇪", "🇨🇭"};
const char* const kNames[] = {"Germany", "Netherlands", "Finland", "France", "United Kingdom",
                              "United States", "Turkey", "UAE", "Sweden", "Switzerland"};

Json cache() {
  Json list = Json::array();
  for (int s = 0; s < kServices; ++s) {
    Json servers = Json::array();
    for (int i = 0; i < kServersEach; ++i) {
      const QString name = QStringLiteral("%1 %2 %3").arg(QString::fromUtf8(kFlags[i % 10]), QString::fromUtf8(kNames[i % 10])).arg(i);
      const QString link = QStringLiteral("trojan://secret@s%1-%2.example.net:443?security=tls#%3")
                               .arg(s)
                               .arg(i)
                               .arg(QString::fromLatin1(QUrl::toPercentEncoding(name)));
      servers.push_back(Json{{"name", toStd(name)}, {"link", toStd(link)}});
    }
    list.push_back(Json{{"id", 100 + s}, {"name", toStd(QStringLiteral("Premium %1").arg(s))}, {"type", "⭐ Premium"},
                        {"status", "active"}, {"servers", servers}});
  }
  return list;
}

// Runs the event loop until the window has shown one more frame; the time that took.
double untilNextFrame(QQuickWindow& window, QElapsedTimer& since) {
  bool swapped = false;
  const auto c = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
  window.update();
  while (!swapped) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  QObject::disconnect(c);
  return double(since.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QTemporaryDir data;
  qputenv("LOCALAPPDATA", data.path().toLocal8Bit());
  QGuiApplication app(argc, argv);
  std::printf("platform %s, QT_QUICK_BACKEND=%s; %d services of %d servers\n", qPrintable(QGuiApplication::platformName()),
              qgetenv("QT_QUICK_BACKEND").constData(), kServices, kServersEach);

  Prefs prefs(data.path() + QStringLiteral("/prefs.json"));
  MemorySecureStore secure;
  test::StandInCore core;
  Vpn vpn({.core = core, .prefs = prefs, .secure = secure});
  LocalServices local({.secure = secure});
  Api api({.secure = secure, .prefs = prefs});
  Services services({.api = api, .local = local, .prefs = prefs, .secure = secure});
  ServersTab tab({.prefs = prefs});
  runSync(api.saveToken(QStringLiteral("bench")));
  runSync(secure.write(keys::servicesCache, QString::fromStdString(cache().dump())));
  runSync(prefs.set(keys::service, qint64(100)));
  runSync(services.loadSaved());
  vpn.setService(*services.current());
  // Every server answers with a figure of its own, so that the list is in latency order.
  runSync(vpn.testAll());

  QQmlEngine engine;
  prepareUi(engine);
  QQuickWindow window;
  window.resize(400, 720);
  window.show();
  spin(200);

  // Opening: the model, the view, and the first frame with the list on it.
  QElapsedTimer open;
  open.start();
  auto* model = new ServersScreenModel({.vpn = vpn, .services = services, .prefs = prefs, .tab = tab});
  QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nimport Kestro\nItem { id: r; required property ServersScreenModel model\n"
                    "Backdrop { anchors.fill: parent }\nServersScreen { anchors.fill: parent; model: r.model } }",
                    QUrl::fromLocalFile(QStringLiteral("/bench/servers.qml")));
  auto* root = qobject_cast<QQuickItem*>(component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model)}}));
  if (!root) {
    std::fprintf(stderr, "the view did not load: %s\n", qPrintable(component.errorString()));
    return 1;
  }
  root->setParentItem(window.contentItem());
  root->setSize(window.size());
  const double openMs = untilNextFrame(window, open);
  std::printf("%-34s %.1f ms, %d rows  (goal: under 150 ms)\n", "open to first frame", openMs, model->rows()->rowCount());
  spin(500);

  // Scrolling: 24 px a frame down to the end and back, each frame's work measured from the
  // move of the list (delegates made and placed) to the frame on screen.
  QQuickItem* list = nullptr;
  for (QQuickItem* item : root->findChildren<QQuickItem*>())
    if (item->objectName() == QLatin1String("serversList")) list = item;
  if (!list) {
    std::fprintf(stderr, "no list\n");
    return 1;
  }
  std::vector<double> scroll;
  const auto scrollTo = [&](qreal y) {
    QElapsedTimer t;
    t.start();
    list->setProperty("contentY", y);
    scroll.push_back(untilNextFrame(window, t));
  };
  const qreal bottom = list->property("contentHeight").toReal() - list->height();
  for (qreal y = 0; y < bottom; y += 24) scrollTo(y);
  for (qreal y = bottom; y > 0; y -= 24) scrollTo(y);
  printFrameTimes("scroll frames", scroll, "under 16 ms");

  // One latency result: the controller publishes its servers; the UI's share is what runs on
  // that signal after the controller's own work, then the frame that shows the change.
  list->setProperty("contentY", 0);
  spin(400);
  std::vector<double> work, quiet, frames;
  QElapsedTimer t;
  bool timing = false;
  // Whether the result changed a row (a new figure), or only its time (the same figure again).
  bool rowsChanged = false;
  QObject::connect(model->rows(), &QAbstractItemModel::dataChanged, [&] { rowsChanged = true; });
  QObject::connect(model->rows(), &QAbstractItemModel::rowsMoved, [&] { rowsChanged = true; });
  // Connected first and last around the screen's own handlers.
  QObject::connect(&vpn, &Vpn::serversChanged, [&] {
    rowsChanged = false;
    if (timing) t.start();
  });
  QObject::disconnect(&vpn, &Vpn::serversChanged, model, nullptr);
  QObject::connect(&vpn, &Vpn::serversChanged, model, &ServersScreenModel::rebuild);
  QObject::connect(&vpn, &Vpn::serversChanged, [&] {
    if (timing) (rowsChanged ? work : quiet).push_back(double(t.nsecsElapsed()) / 1e6);
  });
  const QList<ServerPtr> servers = *vpn.servers();
  for (int i = 0; i < 40; ++i) {
    // A new figure for one server (the one at the top of the list moves to its new place,
    // the others change where they are), published as the tester publishes each result.
    const ServerPtr s = servers[(i * 7) % servers.size()];
    core.answers[s->link] = 60 + (i * 37) % 900;
    timing = true;
    runSync(vpn.testAll());
    timing = false;
    QElapsedTimer f;
    f.start();
    frames.push_back(untilNextFrame(window, f));
  }
  printFrameTimes("one ping result, UI work", work, "under 1 ms");
  printFrameTimes("an unchanged result, UI work", quiet, "under 1 ms");
  printFrameTimes("the frame after a test", frames, "under 16 ms");
  return 0;
}
