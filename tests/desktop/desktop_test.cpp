// The app on the desktop: one instance per user and the hand-over of later starts, the lines
// the instance acts on, autostart and the kestro:// scheme as Linux desktops keep them, the
// window's behaviour, the tray menu and the orderly quit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include "desktop.h"
#include "kit/files.h"
#include "kit/log.h"
#include "local_import.h"
#include "os/native.h"
#include "screens/account_model.h"
#include "test_support.h"
#include "vpn.h"

using namespace kestro;

namespace {

const QString kConnected = ConnectionStatus::kConnected;
const QString kConnecting = ConnectionStatus::kConnecting;
const QString kDisconnected = ConnectionStatus::kDisconnected;

// A core runner that reports what the test says and records stops.
class RecordingCore final : public CoreRunner {
 public:
  // Keeps a reference to the caller's list instead of a copy. In Stage the pinger and the exit
  // write to the same list, so one comparison settles the order of all three.
  explicit RecordingCore(QStringList& calls) : _calls(calls) {}
  // Goes through the hooks stored by attach, so it has to come after it. Each call makes a fresh
  // status, even when the state is the one already reported.
  void report(const QString& state) { _hooks.onStatus(ConnectionStatus::fresh(state)); }

  void attach(Hooks hooks) override { _hooks = std::move(hooks); }
  void setCheckFor(qint64) override {}
  QCoro::Task<> initialize() override { co_return; }
  // Reports the connected state before returning, with no connecting step in between. A test that
  // needs the connecting state reports it by hand.
  QCoro::Task<> start(ServerPtr, QSet<QString>, bool) override {
    report(kConnected);
    co_return;
  }
  // Notes the call before reporting the new state, so anything that reacts to the report appears
  // later in the list.
  QCoro::Task<> stop(bool) override {
    _calls << QStringLiteral("disconnect");
    report(kDisconnected);
    co_return;
  }
  // Uses a different word from stop, which lets the quit test tell an abandoned attempt from an
  // ended connection.
  QCoro::Task<> cancel() override {
    _calls << QStringLiteral("cancel");
    report(kDisconnected);
    co_return;
  }
  QCoro::Task<bool> requestPermission() override { co_return true; }
  QCoro::Task<int> connectedDelay() override { co_return 100; }
  QCoro::Task<int> delay(ServerPtr, QList<ServerPtr>) override { co_return 100; }
  QCoro::Task<> setProxyOnly(bool) override { co_return; }
  bool proxyOnly() const override { return false; }

