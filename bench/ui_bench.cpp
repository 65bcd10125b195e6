// The window's costs with software rendering: frame times of the home shell and of the theme
// reveal, the CPU an idle window and a hidden one take, and resident memory.
//
// Runs offscreen with the software scene graph unless QT_QPA_PLATFORM / QT_QUICK_BACKEND say
// otherwise (under Xvfb: QT_QPA_PLATFORM=xcb).
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

#include "screens/home_shell_model.h"
#include "theme.h"
#include "ui.h"
#include "widgets/reveal.h"
#include "bench_support.h"

using namespace kestro;

using kestro::bench::cpuPercent;
using kestro::bench::printFrameTimes;
using kestro::bench::spin;

namespace {

long residentKb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

// Times from the start of each frame's synchronisation to its end on screen, while ms pass.
std::vector<double> frames(QQuickWindow& window, int ms) {
  std::vector<double> out;
  QElapsedTimer frame;
  const auto a = QObject::connect(&window, &QQuickWindow::beforeSynchronizing, [&] { frame.start(); });
  const auto b = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] {
    if (frame.isValid()) out.push_back(double(frame.nsecsElapsed()) / 1e6);
  });
  spin(ms);
  QObject::disconnect(a);
  QObject::disconnect(b);
  return out;
}

// Puts the QML text's item into a fresh window of the phone-like default size and shows it.
QQuickItem* show(QQmlEngine& engine, QQuickWindow& window, const QByteArray& qml, const QVariantMap& properties) {
  QQmlComponent component(&engine);
  component.setData(qml, QUrl::fromLocalFile(QStringLiteral("/bench/view.qml")));
  auto* root = qobject_cast<QQuickItem*>(component.createWithInitialProperties(properties));
  if (!root) {
    std::fprintf(stderr, "the view did not load: %s\n", qPrintable(component.errorString()));
    std::exit(1);
  }
  window.resize(400, 720);
  root->setParentItem(window.contentItem());
  root->setSize(window.size());
  window.show();
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  const long startKb = residentKb();

  QQmlEngine engine;
  prepareUi(engine);
  std::printf("platform %s, QT_QUICK_BACKEND=%s\n", qPrintable(QGuiApplication::platformName()), qgetenv("QT_QUICK_BACKEND").constData());

  {
    // The home shell with no account behind it: its refreshes have nothing to do.
    QQuickWindow window;
    show(engine, window,
         "import QtQuick\nimport Kestro\nItem { id: r; required property HomeShellModel model\n"
         "Backdrop { anchors.fill: parent }\nHomeShell { anchors.fill: parent; model: r.model } }",
         {{QStringLiteral("model"), QVariant::fromValue(new HomeShellModel)}});
    spin(500);
    printFrameTimes("home shell (pulse running)", frames(window, 3000), "under 16 ms", 28);
    std::printf("%-28s %.2f %% of a core  (goal: under 1 %%)\n", "home shell, idle", cpuPercent(5000));
    window.hide();
    spin(300);
    std::printf("%-28s %.2f %% of a core  (goal: 0 %%)\n", "home shell, hidden", cpuPercent(5000));
  }

  // The root view as the program shows it (splash, then the sign-in screen), and one reveal.
  QQuickWindow window;
  int shown = 0;
  QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { ++shown; });
  show(engine, window, "import QtQuick\nimport Kestro\nKestroApp {}", {});
  spin(2500);
  std::printf("%-28s %d frames in its first 2.5 s\n", "splash and sign-in", shown);
  std::printf("%-28s %.2f %% of a core  (goal: under 1 %%)\n", "sign-in screen, idle", cpuPercent(5000));
  ThemeReveal& reveal = ThemeReveal::I();
  std::vector<double> revealFrames;
  QElapsedTimer frame;
  QObject::connect(&window, &QQuickWindow::beforeSynchronizing, [&] { frame.start(); });
  QObject::connect(&window, &QQuickWindow::frameSwapped, [&] {
    if (frame.isValid() && reveal.running()) revealFrames.push_back(double(frame.nsecsElapsed()) / 1e6);
  });
  reveal.toggle(QPointF(380, 20));
  spin(ThemeReveal::kDurationMs + 400);
  printFrameTimes("theme reveal", revealFrames, "under 16 ms", 28);
  std::printf("%-28s %s\n", "theme after the reveal", Theme::I().darkMode() ? "dark" : "light");
  std::printf("%-28s %ld MB (at start %ld MB; goal: under 120 MB)\n", "resident memory", residentKb() / 1024, startKb / 1024);
  return 0;
}
