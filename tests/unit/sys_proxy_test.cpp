// The system proxy switch. The same cases run on Linux (against the key store) and, in the
// Win32 suite, against Wine's registry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "os/native.h"
#include "os/sys_proxy.h"
#ifndef _WIN32
#include "test_support.h"
#endif

using namespace kestro;

namespace {
const std::string kSettings = SysProxy::kSettingsKey;
const std::string kUserOverride = "*.corp.example;<local>";

class SysProxyTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but GoogleTest still calls TearDown(). That is
  // why the same condition is repeated there: without it, clear() would delete the proxy settings
  // of the person running the tests.
  void SetUp() override {
#if defined(_WIN32) && !defined(KESTRO_WINE_SUITE)
    GTEST_SKIP() << "changes the user's proxy settings; runs in the Wine suite";
#endif
#ifndef _WIN32
    _data.emplace();
#endif
    clear();
  }
  void TearDown() override {
#if defined(_WIN32) && !defined(KESTRO_WINE_SUITE)
    return;
#endif
    clear();
  }
  // Runs before and after each test, so that neither the three proxy values nor the saved record
  // of one test can decide the outcome of the next.
  static void clear() {
    for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) regDelete(kSettings, name);
    regDelete(SysProxy::kSavedKey, "PrevProxy");
  }
  // regSetDword() takes the number alone; the tests read it back as ProxyEnable.
  static void userProxy(std::uint32_t enable, const std::string& server) {
    regSetDword(enable);
    regSetString(kSettings, "ProxyServer", server);
    regSetString(kSettings, "ProxyOverride", kUserOverride);
  }
  static std::optional<RegValue> get(const char* name) { return regGet(kSettings, name); }
  // These two wrap a plain value in the registry's variant type, so that it compares directly with
  // the optional from get(), and a number compares as 32-bit unsigned.
  static RegValue text(const std::string& s) { return s; }
  static RegValue number(std::uint32_t n) { return n; }

 private:
#ifndef _WIN32
  std::optional<test::FreshData> _data;
#endif
};
}  // namespace

TEST_F(SysProxyTest, OnPointsAtTheAppAndKeepsPrivateRangesOut) {
  userProxy(0, "proxy.corp.example:3128");
  SysProxy::on();
  EXPECT_EQ(get("ProxyServer"), text("127.0.0.1:10870"));
  EXPECT_EQ(get("ProxyEnable"), number(1));
  const auto override = get("ProxyOverride");
  ASSERT_TRUE(override.has_value());
  const std::string list = std::get<std::string>(*override);
  for (int second = 16; second <= 31; ++second)
    EXPECT_NE(list.find(";172." + std::to_string(second) + ".*;"), std::string::npos) << second;
  // Public 172.x ranges go through the tunnel.
  EXPECT_EQ(list.find("172.2*"), std::string::npos);
  // A pattern such as 172.2* would also take in 172.2.x.x and 172.200.x.x, which are public.
  EXPECT_EQ(list.find("172.2.*"), std::string::npos);
  EXPECT_EQ(list.rfind("localhost;127.*;10.*;", 0), 0u);
  EXPECT_NE(list.find(";192.168.*;<local>"), std::string::npos);
  const auto saved = regGet(SysProxy::kSavedKey, "PrevProxy");
  ASSERT_TRUE(saved.has_value());
  // The record holds the state from before the switch: enable is 0 here although ProxyEnable
  // already reads 1.
  EXPECT_EQ(std::get<std::string>(*saved),
            R"({"enable":0,"server":"proxy.corp.example:3128","override":"*.corp.example;<local>"})");
}

TEST_F(SysProxyTest, OnTwiceThenOffRestoresTheUsersSettings) {
  userProxy(1, "proxy.corp.example:3128");
  SysProxy::on();
  SysProxy::on();  // already ours: the user's settings stay saved
  SysProxy::off();
  EXPECT_EQ(get("ProxyEnable"), number(1));
  EXPECT_EQ(get("ProxyServer"), text("proxy.corp.example:3128"));
  EXPECT_EQ(get("ProxyOverride"), text(kUserOverride));
}