 private:
  QStringList& _calls;
  Hooks _hooks;
};

// Lets the event loop run for a while (socket work that must not finish).
void spin(int ms) {
  // Waits in real time. The ManualClock of a Stage does not move meanwhile, so timeouts measured
  // on that clock cannot expire here.
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}


void writeFile(const QString& path, const QByteArray& bytes = "[Interface]\n") {
  QFile f(path);
  // A failed open leaves this helper only; the calling test is marked as failed but runs on.
  // Parent folders are not created here, so callers make them first. The bytes are on disk on
  // return, because the QFile closes as it goes out of scope.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  // A missing file and an empty one both give an empty array. Where the difference matters the
  // tests ask QFile::exists.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// One desktop's world: fresh stores and desktop folders, a controller over a recording core,
// its own file queue and links.
class Stage {
 public:
  // Both folders lie under the fresh data folder, so autostart entries and scheme handlers written
  // by a test do not land in the desktop settings of whoever runs it.
  Stage()
      : _config("XDG_CONFIG_HOME", (data.dataDir() + QStringLiteral("/xdg-config")).toLocal8Bit()),
        _share("XDG_DATA_HOME", (data.dataDir() + QStringLiteral("/xdg-share")).toLocal8Bit()) {}

  // The Desktop works on references to this Stage's members, so it must be destroyed before the
  // Stage. Port 0 gives a free port, read back with port() after boot. The lock is granted, and
  // exit and openUrl are only recorded, so neither the test process ends nor a browser opens.
  std::unique_ptr<Desktop> make(quint16 port = 0, const QString& program = {}) {
    return std::make_unique<Desktop>(Desktop::Deps{.prefs = data.prefs(),
                                                   .vpn = vpn,
                                                   .clock = clock,
                                                   .files = files,
                                                   .links = links,
                                                   .stopPinger = [this]() { calls << QStringLiteral("pinger"); },
                                                   .port = port,
                                                   .program = program,
                                                   .lock = []() { return true; },
                                                   .exit = [this](int code) { calls << QStringLiteral("exit %1").arg(code); },
                                                   .openUrl = [this](const QUrl& u) { opened << u.toString(); }});
  }
  QString configHome() const { return data.dataDir() + QStringLiteral("/xdg-config"); }
  QString dataHome() const { return data.dataDir() + QStringLiteral("/xdg-share"); }

  // The order of these members matters, since they are built from top to bottom: the folders set
  // in the constructor need data, core needs calls, and vpn needs core, data and clock.
  test::FreshData data;
  ManualClock clock;
  QStringList calls;
  QStringList opened;  // links given to the browser
  RecordingCore core{calls};
  Vpn vpn{{.core = core, .prefs = data.prefs(), .secure = data.secure, .clock = clock}};
  FileOpen files;
  Links links;

 private:
  test::ScopedEnv _config, _share;
};

}  // namespace

// ---- one instance

TEST(SingleInstance, LaterStartHandsTwoFilesAndALinkOverAsThreeLines) {
  Stage s;
  auto first = s.make();
  ASSERT_EQ(test::run(first->boot({})), Desktop::Boot::instance);
  ASSERT_NE(first->port(), 0);
  QList<QUrl> received;
  QObject::connect(&s.links, &Links::received, [&](const QUrl& u) { received << u; });
  int shown = 0;
  QObject::connect(first.get(), &Desktop::showRequested, [&]() { ++shown; });

  QTemporaryDir dir;
  writeFile(dir.filePath(QStringLiteral("home.conf")));
  writeFile(dir.filePath(QStringLiteral("office.ZIP")), "PK");
  writeFile(dir.filePath(QStringLiteral("notes.txt")));
  const QString before = QDir::currentPath();
  QDir::setCurrent(dir.path());  // the first file is named relative to the later start's folder

  FileOpen laterFiles;
  Links laterLinks;
  Desktop later({.prefs = s.data.prefs(), .vpn = s.vpn, .clock = s.clock, .files = laterFiles, .links = laterLinks,
                 .port = first->port(), .lock = []() { return true; }});
  const test::LogMark logged;
  const auto boot = test::run(later.boot({QStringLiteral("home.conf"), QStringLiteral("kestro://login?c=SECRET42"),
                                          dir.filePath(QStringLiteral("office.ZIP")), dir.filePath(QStringLiteral("notes.txt")),
                                          QStringLiteral("--autostart")}));
  QDir::setCurrent(before);

  EXPECT_EQ(boot, Desktop::Boot::handedOver);
  // The later start returns only once the instance has read its lines.
  const QString home = QFileInfo(dir.filePath(QStringLiteral("home.conf"))).absoluteFilePath();
  const QString office = dir.filePath(QStringLiteral("office.ZIP"));
  EXPECT_EQ(s.files.take(), QStringList({home, office}));
  EXPECT_EQ(received, QList<QUrl>({QUrl(QStringLiteral("kestro://login?c=SECRET42"))}));
  EXPECT_EQ(shown, 3);
  // Three lines in order, each logged by the instance without the sign-in code; nothing from
  // the later start.
  EXPECT_EQ(logged.since(), QStringList({QStringLiteral("instance: file:") + home, QStringLiteral("instance: file:") + office,
                                               QStringLiteral("instance: kestro://login?c=<hidden>")}));
  EXPECT_TRUE(laterFiles.take().isEmpty());
  EXPECT_FALSE(laterLinks.initial().has_value());
  EXPECT_EQ(later.port(), 0);
}

TEST(SingleInstance, LaterStartWithoutArgumentsSendsShow) {
  Stage s;
  auto first = s.make();
  ASSERT_EQ(test::run(first->boot({})), Desktop::Boot::instance);
  int shown = 0;
  QObject::connect(first.get(), &Desktop::showRequested, [&]() { ++shown; });
  FileOpen laterFiles;
  Links laterLinks;
  Desktop later({.prefs = s.data.prefs(), .vpn = s.vpn, .clock = s.clock, .files = laterFiles, .links = laterLinks,
                 .port = first->port(), .lock = []() { return true; }});
  const test::LogMark logged;
  EXPECT_EQ(test::run(later.boot({})), Desktop::Boot::handedOver);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(logged.since(), QStringList({QStringLiteral("instance: show")}));
}

namespace {
// A port where a later start cannot hand over: bound without listening (connections are
// refused at once), or listening with a full queue (connections hang).
struct Blocker {
  int fd = -1;
  // These connections are held open until the destructor runs; closing them earlier could free the
  // queue and let a later start through.
  std::vector<int> fillers;
  quint16 port = 0;
  // The address leaves the port at 0, so the system picks a free one and getsockname reads it
  // back. The object must outlive the start being tested, because the port is blocked only while
  // fd is open.
  explicit Blocker(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // A port that is bound but not listening answers a connection attempt with an immediate
    // refusal.
    if (!listening) return;
    ::listen(fd, 0);
    // Even a backlog of 0 leaves room for a connection on Linux, so several are made to fill it.
    // Nobody accepts them, and later attempts get no answer. The sockets do not block, otherwise
    // this constructor would hang on its own connections.
    for (int i = 0; i < 4; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
  }
  ~Blocker() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
};
}  // namespace

TEST(SingleInstance, StartThatCannotHandOverBecomesAFullInstanceWithoutServer) {
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "connection hangs" : "connection refused");
    Stage s;
    Blocker blocker(hangs);
    QTemporaryDir dir;
    const QString conf = dir.filePath(QStringLiteral("a.conf"));
    writeFile(conf);
    auto desktop = s.make(blocker.port);
    // The probe holds the running boot, so the test can look at it between steps of the clock
    // instead of waiting for its end.
    TaskProbe<Desktop::Boot> boot(desktop->boot({conf, QStringLiteral("kestro://show")}));
    if (hangs) {
      // The 300 ms pass in real time while the manual clock stands still. A boot that finished
      // here would not be waiting for the connection by the injected clock.
      spin(300);
      ASSERT_FALSE(boot.done());
      // Checks the limit exactly: one millisecond short of kConnectMs the start still waits, and
      // the single millisecond added below ends the wait.
      s.clock.advance(Desktop::kConnectMs - 1);
      spin(50);
      ASSERT_FALSE(boot.done());
      s.clock.advance(1);
    }
    // Gives the event loop up to 200 rounds of 10 ms, about two seconds, and stops as soon as the
    // boot is done.
    for (int i = 0; i < 200 && !boot.done(); ++i) spin(10);
    ASSERT_TRUE(boot.done());
    EXPECT_EQ(boot.get(), Desktop::Boot::instance);
    EXPECT_EQ(desktop->port(), 0);
    // The arguments that could not be handed over are kept by this start itself: the file in its
    // own queue and the link as its initial one.
    EXPECT_EQ(s.files.take(), QStringList({conf}));
    EXPECT_EQ(s.links.initial(), QUrl(QStringLiteral("kestro://show")));
  }
}

