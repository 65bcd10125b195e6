// The Linux desktop's side of the operating-system layer: the autostart entry's command line,
// the desktop's own proxy settings (GNOME's through gsettings with the keyfile backend in a
// throw-away home, KDE's kioslaverc) following the system proxy switch, and who runs a process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "os/desktop_os.h"
#include "os/native.h"
#include "os/sys_proxy.h"
#include "test_support.h"

using namespace kestro;

namespace {

// A file that can't be opened reads as empty bytes, so callers can't tell a missing file from an
// empty one.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes the parent directories first, since QFile doesn't create them. The assertion returns from
// this helper only, so a calling test goes on after a failure here. The bytes are flushed when f
// is closed at the end of the scope, so the file is complete on return.
void writeAll(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// A home of its own for the desktop's settings.
class DesktopHome {
 public:
  // The keyfile backend makes gsettings store its values under XDG_CONFIG_HOME instead of in the
  // desktop's own database. The gsettings child processes inherit these variables, so the object
  // has to live as long as the test reads or writes settings.
  explicit DesktopHome(const char* desktop)
      : _home("HOME", _dir.path().toLocal8Bit()),
        _config("XDG_CONFIG_HOME", (_dir.path() + QStringLiteral("/config")).toLocal8Bit()),
        _share("XDG_DATA_HOME", (_dir.path() + QStringLiteral("/share")).toLocal8Bit()),
        _desktop("XDG_CURRENT_DESKTOP", desktop),
        _backend("GSETTINGS_BACKEND", "keyfile") {}
  QString config() const { return _dir.path() + QStringLiteral("/config"); }

 private:
  // Declared before the variables because their initialisers use its path. Members are destroyed
  // in reverse order, so the directory is removed last.
  QTemporaryDir _dir;
  test::ScopedEnv _home, _config, _share, _desktop, _backend;
};

// Waits up to ten seconds and looks at neither the exit status nor stderr: a failed call gives
// whatever was printed to stdout, often an empty string. Trimming takes off the line end so that
// results compare directly.
QString gsettings(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("gsettings"), args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}
// The result is GVariant text: a string keeps its single quotes, as in 'manual', while a port is
// bare, as in 3128.
QString gnome(const char* schema, const char* key) {
  return gsettings({QStringLiteral("get"), QString::fromLatin1(schema), QString::fromLatin1(key)});
}
// The value must be GVariant text too, so strings bring their own single quotes. A failed set
// isn't reported here and shows only in a later read.
void setGnome(const char* schema, const char* key, const char* value) {
  gsettings({QStringLiteral("set"), QString::fromLatin1(schema), QString::fromLatin1(key), QString::fromLatin1(value)});
}

// Looks for the executable first, so nothing is started when it's missing. Whole lines are
// compared, so org.gnome.system.proxy.http alone wouldn't count as a match.
bool haveGnomeProxySchema() {
  return !QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty() &&
         gsettings({QStringLiteral("list-schemas")}).split(QLatin1Char('\n')).contains(QStringLiteral("org.gnome.system.proxy"));
}

}  // namespace

TEST(AutostartEntry, CommandLineQuotesWhatTheDesktopEntryFormatReserves) {
  DesktopHome home("");
  struct Case {
    std::string exe;
    std::string exec;
    std::string tryExec;  // the program as a plain string value, for desktops to skip a removed one
  };
  // Exec is escaped twice: quoting puts a backslash before a quote, dollar, backtick or backslash,
  // then the string format doubles every backslash. One backslash in the path thus becomes four,
  // and a percent sign is doubled because it starts a field code. TryExec gets only the string
  // step: two backslashes and a single percent sign. The expected Exec text is the stored form,
  // still escaped.
  const Case cases[] = {
      {"/usr/bin/kestro", "\"/usr/bin/kestro\" --autostart", "/usr/bin/kestro"},
      {"/opt/My Apps/kestro", "\"/opt/My Apps/kestro\" --autostart", "/opt/My Apps/kestro"},
      {"/opt/50%/kestro", "\"/opt/50%%/kestro\" --autostart", "/opt/50%/kestro"},
      {"/opt/a\"b$c`d/kestro", "\"/opt/a\\\\\"b\\\\$c\\\\`d/kestro\" --autostart", "/opt/a\"b$c`d/kestro"},
      {"/opt/back\\slash/kestro", "\"/opt/back\\\\\\\\slash/kestro\" --autostart", "/opt/back\\\\slash/kestro"},
  };
  for (const Case& c : cases) {
    setAutostartCommand(c.exe);
    EXPECT_EQ(autostartCommand(), c.exec) << c.exe;
    QFile entry(home.config() + QStringLiteral("/autostart/kestro.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    // The line breaks on both sides make this match a whole line, not the start of a longer path.
    EXPECT_TRUE(entry.readAll().contains(QByteArray::fromStdString("\nTryExec=" + c.tryExec + "\n"))) << c.exe;
  }
  EXPECT_THROW(setAutostartCommand("/opt/line\nbreak/kestro"), NativeError);
  removeAutostart();
  EXPECT_FALSE(autostartCommand().has_value());
  removeAutostart();  // a missing entry is not an error
}

TEST(DesktopProxy, GnomeSettingsFollowTheSwitchAndGetTheUsersBack) {
  if (!haveGnomeProxySchema()) GTEST_SKIP() << "gsettings or the GNOME proxy schema is missing (gsettings-desktop-schemas)";
  test::FreshData data;  // the key store that keeps the user's saved values
  // The variable is a colon-separated list, so GNOME has to be found as one of its entries.
  DesktopHome home("ubuntu:GNOME");
  setGnome("org.gnome.system.proxy", "mode", "'manual'");
  setGnome("org.gnome.system.proxy.http", "host", "'proxy.corp.example'");
  setGnome("org.gnome.system.proxy.http", "port", "3128");
  setGnome("org.gnome.system.proxy", "ignore-hosts", "['*.corp.example']");

  SysProxy::on();
  EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), QStringLiteral("'manual'"));
  for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"}) {
    EXPECT_EQ(gnome(schema, "host"), QStringLiteral("'127.0.0.1'")) << schema;
    EXPECT_EQ(gnome(schema, "port"), QStringLiteral("10870")) << schema;
  }
  EXPECT_TRUE(gnome("org.gnome.system.proxy", "ignore-hosts").contains(QStringLiteral("'192.168.0.0/16'")));

