// The connection service's named pipe under Wine: its security descriptor, who connected, the
// client's token; and which folders only administrators can change.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <thread>

#include "os/service_paths.h"
#include "os/service_peer.h"
#include "win32_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {

// Wine marks itself by an export of ntdll that Windows does not have.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string pipeName(const char* tail) { return "\\\\.\\pipe\\kestro-test-" + std::to_string(GetCurrentProcessId()) + "-" + tail; }

// The pipe's access list, as SDDL.
std::string daclOf(HANDLE h) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) return {};
  LPSTR text = nullptr;
  std::string out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// Connects a client to the pipe from another thread and returns once the server has it.
struct Connected {
  HANDLE server;
  HANDLE client = INVALID_HANDLE_VALUE;
  explicit Connected(const std::string& name, HANDLE pipe) : server(pipe) {
    std::thread t([this, name]() {
      client = CreateFileW(toWide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    });
    OVERLAPPED o{};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ConnectNamedPipe(server, &o)) {
      const DWORD e = GetLastError();
      if (e == ERROR_IO_PENDING) WaitForSingleObject(o.hEvent, 5000);
    }
    CloseHandle(o.hEvent);
    t.join();
  }
  ~Connected() {
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  }
};

}  // namespace

TEST(ServicePipe, AdmitsInteractiveUsersAndNamesItsClient) {
  EXPECT_EQ(serviceSocketPath(), "\\\\.\\pipe\\KestroService");
  const std::string name = pipeName("a");
  HANDLE pipe = os::createServicePipe(name, true);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);

  // The descriptor lists exactly SYSTEM, Administrators and interactive users, and denies network logons.
  const std::string dacl = daclOf(pipe);
  // (Generic rights may come back mapped to the pipe's own, so only the accounts are compared.)
  EXPECT_EQ(dacl.rfind("D:P(D;", 0), 0u) << dacl;  // protected, and the denial comes first
  EXPECT_NE(dacl.find(";;;NU)"), std::string::npos) << dacl;
  EXPECT_NE(dacl.find(";;;SY)"), std::string::npos) << dacl;
  EXPECT_NE(dacl.find(";;;BA)"), std::string::npos) << dacl;
  EXPECT_NE(dacl.find(";;;IU)"), std::string::npos) << dacl;
  EXPECT_EQ(dacl.find(";;;WD)"), std::string::npos) << dacl;  // not Everyone
  EXPECT_EQ(dacl.find(";;;AU)"), std::string::npos) << dacl;  // not every signed-in account

  {
    Connected c(name, pipe);
    ASSERT_NE(c.client, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(os::pipeClientPid(pipe), Pid(GetCurrentProcessId()));
    // This test runs in the interactive session Wine gives it.
    EXPECT_TRUE(os::pipeClientInteractive(pipe));
    // The client's check of the server: this test program is not the installed service.
    EXPECT_FALSE(os::serviceAtOtherEnd(reinterpret_cast<std::intptr_t>(c.client)));
  }
  CloseHandle(pipe);
}

// What Windows enforces and Wine 8 does not: Wine creates a second "first instance" of a name,
// and lets a pipe without a client impersonate (itself) and name a client process.
TEST(ServicePipe, ATakenNameAndAPipeWithoutAClient) {
  if (underWine()) GTEST_SKIP() << "Wine enforces neither FILE_FLAG_FIRST_PIPE_INSTANCE nor an absent pipe client";
  const std::string name = pipeName("c");
  HANDLE pipe = os::createServicePipe(name, true);
  // A second "first" instance of the same name is refused: nobody takes over a pipe that exists.
  EXPECT_THROW(os::createServicePipe(name, true), NativeError);
  // Without a client there is nobody to read a token from.
  EXPECT_FALSE(os::pipeClientInteractive(pipe));
  EXPECT_EQ(os::pipeClientPid(pipe), 0);
  CloseHandle(pipe);
}

TEST(ServicePipe, AFolderEveryoneMayWriteIsNotTrusted) {
  TempDir dir;
  const std::string open = dir.file("open");
  ASSERT_TRUE(CreateDirectoryW(toWide(open).c_str(), nullptr));
  // Everyone may write there.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;GA;;;BA)(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(toWide(open).c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
            DWORD(ERROR_SUCCESS));
  LocalFree(sd);
  EXPECT_NE(os::untrustedFolder(open), "");
  EXPECT_NE(os::untrustedFolder(dir.file("missing")).find("is not a folder"), std::string::npos);
}