TEST(SingleInstance, LinesFromAnotherProgramAreRefused) {
  Stage s;
  auto first = s.make();
  ASSERT_EQ(test::run(first->boot({})), Desktop::Boot::instance);
  QTemporaryDir dir;
  const QString conf = dir.filePath(QStringLiteral("theirs.conf"));
  writeFile(conf);
  QList<QUrl> received;
  QObject::connect(&s.links, &Links::received, [&](const QUrl& u) { received << u; });
  int shown = 0;
  QObject::connect(first.get(), &Desktop::showRequested, [&]() { ++shown; });
  const test::LogMark logged;

  // The same user, another program: it speaks the protocol and waits for the instance. The
  // instance may refuse before the lines are written: a closed socket must not kill the sender.
  QProcess foreign;
  foreign.start(QStringLiteral("bash"),
                {QStringLiteral("-c"), QStringLiteral("trap '' PIPE; exec 3<>/dev/tcp/127.0.0.1/%1; printf 'file:%2\\nkestro://auth?code=X\\n' >&3; "
                                                      "read -t 10 <&3; exit 0")
                                           .arg(first->port())
                                           .arg(conf)});
  ASSERT_TRUE(foreign.waitForStarted());
  QEventLoop loop;
  QObject::connect(&foreign, &QProcess::finished, &loop, &QEventLoop::quit);
  if (foreign.state() != QProcess::NotRunning) loop.exec();
  // The program may end before the instance has dealt with its connection under load.
  QDeadlineTimer dealt(5000);
  while (logged.since().isEmpty() && !dealt.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

  EXPECT_EQ(foreign.exitCode(), 0);
  EXPECT_TRUE(s.files.take().isEmpty());
  EXPECT_TRUE(received.isEmpty());
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(logged.since(), QStringList({QStringLiteral("instance: refused a connection from another program")}));
}

TEST(SingleInstance, ReceivedLines) {
  Stage s;
  // No boot is needed, as the lines go straight into handleLine without a server or a connection.
  auto d = s.make();
  QTemporaryDir dir;
  const QString conf = dir.filePath(QStringLiteral("wg.CONF"));
  const QString text = dir.filePath(QStringLiteral("wg.txt"));
  const QString folder = dir.filePath(QStringLiteral("folder.conf"));
  const QString fifo = dir.filePath(QStringLiteral("pipe.conf"));
  writeFile(conf);
  writeFile(text);
  QDir().mkpath(folder);
  // A named pipe with an accepted extension. Opening one for reading would block until somebody
  // writes to it, so the name alone must not be enough to queue it.
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  QList<QUrl> received;
  QObject::connect(&s.links, &Links::received, [&](const QUrl& u) { received << u; });
  QList<QUrl> updates;
  int shown = 0;
  QObject::connect(d.get(), &Desktop::showRequested, [&]() { ++shown; });

  struct Case {
    QString line;
    QStringList files;
    QStringList links;
    bool updaterArmed = false;
    int updates = 0;
  };
  // The accepted lines show what is tolerated: spaces around the path, an extension in capitals as
  // in wg.CONF, and a scheme in capitals, which QUrl turns into lower case. A wrong extension, a
  // folder, a pipe, a relative path and a missing file give no entry in the queue.
  const QList<Case> cases = {
      {QStringLiteral("file:") + conf, {conf}, {}},
      {QStringLiteral("file:  ") + conf + QStringLiteral("  "), {conf}, {}},
      {QStringLiteral("file:") + text, {}, {}},
      {QStringLiteral("file:") + folder, {}, {}},
      {QStringLiteral("file:") + fifo, {}, {}},
      {QStringLiteral("file:wg.conf"), {}, {}},  // not absolute
      {QStringLiteral("file:") + dir.filePath(QStringLiteral("gone.conf")), {}, {}},
      {QStringLiteral("kestro://login?c=1"), {}, {QStringLiteral("kestro://login?c=1")}},
      {QStringLiteral("  KESTRO://show  "), {}, {QStringLiteral("kestro://show")}},
      {QStringLiteral("kestro://update"), {}, {}, true, 1},
      {QStringLiteral("kestro://update"), {}, {}, false, 0},
      {QStringLiteral("https://example.com"), {}, {}},
      {QStringLiteral("show"), {}, {}},
      {QString(), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    received.clear();
    updates.clear();
    shown = 0;
    d->updateLinkHook = c.updaterArmed ? std::function<void(const QUrl&)>([&](const QUrl& u) { updates << u; }) : nullptr;
    d->handleLine(c.line);
    // take also empties the queue, so a file from one case cannot be counted in the next.
    EXPECT_EQ(s.files.take(), c.files);
    QStringList got;
    for (const QUrl& u : received) got << u.toString();
    EXPECT_EQ(got, c.links);
    EXPECT_EQ(updates.size(), c.updates);
    EXPECT_EQ(shown, 1);  // every line brings the window forward
  }
}

// A kestro link takes the same way as a received one and brings the window forward. An https
// address goes to the browser and leaves the window as it is. Plain http, file and javascript
// addresses end up in neither list.
TEST(SingleInstance, ClickedToastLinksOpenHereOrInTheBrowser) {
  Stage s;
  auto d = s.make();
  QStringList received;
  QObject::connect(&s.links, &Links::received, [&](const QUrl& u) { received << u.toString(); });
  int shown = 0;
  QObject::connect(d.get(), &Desktop::showRequested, [&]() { ++shown; });

  d->openLaunch(QStringLiteral("kestro://show"));
  d->openLaunch(QStringLiteral("https://example.com/notice?id=7"));
  // Only web pages go to the browser: no other scheme a notice might carry.
  d->openLaunch(QStringLiteral("http://example.com/"));
  d->openLaunch(QStringLiteral("file:///etc/passwd"));
  d->openLaunch(QStringLiteral("javascript:alert(1)"));
  EXPECT_EQ(received, QStringList({QStringLiteral("kestro://show")}));
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(s.opened, QStringList({QStringLiteral("https://example.com/notice?id=7")}));
}

TEST(SingleInstance, FileOpenGivesPathsToListenersElseKeepsThem) {
  FileOpen files;
  files.add(QStringLiteral("/a.conf"));
  files.add(QStringLiteral("/b.zip"));
  QStringList heard;
  const auto c = QObject::connect(&files, &FileOpen::opened, [&](const QString& p) { heard << p; });
  // With a listener connected the path goes to it and is not queued. The two earlier paths are not
  // delivered on connecting; they stay until take collects them.
  files.add(QStringLiteral("/c.conf"));
  EXPECT_EQ(heard, QStringList({QStringLiteral("/c.conf")}));
  EXPECT_EQ(files.take(), QStringList({QStringLiteral("/a.conf"), QStringLiteral("/b.zip")}));
  EXPECT_TRUE(files.take().isEmpty());
  QObject::disconnect(c);
  files.add(QStringLiteral("/d.conf"));
  EXPECT_EQ(files.take(), QStringList({QStringLiteral("/d.conf")}));
}

TEST(SingleInstance, HandedFileIsReadWithinTheImportLimit) {
  QTemporaryDir dir;
  const QString small = dir.filePath(QStringLiteral("small.conf"));
  writeFile(small, "[Interface]\nPrivateKey = x\n");
  EXPECT_EQ(FileOpen::read(small), QByteArray("[Interface]\nPrivateKey = x\n"));
  const QString big = dir.filePath(QStringLiteral("big.zip"));
  {
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Resizing gives the file its length without writing that much data. One byte above the limit
    // is the smallest size that must be refused.
    ASSERT_TRUE(f.resize(local_import::kMaxItemBytes + 1));
  }
  EXPECT_THROW(FileOpen::read(big), ImportError);
  EXPECT_THROW(FileOpen::read(dir.filePath(QStringLiteral("small.txt"))), ImportError);
}

// When the lock is not granted, boot ends before it opens a server, queues the file, stores the
// autostart choice or writes the entry. The data folder is in use by another process, and its
// settings must stay as they are.
TEST(SingleInstance, BusyDataFolderLeavesEverythingAlone) {
  Stage s;
  auto d = std::make_unique<Desktop>(Desktop::Deps{.prefs = s.data.prefs(), .vpn = s.vpn, .clock = s.clock, .files = s.files,
                                                   .links = s.links, .port = 0, .lock = []() { return false; }});
  QTemporaryDir dir;
  const QString conf = dir.filePath(QStringLiteral("a.conf"));
  writeFile(conf);
  EXPECT_EQ(test::run(d->boot({conf})), Desktop::Boot::busy);
  EXPECT_EQ(d->port(), 0);
  EXPECT_TRUE(s.files.take().isEmpty());
  EXPECT_FALSE(s.data.prefs().contains(keys::winAutostart));
  EXPECT_FALSE(QFile::exists(s.configHome() + QStringLiteral("/autostart/kestro.desktop")));
}

// ---- autostart and the kestro:// scheme

TEST(Autostart, FirstStartTurnsItOnAndLaterStartsFollowTheUsersChoiceAndTheProgramsPlace) {
  Stage s;
  const QString entry = s.configHome() + QStringLiteral("/autostart/kestro.desktop");
  // Gives the command of the autostart entry without its leading "Exec=", which is 5 characters
  // long. An empty string means there is no entry or no such line.
  auto exec = [&]() {
    for (const QByteArray& line : readAll(entry).split('\n'))
      if (line.startsWith("Exec=")) return QString::fromUtf8(line.mid(5));
    return QString();
  };

  // First run: on, and remembered as the user's choice.
  auto d = s.make(0, QStringLiteral("/opt/Kestro Apps/kestro"));
  ASSERT_EQ(test::run(d->boot({})), Desktop::Boot::instance);
  // The quotes keep a path with a space together as one program name; without them the desktop
  // would try to run "/opt/Kestro" with "Apps/kestro" as an argument.
  EXPECT_EQ(exec(), QStringLiteral("\"/opt/Kestro Apps/kestro\" --autostart"));
  EXPECT_EQ(s.data.prefs().find(keys::winAutostart), true);
  // Dropping the Desktop and making another one stands for a restart. The preferences and the
  // desktop folders belong to the Stage and live on.
  d.reset();

  // The program moved: the next start points the entry at the new place.
  d = s.make(0, QStringLiteral("/home/u/new place/kestro"));
  ASSERT_EQ(test::run(d->boot({})), Desktop::Boot::instance);
  EXPECT_EQ(exec(), QStringLiteral("\"/home/u/new place/kestro\" --autostart"));

  // Switched off by the user: later starts leave it off.
  test::run(d->setAutostart(false));
  EXPECT_FALSE(QFile::exists(entry));
  EXPECT_EQ(s.data.prefs().find(keys::winAutostart), false);
  d.reset();
  d = s.make(0, QStringLiteral("/home/u/new place/kestro"));
  ASSERT_EQ(test::run(d->boot({})), Desktop::Boot::instance);
  EXPECT_FALSE(QFile::exists(entry));

  // Switched off in the session's settings instead: not switched back on, not rewritten.
  test::run(d->setAutostart(true));
  // Session settings switch an entry off by changing this flag inside the file, so the file still
  // exists and the app's own preference knows nothing of it.
  QByteArray disabled = readAll(entry).replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false");
  writeFile(entry, disabled);
  d.reset();
  d = s.make(0, QStringLiteral("/elsewhere/kestro"));
  ASSERT_EQ(test::run(d->boot({})), Desktop::Boot::instance);
  // The whole file is compared. The program now claims to be in /elsewhere, so even an update of
  // the Exec line alone would be noticed.
  EXPECT_EQ(readAll(entry), disabled);
}

TEST(Autostart, TheAccountScreensSwitchTurnsItOffForGood) {
  Stage s;
  const QString entry = s.configHome() + QStringLiteral("/autostart/kestro.desktop");
  auto d = s.make(0, QStringLiteral("/opt/kestro/kestro"));
  ASSERT_EQ(test::run(d->boot({})), Desktop::Boot::instance);
  ASSERT_TRUE(QFile::exists(entry));
  const auto screen = [&] {
    return std::make_unique<AccountModel>(AccountModel::Deps{.vpn = s.vpn, .clock = s.clock, .setAutostart = [&d](bool on) {
                                                                return d->setAutostart(on);
                                                              }});
  };
  auto model = screen();
  EXPECT_TRUE(model->autostart());  // the switch shows the desktop's entry
  test::run(model->setAutostart(!model->autostart()));
  EXPECT_FALSE(model->autostart());
  EXPECT_FALSE(QFile::exists(entry));
  EXPECT_EQ(s.data.prefs().find(keys::winAutostart), false);
  // The next start leaves it off, and the switch says so.
  d.reset();
  d = s.make(0, QStringLiteral("/opt/kestro/kestro"));
  ASSERT_EQ(test::run(d->boot({})), Desktop::Boot::instance);
  EXPECT_FALSE(QFile::exists(entry));
  EXPECT_FALSE(screen()->autostart());
  // And on again from the switch.
  model = screen();
  test::run(model->setAutostart(!model->autostart()));
  EXPECT_TRUE(QFile::exists(entry));
  EXPECT_EQ(s.data.prefs().find(keys::winAutostart), true);
}

TEST(Autostart, FailureToWriteTheEntryDoesNotStopTheStart) {
  Stage s;
  // A file where the autostart folder should be.
  QDir().mkpath(s.configHome());
  writeFile(s.configHome() + QStringLiteral("/autostart"), "not a folder");
  auto d = s.make(0, QStringLiteral("/opt/kestro/kestro"));
  const test::LogMark logged;
  EXPECT_EQ(test::run(d->boot({})), Desktop::Boot::instance);
  EXPECT_FALSE(s.data.prefs().contains(keys::winAutostart));  // the next start tries again
  ASSERT_FALSE(logged.since().isEmpty());
  EXPECT_TRUE(logged.since().first().startsWith(QStringLiteral("autostart: ")));
}

TEST(UrlScheme, StartMakesTheProgramTheHandlerOfKestroLinks) {
  Stage s;
  QDir().mkpath(s.configHome());
  writeFile(s.configHome() + QStringLiteral("/mimeapps.list"),
            "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/kestro=old.desktop\n\n[Added Associations]\n"
            "image/png=gimp.desktop;\n");
  auto d = s.make(0, QStringLiteral("/opt/My Apps/kestro"));
  ASSERT_EQ(test::run(d->boot({})), Desktop::Boot::instance);
  const QByteArray app = readAll(s.dataHome() + QStringLiteral("/applications/kestro.desktop"));
  EXPECT_TRUE(app.contains("\nExec=\"/opt/My Apps/kestro\" %u\n")) << app.toStdString();
  // Left behind by a removed program, the entry is skipped by the desktop.
  EXPECT_TRUE(app.contains("\nTryExec=/opt/My Apps/kestro\n")) << app.toStdString();
  EXPECT_TRUE(app.contains("\nMimeType=x-scheme-handler/kestro;\n"));
  EXPECT_EQ(readAll(s.configHome() + QStringLiteral("/mimeapps.list")),
            QByteArray("[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/kestro=kestro.desktop\n\n"
                       "[Added Associations]\nimage/png=gimp.desktop;\n"));
  EXPECT_TRUE(hasProtocol("kestro"));
}

// ---- window

TEST(Window, ClosingOnlyPutsItAwayAndShowBringsItBack) {
  Stage s;
  auto d = s.make();
  QWindow window;
  int focused = 0, updaterFocused = 0;
  d->onFocus = [&]() { ++focused; };
  // Checks the order from inside the later hook. On the first focus the counters are 1 and 0, so 1
  // equals 0 + 1; had this hook run first, it would have seen 0 and 0 and failed.
  d->updateFocusHook = [&]() { EXPECT_EQ(focused, updaterFocused + 1) << "the shell's hook runs first"; ++updaterFocused; };
  d->present(&window);
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.flags() & Qt::WindowMaximizeButtonHint);

  EXPECT_FALSE(window.close());  // refused: the app runs on
  // Putting the window away may mean hiding or minimizing it, and either is accepted here.
  EXPECT_TRUE(!window.isVisible() || (window.windowStates() & Qt::WindowMinimized));
  d->show();
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.windowStates() & Qt::WindowMinimized);
  // Whether a window becomes active is up to the window system, and some test displays do not
  // grant it. The test waits about a second at most and checks the focus hooks only if it
  // happened.
  for (int i = 0; i < 100 && !window.isActive(); ++i) spin(10);
  if (window.isActive()) {
    EXPECT_GE(focused, 1);
    EXPECT_EQ(updaterFocused, focused);
  }
}