  SysProxy::on();  // twice: the user's values are saved once, not overwritten by ours
  SysProxy::off();
  EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), QStringLiteral("'manual'"));
  EXPECT_EQ(gnome("org.gnome.system.proxy.http", "host"), QStringLiteral("'proxy.corp.example'"));
  EXPECT_EQ(gnome("org.gnome.system.proxy.http", "port"), QStringLiteral("3128"));
  // The test never set this host, so the schema's empty default has to return.
  EXPECT_EQ(gnome("org.gnome.system.proxy.https", "host"), QStringLiteral("''"));
  EXPECT_EQ(gnome("org.gnome.system.proxy", "ignore-hosts"), QStringLiteral("['*.corp.example']"));
}

TEST(DesktopProxy, GnomeSettingsTheUserChangedMeanwhileStayTheirs) {
  if (!haveGnomeProxySchema()) GTEST_SKIP() << "gsettings or the GNOME proxy schema is missing (gsettings-desktop-schemas)";
  test::FreshData data;
  DesktopHome home("GNOME");
  SysProxy::on();
  EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), QStringLiteral("'manual'"));
  setGnome("org.gnome.system.proxy", "mode", "'auto'");
  SysProxy::off();
  EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), QStringLiteral("'auto'"));
  // Once the mode is no longer the one on() set, off() leaves the host alone as well, not just the
  // mode.
  EXPECT_EQ(gnome("org.gnome.system.proxy.http", "host"), QStringLiteral("'127.0.0.1'"));

  // A user without a proxy gets none back.
  setGnome("org.gnome.system.proxy", "mode", "'none'");
  // The first round left the loopback host behind, so it's cleared to start the second one as a
  // user without a proxy.
  setGnome("org.gnome.system.proxy.http", "host", "''");
  SysProxy::on();
  SysProxy::off();
  EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), QStringLiteral("'none'"));
  EXPECT_EQ(gnome("org.gnome.system.proxy.http", "host"), QStringLiteral("''"));
}

