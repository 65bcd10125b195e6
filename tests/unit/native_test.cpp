// The Linux side of native: the registry's key store, child processes, the TCP listener
// owner and URL handlers.
#ifdef __linux__
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "kit/files.h"
#include "kit/json.h"
#include "test_support.h"
#include "os/native.h"

using namespace kestro;
using kestro::test::FreshData;
using kestro::test::ScopedEnv;

namespace {
// The C++ escape stands for one backslash, and the store's JSON has a top-level member of this
// exact name, so the tests can look it up with storeFile(d)[kKey].
const std::string kKey = "Software\\Kestro";

// Checks cond every 10 ms, so up to 500 times with the default 5000. Only the sleeps are counted,
// so a slow cond makes the wait longer.
template <class F>
bool eventually(F cond, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (cond()) return true;
    QThread::msleep(10);
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return cond();
}

// Stricter than !alive(): a zombie keeps its /proc entry, so this turns false only once the child
// has been reaped.
bool procExists(Pid pid) { return QFile::exists(QStringLiteral("/proc/%1").arg(pid)); }

// processPath gives the path with symbolic links resolved, so on a system where /bin is a link,
// "/bin/sleep" has to be resolved before the two are compared. A path that cannot be resolved
// comes back unchanged.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Reads the file past regGet, so a test sees how keys and values are really laid out and how many
// there are.
Json storeFile(const FreshData& d) {
  return parseJson(readFileLimited(d.dataDir() + QStringLiteral("/registry.json"), 1 << 20));
}

// A listening socket of this test.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  // Takes the address in host byte order. The port stays 0 if bind, listen or getsockname fails,
  // so each test checks for a nonzero port before relying on the socket.
  explicit Listener(in_addr_t address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof a;
    // Port 0 in the zeroed address lets the kernel pick a free one, and getsockname then tells
    // which. Parallel test runs therefore do not collide on a fixed port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  // Tests also use the end of a scope to get a port number on which nobody listens any more.
  ~Listener() { close(fd); }
};
}  // namespace

TEST(KeyStore, MissingValueIsNoneAndTheKeyIsCreated) {
  FreshData d;
  EXPECT_FALSE(regGet(kKey, "PrevProxy").has_value());
  // The read itself made the key, although it found no value; regPeek below must not do this.
  EXPECT_TRUE(storeFile(d).contains(kKey));
  regDelete(kKey, "PrevProxy");  // a missing value is not an error
}

// A look that changes nothing (the proxy check of kestro-cli doctor): no store, key or folder
// mode is made by it, and what is there reads back as regGet reads it.
TEST(KeyStore, APeekCreatesNothing) {
  FreshData d;
  EXPECT_FALSE(regPeek(kKey, "PrevProxy").has_value());
  EXPECT_FALSE(QFileInfo::exists(d.dataDir() + QStringLiteral("/registry.json")));
  regSetString(kKey, "Text", "x");
  ::chmod(QFile::encodeName(d.dataDir()).constData(), 0755);
  // Taken after the folder's mode was widened to 0755, so both the bytes and the mode can be
  // compared after the peeks.
  const QByteArray before = readFileLimited(d.dataDir() + QStringLiteral("/registry.json"), 4096);
  EXPECT_EQ(regPeek("software\\kestro", "TEXT"), RegValue(std::string("x")));
  EXPECT_FALSE(regPeek("Software\\Elsewhere", "Text").has_value());
  EXPECT_EQ(readFileLimited(d.dataDir() + QStringLiteral("/registry.json"), 4096), before);
  struct stat dir {};
  ASSERT_EQ(::stat(QFile::encodeName(d.dataDir()).constData(), &dir), 0);
  // A write leaves the folder at 0700, so a surviving 0755 shows that the peeks did not go through
  // the code that makes it private.
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
}