// ---- tray

TEST(Tray, MenuOfAConnectedAppAndItsRebuildOnlyWhenConnectedChanges) {
  // The labels below are compared as English text, so the language is fixed first.
  test::ScopedLanguage en(QStringLiteral("en"));
  Stage s;
  auto d = s.make();
  // Reported before the tray exists, so the first menu is built from the current state and not
  // from a change.
  s.core.report(kConnected);
  d->present(nullptr);
  ASSERT_NE(d->tray(), nullptr);

  auto entries = [&]() {
    QStringList out;
    for (QAction* a : d->trayMenu()->actions())
      out << (a->isSeparator() ? QStringLiteral("--%1").arg(a->isEnabled() ? "enabled" : "disabled")
                               : a->data().toString() + QLatin1Char('=') + a->text());
    return out;
  };
  EXPECT_EQ(entries(), QStringList({QStringLiteral("show=Show Kestro"), QStringLiteral("toggle=Disconnect"),
                                    QStringLiteral("--disabled"), QStringLiteral("quit=Quit Kestro")}));
  EXPECT_EQ(d->tray()->toolTip(), QStringLiteral("Kestro — connected"));
  EXPECT_EQ(d->tray()->contextMenu(), d->trayMenu());

  // The pointer serves as the sign of a rebuild: the same menu object means the status report left
  // it alone.
  QMenu* built = d->trayMenu();
  s.core.report(kConnected);  // a new status, still connected
  EXPECT_EQ(d->trayMenu(), built);
  s.core.report(kConnecting);  // connecting counts as not connected
  EXPECT_NE(d->trayMenu(), built);
  EXPECT_EQ(entries()[1], QStringLiteral("toggle=Connect"));
  EXPECT_EQ(d->tray()->toolTip(), QStringLiteral("Kestro"));
  // The menu was just replaced, so the pointer is taken again. Going from connecting to
  // disconnected stays on the not connected side and must keep this menu.
  built = d->trayMenu();
  s.core.report(kDisconnected);
  EXPECT_EQ(d->trayMenu(), built);

  // The stored language is applied after the tray went up: the labels follow at once.
  Lang::I().use(QStringLiteral("fa"));
  EXPECT_NE(d->trayMenu(), built);
  EXPECT_EQ(entries()[0], QStringLiteral("show=") + t().trayShow());
  // Makes sure the Persian label really differs from the English one; otherwise the check above
  // would also pass with labels that had not changed.
  EXPECT_NE(t().trayShow(), QStringLiteral("Show Kestro"));
}

