// The connection service's Windows pieces that run without installing a service: folders,
// the user of a process, and access lists that keep the TUN log to administrators and that user.
#include <gtest/gtest.h>
#include <windows.h>

#include "os/win32/service_host.h"
#include "win32_support.h"

using namespace kestro;
using namespace kestro::test;


TEST(ServiceHost, MachineFoldersAndTheUserOfAProcess) {
  EXPECT_NE(svc::programFilesDir().find(":\\"), std::string::npos) << svc::programFilesDir();
  EXPECT_NE(svc::programDataDir().find(":\\"), std::string::npos) << svc::programDataDir();
  const std::string sid = svc::processUserSid(Pid(GetCurrentProcessId()));
  EXPECT_EQ(sid.rfind("S-1-5-", 0), 0u) << sid;
  EXPECT_EQ(svc::processUserSid(0), "");
  EXPECT_FALSE(svc::serviceInstalled("KestroNoSuchService"));
  EXPECT_FALSE(svc::stopService("KestroNoSuchService", 100));
}

TEST(ServiceHost, AccessListsForAdministratorsAndOneUser) {
  const std::string sid = svc::processUserSid(Pid(GetCurrentProcessId()));
  // Protected (nothing inherited), SYSTEM and Administrators in full, the user reads; the
  // log folder lets the users in without letting them create anything.
  EXPECT_EQ(svc::adminsOnlySddl(), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(svc::adminsOnlySddl(sid), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;" + sid + ")");
  EXPECT_EQ(svc::adminsOnlySddl({}, true), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)");
  // Wine keeps no access lists on its files, so only the calls are checked here.
  TempDir dir;
  const std::string log = dir.file("sing-box.log");
  writeFile(log, "destinations\n");
  EXPECT_NO_THROW(svc::restrictToAdmins(log, sid));
  EXPECT_NO_THROW(svc::restrictToAdmins(dir.path(), {}, true));
  EXPECT_THROW(svc::restrictToAdmins(dir.file("missing"), sid), NativeError);
  EXPECT_EQ(readFile(log), "destinations\n");  // the file itself is untouched
  EXPECT_THROW(svc::restrictToAdmins(log, "not a sid"), NativeError);
}
