// The app's Windows entries and toasts under Wine: the registry values of autostart, the URL
// scheme and the toast sender; the toast's way through the Windows Runtime, first with a
// scripted runtime that shows every step and release, then with Wine's own; the title bar's
// theme choice; who runs a process; and kestro.exe's version resource.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <vector>

#include "os/desktop_os.h"
#include "os/native.h"
#include "os/toast.h"
#include "os/win32/toast_win32.h"
#include "win32_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {

const std::string kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kScheme = "Software\\Classes\\kestro";
const std::string kSender = "Software\\Classes\\AppUserModelId\\Kestro.VPN";

// Wraps a string as regGet returns it, so a missing value and an empty one stay different:
// text("") equals a value that exists and is empty, not nullopt.
std::optional<RegValue> text(const std::string& s) { return RegValue(s); }

// Clears the entries before each test as well as after it, so leftovers of an interrupted run
// cannot change a result. These are the app's real registry names: running the suite removes the
// entries of a Kestro installed for the same user.
class Entries : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    // Other programs keep their values under the Run key, so just the one value is deleted here.
    // The other two keys belong to the app and go as a whole.
    regDelete(kRun, "Kestro");
    dropKey(kScheme);
    dropKey(kSender);
  }
};

}  // namespace

TEST_F(Entries, AutostartIsTheRunValueWithTheQuotedProgramPath) {
  EXPECT_FALSE(autostartCommand().has_value());
  setAutostartCommand("C:\\Program Files\\Kestro\\kestro.exe");
  // The quotes keep a path with spaces together as one program name, and --autostart stays outside
  // them as an argument.
  EXPECT_EQ(regGet(kRun, "Kestro"), text("\"C:\\Program Files\\Kestro\\kestro.exe\" --autostart"));
  EXPECT_EQ(autostartCommand(), "\"C:\\Program Files\\Kestro\\kestro.exe\" --autostart");
  // The value name is fixed, so a second call replaces the old path and does not add a second
  // start entry.
  setAutostartCommand("D:\\Moved\\kestro.exe");
  EXPECT_EQ(regGet(kRun, "Kestro"), text("\"D:\\Moved\\kestro.exe\" --autostart"));
  removeAutostart();
  EXPECT_FALSE(regGet(kRun, "Kestro").has_value());
  removeAutostart();  // a missing value is not an error
}

TEST_F(Entries, UrlSchemeIsTheFourClassesValues) {
  registerUrlScheme("C:\\Program Files\\Kestro\\kestro.exe");
  EXPECT_EQ(regGet(kScheme, ""), text("URL:Kestro"));
  // The value has to exist although it is empty: its presence is what marks the class as a URL
  // scheme for Windows.
  EXPECT_EQ(regGet(kScheme, "URL Protocol"), text(""));
  EXPECT_EQ(regGet(kScheme + "\\DefaultIcon", ""), text("\"C:\\Program Files\\Kestro\\kestro.exe\",0"));
  // Windows puts the opened link in place of %1; the quotes around it hand the link over as one
  // argument. The empty value name in these calls reads a key's default value.
  EXPECT_EQ(regGet(kScheme + "\\shell\\open\\command", ""), text("\"C:\\Program Files\\Kestro\\kestro.exe\" \"%1\""));
  // (Windows merges these into HKEY_CLASSES_ROOT; Wine 8 does not, so hasProtocol cannot see them here.)
}

TEST_F(Entries, ToastSenderHasItsNameAndIcon) {
  // The first argument is the last part of kSender and the same id the toast tests pass as the
  // sender. The icon path is stored without quotes, unlike the command lines above.
  registerToastSender("Kestro.VPN", "Kestro", "C:\\Program Files\\Kestro\\assets\\tray.ico");
  EXPECT_EQ(regGet(kSender, "DisplayName"), text("Kestro"));
  EXPECT_EQ(regGet(kSender, "IconUri"), text("C:\\Program Files\\Kestro\\assets\\tray.ico"));
}

// ---- toasts through a scripted runtime

namespace {

// What the scripted runtime saw, and which of its steps fails.
struct Script {
  // Steps in the order they were reached, the failing one included.
  std::vector<std::string> steps;
  // Results by step name; a step without an entry succeeds. The names have to match those given to
  // step() letter for letter, otherwise the failure is not triggered.
  std::map<std::string, HRESULT> failAt;
  int alive = 0;  // objects and strings not yet released
  std::wstring loaded, notifierId;

