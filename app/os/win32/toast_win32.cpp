// Toasts through the Windows Runtime, on the caller's thread (the host's UI thread, a
// single-threaded COM apartment).
#include "os/win32/toast_win32.h"

#include <roapi.h>

#include "os/native.h"
#include "os/win32/win32_bind.h"

namespace kestro::win32 {

// A namespace-level const is private to its source file by default; the extern declarations in the
// header are what let other files link to these ids.
const IID kIidXmlDocument = {0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
const IID kIidXmlDocumentIO = {0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
const IID kIidToastNotificationFactory = {0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
const IID kIidToastNotificationManagerStatics = {0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};

namespace {

// The macro uses only the type of each declared function, so these calls need no import library.
KESTRO_BIND(_activate, L"combase.dll", RoActivateInstance)
KESTRO_BIND(_factory, L"combase.dll", RoGetActivationFactory)
KESTRO_BIND(_createString, L"combase.dll", WindowsCreateString)
KESTRO_BIND(_deleteString, L"combase.dll", WindowsDeleteString)

constexpr HRESULT kMissingEntry = HRESULT(0x8007007F);  // HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)

// An interface pointer released when it goes.
template <class T>
struct Held {
  // Owns one reference. Copying is deleted because two holders would release it twice.
  T* p = nullptr;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (p) p->Release();
  }
  // For calls that store a new reference. It must still be empty then: an old pointer would be
  // overwritten without its Release.
  void** out() { return reinterpret_cast<void**>(&p); }
};

// A runtime string deleted when it goes.
struct Text {
  const Runtime& rt;
  // Must stay declared before hr: members are initialised in this order, and hr's initialiser
  // writes h. The other way round, the null default would wipe the new handle.
  HSTRING h = nullptr;
  // Success is judged by this and not by h, since an empty string is a valid HSTRING that is null.
  HRESULT hr;
  Text(const Runtime& runtime, const std::wstring& s) : rt(runtime), hr(runtime.createString(s.c_str(), UINT32(s.size()), &h)) {}
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text() {
    if (h) rt.deleteString(h);
  }
};

}  // namespace

// Each lookup is kept after the first call, a failed one too, so building this again for every
// toast costs little.
Runtime systemRuntime() {
  Runtime rt;
  rt.activateInstance = _activate();
  rt.getActivationFactory = _factory();
  rt.createString = _createString();
  rt.deleteString = _deleteString();
  return rt;
}

// Takes the entry points as a parameter, so a caller can supply its own set. The holders are
// locals: any early return releases what was obtained so far, in reverse order.
ToastResult showToastWith(const Runtime& rt, const std::wstring& aumid, const std::wstring& xml) {
  if (!rt.activateInstance || !rt.getActivationFactory || !rt.createString || !rt.deleteString) return kMissingEntry;

  Text docClass(rt, kXmlDocumentClass);
  if (FAILED(docClass.hr)) return docClass.hr;
  Held<IInspectable> instance;
  HRESULT hr = rt.activateInstance(docClass.h, &instance.p);
  if (FAILED(hr)) return hr;
  // doc and io are two interfaces of one object: the XML loaded through io is the content that doc
  // hands to the toast.
  Held<IXmlDocument> doc;
  if (FAILED(hr = instance.p->QueryInterface(kIidXmlDocument, doc.out()))) return hr;
  Held<IXmlDocumentIO> io;
  if (FAILED(hr = instance.p->QueryInterface(kIidXmlDocumentIO, io.out()))) return hr;
  Text content(rt, xml);
  if (FAILED(content.hr)) return content.hr;
  if (FAILED(hr = io.p->LoadXml(content.h))) return hr;

  // The toast class is reached through its factory, because its creation takes the document as an
  // argument.
  Text toastClass(rt, kToastNotificationClass);
  if (FAILED(toastClass.hr)) return toastClass.hr;
  Held<IToastNotificationFactory> factory;
  if (FAILED(hr = rt.getActivationFactory(toastClass.h, kIidToastNotificationFactory, factory.out()))) return hr;
  Held<IToastNotification> toast;
  if (FAILED(hr = factory.p->CreateToastNotification(doc.p, &toast.p))) return hr;

  Text managerClass(rt, kToastManagerClass);
  if (FAILED(managerClass.hr)) return managerClass.hr;
  Held<IToastNotificationManagerStatics> manager;
  if (FAILED(hr = rt.getActivationFactory(managerClass.h, kIidToastNotificationManagerStatics, manager.out()))) return hr;
  Text id(rt, aumid);
  if (FAILED(id.hr)) return id.hr;
  Held<IToastNotifier> notifier;
  if (FAILED(hr = manager.p->CreateToastNotifierWithId(id.h, &notifier.p))) return hr;
  // Show's own result is the answer, so a refusal at this last step reaches the caller like any
  // earlier failure.
  return notifier.p->Show(toast.p);
}

}  // namespace kestro::win32

namespace kestro {

ToastResult showToast(const std::string& aumid, const std::string& xml) {
  // A click starts the program with the launch link; the single instance takes it from there.
  return win32::showToastWith(win32::systemRuntime(), toWide(aumid), toWide(xml));
}

}  // namespace kestro
