// The real window connecting as a user without an account does, driven through the accessibility
// tree (drive_connect.py beside it): the sign-in screen's import, the configs screen, a real
// VLESS server's share link typed into the add sheet, the configs screen's connect control, the
// connected state read back, a page fetched through the tunnel, and the disconnect read back.
// Real processes on loopback: Xvfb, the accessibility bus, the VLESS server (v2ray), the web
// target, the stand-in cores and kestro itself, in proxy-only mode. Uses the product's fixed ports
// and runs inside a private keyring session (tests/keyring/with-keyring.sh).
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <sys/prctl.h>

#include "engine/cores.h"
#include "kit/keys.h"
#include "support/core_stage.h"
#include "support/harness.h"
#include "test_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {

bool accepting(quint16 port) { return run(cores::accepts(port, 300)); }

// The processes below pid: the cores a program started, and theirs.
QList<qint64> descendants(qint64 pid) {
  QMultiHash<qint64, qint64> children;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0) continue;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');  // state, ppid, …
    if (fields.size() > 1) children.insert(fields[1].toLongLong(), entry.toLongLong());
  }
  QList<qint64> out;
  for (qsizetype i = 0, todo = 1; i < todo; ++i) {
    const qint64 parent = i == 0 ? pid : out[i - 1];
    for (qint64 child : children.values(parent)) out << child;
    todo = out.size() + 1;
  }
  return out;
}

bool alive(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray line = stat.readAll();
  const qsizetype close = line.lastIndexOf(')');
  return close >= 0 && line.size() > close + 2 && line[close + 2] != 'Z';
}

// The environment of the programs this test starts: the stage's (cores, connectivity check,
// CA), the X display, the accessibility bridge always on, and every other outside address the
// program knows on loopback (the exit lookup at the target, the backend nowhere), so that
// nothing it asks for leaves 127.0.0.1.
QProcessEnvironment windowEnvironment(const QString& display, const Target& target) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const QString nowhere = QString::number(freePort());
  env.insert(QStringLiteral("KESTRO_GEO_A_URL"), target.url(QStringLiteral("/geo-a/")));
  env.insert(QStringLiteral("KESTRO_GEO_B_URL"), target.url(QStringLiteral("/geo-b/")));
  for (const char* name : {"KESTRO_MAIN_DOMAIN", "KESTRO_FALLBACK1_DOMAIN", "KESTRO_FALLBACK2_DOMAIN", "KESTRO_TG_LINK_HOST"})
    env.insert(QString::fromLatin1(name), QStringLiteral("localhost"));
  for (const char* name : {"KESTRO_MAIN_DOMAIN_IPS", "KESTRO_FALLBACK1_DOMAIN_IPS", "KESTRO_FALLBACK2_DOMAIN_IPS", "KESTRO_CDN_EDGES"})
    env.insert(QString::fromLatin1(name), QStringLiteral("127.0.0.1"));
  env.insert(QStringLiteral("KESTRO_BACKEND_PORT"), nowhere);
  env.insert(QStringLiteral("KESTRO_DOH_URLS"), QStringLiteral("https://127.0.0.1:%1/dns-query").arg(nowhere));
  env.insert(QStringLiteral("KESTRO_DNS_PROBE"), QStringLiteral("127.0.0.1:") + nowhere);
  env.insert(QStringLiteral("DISPLAY"), display);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
  for (const char* name : {"WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "QT_QUICK_BACKEND", "QSG_RHI_BACKEND"})
    env.remove(QString::fromLatin1(name));
  return env;
}

// What the driver says, one line at a time, until a line starts with `prefix`, it ends, or ms pass.
QString readUntil(QProcess& p, const QString& prefix, QString& said, int ms) {
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < ms) {
    while (p.canReadLine()) {
      const QString line = QString::fromUtf8(p.readLine()).trimmed();
      said += line + u'\n';
      if (line.startsWith(prefix)) return line;
    }
    if (p.state() == QProcess::NotRunning) break;
    p.waitForReadyRead(200);
  }
  said += QString::fromUtf8(p.readAll());
  return {};
}

}  // namespace