  // Records the step before looking up its result, so a scripted failure is the last entry of
  // steps.
  HRESULT step(const std::string& name) {
    steps.push_back(name);
    const auto it = failAt.find(name);
    return it == failAt.end() ? S_OK : it->second;
  }
};
// The runtime entries are plain function pointers with no room for context, so the fakes find
// their script here. It has to be set before the first fake call and stay valid until the last
// FakeObject is gone, because the destructor still counts through it.
Script* g_script = nullptr;

// A runtime object that implements every interface the toast asks for.
class FakeObject final : public win32::IXmlDocumentIO,
                   public win32::IXmlDocument,
                   public win32::IToastNotificationFactory,
                   public win32::IToastNotificationManagerStatics,
                   public win32::IToastNotifier,
                   public win32::IToastNotification {
 public:
  // A new object starts with one reference, which belongs to whoever receives the pointer.
  // Together with the destructor this keeps alive in step with the objects that exist.
  explicit FakeObject(std::string kind) : _kind(std::move(kind)) { ++g_script->alive; }
  ~FakeObject() { --g_script->alive; }

  // IUnknown, for every base: one count for the object.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    // Each base has its own function table at its own address inside the object, so the cast has
    // to name the interface that was asked for. A scripted failure leaves *out null and adds no
    // reference.
    if (iid == win32::kIidXmlDocument) {
      const HRESULT hr = g_script->step("query IXmlDocument");
      if (FAILED(hr)) return hr;
      *out = static_cast<win32::IXmlDocument*>(this);
    } else if (iid == win32::kIidXmlDocumentIO) {
      const HRESULT hr = g_script->step("query IXmlDocumentIO");
      if (FAILED(hr)) return hr;
      *out = static_cast<win32::IXmlDocumentIO*>(this);
    } else {
      // Another interface id is refused without recording a step.
      return E_NOINTERFACE;
    }
    // The pointer handed out carries its own reference, which the caller has to release apart from
    // the one it already holds.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++_refs; }
  // The count is kept in a local because the member is gone after delete this. It is a plain
  // integer, so the fakes are meant for one thread.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --_refs;
    if (left == 0) delete this;
    return left;
  }
  // Methods the toast does not need answer E_NOTIMPL. They must still be defined for the class to
  // be instantiable, and a call that strays to one gets an error.
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

  // IXmlDocumentIO
  HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) override;
  HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING, IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable*, IInspectable**) override { return E_NOTIMPL; }
  // IToastNotificationFactory
  HRESULT STDMETHODCALLTYPE CreateToastNotification(win32::IXmlDocument* content, win32::IToastNotification** value) override {
    *value = nullptr;
    // A null document is refused before the step is recorded, so losing it shows up as a missing
    // "create toast".
    if (!content) return E_POINTER;
    const HRESULT hr = g_script->step("create toast");
    if (FAILED(hr)) return hr;
    *value = new FakeObject("toast");
    return S_OK;
  }
  // IToastNotificationManagerStatics
  HRESULT STDMETHODCALLTYPE CreateToastNotifier(win32::IToastNotifier**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING id, win32::IToastNotifier** value) override;
  HRESULT STDMETHODCALLTYPE GetTemplateContent(INT32, win32::IXmlDocument**) override { return E_NOTIMPL; }
  // IToastNotifier
  HRESULT STDMETHODCALLTYPE Show(win32::IToastNotification* toast) override {
    if (!toast) return E_POINTER;
    return g_script->step("show");
  }
  HRESULT STDMETHODCALLTYPE Hide(win32::IToastNotification*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Setting(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable**) override { return E_NOTIMPL; }

 private:
  std::string _kind;
  ULONG _refs = 1;
};

// Runtime strings: heap copies counted as alive until deleted.
std::wstring& asText(HSTRING h) { return *reinterpret_cast<std::wstring*>(h); }

// Copies n characters, so the caller's buffer need not outlive the call. The handle is in fact a
// pointer to a std::wstring: asText works on handles made here and not on strings of the real
// runtime.
HRESULT WINAPI fakeCreateString(PCNZWCH s, UINT32 n, HSTRING* out) {
  ++g_script->alive;
  *out = reinterpret_cast<HSTRING>(new std::wstring(s, n));
  return S_OK;
}
HRESULT WINAPI fakeDeleteString(HSTRING h) {
  --g_script->alive;
  delete &asText(h);
  return S_OK;
}

// Defined after the class because asText is declared in between. The text is stored before the
// step is judged, so loaded is filled even when this step is scripted to fail.
HRESULT FakeObject::LoadXml(HSTRING xml) {
  g_script->loaded = asText(xml);
  return g_script->step("load xml");
}
HRESULT FakeObject::CreateToastNotifierWithId(HSTRING id, win32::IToastNotifier** value) {
  *value = nullptr;
  g_script->notifierId = asText(id);
  const HRESULT hr = g_script->step("create notifier");
  if (FAILED(hr)) return hr;
  *value = new FakeObject("notifier");
  return S_OK;
}

std::string narrow(const std::wstring& w) { return toUtf8(w); }

