// The update folder and the held installer on Windows (under Wine): a folder whose access list
// grants this user alone, a held file that cannot be written, renamed or deleted until the
// installer has started from it, the installer's arguments and exit code, and what is refused.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>

#include <filesystem>

#include "os/held_file.h"
#include "win32_support.h"

namespace kestro {
namespace {

using test::TempDir;

std::string installerPath() {
  const std::string self = test::selfPath();
  return self.substr(0, self.find_last_of("\\/")) + "\\kestro-standin-installer.exe";
}

std::string readAll(os::HeldFile& held) {
  std::string out;
  char buf[8192];
  while (const std::size_t n = held.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

// Every entry of the folder's access list that allows something allows it to this user (or
// the system).
bool onlyThisUser(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = toWide(path);
  if (GetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
      ERROR_SUCCESS)
    return false;
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  PSID me = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  bool alone = dacl && dacl->AceCount > 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(dacl, i, &ace);
    auto* header = static_cast<ACE_HEADER*>(ace);
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    // The system is granted on every folder of a profile (and Wine always lists it).
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE && !EqualSid(sid, me) && !IsWellKnownSid(sid, WinLocalSystemSid)) alone = false;
  }
  LocalFree(sd);
  return alone;
}

bool refused(const std::string& path) {
  try {
    os::HeldFile::open(path);
  } catch (const os::FileIoError&) {
    return true;
  }
  return false;
}

}  // namespace

TEST(HeldFile, ThePrivateFolderGrantsThisUserAlone) {
  TempDir base;
  const std::string folder = base.file("Kestro-update");
  os::makePrivateFolder(folder);
  EXPECT_TRUE(onlyThisUser(folder));
  // A folder that was there with the temporary folder's list is narrowed, or refused where
  // the system cannot narrow it (Wine keeps only what file modes say): it is never used open.
  const std::string old = base.file("old");
  ASSERT_TRUE(CreateDirectoryW(toWide(old).c_str(), nullptr));
  ASSERT_FALSE(onlyThisUser(old));
  try {
    os::makePrivateFolder(old);
    EXPECT_TRUE(onlyThisUser(old));
  } catch (const os::FileIoError& e) {
    EXPECT_FALSE(onlyThisUser(old)) << e.what();
  }
  // A file where the folder should be is refused.
  test::writeFile(base.file("file"), "x");
  EXPECT_THROW(os::makePrivateFolder(base.file("file")), os::FileIoError);
}

TEST(HeldFile, AHeldInstallerCannotBeChangedAndStartsWithItsArguments) {
  TempDir base;
  const std::string folder = base.file("Kestro-update");
  os::makePrivateFolder(folder);
  const std::string exe = folder + "\\Kestro-Setup-121.exe";
  const std::string bytes = test::readFile(installerPath());
  ASSERT_FALSE(bytes.empty()) << installerPath();
  test::writeFile(exe, bytes);
  const std::string out = base.file("started.txt");
  SetEnvironmentVariableW(L"KESTRO_STANDIN_INSTALLER_OUT", toWide(out).c_str());
  SetEnvironmentVariableW(L"KESTRO_STANDIN_INSTALLER_EXIT", L"7");

  {
    const auto held = os::HeldFile::open(exe);
    EXPECT_EQ(readAll(*held), bytes);
    // While held: no writer, no rename, no delete.
    HANDLE writer = CreateFileW(toWide(exe).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(MoveFileExW(toWide(exe).c_str(), toWide(folder + "\\moved.exe").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(DeleteFileW(toWide(exe).c_str()));

    const auto program = held->start({"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/RELAUNCH"});
    ASSERT_GT(program->pid(), 0);
    std::optional<int> code;
    EXPECT_TRUE(test::eventually([&] { return (code = program->exitCode()).has_value(); }));
    EXPECT_EQ(code, 7);
  }
  SetEnvironmentVariableW(L"KESTRO_STANDIN_INSTALLER_OUT", nullptr);
  SetEnvironmentVariableW(L"KESTRO_STANDIN_INSTALLER_EXIT", nullptr);
  EXPECT_EQ(test::readFile(out), "/SILENT\t/SUPPRESSMSGBOXES\t/NORESTART\t/RELAUNCH\t\n");
  // Released: the next download may replace it.
  EXPECT_TRUE(DeleteFileW(toWide(exe).c_str()));
}

TEST(HeldFile, FilesWithTwoNamesAndFilesInFoldersOthersMayUseAreRefused) {
  TempDir base;
  const std::string folder = base.file("Kestro-update");
  os::makePrivateFolder(folder);
  const std::string exe = folder + "\\Kestro-Setup-121.exe";
  test::writeFile(exe, test::readFile(installerPath()));
  EXPECT_FALSE(refused(exe));
  const std::string second = folder + "\\second.exe";
  if (CreateHardLinkW(toWide(second).c_str(), toWide(exe).c_str(), nullptr)) {
    EXPECT_TRUE(refused(exe));
    DeleteFileW(toWide(second).c_str());
    EXPECT_FALSE(refused(exe));
  }
  EXPECT_TRUE(refused(folder + "\\missing.exe"));
  // The temporary folder itself is open to others (its list is the system's).
  const std::string outside = base.file("Kestro-Setup-121.exe");
  test::writeFile(outside, "x");
  EXPECT_TRUE(refused(outside));
}

}  // namespace kestro

namespace kestro {

TEST(HeldFile, SymbolicLinksToAFolderOrAFileAreRefusedWhereTheyCanBeMade) {
  TempDir base;
  const std::string folder = base.file("real");
  os::makePrivateFolder(folder);
  const std::string exe = folder + "\\Kestro-Setup-121.exe";
  test::writeFile(exe, test::readFile(installerPath()));
  const std::string folderLink = base.file("Kestro-update");
  const std::string fileLink = folder + "\\link.exe";
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // Made means there is a reparse point by that name (Wine 8 says it made one and did not).
  const auto isLink = [](const std::string& p) {
    const DWORD a = GetFileAttributesW(toWide(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
  };
  CreateSymbolicLinkW(toWide(folderLink).c_str(), toWide(folder).c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged);
  CreateSymbolicLinkW(toWide(fileLink).c_str(), toWide(exe).c_str(), unprivileged);
  const bool folderMade = isLink(folderLink);
  const bool fileMade = isLink(fileLink);
  if (!folderMade && !fileMade) GTEST_SKIP() << "this system makes no symbolic links here";
  if (folderMade) {
    EXPECT_THROW(os::makePrivateFolder(folderLink), os::FileIoError);
    EXPECT_TRUE(refused(folderLink + "\\Kestro-Setup-121.exe"));
  }
  if (fileMade) {
    EXPECT_TRUE(refused(fileLink));
  }
}

}  // namespace kestro
