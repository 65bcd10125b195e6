// The program catalogue: its shared steps, the PNG writer the Windows side hands icons over
// with, and the Linux side (desktop entries, icons, /proc, the X server's windows).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <map>

#include "os/apps.h"
#include "os/png.h"
#include "test_support.h"

using namespace kestro;
using namespace kestro::os;

namespace {

std::optional<std::string> friendlyOfTable(const std::string& path) {
  static const std::map<std::string, std::string> names = {
      {"C:\\Apps\\tool.exe", "Tool Pro"},
      {"C:\\Windows\\explorer.exe", "Windows Explorer"},
  };
  const auto it = names.find(path);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

const PcApp* find(const std::vector<PcApp>& apps, const std::string& exe) {
  for (const PcApp& a : apps)
    if (a.exe == exe) return &a;
  return nullptr;
}

void write(const QString& path, const QByteArray& bytes, bool executable = false) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  f.write(bytes);
  f.close();
  if (executable) f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}

}  // namespace

// Installed programs first (a file name seen again in any letter case adds nothing), then the
// running programs not listed yet, without the system's own windowless processes.
TEST(Catalogue, InstalledFirstOneRowPerFileNameAndNoWindowlessSystemProcesses) {
  CatalogueInput in;
  in.systemRoot = "C:\\Windows";
  in.withWindow = {2, 5};
  in.installed = {{"C:\\Program Files\\Bank\\Bank.exe", "Bank"},
                  {"C:\\Program Files (x86)\\Bank\\bank.exe", "Bank (32-bit)"},
                  {"C:\\Apps\\tool.exe", "Tool"}};
  in.running = {{1, "C:\\Windows\\System32\\svchost.exe"}, {2, "c:\\windows\\explorer.exe"},
                {3, "C:\\Users\\u\\BANK.EXE"},           {4, "C:\\Users\\u\\Agent.EXE"},
                {5, "D:\\Games\\game"},                   {6, "D:\\Other\\agent.exe"}};
  const std::vector<PcApp> apps = buildCatalogue(in, &friendlyOfTable);
  const std::vector<PcApp> want = {
      {"Bank.exe", "C:\\Program Files\\Bank\\Bank.exe", "Bank", false},
      {"tool.exe", "C:\\Apps\\tool.exe", "Tool Pro", false},  // the version resource's name wins
      {"explorer.exe", "c:\\windows\\explorer.exe", "explorer", false},  // below the system folder, but with a window
      {"Agent.EXE", "C:\\Users\\u\\Agent.EXE", "Agent", true},  // ".EXE" dropped whatever its case
      {"game", "D:\\Games\\game", "game", false},
  };
  EXPECT_EQ(apps, want);
  // The friendly name is asked with the path as the process list gave it.
  in.running = {{2, "C:\\Windows\\explorer.exe"}};
  in.installed.clear();
  EXPECT_EQ(buildCatalogue(in, &friendlyOfTable).at(0).name, "Windows Explorer");
}

TEST(Catalogue, FileNamesAndLowerCase) {
  EXPECT_EQ(fileNameOf("C:\\Program Files\\App\\app.exe"), "app.exe");
  EXPECT_EQ(fileNameOf("/usr/lib/firefox-esr/firefox-esr"), "firefox-esr");
  EXPECT_EQ(fileNameOf("app.exe"), "app.exe");
  EXPECT_EQ(fileNameOf("C:\\dir\\"), "");
  EXPECT_EQ(lowerAscii("MsEdge_Proxy.EXE"), "msedge_proxy.exe");
}

// The writer's output read back by an independent decoder, across more than one stored block.
TEST(Png, ReadsBackPixelForPixel) {
  for (const auto& [w, h] : {std::pair{32, 32}, std::pair{1, 1}, std::pair{100, 300}}) {
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = std::uint8_t((i * 7 + i / 4) & 0xFF);
    const std::string png = encodePng(w, h, rgba.data());
    QImage image;
    ASSERT_TRUE(image.loadFromData(QByteArray::fromStdString(png), "PNG")) << w << "x" << h;
    ASSERT_EQ(image.size(), QSize(w, h));
    image = image.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < h; ++y)
      ASSERT_EQ(std::memcmp(image.constScanLine(y), rgba.data() + std::size_t(y) * w * 4, std::size_t(w) * 4), 0) << "row " << y;
  }
}