// The toggle entry runs onToggle when it is set and falls back to asking for the window when it is
// not. Once the hook is there, the window is no longer brought forward by it.
TEST(Tray, ToggleBeforeTheConnectScreenExistsOnlyShowsTheWindow) {
  Stage s;
  auto d = s.make();
  d->present(nullptr);
  int shown = 0;
  QObject::connect(d.get(), &Desktop::showRequested, [&]() { ++shown; });
  // Searches the current menu on each call, because a rebuild replaces the actions. The keys are
  // the data of the actions, so the lookup does not depend on the language.
  auto action = [&](const QString& key) {
    for (QAction* a : d->trayMenu()->actions())
      if (a->data().toString() == key) return a;
    return static_cast<QAction*>(nullptr);
  };
  action(QStringLiteral("toggle"))->trigger();
  EXPECT_EQ(shown, 1);
  int toggled = 0;
  d->onToggle = [&]() { ++toggled; };
  action(QStringLiteral("toggle"))->trigger();
  EXPECT_EQ(toggled, 1);
  EXPECT_EQ(shown, 1);
  action(QStringLiteral("show"))->trigger();
  EXPECT_EQ(shown, 2);
  // Emits the signal a click on the icon would cause, as a test has no real tray to click.
  d->tray()->activated(QSystemTrayIcon::Trigger);
  EXPECT_EQ(shown, 3);
}