// FakeObject inherits IInspectable through several bases, so a direct conversion would be
// ambiguous; the cast to IXmlDocumentIO picks one. The caller gets a plain IInspectable and has to
// query for both document interfaces, which gives the two query steps.
HRESULT WINAPI fakeActivate(HSTRING cls, IInspectable** out) {
  *out = nullptr;
  const HRESULT hr = g_script->step("activate " + narrow(asText(cls)));
  if (FAILED(hr)) return hr;
  *out = static_cast<win32::IXmlDocumentIO*>(new FakeObject("document"));
  return S_OK;
}
HRESULT WINAPI fakeFactory(HSTRING cls, REFIID iid, void** out) {
  *out = nullptr;
  const std::string name = narrow(asText(cls));
  // The class name and the interface id have to belong together. A mixed pair ends in
  // E_NOINTERFACE with no step recorded.
  const bool toast = name == "Windows.UI.Notifications.ToastNotification" && iid == win32::kIidToastNotificationFactory;
  const bool manager = name == "Windows.UI.Notifications.ToastNotificationManager" && iid == win32::kIidToastNotificationManagerStatics;
  if (!toast && !manager) return E_NOINTERFACE;
  const HRESULT hr = g_script->step("factory " + name);
  if (FAILED(hr)) return hr;
  // The result leaves through a void pointer, so no later conversion can correct it: it must
  // already point at the base that matches the requested id.
  auto* object = new FakeObject(name);
  *out = toast ? static_cast<void*>(static_cast<win32::IToastNotificationFactory*>(object))
               : static_cast<void*>(static_cast<win32::IToastNotificationManagerStatics*>(object));
  return S_OK;
}

win32::Runtime fakeRuntime() {
  win32::Runtime rt;
  rt.activateInstance = fakeActivate;
  rt.getActivationFactory = fakeFactory;
  rt.createString = fakeCreateString;
  rt.deleteString = fakeDeleteString;
  return rt;
}

// The one successful path in order. The strings also serve as keys for failAt in the next test, so
// a renamed step has to be changed here too.
const std::vector<std::string> kAllSteps = {
    "activate Windows.Data.Xml.Dom.XmlDocument",
    "query IXmlDocument",
    "query IXmlDocumentIO",
    "load xml",
    "factory Windows.UI.Notifications.ToastNotification",
    "create toast",
    "factory Windows.UI.Notifications.ToastNotificationManager",
    "create notifier",
    "show",
};

}  // namespace

TEST(Toast, LoadsTheDocumentMakesTheToastAndShowsItForTheSender) {
  Script script;
  g_script = &script;
  // The "&" in the title checks that the document reaches LoadXml unchanged after the way through
  // wide strings and back.
  const std::string doc = toastDocument("Kestro & co", "ready", "kestro://update");
  EXPECT_EQ(win32::showToastWith(fakeRuntime(), L"Kestro.VPN", toWide(doc)), 0);
  EXPECT_EQ(script.steps, kAllSteps);
  EXPECT_EQ(narrow(script.loaded), doc);
  EXPECT_EQ(script.notifierId, L"Kestro.VPN");
  EXPECT_EQ(script.alive, 0) << "every interface and string is released";
  g_script = nullptr;
}

// Runs the whole attempt once for each step, with that step failing.
TEST(Toast, FirstFailingStepEndsTheAttemptWithItsHresultAndReleasesEverything) {
  const HRESULT kFailure = HRESULT(0x80070490);
  for (std::size_t at = 0; at < kAllSteps.size(); ++at) {
    SCOPED_TRACE(kAllSteps[at]);
    Script script;
    // Adding the index gives each step its own code, so a result taken from the wrong step is
    // noticed. For "load xml", at index 3, the expected result is 0x80070493.
    script.failAt[kAllSteps[at]] = kFailure + HRESULT(at);
    g_script = &script;
    EXPECT_EQ(win32::showToastWith(fakeRuntime(), L"Kestro.VPN", L"<toast/>"), kFailure + HRESULT(at));
    // Nothing may run after the failure. With at = 3 the list is the first four steps.
    EXPECT_EQ(script.steps, std::vector<std::string>(kAllSteps.begin(), kAllSteps.begin() + std::ptrdiff_t(at) + 1));
    EXPECT_EQ(script.alive, 0);
    g_script = nullptr;
  }
}

TEST(Toast, MissingRuntimeEntryIsAFailureNotACrash) {
  // No entry point is filled in, so showToastWith has to notice that before calling one. The
  // negative result is a failed HRESULT.
  win32::Runtime none;
  const ToastResult r = win32::showToastWith(none, L"Kestro.VPN", L"<toast/>");
  EXPECT_LT(r, 0);
}