TEST_F(SysProxyTest, OffAfterTheUserChangedTheProxyChangesNothing) {
  userProxy(0, "old.example:8080");
  SysProxy::on();
  // ProxyServer no longer holds the app's address, so off() must leave all three values alone and
  // must not bring back old.example:8080.
  userProxy(1, "other.example:9090");
  SysProxy::off();
  EXPECT_EQ(get("ProxyEnable"), number(1));
  EXPECT_EQ(get("ProxyServer"), text("other.example:9090"));
  EXPECT_EQ(get("ProxyOverride"), text(kUserOverride));
}

TEST_F(SysProxyTest, NoPreviousProxyEndsDisabledWithoutServer) {
  SysProxy::on();
  // Values that did not exist are saved as null. On the way back a null server removes
  // ProxyServer, while a null override leaves the value as it is.
  EXPECT_EQ(std::get<std::string>(*regGet(SysProxy::kSavedKey, "PrevProxy")),
            R"({"enable":0,"server":null,"override":null})");
  SysProxy::off();
  EXPECT_EQ(get("ProxyEnable"), number(0));
  EXPECT_FALSE(get("ProxyServer").has_value());
  // With no saved override, ours stays (the proxy is off, so it has no effect).
  EXPECT_EQ(get("ProxyOverride"), text(SysProxy::kBypass));
}

TEST_F(SysProxyTest, BrokenSavedSettingsOnlySwitchTheProxyOff) {
  // The first text is not JSON; the other two parse but are not objects. In all three cases only
  // ProxyEnable changes, and the app's address stays in ProxyServer.
  for (const std::string broken : {"{not json", "[1,2]", "\"text\""}) {
    userProxy(1, "proxy.corp.example:3128");
    SysProxy::on();
    regSetString(SysProxy::kSavedKey, "PrevProxy", broken);
    SysProxy::off();
    EXPECT_EQ(get("ProxyEnable"), number(0)) << broken;
    EXPECT_EQ(get("ProxyServer"), text("127.0.0.1:10870")) << broken;
  }
}

TEST_F(SysProxyTest, MissingSavedSettingsAndOddFieldsAreHandled) {
  // off() acts only while ProxyServer holds the app's address, so the test writes it by hand to
  // get there without on(), which would save a record.
  regSetString(kSettings, "ProxyServer", SysProxy::kAddress);
  regSetDword(1);
  SysProxy::off();  // nothing saved at all: an empty record
  EXPECT_EQ(get("ProxyEnable"), number(0));
  EXPECT_FALSE(get("ProxyServer").has_value());

  regSetString(kSettings, "ProxyServer", SysProxy::kAddress);
  // Fields are judged one by one: enable as text counts as 0 and server as a number counts as
  // absent, but the well-formed override is still restored.
  regSetString(SysProxy::kSavedKey, "PrevProxy", R"({"enable":"1","server":5,"override":"a;b"})");
  SysProxy::off();
  EXPECT_EQ(get("ProxyEnable"), number(0));
  EXPECT_FALSE(get("ProxyServer").has_value());
  EXPECT_EQ(get("ProxyOverride"), text("a;b"));
}

TEST_F(SysProxyTest, LongUserBypassListSurvivesTheRoundTrip) {
  // Each name carries the length so far (host0, then host23), so no two entries are alike and a
  // cut or repeated piece would show in the comparison.
  std::string longList;
  while (longList.size() < 6000) longList += "host" + std::to_string(longList.size()) + ".intranet.example;";
  regSetDword(1);
  regSetString(kSettings, "ProxyServer", "proxy.corp.example:3128");
  regSetString(kSettings, "ProxyOverride", longList);
  SysProxy::on();
  SysProxy::off();
  EXPECT_EQ(get("ProxyOverride"), text(longList));
}