TEST(WindowConnectFixedPorts, ImportsALinkOnTheConfigsScreenConnectsAndDisconnects) {
  if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
    GTEST_SKIP() << "Xvfb is not installed (bash scripts/install-deps installs xvfb, at-spi2-core and python3-pyatspi)";
  const QString busLauncher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
  ASSERT_TRUE(QFile::exists(busLauncher)) << "at-spi2-core is missing (bash scripts/install-deps)";
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run inside tests/keyring/with-keyring.sh";
  ASSERT_FALSE(accepting(10870)) << "something already listens on the product's proxy port";

  // The cores' stand-ins, the web target as the connectivity check, and the data folder the
  // program will use: proxy-only mode (no connection service here), in English.
  CoreStage stage;
  run(stage.data.prefs().set(keys::proxyOnly, true));
  run(stage.data.prefs().set(keys::language, QStringLiteral("en")));
  // On 127.0.0.2: an import drops 127.0.0.1 entries (services list their status that way).
  V2rayServer server(V2rayServer::Vless, QStringLiteral("127.0.0.2"));
  ASSERT_TRUE(server.running());
  const QString link = server.link().section(u'#', 0, 0) + QStringLiteral("#Loopback");

  // Xvfb picks a free display and writes its number.
  Child xvfb(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                                      QStringLiteral("1024x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
  QString display;
  const QRegularExpression number(QStringLiteral("^(\\d+)$"), QRegularExpression::MultilineOption);
  QElapsedTimer waited;
  waited.start();
  while (display.isEmpty() && xvfb.running() && waited.elapsed() < 10'000) {
    const QRegularExpressionMatch m = number.match(xvfb.output());
    if (m.hasMatch())
      display = u':' + m.captured(1);
    else
      QThread::msleep(50);
  }
  ASSERT_FALSE(display.isEmpty()) << "Xvfb did not tell its display: " << xvfb.output().toStdString();
  const QProcessEnvironment env = windowEnvironment(display, stage.target);
  Child bus(busLauncher, {QStringLiteral("--launch-immediately")}, env);

  Child kestro(QStringLiteral(KESTRO_APP_PATH), {}, env);
  // However the test ends: the program as on logging out (SIGTERM, which disconnects), and
  // whatever it started that outlives it.
  bool ended = false;
  const auto end = qScopeGuard([&] {
    if (ended) return;
    const QList<qint64> left = descendants(kestro.pid());
    ::kill(pid_t(kestro.pid()), SIGTERM);
    kestro.waitExit(20'000);
    for (qint64 pid : left)
      if (alive(pid)) ::kill(pid_t(pid), SIGKILL);
  });
  QProcess driver;
  driver.setProcessEnvironment(env);
  driver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  driver.setChildProcessModifier([]() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  driver.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(KESTRO_ATSPI_DIR "/drive_connect.py"), QString::number(kestro.pid()), link});
  ASSERT_TRUE(driver.waitForStarted());

  QString said;
  const QString connected = readUntil(driver, QStringLiteral("connected: "), said, 120'000);
  const auto appLog = [&stage] {
    QFile log(stage.data.dataDir() + QStringLiteral("/app.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
  };
  ASSERT_FALSE(connected.isEmpty()) << said.toStdString() << "\nkestro said:\n" << kestro.output().toStdString() << "\nits log:\n"
                                    << appLog().toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("imported: Manual config")));
  EXPECT_TRUE(connected.contains(QStringLiteral("Loopback"))) << connected.toStdString();

  // Connected: the product's proxy carries a page through Xray and the VLESS server.
  const Fetched page = run(fetch(stage.target.url(QStringLiteral("/page")), Via::HttpProxy, 10870));
  EXPECT_EQ(page.status, 200) << page.error.toStdString();
  EXPECT_TRUE(stage.target.requests().contains(QStringLiteral("http GET localhost:%1 /page").arg(stage.target.httpPort())))
      << stage.target.requests().join(u'\n').toStdString();

  driver.write("disconnect\n");
  const QString disconnected = readUntil(driver, QStringLiteral("disconnected"), said, 90'000);
  EXPECT_FALSE(disconnected.isEmpty()) << said.toStdString();
  driver.waitForFinished(10'000);
  EXPECT_EQ(driver.exitCode(), 0) << said.toStdString();
  EXPECT_FALSE(accepting(10870)) << "the proxy outlived the disconnect";
  EXPECT_FALSE(accepting(10871)) << "Xray outlived the disconnect";

  // The program ends as on logging out (SIGTERM), and takes nothing of its own along to outlive it.
  const QList<qint64> cores = descendants(kestro.pid());
  ::kill(pid_t(kestro.pid()), SIGTERM);
  EXPECT_EQ(kestro.waitExit(20'000), 0) << kestro.output().toStdString();
  ended = true;
  for (qint64 pid : cores) {
    EXPECT_FALSE(alive(pid)) << "process " << pid << " outlived kestro";
    if (alive(pid)) ::kill(pid_t(pid), SIGKILL);
  }
  const QString entries = appLog();
  EXPECT_TRUE(entries.contains(QStringLiteral("window: first frame"))) << entries.toStdString();
  EXPECT_FALSE(entries.contains(QStringLiteral("qml: "))) << entries.toStdString();
}
