// The apps screen's costs on a machine with 300 installed programs and 3 browser profiles (a
// fixture made here, in the shapes the desktop and the browsers leave): the catalogue and web
// apps it reads when it opens (icons are read later, one per row as rows are built), one icon,
// and the screen's first frames (reading, then with its rows).
//
// Runs offscreen with the software scene graph unless QT_QPA_PLATFORM / QT_QUICK_BACKEND say
// otherwise.
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "engine/webapp_discovery.h"
#include "kit/prefs.h"
#include "kit/secure_store.h"
#include "os/apps.h"
#include "screens/apps_model.h"
#include "support/browser_profiles.h"
#include "support/stand_in_core.h"
#include "ui.h"
#include "vpn.h"
#include "widgets/app_icons.h"

using namespace kestro;

namespace {

// With kAppsPerProfile these fix the size of the fixture: 300 desktop entries, and 12 web apps in
// each of three profiles, 36 together.
constexpr int kPrograms = 300;
constexpr int kAppsPerProfile = 12;
// Odd, so that the sorted times have one middle value: of 7 runs the median is the one at index 3.
constexpr int kRuns = 7;

struct Figures {
  double median = 0, max = 0;
};

// Runs f kRuns times in a row and gives the middle and the slowest time in ms. The first run
// counts like the others, so a cold start can raise max while it leaves the median alone. Whatever
// f should not be charged for has to be done before the call.
template <class F>
Figures timed(F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    QElapsedTimer t;
    t.start();
    f();
    ms.push_back(double(t.nsecsElapsed()) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

// Stepping the hue by 37 gives the 300 seeds distinct hues, as 37 and 360 share no factor: seed 10
// gives 370 % 360 = 10.
QByteArray png(int size, int seed) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(QColor::fromHsv(seed * 37 % 360, 160, 200));
  QByteArray out;
  QBuffer buffer(&out);
  image.save(&buffer, "PNG");
  return out;
}

// 300 desktop entries (a few of them hidden or for other desktops), their programs in a folder
// of PATH, their icons in the theme; three Chromium profiles with web apps and sync data of a
// few MiB.
void makeFixture(const QString& root) {
  // main() names these two folders in XDG_DATA_HOME and PATH, and the config folder below in
  // XDG_CONFIG_HOME. The names have to agree in both places, or the readers being timed do not
  // find the fixture.
  const QString share = root + "/share", bin = root + "/bin";
  QDir().mkpath(share + "/applications");
  QDir().mkpath(bin);
  for (int i = 0; i < kPrograms; ++i) {
    // Padded to three digits (program-007), so that sorting by name is also sorting by number.
    const QString name = QStringLiteral("program-%1").arg(i, 3, 10, QLatin1Char('0'));
    test::writeFile(bin + "/" + name, "#!/bin/sh\n");
    // A search of PATH for a program passes over files without the execute bit.
    QFile::setPermissions(bin + "/" + name, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Entry, program and icon share one name, which ties Exec to the file in bin and Icon to the
    // one in the hicolor theme. Entries 0, 50 and so on up to 250, six of them, get
    // NoDisplay=true. The trailing action group has a Name and Exec of its own, which a parser has
    // to keep apart from the main group's.
    test::writeFile(share + "/applications/" + name + ".desktop",
                    "[Desktop Entry]\nVersion=1.0\nType=Application\nName=Program " + QByteArray::number(i) +
                        "\nName[fa]=برنامه " + QByteArray::number(i) + "\nComment=A program of the fixture\nExec=" +
                        name.toUtf8() + " %U\nIcon=" + name.toUtf8() + "\nTerminal=false\nCategories=Utility;\n" +
                        (i % 50 == 0 ? "NoDisplay=true\n" : "") + "\n[Desktop Action new-window]\nName=New Window\nExec=" +
                        name.toUtf8() + " --new\n");
    test::writeFile(share + "/icons/hicolor/48x48/apps/" + name + ".png", png(48, i));
  }
  const QString config = root + "/config";
  // Written twice per profile, once after the log's records and once as a table file: 4 MiB a
  // profile, 12 MiB over the three.
  const QByteArray filler(2 * 1024 * 1024, '\x01');
  // Runs on across the profiles while i starts again, so ids and addresses do not repeat: the
  // second profile has n = 12 to 23, with ids made from 1012 to 1023.
  int n = 0;
  for (const QString& profile : {config + "/google-chrome/Default", config + "/google-chrome/Profile 1", config + "/microsoft-edge/Default"}) {
    QList<test::FakeWebApp> apps;
    for (int i = 0; i < kAppsPerProfile; ++i, ++n)
      apps.push_back({test::appId(1000 + n), QStringLiteral("Web App %1").arg(n), QStringLiteral("https://app%1.example.com/start").arg(n),
                      {48, 128}});
    QByteArray prefs = "{\"profile\":{\"name\":\"Person\"},\"sites\":[";
    for (int i = 0; i < 2000; ++i) prefs += "\"https://site" + QByteArray::number(i) + ".example.org/page\",";
    // Each address above leaves a comma behind it; the empty string closes the array as valid
    // JSON.
    prefs += "\"\"]}";
    test::writeProfile(profile, apps, prefs);
    // Sync tables of a real profile's size around the records.
    QFile log(profile + "/Sync Data/LevelDB/000003.log");
    // Append mode keeps what writeProfile() put in this file and adds the filler behind it.
    if (log.open(QIODevice::Append)) log.write(filler);
    test::writeFile(profile + "/Sync Data/LevelDB/000005.ldb", filler);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Qt reads both variables while it starts up, so they are set ahead of the QGuiApplication. A
  // value given from outside wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QTemporaryDir dir;
  qputenv("LOCALAPPDATA", dir.filePath("data").toLocal8Bit());
  makeFixture(dir.path());
  qputenv("HOME", dir.filePath("home").toLocal8Bit());
  qputenv("XDG_DATA_HOME", dir.filePath("share").toLocal8Bit());
  // The fixture makes no such folder, which keeps the machine's own desktop entries out of the
  // figures.
  qputenv("XDG_DATA_DIRS", dir.filePath("none").toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", dir.filePath("config").toLocal8Bit());
  // Replaces PATH instead of extending it, so programs are looked up in the fixture's folder
  // alone.
  qputenv("PATH", dir.filePath("bin").toLocal8Bit());
  QGuiApplication app(argc, argv);
  std::printf("platform %s, QT_QUICK_BACKEND=%s\n", qPrintable(QGuiApplication::platformName()), qgetenv("QT_QUICK_BACKEND").constData());

  std::size_t programs = 0;
  qsizetype webApps = 0;
  const Figures installed = timed([&] { programs = os::installedExes().size(); });
  // Overwrites the count of the measurement before it: the number printed beside the catalogue is
  // that of listApps().
  const Figures catalogue = timed([&] { programs = os::listApps().size(); });
  const Figures web = timed([&] { webApps = webapps::listWebApps().size(); });
  // Timed as one piece, since the medians of two separate measurements do not add up to the median
  // of the sum.
  const Figures both = timed([] {
    (void)webapps::listWebApps();
    (void)os::listApps();
  });
  std::printf("%-34s median %6.1f ms, max %6.1f ms  (%d entries)\n", "installed programs", installed.median, installed.max, kPrograms);
  std::printf("%-34s median %6.1f ms, max %6.1f ms  (%zu programs with the running ones)\n", "program catalogue", catalogue.median,
              catalogue.max, programs);
  std::printf("%-34s median %6.1f ms, max %6.1f ms  (%lld web apps, 3 profiles)\n", "web apps", web.median, web.max,
              static_cast<long long>(webApps));
  std::printf("%-34s median %6.1f ms, max %6.1f ms  (goal: under 500 ms, icons loaded lazily)\n", "catalogue and web apps", both.median,
              both.max);
  // Copied out, because the list is a temporary that is gone after this statement. front() needs
  // at least one entry, so the fixture and its variables must be in place by now.
  const std::string first = os::installedExes().front().first;
  // Looking the icon up is part of the time, not just decoding it.
  const Figures icon = timed([&first] { (void)AppIcons::decode(QByteArray::fromStdString(os::iconOf(first).value_or("")), 64); });
  std::printf("%-34s median %6.2f ms  (per row, as it is built)\n", "one icon, found and decoded", icon.median);

  // The screen: its first frame (reading) and its first frame with the rows.
  Prefs prefs(dir.filePath("prefs.json"));
  MemorySecureStore secure;
  test::StandInCore core;
  Vpn vpn({.core = core, .prefs = prefs, .secure = secure});
  AppIcons icons;
  QQmlEngine engine;
  prepareUi(engine);
  auto* model = new AppsScreenModel({.vpn = vpn, .icons = icons});
  // Keeps the QML engine from deleting the model, which is deleted by hand at the end.
  QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
  // Opened over the sign-in screen of a window already on screen, as the app opens it.
  QQuickWindow window;
  window.resize(400, 720);
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nimport QtQuick.Controls\nimport Kestro\n"
                    "Item { id: r; required property AppsScreenModel appsModel\n"
                    "  function open() { nav.push(Qt.resolvedUrl('qrc:/qt/qml/Kestro/screens/AppsScreen.qml'), { model: r.appsModel }) }\n"
                    "  Backdrop { anchors.fill: parent }\n"
                    "  StackView { id: nav; anchors.fill: parent; initialItem: LoginScreen {} } }",
                    QUrl::fromLocalFile(QStringLiteral("/bench/apps.qml")));
  // appsModel is a required property: it has to be given at creation, as setting it afterwards
  // would be too late and creation would fail.
  auto* root = qobject_cast<QQuickItem*>(component.createWithInitialProperties({{QStringLiteral("appsModel"), QVariant::fromValue(model)}}));
  if (!root) {
    std::fprintf(stderr, "the view did not load: %s\n", qPrintable(component.errorString()));
    return 1;
  }
  root->setParentItem(window.contentItem());
  root->setSize(window.size());
  window.show();
  // Lets the sign-in screen draw first. The frame handler is connected after this, so start-up
  // frames are not taken for the apps screen's.
  bench::spin(1500);
  QElapsedTimer clock;
  double firstFrame = -1, rowsFrame = -1;
  // -1 stands for "not seen yet". One swap fills at most one of the two figures, so rowsFrame
  // comes from the second swap at the earliest, even if the model has finished loading by the
  // first.
  QObject::connect(&window, &QQuickWindow::frameSwapped, [&] {
    if (firstFrame < 0) firstFrame = double(clock.nsecsElapsed()) / 1e6;
    else if (rowsFrame < 0 && !model->loading()) rowsFrame = double(clock.nsecsElapsed()) / 1e6;
  });
  // Started before open() is invoked. The call runs directly on this thread, so loading and
  // creating AppsScreen.qml count towards the first frame.
  clock.start();
  QMetaObject::invokeMethod(root, "open");
  // A second clock bounds the wait: after 10 s the loop ends and a figure still missing is printed
  // as -1.0.
  QElapsedTimer waited;
  waited.start();
  while ((firstFrame < 0 || rowsFrame < 0) && waited.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  std::printf("%-34s %6.1f ms from opening  (goal: under 150 ms)\n", "apps screen, first frame", firstFrame);
  std::printf("%-34s %6.1f ms from opening  (%lld rows)\n", "apps screen, first frame of rows", rowsFrame,
              static_cast<long long>(model->rows()->rowCount()));
  bench::spin(1500);
  std::vector<double> frames;
  QElapsedTimer frame;
  // A frame is timed from the start of synchronizing to the swap; bindings and layout done before
  // that are not in the figure.
  QObject::connect(&window, &QQuickWindow::beforeSynchronizing, [&] { frame.start(); });
  QObject::connect(&window, &QQuickWindow::frameSwapped, [&] {
    if (frame.isValid()) frames.push_back(double(frame.nsecsElapsed()) / 1e6);
  });
  model->setQuery(QStringLiteral("program 1"));
  bench::spin(500);
  bench::printFrameTimes("apps screen, searching", frames, "under 16 ms", 34);
  // The view goes before the model its screen is bound to, and the model before the Vpn and icons
  // it was given.
  delete root;
  delete model;
  // Missing a goal does not change the exit code; it is 1 when the view fails to load.
  return 0;
}