TEST(DesktopProxy, OtherDesktopsSettingsAreLeftAlone) {
  if (!haveGnomeProxySchema()) GTEST_SKIP() << "gsettings or the GNOME proxy schema is missing (gsettings-desktop-schemas)";
  test::FreshData data;
  DesktopHome home("XFCE");
  SysProxy::on();
  // Nothing was set in this fresh home, so this is the schema's default.
  EXPECT_EQ(gnome("org.gnome.system.proxy", "mode"), QStringLiteral("'none'"));
  EXPECT_FALSE(QFile::exists(home.config() + QStringLiteral("/kioslaverc")));
  SysProxy::off();
}

TEST(DesktopProxy, KdeSettingsFollowTheSwitchAndKeepTheRestOfTheFile) {
  test::FreshData data;
  DesktopHome home("KDE");
  const QString rc = home.config() + QStringLiteral("/kioslaverc");
  // Other groups stand before and after the proxy group, so an edit that strays out of its group
  // shows up. The https and socks keys are absent: on() has to add them and off() has to take them
  // out again.
  const QByteArray users =
      "[$Version]\nupdate_info=kioslave.upd:change-proxy-types\n\n[Proxy Settings]\nProxyType=4\nhttpProxy=\n\n"
      "[Cache Settings]\nCacheSize=5120\n";
  writeAll(rc, users);

  SysProxy::on();
  const QByteArray on = readAll(rc);
  EXPECT_TRUE(on.contains("\nProxyType=1\n")) << on.toStdString();
  EXPECT_TRUE(on.contains("\nhttpProxy=http://127.0.0.1 10870\n"));
  EXPECT_TRUE(on.contains("\nhttpsProxy=http://127.0.0.1 10870\n"));
  EXPECT_TRUE(on.contains("\nsocksProxy=socks://127.0.0.1 10870\n"));
  EXPECT_TRUE(on.contains("[Cache Settings]\nCacheSize=5120\n"));

  SysProxy::off();
  // Compares every byte, so blank lines, group order and the empty httpProxy value must come back
  // too.
  EXPECT_EQ(readAll(rc), users);
}

TEST(Processes, WhoRunsAProcessAndWhichProgramItIs) {
  const Pid self = getpid();
  EXPECT_TRUE(processOfThisUser(self));
  // To kill(), zero and negative numbers mean process groups, not a single process.
  EXPECT_FALSE(processOfThisUser(0));
  EXPECT_FALSE(processOfThisUser(-5));
  const std::string exe = QCoreApplication::applicationFilePath().toStdString();
  EXPECT_TRUE(processIsProgram(self, exe));
  QTemporaryDir dir;
  const QString link = dir.filePath(QStringLiteral("same-program"));
  // On Linux this makes a symbolic link, so the two paths differ as text and match only when
  // resolved.
  ASSERT_TRUE(QFile::link(QString::fromStdString(exe), link));
  EXPECT_TRUE(processIsProgram(self, link.toStdString()));  // the same file by another name
  EXPECT_FALSE(processIsProgram(self, "/bin/sh"));
  EXPECT_FALSE(processIsProgram(self, dir.filePath(QStringLiteral("missing")).toStdString()));

  // A process started now is younger than this one.
  const Pid child = startHidden("sleep", {"30"});
  // The child's age is read first: the test's own age can only grow before the second reading,
  // which keeps the comparison below valid.
  const auto childAge = processAgeMs(child);
  const auto ownAge = processAgeMs(self);
  // Ended before the assertion, which would return from the test and leave the sleep running.
  kill(child);
  ASSERT_TRUE(childAge && ownAge);
  EXPECT_GE(*childAge, 0);
  EXPECT_LE(*childAge, *ownAge);
  EXPECT_FALSE(processAgeMs(0).has_value());
}