#ifdef __linux__

// Desktop entries of two data folders, programs in a folder of PATH, icons in the theme.
class LinuxCatalogue : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString home = dir.filePath("home"), share = dir.filePath("share"), bin = dir.filePath("bin"), opt = dir.filePath("opt");
  test::ScopedEnv homeEnv{"HOME", home.toLocal8Bit()};
  test::ScopedEnv dataHome{"XDG_DATA_HOME", (home + "/.local/share").toLocal8Bit()};
  test::ScopedEnv dataDirs{"XDG_DATA_DIRS", share.toLocal8Bit()};
  test::ScopedEnv path{"PATH", bin.toLocal8Bit()};

  void entry(const QString& base, const QString& file, const QByteArray& body) {
    write(base + "/applications/" + file, "# made by the test\n[Desktop Entry]\n" + body + "\n[Desktop Action new]\nName=Other\nExec=/nowhere\n");
  }
  QString user() const { return home + "/.local/share"; }
};

TEST_F(LinuxCatalogue, DesktopEntriesGiveTheRealExecutableItsNameAndIcon) {
  write(bin + "/bank", "#!/bin/sh\n", true);
  write(opt + "/Space Dir/chat-app", "#!/bin/sh\n", true);
  write(opt + "/real-editor", "#!/bin/sh\n", true);
  ASSERT_TRUE(QFile::link(opt + "/real-editor", bin + "/editor"));
  write(bin + "/mail", "#!/bin/sh\n", true);
  write(bin + "/hidden", "#!/bin/sh\n", true);
  write(bin + "/notes", "", false);  // not executable

  entry(share, "bank.desktop", "Type=Application\nName=Bank\nName[fa]=بانک\nExec=bank %U\nIcon=bank-icon");
  entry(share, "vendor/chat.desktop", "Type=Application\nName=Chat\nExec=\"" + (opt + "/Space Dir/chat-app").toUtf8() + "\" --new %u\nIcon=" + (opt + "/chat.png").toUtf8());
  entry(share, "editor.desktop", "Type=Application\nName=Editor\nExec=env GTK_THEME=dark editor\nIcon=editor");
  entry(share, "mail.desktop", "Type=Application\nName=Mail (system)\nExec=mail");
  entry(user(), "mail.desktop", "Type=Application\nName=Mail\nExec=mail");  // the user's entry wins
  entry(share, "hidden.desktop", "Type=Application\nName=Hidden\nExec=hidden\nNoDisplay=true");
  entry(share, "gone.desktop", "Type=Application\nName=Gone\nExec=hidden\nHidden=true");
  entry(share, "try.desktop", "Type=Application\nName=Try\nExec=hidden\nTryExec=not-installed");
  entry(share, "notes.desktop", "Type=Application\nName=Notes\nExec=notes");
  entry(share, "link.desktop", "Type=Link\nName=Site\nURL=https://example.org");
  entry(share, "noexec.desktop", "Type=Application\nName=Broken");
  write(share + "/applications/broken.desktop", QByteArray(300 * 1024, 'x'));  // too large to be an entry

  write(share + "/icons/hicolor/48x48/apps/bank-icon.png", "png-48");
  write(share + "/icons/hicolor/32x32/apps/bank-icon.png", "png-32");
  write(share + "/icons/hicolor/scalable/apps/editor.svg", "<svg/>");
  write(opt + "/chat.png", "png-chat");

  const auto installed = installedExes();
  const std::vector<std::pair<std::string, std::string>> want = {
      {(bin + "/mail").toStdString(), "Mail"},
      {(bin + "/bank").toStdString(), "Bank"},
      {(opt + "/real-editor").toStdString(), "Editor"},
      {(opt + "/Space Dir/chat-app").toStdString(), "Chat"},
  };
  EXPECT_EQ(installed, want);
  EXPECT_EQ(friendlyName((bin + "/bank").toStdString()), "Bank");
  EXPECT_EQ(friendlyName((bin + "/hidden").toStdString()), std::nullopt);
  EXPECT_EQ(iconOf((bin + "/bank").toStdString()), "png-32");  // the size the rows show first
  EXPECT_EQ(iconOf((opt + "/real-editor").toStdString()), "<svg/>");
  EXPECT_EQ(iconOf((opt + "/Space Dir/chat-app").toStdString()), "png-chat");
  EXPECT_EQ(iconOf((bin + "/mail").toStdString()), std::nullopt);
}

