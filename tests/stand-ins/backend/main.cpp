// kestro-standin-backend: the backend's API stand-in (backend_api.h) as a program, for running
// kestro-cli or the app against it by hand and for tests that start it. It serves a world of
// accounts on 127.0.0.2 … 127.0.0.9 (one port, the backend's domains reached through their fixed
// addresses and the CDN edge; a DNS-over-HTTPS stand-in that knows no names on 127.0.0.10) with
// certificates of its own test CA, signs the world's mirror
// list with its own key, and prints the environment that points the app at it. It is a stand-in
// for tests and never ships.
//
//   kestro-standin-backend --world FILE --dir DIR [--port N] [--log FILE]
//                          [--domains MAIN,FIRST,SECOND]
//
// DIR keeps the CA and the mirror key between runs (ca.pem, ca-key.pem, mirror-signing.key, all
// 0600; a CA close to its end is made again), and gets env.sh with the export lines once the
// hosts listen. Every request served is one line on stdout (or in the --log file), with
// tokens, passwords and codes masked.
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <cstdio>
#include <iostream>
#include <optional>

#include "backend_api.h"
#include "os/stop_request.h"
#include "support/backend_stand_in.h"
#include "support/doh_stand_in.h"

using namespace kestro;
using namespace kestro::test;

namespace {

int usage(const QString& why) {
  std::cerr << "kestro-standin-backend: " << why.toStdString() << "\n"
            << "usage: kestro-standin-backend --world FILE --dir DIR [--port N] [--log FILE] [--domains MAIN,FIRST,SECOND]\n";
  return 2;
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writePrivate(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return f.write(bytes) == bytes.size() && f.flush();
}

// 'value' for a POSIX shell.
QString quoted(const QString& v) {
  QString out = v;
  out.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
  return QLatin1Char('\'') + out + QLatin1Char('\'');
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QString worldPath, dir, logPath;
  QStringList domains{QStringLiteral("kestro.test"), QStringLiteral("kestro-direct.test"), QStringLiteral("kestro-cdn.test")};
  quint16 port = 0;
  const QStringList args = app.arguments().mid(1);
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
      usage(QStringLiteral("the backend's stand-in"));
      return 0;
    }
    if (!hasValue) return usage(QStringLiteral("%1 needs a value").arg(a));
    const QString v = args[++i];
    if (a == QLatin1String("--world")) {
      worldPath = v;
    } else if (a == QLatin1String("--dir")) {
      dir = v;
    } else if (a == QLatin1String("--log")) {
      logPath = v;
    } else if (a == QLatin1String("--port")) {
      bool ok = false;
      const int n = v.toInt(&ok);
      if (!ok || n < 1 || n > 65535) return usage(QStringLiteral("--port takes 1 … 65535"));
      port = quint16(n);
    } else if (a == QLatin1String("--domains")) {
      domains = v.toLower().split(QLatin1Char(','), Qt::SkipEmptyParts);
      if (domains.size() != 3) return usage(QStringLiteral("--domains takes three names"));
    } else {
      return usage(QStringLiteral("unknown option %1").arg(a));
    }
  }
  if (worldPath.isEmpty() || dir.isEmpty()) return usage(QStringLiteral("--world and --dir are needed"));

  Json world;
  try {
    world = BackendApiStandIn::readWorld(worldPath);
  } catch (const WorldError& e) {
    std::cerr << "kestro-standin-backend: " << e.message().toStdString() << "\n";
    return 2;
  }
  if (!QDir().mkpath(dir)) {
    std::cerr << "kestro-standin-backend: cannot make " << dir.toStdString() << "\n";
    return 1;
  }
  ::chmod(QFile::encodeName(dir).constData(), 0700);
  dir = QDir(dir).absolutePath();

  // The CA and the mirror key of the last run, so that a shell set up then still fits.
  const TestCa ca(readFile(dir + QStringLiteral("/ca.pem")), readFile(dir + QStringLiteral("/ca-key.pem")));
  const SigningKey signer(QByteArray::fromBase64(readFile(dir + QStringLiteral("/mirror-signing.key")).trimmed()));
  const QString caFile = dir + QStringLiteral("/ca.pem");
  if (!writePrivate(caFile, ca.pem()) || !writePrivate(dir + QStringLiteral("/ca-key.pem"), ca.keyPem()) ||
      !writePrivate(dir + QStringLiteral("/mirror-signing.key"), signer.privateRaw().toBase64())) {
    std::cerr << "kestro-standin-backend: cannot write the keys into " << dir.toStdString() << "\n";
    return 1;
  }