TEST(KeyStore, ValuesReadBackByKindAndWithoutRegardToCase) {
  FreshData d;
  const std::string longText(20000, 'x');
  regSetString(kKey, "Text", "Kestro — کسترو");
  // No name means the key's default value, which is read back below with an empty name.
  regSetString(kKey, std::nullopt, "default value");
  regSetString(kKey, "Long", longText);
  // Takes neither key nor name: the value lands in ProxyEnable under Internet Settings, as the
  // read below shows.
  regSetDword(1);
  EXPECT_EQ(regGet(kKey, "Text"), RegValue(std::string("Kestro — کسترو")));
  EXPECT_EQ(regGet("software\\KESTRO", "TEXT"), RegValue(std::string("Kestro — کسترو")));
  EXPECT_EQ(regGet(kKey, ""), RegValue(std::string("default value")));
  EXPECT_EQ(regGet(kKey, "Long"), RegValue(longText));
  EXPECT_EQ(regGet("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "proxyenable"),
            RegValue(std::uint32_t(1)));
  regSetString(kKey, "TEXT", "replaced");  // same value, not a second one
  EXPECT_EQ(regGet(kKey, "Text"), RegValue(std::string("replaced")));
  // Text, the default value and Long. Writing TEXT added no fourth entry, and ProxyEnable sits
  // under another key.
  EXPECT_EQ(storeFile(d)[kKey].size(), 3u);
  regDelete(kKey, "text");
  EXPECT_FALSE(regGet(kKey, "Text").has_value());
}

TEST(KeyStore, SeveralChangesAtOnceInTheirOrder) {
  FreshData d;
  const std::string settings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  // Gives the batch below one value to delete and one to replace.
  regSetString(kKey, "Gone", "soon");
  regSetString(settings, "ProxyServer", "user:8080");
  // The entries apply from first to last, so a later one wins: Twice ends as "second". An entry
  // without a value deletes the name.
  regSetAll({{kKey, "PrevProxy", std::string("{}")},
             {"software\\kestro", "GONE", std::nullopt},  // deleted, names and keys without regard to case
             {settings, "proxyserver", std::string("127.0.0.1:10870")},
             {settings, "ProxyEnable", std::uint32_t(1)},
             {kKey, "Twice", std::string("first")},
             {kKey, "Twice", std::string("second")}});
  EXPECT_EQ(regGet(kKey, "PrevProxy"), RegValue(std::string("{}")));
  EXPECT_FALSE(regGet(kKey, "Gone").has_value());
  EXPECT_EQ(regGet(settings, "ProxyServer"), RegValue(std::string("127.0.0.1:10870")));
  EXPECT_EQ(regGet(settings, "ProxyEnable"), RegValue(std::uint32_t(1)));
  EXPECT_EQ(regGet(kKey, "Twice"), RegValue(std::string("second")));
  EXPECT_EQ(storeFile(d)[settings].size(), 2u);  // the user's value replaced, not a second one
}

TEST(KeyStore, UnreadableStoreIsSetAsideAndStartsOver) {
  FreshData d;
  const QString path = d.dataDir() + QStringLiteral("/registry.json");
  // The test writes the file itself before any registry call, so it has to make the folder first.
  makePrivateDir(d.dataDir());
  writeFileAtomic(path, "{broken");
  // A store that does not parse reads as an empty one instead of throwing, so a damaged file does
  // not block the program.
  EXPECT_FALSE(regGet(kKey, "PrevProxy").has_value());
  const QStringList aside = QDir(d.dataDir()).entryList({QStringLiteral("registry.json.bad-*")});
  ASSERT_EQ(aside.size(), 1);
  // The damaged bytes are kept under the new name, not lost.
  EXPECT_EQ(readFileLimited(d.dataDir() + QLatin1Char('/') + aside.first(), 100), QByteArray("{broken"));
  regSetString(kKey, "PrevProxy", "{}");
  EXPECT_EQ(regGet(kKey, "PrevProxy"), RegValue(std::string("{}")));
}

TEST(KeyStore, OnePrivateFileInItsFormatReplacedWhole) {
  FreshData d;
  regSetString(kKey, "PrevProxy", "{\"enable\":0}");
  regSetDword(1);
  // Compared byte for byte: one space of indent per level, text as JSON strings, the DWORD as a
  // plain number, and no newline at the end.
  EXPECT_EQ(readFileLimited(d.dataDir() + QStringLiteral("/registry.json"), 4096),
            QByteArray("{\n \"Software\\\\Kestro\": {\n  \"PrevProxy\": \"{\\\"enable\\\":0}\"\n },\n"
                       " \"Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Internet Settings\": {\n  \"ProxyEnable\": 1\n }\n}"));
  struct stat file {}, dir {};
  ASSERT_EQ(::stat(QFile::encodeName(d.dataDir() + QStringLiteral("/registry.json")).constData(), &file), 0);
  ASSERT_EQ(::stat(QFile::encodeName(d.dataDir()).constData(), &dir), 0);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  // Hidden files are listed too, so a temporary file left behind by the atomic write would show up
  // here.
  EXPECT_EQ(QDir(d.dataDir()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("registry.json")});
}

TEST(KeyStore, StoreOverSixteenMebibytesIsAnErrorAndStaysAsItIs) {
  FreshData d;
  const QString path = d.dataDir() + QStringLiteral("/registry.json");
  makePrivateDir(d.dataDir());
  const qint64 limit = 16 * 1024 * 1024;
  QByteArray atLimit = "{}";
  // Two bytes of object and 16777214 spaces make exactly 16777216, the largest size still read.
  atLimit.append(limit - atLimit.size(), ' ');  // white space after the object is still JSON
  writeFileAtomic(path, atLimit);
  EXPECT_FALSE(regGet(kKey, "PrevProxy").has_value());

  // One byte more crosses the limit.
  writeFileAtomic(path, atLimit + ' ');
  try {
    regGet(kKey, "PrevProxy");
    FAIL() << "no error";
  } catch (const RegistryError& e) {
    EXPECT_STREQ(e.what(), "registry: Software\\Kestro");
  }
  EXPECT_EQ(QFileInfo(path).size(), limit + 1);
  // Too large is not treated as broken: the file is neither renamed nor replaced, and the caller
  // gets the error.
  EXPECT_TRUE(QDir(d.dataDir()).entryList({QStringLiteral("registry.json.bad-*")}).isEmpty());
}

TEST(Processes, HiddenChildAliveUntilKilledAndThenReaped) {
  const Pid pid = startHidden("sleep", {"30"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(processPath(pid), realPath("/bin/sleep"));
  const auto running = runningProcesses();
  EXPECT_TRUE(std::any_of(running.begin(), running.end(), [&](const RunningProcess& p) { return p.pid == pid; }));
  // Returns only when the process is gone, which is why the checks that follow do not wait.
  kill(pid);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(processPath(pid).has_value());
  EXPECT_FALSE(procExists(pid));  // reaped, not left as a zombie
}

TEST(Processes, ChildThatExitsByItselfIsReaped) {
  // One that ends before startHidden returns, and one that ends later, when only the
  // SIGCHLD handler can collect it. Nothing asks about either.
  const std::vector<std::vector<std::string>> children = {{"true"}, {"sleep", "0.3"}};
  for (const auto& command : children) {
    const Pid pid = startHidden(command[0], {command.begin() + 1, command.end()});
    // Waits on the /proc entry and not on alive(), which is already false for a zombie and so
    // would not prove the reaping.
    EXPECT_TRUE(eventually([&] { return !procExists(pid); })) << command[0];
    EXPECT_FALSE(alive(pid));
  }
}

TEST(Processes, ZombieCountsAsGone) {
  // Forked directly and not through startHidden, so the child stays a zombie until this test waits
  // for it.
  const pid_t child = fork();
  // Leaves without running the exit handlers or flushing the buffers copied from the test process.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Exited but not waited for: a zombie still has a /proc entry.
  ASSERT_TRUE(eventually([&] {
    // In the stat line the state follows the program name in parentheses, and Z is a zombie.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
    return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
  }));
  EXPECT_FALSE(alive(child));
  EXPECT_FALSE(processPath(child).has_value());
  int status = 0;
  // If alive() or the SIGCHLD handler had collected the child, waitpid would return -1 here.
  EXPECT_EQ(waitpid(child, &status, 0), child);  // not ours to reap: left to its parent
}

TEST(Processes, ArgumentsFolderAndQuietStart) {
  QTemporaryDir dir;
  const std::string out = (dir.path() + QStringLiteral("/out")).toStdString();
  // The first argument after the script becomes $0, the output file; the others are "$@", each
  // printed with a bar after it. The empty argument therefore shows as two bars in a row. The two
  // echoes go to the child's own output, not to the file.
  const std::vector<std::string> args = {"-c", "pwd > \"$0\"; printf '%s|' \"$@\" >> \"$0\"; echo noise; echo err >&2",
                                         out,  "a b", "q\"uote", "", "end\\"};
  const Pid pid = startHidden("/bin/sh", args, dir.path().toStdString());
  ASSERT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_EQ(readFileLimited(QString::fromStdString(out), 4096),
            (dir.path() + QStringLiteral("\na b|q\"uote||end\\|")).toUtf8());
}

TEST(Processes, KillLetsTheProcessCleanUpFirst) {
  QTemporaryDir dir;
  const QString mark = dir.path() + QStringLiteral("/cleaned");
  // The shell runs a trap only after its current command ends, so the short sleeps keep its answer
  // to TERM quick.
  const Pid pid = startHidden(
      "/bin/sh", {"-c", "trap 'echo cleaned > \"$0\"; exit 0' TERM; while :; do sleep 0.05; done", mark.toStdString()});
  ASSERT_TRUE(eventually([&] { return alive(pid); }));
  QThread::msleep(100);  // the trap is set once the shell runs its loop
  kill(pid);
  EXPECT_FALSE(alive(pid));
  // The file exists only if TERM came first and the shell had time to act on it; an immediate KILL
  // would leave none.
  EXPECT_TRUE(QFile::exists(mark));
}

TEST(Processes, ProcessIgnoringTermIsKilledAfterTheGrace) {
  // An ignored signal stays ignored across exec, and exec keeps the process id, so the sleep
  // itself ignores TERM.
  const Pid pid = startHidden("/bin/sh", {"-c", "trap '' TERM; exec sleep 30"});
  // Once the path is that of sleep, the trap is certainly set. Killing earlier could hit the shell
  // while TERM still worked.
  ASSERT_TRUE(eventually([&] { return processPath(pid) == realPath("/bin/sleep"); }));
  kill(pid);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(procExists(pid));
}

// pkexec asks in the background; its exit code says whether the user refused.
TEST(Processes, ARefusedPkexecPromptIsSeen) {
  QTemporaryDir bin;
  ASSERT_TRUE(QFile::link(QStringLiteral(KESTRO_STANDIN_DIR "/pkexec"), bin.filePath(QStringLiteral("pkexec"))));
  ScopedEnv path("PATH", (bin.path() + QStringLiteral(":") + qEnvironmentVariable("PATH")).toUtf8());
  for (const char* code : {"126", "127", "0"}) {
    ScopedEnv answer("KESTRO_STANDIN_PKEXEC_EXIT", code);
    ASSERT_TRUE(runAsAdmin("/opt/kestro/kestro-service")) << code;
    // Not before the prompt is answered.
    EXPECT_FALSE(elevationDeclined()) << code;
    const bool refused = std::string(code) != "0";
    bool seen = false;
    // Up to 100 looks 20 ms apart. For exit code 0 all of them run, about two seconds, since only
    // waiting can show that no refusal is reported.
    for (int i = 0; i < 100 && !seen; ++i) {
      QThread::msleep(20);
      seen = elevationDeclined();
    }
    EXPECT_EQ(seen, refused) << code;
  }
}

TEST(Processes, NoProcessForZeroAndNegativeIdsAndStartFailures) {
  // To the system's kill, 0 means the caller's own group, -1 every process it may signal and -4242
  // the group 4242. The last value does not fit a 32-bit process id and would turn negative if cut
  // down.
  for (Pid pid : {Pid(0), Pid(-1), Pid(-4242), Pid(INT_MAX) + 1}) {
    EXPECT_FALSE(alive(pid)) << pid;
    EXPECT_FALSE(processPath(pid).has_value()) << pid;
    kill(pid);  // must never signal a process group or everyone
  }
  // The test process survived the kills above, and alive() does say yes to a valid id.
  EXPECT_TRUE(alive(getpid()));
  try {
    // A program that cannot be run is reported to the caller as an exception, not as a child that
    // exits at once.
    startHidden("/nowhere/kestro-missing", {});
    FAIL() << "no error";
  } catch (const StartError& e) {
    EXPECT_STREQ(e.what(), "CreateProcess failed for /nowhere/kestro-missing");
  }
}

TEST(TcpListenerOwner, OwnerOfOurSocketIsThisProcess) {
  Listener l(INADDR_LOOPBACK);
  ASSERT_NE(l.port, 0);
  const auto owner = tcpListener("127.0.0.1", l.port);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, Pid(getpid()));
  EXPECT_EQ(owner->uid, std::int64_t(getuid()));
  EXPECT_TRUE(listenerIsProgram(l.port, realPath("/proc/self/exe")));
  // The port has a listener, but of another program, so the path decides and not merely that
  // someone listens.
  EXPECT_FALSE(listenerIsProgram(l.port, "/opt/kestro/kestro-service"));
}

TEST(TcpListenerOwner, WildcardCountsAndAClosedPortHasNoOwner) {
  // Declared outside the block, so the number is still known after the socket has closed.
  std::uint16_t port = 0;
  {
    Listener any(INADDR_ANY);
    ASSERT_NE(any.port, 0);
    port = any.port;
    const auto owner = tcpListener("127.0.0.1", port);
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, Pid(getpid()));
  }
  EXPECT_FALSE(tcpListener("127.0.0.1", port).has_value());
  EXPECT_FALSE(listenerIsProgram(port, realPath("/proc/self/exe")));
  EXPECT_FALSE(tcpListener("localhost", port).has_value());
}

TEST(TcpListenerOwner, SeveralPortsAtOnceGiveOnlyThoseThatListen) {
  Listener exact(INADDR_LOOPBACK), any(INADDR_ANY);
  ASSERT_NE(exact.port, 0);
  ASSERT_NE(any.port, 0);
  std::uint16_t closed = 0;
  {
    // Opened while the other two hold their ports, so its number differs from theirs, then closed
    // at once.
    Listener gone(INADDR_LOOPBACK);
    closed = gone.port;
  }
  const auto owners = tcpListeners("127.0.0.1", {exact.port, closed, any.port});
  // The closed port has no entry at all, so callers test for presence in the map.
  ASSERT_EQ(owners.size(), 2u);
  for (std::uint16_t port : {exact.port, any.port}) {
    ASSERT_TRUE(owners.count(port)) << port;
    EXPECT_EQ(owners.at(port).pid, Pid(getpid()));
    EXPECT_EQ(owners.at(port).uid, std::int64_t(getuid()));
  }
  EXPECT_TRUE(tcpListeners("127.0.0.1", {}).empty());
  EXPECT_TRUE(tcpListeners("not an address", {exact.port}).empty());
}

TEST(TcpListenerOwner, OwnerOfAnEstablishedConnectionByBothEnds) {
  Listener l(INADDR_LOOPBACK);
  ASSERT_NE(l.port, 0);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(l.port);
  // Succeeds without an accept: the kernel completes the connection from the listen queue.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in own{};
  socklen_t len = sizeof own;
  // The client was never bound, so its port is known only after connect has chosen one.
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&own), &len), 0);
  const std::uint16_t clientPort = ntohs(own.sin_port);
  // The client's end, as the server sees it from its peer address.
  EXPECT_EQ(tcpConnectionOwner("127.0.0.1", clientPort, "127.0.0.1", l.port), std::optional<Pid>(getpid()));
  // A wrong peer port or address is another connection; the listener itself is none.
  EXPECT_FALSE(tcpConnectionOwner("127.0.0.1", clientPort, "127.0.0.1", std::uint16_t(l.port + 1)).has_value());
  EXPECT_FALSE(tcpConnectionOwner("127.0.0.2", clientPort, "127.0.0.1", l.port).has_value());
  EXPECT_FALSE(tcpConnectionOwner("127.0.0.1", l.port, "0.0.0.0", 0).has_value());
  // The connection is still open, so this fails only because of the host name: addresses must be
  // numeric.
  EXPECT_FALSE(tcpConnectionOwner("localhost", clientPort, "127.0.0.1", l.port).has_value());
  close(client);
  EXPECT_FALSE(tcpConnectionOwner("127.0.0.1", clientPort, "127.0.0.1", l.port).has_value());
}