TEST(Toast, WinesRuntimeRefusesWithAnHresult) {
  // Wine has no toast notifier: the attempt ends at one of its steps with that step's
  // HRESULT, at once and without a crash.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The second document is cut off in the middle of its XML, so a failure must also come back as a
  // code when the text itself is bad. The code is printed because the test fixes just its sign.
  for (const std::string& doc : {toastDocument("Kestro", "test", "kestro://show"), std::string("<toast><visual>")}) {
    const ToastResult result = showToast("Kestro.VPN", doc);
    std::printf("toast under Wine: 0x%08lx\n", static_cast<unsigned long>(result));
    EXPECT_LT(result, 0);
  }
  // Only a successful CoInitializeEx may be balanced. It fails if the thread already runs in
  // another COM mode, and then there is nothing to undo.
  if (SUCCEEDED(com)) CoUninitialize();
}

// ---- title bar

TEST(TitleBar, FollowsTheUsersAppsThemeWhenItIsKnown) {
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  // The test writes to the user's real theme setting, so the old value is kept here and put back
  // at the end, if there was one.
  const auto before = regGet(key, "AppsUseLightTheme");
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, toWide(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  for (const DWORD light : {0u, 1u}) {
    RegSetValueExW(k, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&light), 4);
    // The registry value says "light", the function says "dark", so 0 must give true and 1 false.
    EXPECT_EQ(appsUseDarkTheme(), light == 0);
  }
  // With the value deleted the choice is unknown: the answer is no value, which differs from
  // false.
  RegDeleteValueW(k, L"AppsUseLightTheme");
  EXPECT_FALSE(appsUseDarkTheme().has_value());
  if (before) RegSetValueExW(k, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&std::get<std::uint32_t>(*before)), 4);
  RegCloseKey(k);

  MSG colour{};
  colour.message = WM_DWMCOLORIZATIONCOLORCHANGED;
  EXPECT_TRUE(isThemeChangeMessage(&colour));
  MSG setting{};
  setting.message = WM_SETTINGCHANGE;
  // WM_SETTINGCHANGE carries the name of the changed area as a string pointer in lParam. The
  // message alone does not decide: "ImmersiveColorSet" is a theme change, "Environment" is not.
  setting.lParam = reinterpret_cast<LPARAM>(L"ImmersiveColorSet");
  EXPECT_TRUE(isThemeChangeMessage(&setting));
  setting.lParam = reinterpret_cast<LPARAM>(L"Environment");
  EXPECT_FALSE(isThemeChangeMessage(&setting));
  MSG paint{};
  paint.message = WM_PAINT;
  EXPECT_FALSE(isThemeChangeMessage(&paint));
}

// ---- processes

TEST(Processes, WhoRunsAProcessAndWhichProgramItIs) {
  const Pid self = Pid(GetCurrentProcessId());
  EXPECT_TRUE(processOfThisUser(self));
  // Process id 0 is the system's idle process, which a program cannot open. The answer is a plain
  // false here and no value for the age below.
  EXPECT_FALSE(processOfThisUser(0));
  std::string upper = selfPath();
  // toupper is undefined for negative values, and a char of a non-ASCII path can be negative,
  // hence the cast.
  for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(processIsProgram(self, selfPath()));
  EXPECT_TRUE(processIsProgram(self, upper));  // Windows paths ignore letter case
  EXPECT_FALSE(processIsProgram(self, systemRoot() + "\\system32\\cmd.exe"));
  // The age has a lower bound but no upper one, since the time the suite has been running varies.
  const auto age = processAgeMs(self);
  ASSERT_TRUE(age.has_value());
  EXPECT_GE(*age, 0);
  EXPECT_FALSE(processAgeMs(0).has_value());
}

// ---- kestro.exe's version resource (its file built into this suite)

TEST(VersionResource, NamesTheProduct) {
  const std::wstring self = toWide(selfPath());
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(self.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<char> data(size);
  ASSERT_TRUE(GetFileVersionInfoW(self.c_str(), 0, size, data.data()));
  // Looks up one string of the resource. The hexadecimal block name gives language and code page
  // and has to match the resource's own block. text points into data, so it is copied out with
  // toUtf8. A missing entry gives an empty string, which fails the comparison but does not crash.
  auto value = [&](const wchar_t* name) {
    wchar_t* text = nullptr;
    UINT len = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&text), &len) || !text) return std::string();
    return toUtf8(text);
  };
  EXPECT_EQ(value(L"CompanyName"), "Kestro");
  EXPECT_EQ(value(L"ProductName"), "Kestro");
  EXPECT_EQ(value(L"FileDescription"), "Kestro VPN");
  EXPECT_EQ(value(L"InternalName"), "kestro");
  EXPECT_EQ(value(L"OriginalFilename"), "kestro.exe");
}
