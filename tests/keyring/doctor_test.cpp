// A newcomer's broken set-ups, each made for real in a folder of its own: what `kestro-cli
// connect` says about it and the line `kestro-cli doctor` gives it; a healthy set-up passes.
// Real processes, a real keyring (with-keyring.sh), a real listener on a fixed port.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>

#include "kit/json.h"
#include "l10n/lookup.h"
#include "os/native.h"
#include "os/service_paths.h"
#include "os/sys_proxy.h"
#include "support/harness.h"
#include "test_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {

const QString kLink = QStringLiteral("vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:9?security=none&type=tcp#Nowhere");

struct Result {
  int code;
  QString out, err;
};

// One set-up of the machine: a data folder and a core folder of its own, and what else the case changes.
struct Machine {
  QTemporaryDir home, cores;
  bool noBus = false;
  QString program = QStringLiteral(KESTRO_CLI_PATH);
  bool coreDirSet = true;  // KESTRO_CORE_DIR names the case's core folder

  Result cli(const QStringList& args) const {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOCALAPPDATA"), home.path());
    if (coreDirSet)
      env.insert(QStringLiteral("KESTRO_CORE_DIR"), cores.path());
    else
      env.remove(QStringLiteral("KESTRO_CORE_DIR"));
    if (noBus) env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/kestro-bus"));
    p.setProcessEnvironment(env);
    p.start(program, args + QStringList{QStringLiteral("--lang"), QStringLiteral("en")});
    p.closeWriteChannel();
    if (!p.waitForFinished(60'000)) {
      p.kill();
      p.waitForFinished();
      return {-1, QString(), QStringLiteral("hung")};
    }
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
  }

  QString core(const char* name) const { return cores.filePath(QString::fromLatin1(name)); }
  void linkStandIn(const char* name) const {
    ASSERT_TRUE(QFile::link(standInCoreDir() + QLatin1Char('/') + QString::fromLatin1(name), core(name)));
  }
  void script(const char* name, const QByteArray& body, bool executable = true) const {
    QFile f(core(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n" + body);
    f.close();
    QFile::Permissions p = QFile::ReadOwner | QFile::WriteOwner;
    if (executable) p |= QFile::ExeOwner;
    f.setPermissions(p);
  }

  // The doctor's entry of a check; null when it has none.
  static Json entry(const Json& report, const QString& id) {
    for (const Json& c : report["checks"])
      if (c["id"] == id.toStdString()) return c;
    return nullptr;
  }
};

QString text(const Json& j) { return j.is_string() ? QString::fromStdString(j.get<std::string>()) : QString(); }

}  // namespace

TEST(DoctorFixedPorts, EachBrokenSetUpHasItsOwnTextAndDoctorLine) {
  const L10n& en = lookupL10n(u"en");
  QTcpServer squatter;  // the listener of the held-port case
  const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  const QString pid = QString::number(QCoreApplication::applicationPid());
  struct Case {
    const char* what;
    bool proxyOnly;
    std::function<void(Machine&)> make;
    QString check;                                    // the doctor's failing check
    std::function<QString(const Machine&)> problem;    // its text
    std::function<QString(const Machine&)> fix;
    QString cause;                                    // part of the diagnostics' cause line
  };
  const Case cases[] = {
      {"the Xray core is missing", true, [](Machine& s) { s.linkStandIn("kestro-singbox"); }, QStringLiteral("xray"),
       [&](const Machine& s) { return en.coreMissing(QStringLiteral("Xray"), QStringLiteral("kestro-xray"), s.cores.path()); },
       [&](const Machine&) { return en.coreInstallFix(); }, QStringLiteral("cause: no file ")},
      {"the Xray core is not executable", true,
       [](Machine& s) {
         s.linkStandIn("kestro-singbox");
         s.script("kestro-xray", "exit 0\n", false);
       },
       QStringLiteral("xray"), [&](const Machine& s) { return en.coreNotExecutable(QStringLiteral("Xray"), s.core("kestro-xray")); },
       [&](const Machine& s) { return en.coreExecFix(s.core("kestro-xray")); }, QStringLiteral("is not an executable file (mode 0600)")},
      {"the Xray core prints an old version", true,
       [](Machine& s) {
         s.linkStandIn("kestro-singbox");
         s.script("kestro-xray", "echo 'Xray 25.10.15 (Xray, Penetrates Everything.) 9a1b2c3 (go1.25.1 linux/amd64)'\n");
       },
       QStringLiteral("xray"),
       [&](const Machine& s) {
         return en.coreTooOld(QStringLiteral("Xray"), s.core("kestro-xray"), QStringLiteral("25.10.15"), QStringLiteral("26.6.1"));
       },
       [&](const Machine&) { return en.coreInstallFix(); }, QStringLiteral("says version 25.10.15; 26.6.1 or newer is needed")},
      {"the sing-box core prints an old version", true,
       [](Machine& s) {
         s.linkStandIn("kestro-xray");
         s.script("kestro-singbox", "echo 'sing-box version 1.11.15'\n");
       },
       QStringLiteral("sing-box"),
       [&](const Machine& s) {
         return en.coreTooOld(QStringLiteral("sing-box"), s.core("kestro-singbox"), QStringLiteral("1.11.15"), QStringLiteral("1.12.0"));
       },
       [&](const Machine&) { return en.coreInstallFix(); }, QStringLiteral("says version 1.11.15")},
      {"a port is held by another program", true,
       [&](Machine& s) {
         s.linkStandIn("kestro-xray");
         s.linkStandIn("kestro-singbox");
         ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 10871)) << squatter.errorString().toStdString();
       },
       QStringLiteral("port-10871"),
       [&](const Machine&) { return en.portHeld(QStringLiteral("10871"), QStringLiteral("%1 (process %2)").arg(self, pid)); },
       [&](const Machine&) { return en.portHeldFix(); }, QStringLiteral("127.0.0.1:10871 is held by ")},
      {"no D-Bus session", true,
       [](Machine& s) {
         s.linkStandIn("kestro-xray");
         s.linkStandIn("kestro-singbox");
       },
       QStringLiteral("secret-service"), [&](const Machine&) { return en.noSecretService(); },
       [&](const Machine&) { return en.secretServiceFix(); }, QString()},
      {"the connection service is absent", false,
       [](Machine& s) {
         s.linkStandIn("kestro-xray");
         s.linkStandIn("kestro-singbox");
       },
       QStringLiteral("service"), [&](const Machine&) { return en.helperTitle(); },
       [&](const Machine&) { return en.serviceInstallFix(QStringLiteral("sudo %1 --install").arg(QStringLiteral(KESTRO_SERVICE_PATH))); },
       QStringLiteral("cause: nothing accepts on ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.check == QLatin1String("service") &&
        (QFileInfo::exists(QString::fromStdString(serviceSocketPath())) || QFileInfo::exists(QString::fromStdString(installedServicePath())))) {
      std::printf("skipped \"%s\": this machine has a connection service installed\n", c.what);
      continue;
    }
    Machine s;
    c.make(s);
    // The mode is kept in the preference store, which the command reaches with a bus.
    ASSERT_EQ(s.cli({QStringLiteral("mode"), c.proxyOnly ? QStringLiteral("proxy") : QStringLiteral("tun")}).code, 0);
    s.noBus = c.check == QLatin1String("secret-service");

    const Result look = s.cli({QStringLiteral("doctor"), QStringLiteral("--json")});
    EXPECT_EQ(look.code, 1) << look.out.toStdString() << look.err.toStdString();
    const Json report = parseJson(look.out.toUtf8());
    EXPECT_EQ(report["blocked"], true);
    const Json line = Machine::entry(report, c.check);
    ASSERT_FALSE(line.is_null()) << report.dump(2);
    EXPECT_EQ(line["status"], "fail") << line.dump(2);
    EXPECT_EQ(text(line["problem"]).toStdString(), c.problem(s).toStdString());
    EXPECT_EQ(text(line["fix"]).toStdString(), c.fix(s).toStdString());
    // Only this case's check fails (the held-port case may see other helpers' listeners warn).
    for (const Json& other : report["checks"]) {
      if (other["id"] != c.check.toStdString()) {
        EXPECT_NE(other["status"], "fail") << other.dump(2);
      }
    }

    const Result tried = s.cli({QStringLiteral("connect"), kLink});
    EXPECT_EQ(tried.code, 1);
    // The connection service's fix is a line of its own: the app shows that failure as a
    // dialog with the install button, so its text is the dialog's title alone.
    const QString expected = c.problem(s) + (c.check == QLatin1String("service") ? QLatin1Char('\n') : QLatin1Char(' ')) + c.fix(s);
    EXPECT_EQ(tried.err.trimmed().toStdString(), expected.toStdString()) << tried.out.toStdString();
    if (!c.cause.isEmpty()) {
      // The attempt's diagnostics say what was found.
      const QStringList logs = QDir(s.home.filePath(QStringLiteral("Kestro/diag"))).entryList(QDir::Files);
      ASSERT_EQ(logs.size(), 1);
      QFile log(s.home.filePath(QStringLiteral("Kestro/diag/")) + logs[0]);
      ASSERT_TRUE(log.open(QIODevice::ReadOnly));
      EXPECT_TRUE(QString::fromUtf8(log.readAll()).contains(c.cause)) << c.cause.toStdString();
    }
    squatter.close();
  }
}

TEST(DoctorFixedPorts, AHealthySetUpPassesAndWhatDoesNotBlockOnlyWarns) {
  Machine s;
  s.linkStandIn("kestro-xray");
  s.linkStandIn("kestro-singbox");
  // Looking changes nothing: on a first run it makes no data folder.
  const Result first = s.cli({QStringLiteral("doctor")});
  EXPECT_FALSE(QFileInfo::exists(s.home.filePath(QStringLiteral("Kestro")))) << first.out.toStdString();
  ASSERT_EQ(s.cli({QStringLiteral("mode"), QStringLiteral("proxy")}).code, 0);
  const Result r = s.cli({QStringLiteral("doctor")});
  EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (const QString& title : {QStringLiteral("data folder"), QStringLiteral("core folder"), QStringLiteral("Xray core"),
                               QStringLiteral("sing-box core"), QStringLiteral("secure store"), QStringLiteral("connection service"),
                               QStringLiteral("fixed ports"), QStringLiteral("system proxy"), QStringLiteral("last connect")})
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(QStringLiteral("OK    ") + title); }))
        << title.toStdString() << "\n" << r.out.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("Xray 26.7.28 at ") + s.core("kestro-xray"))) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains(s.cores.path() + QStringLiteral(" (KESTRO_CORE_DIR)"))) << r.out.toStdString();
  EXPECT_TRUE(lines.last().startsWith(QStringLiteral("Nothing keeps Kestro from connecting"))) << r.out.toStdString();
  // Usage errors are usage errors.
  EXPECT_EQ(s.cli({QStringLiteral("doctor"), QStringLiteral("--verbose")}).code, 2);

  // What does not keep a connect from succeeding warns: a data folder others may open, and a
  // system proxy left pointing at us with nothing listening (an app that died mid-start).
  const L10n& en = lookupL10n(u"en");
  const QString data = s.home.filePath(QStringLiteral("Kestro"));
  {
    ScopedEnv home("LOCALAPPDATA", s.home.path().toUtf8());
    regSetString(SysProxy::kSettingsKey, "ProxyServer", SysProxy::kAddress);
    regSetDword(1);
  }
  ASSERT_TRUE(QFile::setPermissions(data, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                              QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
  const Result warned = s.cli({QStringLiteral("doctor"), QStringLiteral("--json")});
  EXPECT_EQ(warned.code, 0) << warned.out.toStdString();
  const Json report = parseJson(warned.out.toUtf8());
  EXPECT_EQ(report["blocked"], false);
  const Json folder = Machine::entry(report, QStringLiteral("data-folder"));
  EXPECT_EQ(folder["status"], "warn") << folder.dump(2);
  EXPECT_EQ(text(folder["problem"]).toStdString(), en.dataFolderOpen(data, QStringLiteral("0755")).toStdString());
  const Json proxy = Machine::entry(report, QStringLiteral("system-proxy"));
  EXPECT_EQ(proxy["status"], "warn") << proxy.dump(2);
  EXPECT_EQ(text(proxy["problem"]).toStdString(), en.proxyLeftOn().toStdString());
  EXPECT_EQ(text(proxy["fix"]).toStdString(), en.proxyLeftOnFix().toStdString());
  // It only looked: the folder is as it was.
  EXPECT_EQ(QFileInfo(data).permissions() & QFile::ReadOther, QFile::ReadOther);
}

// Where kestro-cli looks for the cores depends on where it lies: PREFIX/bin beside
// PREFIX/lib/kestro is an installation (the package's /usr), which keeps its cores in
// PREFIX/lib/kestro/core; anywhere else they are beside the program. The program is a hard
// link to the built one, so it runs from the folder of the case (doctor binds the fixed ports
// to see whether they are free, hence the suite).
TEST(DoctorFixedPorts, AnInstalledProgramTakesItsCoresFromItsPrefix) {
  struct Case {
    const char* what;
    const char* programDir;  // below the case's folder
    bool libFolder;          // PREFIX/lib/kestro exists
    bool coreDirSet;
    const char* folder;      // the core folder doctor names, below the case's folder ("" for KESTRO_CORE_DIR's)
    const char* chosenBy;    // how, with PREFIX for the case's folder
  };
  const Case cases[] = {
      {"installed under a prefix", "bin", true, false, "lib/kestro/core", "installed under PREFIX"},
      {"a bin folder without the installation's library folder", "bin", false, false, "bin/core", "beside the program"},
      {"a folder of its own beside an installation's library folder", "tools", true, false, "tools/core", "beside the program"},
      {"KESTRO_CORE_DIR before the installation's folder", "bin", true, true, "", "KESTRO_CORE_DIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir prefix;
    const QString dir = prefix.filePath(QString::fromLatin1(c.programDir));
    ASSERT_TRUE(QDir().mkpath(dir));
    if (c.libFolder) {
      ASSERT_TRUE(QDir().mkpath(prefix.filePath(QStringLiteral("lib/kestro/core"))));
    }
    Machine s;
    s.program = dir + QStringLiteral("/kestro-cli");
    s.coreDirSet = c.coreDirSet;
    if (::link(KESTRO_CLI_PATH, s.program.toLocal8Bit().constData()) != 0) {
      ASSERT_TRUE(QFile::copy(QStringLiteral(KESTRO_CLI_PATH), s.program));
    }
    const QString folder = c.coreDirSet ? s.cores.path() : prefix.filePath(QString::fromLatin1(c.folder));
    // A real core in the folder the program should look in, so that doctor shows it found it there.
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::link(standInCoreDir() + QStringLiteral("/kestro-xray"), folder + QStringLiteral("/kestro-xray")));

    const Result r = s.cli({QStringLiteral("doctor"), QStringLiteral("--json")});
    ASSERT_TRUE(r.code == 0 || r.code == 1) << r.out.toStdString() << r.err.toStdString();
    const Json report = parseJson(r.out.toUtf8());
    const QString chosenBy = QString::fromLatin1(c.chosenBy).replace(QStringLiteral("PREFIX"), prefix.path());
    EXPECT_EQ(text(Machine::entry(report, QStringLiteral("core-folder"))["detail"]).toStdString(),
              QStringLiteral("%1 (%2)").arg(folder, chosenBy).toStdString());
    const Json xray = Machine::entry(report, QStringLiteral("xray"));
    EXPECT_EQ(xray["status"], "ok") << xray.dump(2);
    EXPECT_TRUE(text(xray["detail"]).endsWith(QStringLiteral(" at ") + folder + QStringLiteral("/kestro-xray"))) << xray.dump(2);
    // sing-box is missing, and named in the same folder.
    EXPECT_TRUE(text(Machine::entry(report, QStringLiteral("sing-box"))["problem"]).contains(folder)) << r.out.toStdString();
    // An installation's connection service is the one installed with it.
    if (!QFileInfo::exists(QString::fromStdString(serviceSocketPath()))) {
      const bool installed = c.libFolder && QLatin1String(c.programDir) == QLatin1String("bin");
      const QString service = installed ? prefix.filePath(QStringLiteral("bin/kestro-service")) : QString::fromStdString(installedServicePath());
      EXPECT_TRUE(text(Machine::entry(report, QStringLiteral("service"))["cause"]).startsWith(QStringLiteral("no ") + service + QLatin1Char(';')))
          << r.out.toStdString();
    }
  }
}