TEST(Shell, ProtocolFromTheDesktopsAssociations) {
  QTemporaryDir dir;
  const QByteArray root = dir.path().toLocal8Bit();
  // All four places where associations are looked up point into the empty folder, so what is
  // installed on the machine cannot change the result.
  ScopedEnv config("XDG_CONFIG_HOME", root + "/config");
  ScopedEnv configDirs("XDG_CONFIG_DIRS", root + "/etc");
  ScopedEnv data("XDG_DATA_HOME", root + "/data");
  ScopedEnv dataDirs("XDG_DATA_DIRS", root + "/usr");
  EXPECT_FALSE(hasProtocol("tg"));

  const QString apps = dir.path() + QStringLiteral("/data/applications");
  QDir().mkpath(apps);
  writeFileAtomic(apps + QStringLiteral("/telegram.desktop"),
                  "[Desktop Entry]\nName=Telegram\nMimeType=text/plain;x-scheme-handler/tg;\n");
  EXPECT_TRUE(hasProtocol("tg"));
  // The scheme must match whole: "t" is only the beginning of "tg".
  EXPECT_FALSE(hasProtocol("t"));

  // With the entry gone, only mimeapps.list can answer from here on.
  QFile::remove(apps + QStringLiteral("/telegram.desktop"));
  QDir().mkpath(dir.path() + QStringLiteral("/config"));
  // The scheme appears twice, but once as removed and once with an empty default, and neither
  // counts as a handler.
  writeFileAtomic(dir.path() + QStringLiteral("/config/mimeapps.list"),
                  "[Removed Associations]\nx-scheme-handler/tg=a.desktop;\n[Default Applications]\nx-scheme-handler/tg=\n");
  EXPECT_FALSE(hasProtocol("tg"));
  // A named default is enough, even though no desktop file of that name exists in these folders.
  writeFileAtomic(dir.path() + QStringLiteral("/config/mimeapps.list"),
                  "[Default Applications]\nx-scheme-handler/tg=org.telegram.desktop.desktop\n");
  EXPECT_TRUE(hasProtocol("tg"));
}
#endif
