// sing-box stand-in: a test double that serves the sing-box configuration the app writes, so
// that tests can run the app's proxy-only and TUN paths without the real sing-box. Never ships.
//   kestro-singbox run -c FILE [-D DIR] [--disable-color]
//   kestro-singbox check -c FILE
//   kestro-singbox version
// KESTRO_STANDIN_SINGBOX_HOLD=FILE: "run" opens no port until FILE exists.
// KESTRO_STANDIN_SINGBOX_LINGER=FILE: "run" takes SIGTERM as sing-box does (it ends, taking its
// routes down), but ends only once FILE exists: a core slow to stop. SIGKILL still ends it.
// It exits with 1 on a configuration it cannot serve, as sing-box does on one it rejects.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <thread>

#include "config.h"
#include "server.h"

namespace {
int usage(const char* why) {
  std::fprintf(stderr, "sing-box stand-in: %s\nusage: kestro-singbox run|check -c FILE [-D DIR] [--disable-color]\n", why);
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread exists, so that only the waiter below ever takes it.
  const QByteArray linger = qgetenv("KESTRO_STANDIN_SINGBOX_LINGER");
  if (!linger.isEmpty()) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    std::thread([term, linger]() {
      int got = 0;
      sigwait(&term, &got);
      while (!QFile::exists(QFile::decodeName(linger))) QThread::msleep(20);
      std::_Exit(0);
    }).detach();
  }
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  if (args.isEmpty()) return usage("no command");
  const QString command = args.takeFirst();
  if (command == QLatin1String("version")) {
    // The release whose options the stand-in follows; a test may pose as another one.
    const QByteArray version = qEnvironmentVariable("KESTRO_STANDIN_SINGBOX_VERSION", QStringLiteral("1.13.2")).toUtf8();
    std::printf("sing-box version %s\n\nEnvironment: Kestro test stand-in\n", version.constData());
    return 0;
  }
  if (command != QLatin1String("run") && command != QLatin1String("check")) return usage("unknown command");
  QString config, dir;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString a = args[i];
    if ((a == QLatin1String("-c") || a == QLatin1String("--config")) && i + 1 < args.size()) {
      if (!config.isEmpty()) return usage("one configuration file only");
      config = args[++i];
    } else if ((a == QLatin1String("-D") || a == QLatin1String("--directory")) && i + 1 < args.size()) {
      dir = args[++i];
    } else if (a == QLatin1String("--disable-color")) {
      // The stand-in never colours its log.
    } else {
      return usage(qPrintable(QStringLiteral("unknown argument ") + a));
    }
  }
  if (config.isEmpty()) config = QStringLiteral("config.json");
  // Like sing-box: -D is the working directory (made when missing); relative paths start there.
  if (!dir.isEmpty() && (!QDir().mkpath(dir) || !QDir::setCurrent(dir))) {
    std::fprintf(stderr, "FATAL[0000] set working directory %s\n", qPrintable(dir));
    return 1;
  }
  QFile file(config);
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "FATAL[0000] read config at %s: %s\n", qPrintable(config), qPrintable(file.errorString()));
    return 1;
  }
  // As sing-box words it: decoding, then building the service (under "run") or checking it.
  standin::Config parsed;
  try {
    parsed = standin::readConfig(file.readAll());
  } catch (const standin::DeprecatedError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const standin::BuildError& e) {
    std::fprintf(stderr, "FATAL[0000] %s%s\n", command == QLatin1String("run") ? "create service: " : "", e.what());
    return 1;
  } catch (const standin::ConfigError& e) {
    std::fprintf(stderr, "FATAL[0000] decode config at %s: %s\n", qPrintable(config), e.what());
    return 1;
  }
  if (command == QLatin1String("check")) return 0;
  // A test can hold the start (no port yet) until the file it names exists.
  if (const QString hold = qEnvironmentVariable("KESTRO_STANDIN_SINGBOX_HOLD"); !hold.isEmpty())
    while (!QFile::exists(hold)) QThread::msleep(20);
  standin::Server server(std::move(parsed));
  if (!server.start()) return 1;
  return app.exec();
}