// ---- quit

TEST(Quit, EndsTheTunnelFirstThenTheTesterTrayServerAndWindow) {
  // The state decides how the tunnel is ended: a connection is stopped, an attempt is cancelled,
  // and without either the core is not called at all.
  struct Case {
    QString state;
    QStringList calls;
  };
  const QList<Case> cases = {
      {kConnected, {QStringLiteral("disconnect"), QStringLiteral("pinger"), QStringLiteral("exit 0")}},
      {kConnecting, {QStringLiteral("cancel"), QStringLiteral("pinger"), QStringLiteral("exit 0")}},
      {kDisconnected, {QStringLiteral("pinger"), QStringLiteral("exit 0")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.toStdString());
    Stage s;
    auto d = s.make();
    ASSERT_EQ(test::run(d->boot({})), Desktop::Boot::instance);
    // Remembered now, because the check at the end needs the number after the server has gone.
    const quint16 port = d->port();
    QWindow window;
    d->present(&window);
    s.core.report(c.state);
    s.calls.clear();
    // The tray's own path.
    for (QAction* a : d->trayMenu()->actions())
      if (a->data().toString() == QLatin1String("quit")) a->trigger();
    // Triggering the entry only starts the quit; the rest runs on the event loop. The exit is the
    // last recorded step, so the test waits for it, for about a second at most.
    for (int i = 0; i < 100 && !s.calls.contains(QStringLiteral("exit 0")); ++i) spin(10);
    // Compares the complete list, so a missing, repeated or misplaced step fails as well. Ending
    // the tunnel comes first so that the process does not exit while the core is still connected.
    EXPECT_EQ(s.calls, c.calls);
    EXPECT_EQ(s.vpn.state(), kDisconnected);
    EXPECT_EQ(d->tray(), nullptr);
    EXPECT_FALSE(window.isVisible());
    // Listening on the same port succeeds only when the instance no longer holds it.
    QTcpServer again;
    EXPECT_TRUE(again.listen(QHostAddress(QHostAddress::LocalHost), port)) << "the instance server is closed";
  }
}
