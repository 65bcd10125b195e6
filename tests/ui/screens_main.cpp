// kestro-screens: renders every scene of the table in Persian and English, light and dark, to
// PNG files (scene-language-theme.png), offscreen, from the sample world. Any warning of the
// views fails the run, after every file is written.
//
//   kestro-screens [--out DIR] [--scale N] [--only NAME[,NAME…]] [--list]
#include <QDir>
#include <algorithm>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTextStream>
#include <cstdio>

#include "l10n/lang.h"
#include "scenes.h"
#include "theme.h"

using namespace kestro;
using namespace kestro::ui;

namespace {

void say(const QString& line) {
  QTextStream(stdout) << line << Qt::endl;
}

}  // namespace

int main(int argc, char** argv) {
  // Offscreen and painted without a GPU, unless the caller asked for something else.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  // The views run on sample data: nothing fetches from a backend of its own accord.
  qputenv("KESTRO_UI_TEST", "1");
  QString out = QStringLiteral("screens");
  QStringList only;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    if (arg == QLatin1String("--out") && i + 1 < argc) {
      out = QString::fromLocal8Bit(argv[++i]);
    } else if (arg == QLatin1String("--scale") && i + 1 < argc) {
      qputenv("QT_SCALE_FACTOR", argv[++i]);
    } else if (arg == QLatin1String("--only") && i + 1 < argc) {
      only = QString::fromLocal8Bit(argv[++i]).split(u',', Qt::SkipEmptyParts);
    } else if (arg == QLatin1String("--list")) {
      list = true;
    } else {
      std::fprintf(stderr, "usage: kestro-screens [--out DIR] [--scale N] [--only NAME[,NAME…]] [--list]\n");
      return 2;
    }
  }
  // The process stores (the chosen theme is written there) live in a folder of their own.
  QTemporaryDir data;
  qputenv("LOCALAPPDATA", data.path().toLocal8Bit());
  QGuiApplication app(argc, argv);

  if (list) {
    for (const Scene& scene : scenes()) say(scene.name);
    return 0;
  }
  for (const QString& name : only)
    if (std::none_of(scenes().begin(), scenes().end(), [&name](const Scene& s) { return s.name == name; })) {
      std::fprintf(stderr, "kestro-screens: no scene %s (see --list)\n", qPrintable(name));
      return 2;
    }
  if (!QDir().mkpath(out)) {
    std::fprintf(stderr, "kestro-screens: cannot make %s\n", qPrintable(out));
    return 1;
  }

  WarningTrap trap;
  QStringList failures;
  int written = 0;
  for (const Scene& scene : scenes()) {
    if (!only.isEmpty() && !only.contains(scene.name)) continue;
    for (const QString& lang : {QStringLiteral("fa"), QStringLiteral("en")}) {
      for (const bool dark : {false, true}) {
        const QString file = QStringLiteral("%1-%2-%3.png").arg(scene.name, lang, dark ? QStringLiteral("dark") : QStringLiteral("light"));
        Lang::I().use(lang);
        Theme::I().setDark(dark);
        QImage image;
        bool built = false;
        {
          Sample sample;
          Stage stage;
          built = scene.build(stage, sample);
          stage.settle(1200);
          image = stage.grab();
        }
        QStringList problems = trap.take();
        if (!built) problems.prepend(QStringLiteral("the scene did not build"));
        if (image.isNull()) {
          problems.prepend(QStringLiteral("nothing was rendered"));
        } else if (!image.save(QDir(out).filePath(file))) {
          problems.prepend(QStringLiteral("cannot write the file"));
        } else {
          ++written;
        }
        for (const QString& p : problems) failures << file + QStringLiteral(": ") + p;
        say(QDir(out).filePath(file) + (problems.isEmpty() ? QString() : QStringLiteral("  (FAILED)")));
      }
    }
  }
  say(QStringLiteral("%1 screenshots in %2").arg(written).arg(QDir(out).absolutePath()));
  if (failures.isEmpty()) return 0;
  std::fprintf(stderr, "\nkestro-screens: %d problem(s):\n", int(failures.size()));
  for (const QString& f : failures) std::fprintf(stderr, "  %s\n", qPrintable(f));
  return 1;
}
