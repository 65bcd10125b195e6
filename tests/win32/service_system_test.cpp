// What the connection service asks of Windows, under Wine: the DLLs that travel with it, its
// log and folders, its registration with the Service Control Manager, and the end of a stuck
// service before a repair.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include "os/service_paths.h"
#include "os/service_system.h"
#include "os/win32/service_host.h"
#include "win32_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {
SOCKET listenOn(std::uint16_t port) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  a.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  // Wine finds a socket's owner only once the process has touched the socket itself.
  u_long pending = 0;
  ioctlsocket(s, FIONREAD, &pending);
  return s;
}

// A port of this test's own (the service itself speaks over a named pipe), below Linux's
// range of ports for outgoing connections (32768 and up), where Wine's sockets live: one there
// can be held for a minute by any loopback connection of another test that happened to get it.
constexpr std::uint16_t kStuckPort = 28710;

bool listenedBy(Pid pid) {
  const auto owner = tcpListener("127.0.0.1", kStuckPort);
  return owner && owner->pid == pid;
}
}  // namespace

namespace kestro::test {

// A stand-in for a stuck service: listens on the port and never answers.
int listenChild(std::uint16_t port) {
  if (listenOn(port) == INVALID_SOCKET) return 2;
  Sleep(60000);
  return 0;
}

}  // namespace kestro::test

TEST(Win32Service, LibrariesBesideTheProgramAreItsDlls) {
  TempDir dir;
  for (const char* name : {"a.dll", "Qt6Core.DLL", "notes.txt", "a.dllold", "dll"}) writeFile(dir.file(name), "x");
  CreateDirectoryW(toWide(dir.file("plugins.dll")).c_str(), nullptr);
  EXPECT_EQ(svc::bundledLibraries(dir.path()), (std::vector<std::string>{dir.file("Qt6Core.DLL"), dir.file("a.dll")}));
  EXPECT_TRUE(svc::bundledLibraries(dir.file("missing")).empty());
}

TEST(Win32Service, LogIsCreatedEmptyAndNeverOverAnotherFile) {
  TempDir dir;
  const std::string user = svc::processUser(Pid(GetCurrentProcessId()));
  EXPECT_EQ(user.rfind("S-1-5-", 0), 0u) << user;
  EXPECT_EQ(svc::processUser(0), "");
  const std::string log = dir.file("sing-box.log");
  svc::createServiceLog(log, user);
  EXPECT_TRUE(fileExists(log));
  EXPECT_EQ(readFile(log), "");

  const std::string other = dir.file("other.log");
  writeFile(other, "precious");
  try {
    svc::createServiceLog(other, user);
    ADD_FAILURE() << "created over another file";
  } catch (const NativeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot create the log " + other, 0), 0u) << e.what();
  }
  EXPECT_EQ(readFile(other), "precious");
  try {
    svc::createServiceLog(dir.file("third.log"), "not a sid");
    ADD_FAILURE() << "protected for nobody";
  } catch (const NativeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot protect the log " + dir.file("third.log") + ": ", 0), 0u) << e.what();
  }
}

TEST(Win32Service, FoldersAreNarrowedToAdministrators) {
  // Wine keeps no access lists on its files: only the calls are checked.
  TempDir dir;
  EXPECT_NO_THROW(svc::restrictServiceFolder(dir.path(), true));
  EXPECT_NO_THROW(svc::restrictServiceFolder(dir.path(), false));
  EXPECT_THROW(svc::restrictServiceFolder(dir.file("missing"), false), NativeError);
}

TEST(Win32Service, StartedByHandNoManagerIsTold) {
  // The dispatcher finds no Service Control Manager behind this process (Wine waits about
  // 10 s to say so): the program runs on, and its stop is reported to no one.
  bool called = false;
  svc::onServiceStop([&called] { called = true; });
  svc::reportServiceStopped(0);
  EXPECT_FALSE(called);
  EXPECT_FALSE(svc::serviceInstalled(svc::kServiceName));
}

TEST(Win32Service, RegistrationWithTheServiceControlManager) {
  if (svc::serviceInstalled(svc::kServiceName)) svc::removeService(svc::kServiceName);
  // The program is not in Program Files here: registered, but it cannot start.
  ASSERT_FALSE(fileExists(installedServicePath()));
  try {
    svc::registerService();
    ADD_FAILURE() << "started a missing program";
  } catch (const NativeError& e) {
    EXPECT_STREQ(e.what(), "StartService failed (2)");
  }
  EXPECT_TRUE(svc::serviceInstalled(svc::kServiceName));
  EXPECT_FALSE(svc::serviceUnit().has_value());  // the manager keeps the registration itself
  EXPECT_TRUE(svc::stopInstalledService());  // a registered service is stopped before a repair
  svc::removeService(svc::kServiceName);
  EXPECT_FALSE(svc::serviceInstalled(svc::kServiceName));
}

// On the service's fixed port, so it takes the machine-wide lock (see wine_suite.cmake).
TEST(Win32ServiceFixedPorts, ARepairEndsAStuckServiceButNoOtherProgram) {
  // Another program (this one) is left alone.
  const SOCKET own = listenOn(kStuckPort);
  ASSERT_NE(own, INVALID_SOCKET) << "127.0.0.1:" << kStuckPort << " is taken";
  ASSERT_TRUE(eventually([] { return listenedBy(Pid(GetCurrentProcessId())); }));
  EXPECT_FALSE(svc::stopInstalledService());
  EXPECT_TRUE(listenedBy(Pid(GetCurrentProcessId())));
  closesocket(own);

  // The installed program that listens but no longer answers the manager is ended.
  CreateDirectoryW(toWide(serviceInstallDir()).c_str(), nullptr);
  ASSERT_TRUE(CopyFileW(toWide(selfPath()).c_str(), toWide(installedServicePath()).c_str(), FALSE));
  const Pid stuck = startHidden(installedServicePath(), {"--child-listen", std::to_string(kStuckPort)});
  const bool listening = eventually([stuck] { return listenedBy(stuck); });
  if (listening) {
    EXPECT_FALSE(svc::stopInstalledService());  // nothing registered to stop
  }
  const bool ended = eventually([stuck] { return !alive(stuck); }, 5000);
  if (!ended) kill(stuck);
  eventually([stuck] { return !alive(stuck); });
  DeleteFileW(toWide(installedServicePath()).c_str());
  RemoveDirectoryW(toWide(serviceInstallDir()).c_str());
  EXPECT_TRUE(listening);
  EXPECT_TRUE(ended);
}