  // The domains (the main and the second one with the names under them: the CDN fronts those),
  // and the mirror names of the world.
  QStringList names;
  for (const QString& d : domains) names << d << QStringLiteral("www.") + d;
  names << QStringLiteral("*.") + domains[0] << QStringLiteral("*.") + domains[2];
  const Json mirrors = world.value("mirrors", Json());
  if (mirrors.is_object())
    for (const char* key : {"domains", "all"})
      for (const QString& n : jsonTextList(mirrors, key))
        if (!names.contains(n)) names << n;

  BackendStandIn cluster(ca, names, 8, port);
  if (!cluster.ready()) {
    std::cerr << "kestro-standin-backend: cannot listen on 127.0.0.2 … 127.0.0.9"
              << (port ? " port " + std::to_string(port) : std::string()) << "\n";
    return 1;
  }
  // Names nothing else resolves get no answer here, instead of one from the public resolvers.
  // On the cluster's port beside it, so that a restart on the same port keeps its address.
  std::optional<DohStandIn> doh;
  doh.emplace(ca, QStringLiteral("127.0.0.10"), quint16(cluster.port()));
  if (!doh->listening()) doh.emplace(ca, QStringLiteral("127.0.0.10"));

  BackendApiStandIn api(world);
  api.signMirrorsWith(signer);
  api.serveOn(cluster);

  FILE* logOut = stdout;
  if (!logPath.isEmpty()) {
    logOut = std::fopen(QFile::encodeName(logPath).constData(), "a");
    if (!logOut) {
      std::cerr << "kestro-standin-backend: cannot open " << logPath.toStdString() << "\n";
      return 1;
    }
  }
  api.onServed([logOut](const ServedRequest& r) {
    const QString line = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz ")) + r.line();
    std::fprintf(logOut, "%s\n", line.toUtf8().constData());
    std::fflush(logOut);
  });

  const QList<QPair<QString, QString>> env{
      {QStringLiteral("KESTRO_MAIN_DOMAIN"), domains[0]},
      {QStringLiteral("KESTRO_FALLBACK1_DOMAIN"), domains[1]},
      {QStringLiteral("KESTRO_FALLBACK2_DOMAIN"), domains[2]},
      {QStringLiteral("KESTRO_MAIN_DOMAIN_IPS"), BackendStandIn::address(BackendWorld::kMain)},
      {QStringLiteral("KESTRO_FALLBACK1_DOMAIN_IPS"), BackendStandIn::address(BackendWorld::kFirst)},
      {QStringLiteral("KESTRO_FALLBACK2_DOMAIN_IPS"), BackendStandIn::address(BackendWorld::kSecond)},
      {QStringLiteral("KESTRO_CDN_EDGES"), BackendStandIn::address(BackendWorld::kEdge)},
      {QStringLiteral("KESTRO_BACKEND_PORT"), QString::number(cluster.port())},
      {QStringLiteral("KESTRO_CA_FILE"), caFile},
      {QStringLiteral("KESTRO_MIRROR_KEY"), QString::fromLatin1(signer.publicBase64())},
      {QStringLiteral("KESTRO_DOH_URLS"), doh->url()},
  };
  QString exports;
  for (const auto& [name, value] : env) exports += QStringLiteral("export %1=%2\n").arg(name, quoted(value));
  if (!writePrivate(dir + QStringLiteral("/env.sh"), exports.toUtf8())) {
    std::cerr << "kestro-standin-backend: cannot write " << dir.toStdString() << "/env.sh\n";
    return 1;
  }
  std::printf("%s# kestro-standin-backend ready: https://%s:%d (hosts 127.0.0.2 … 127.0.0.9), %d accounts; "
              "the same lines are in %s/env.sh\n",
              exports.toUtf8().constData(), domains[0].toUtf8().constData(), cluster.port(),
              int(world.value("accounts", Json::array()).size()), dir.toUtf8().constData());
  std::fflush(stdout);

  try {
    os::onStopRequest([] {
      if (QCoreApplication* a = QCoreApplication::instance()) QMetaObject::invokeMethod(a, &QCoreApplication::quit, Qt::QueuedConnection);
    });
  } catch (...) {
    // Without the handler the signals end the process as they always do.
  }
  const int rc = app.exec();
  if (logOut != stdout) std::fclose(logOut);
  return rc;
}