// A program this user runs outside the system's folders is offered as a background program;
// one that is also installed is offered once, by its entry.
TEST_F(LinuxCatalogue, RunningProgramsFromProc) {
  test::ScopedEnv noDisplay{"DISPLAY", ""};
  const QString agent = opt + "/kestro-test-agent", bank = bin + "/kestro-test-bank";
  QDir().mkpath(opt);
  QDir().mkpath(bin);
  ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), agent));
  ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), bank));
  entry(share, "bank.desktop", "Type=Application\nName=Test Bank\nExec=kestro-test-bank");
  QProcess a, b;
  a.start(agent, {QStringLiteral("30")});
  b.start(bank, {QStringLiteral("30")});
  ASSERT_TRUE(a.waitForStarted() && b.waitForStarted());
  const auto apps = listApps();
  a.kill();
  b.kill();
  a.waitForFinished();
  b.waitForFinished();
  const PcApp* running = find(apps, "kestro-test-agent");
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->path, agent.toStdString());
  EXPECT_EQ(running->name, "kestro-test-agent");
  EXPECT_TRUE(running->background);
  int banks = 0;
  for (const PcApp& p : apps) banks += p.exe == "kestro-test-bank";
  EXPECT_EQ(banks, 1);
  ASSERT_NE(find(apps, "kestro-test-bank"), nullptr);
  EXPECT_EQ(find(apps, "kestro-test-bank")->name, "Test Bank");
  EXPECT_FALSE(find(apps, "kestro-test-bank")->background);
  // Processes of the system's own programs (this machine's /usr) have no window here.
  for (const PcApp& p : apps) EXPECT_TRUE(p.path.rfind("/usr/", 0) != 0 || !p.background) << p.path;
}

#endif

#ifdef __linux__
#include <xcb/xcb.h>

namespace {

// A private X server for one test; none when Xvfb is missing.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    ::close(fds[1]);
    char buf[32] = {0};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);  // the display number, once it listens
    ::close(fds[0]);
    if (n > 0) _display = ":" + std::string(buf, std::size_t(n)).substr(0, std::string(buf).find('\n'));
  }
  ~Xvfb() {
    if (_pid > 0) {
      ::kill(_pid, SIGTERM);
      waitpid(_pid, nullptr, 0);
    }
  }
  const std::string& display() const { return _display; }

 private:
  pid_t _pid = -1;
  std::string _display;
};

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

}  // namespace

// As on Windows: a process owns a window when it is shown, not transient for another window
// and titled; the process comes from the window's _NET_WM_PID.
TEST(LinuxWindows, OwnersOfShownUnownedTitledWindows) {
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is missing (scripts/install-deps installs xvfb)";
  test::ScopedEnv display("DISPLAY", QByteArray::fromStdString(x.display()));
  EXPECT_TRUE(windowOwners().empty());
  xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t pidAtom = internAtom(c, "_NET_WM_PID");
  // pid, title, shown, transient for the first window
  struct Made {
    std::uint32_t pid;
    const char* title;
    bool shown, transient;
  };
  const Made made[] = {{4101, "Bank", true, false}, {4102, "", true, false}, {4103, "Hidden", false, false},
                       {4104, "Dialog", true, true}, {4105, "Chat", true, false}};
  xcb_window_t first = 0;
  for (const Made& m : made) {
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (!first) first = w;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &m.pid);
    if (*m.title) xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, std::uint32_t(std::strlen(m.title)), m.title);
    if (m.transient) xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &first);
    if (m.shown) xcb_map_window(c, w);
  }
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has done it all
  EXPECT_EQ(windowOwners(), (std::set<Pid>{4101, 4105}));
  xcb_disconnect(c);
  EXPECT_TRUE(windowOwners().empty());  // they went with their client
}
#endif
