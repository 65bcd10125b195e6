#pragma once
// The Windows Runtime's toast notifications, reached through their COM interfaces. MinGW has
// no headers for them, so the few this needs are declared here from Microsoft's published
// interface definitions (Windows.Data.Xml.Dom and Windows.UI.Notifications): the methods
// in their vtable order after IInspectable's, and their interface ids.
#include <windows.h>

#include <inspectable.h>
#include <winstring.h>

#include <string>

#include "os/toast.h"

namespace kestro::win32 {

// Windows.Data.Xml.Dom.IXmlDocument: only handed on, none of its methods is called.
struct IXmlDocument : IInspectable {};

// Windows.Data.Xml.Dom.IXmlDocumentIO
struct IXmlDocumentIO : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable* loadSettings) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable* file, IInspectable** asyncInfo) = 0;
};

// Windows.UI.Notifications.IToastNotification: only handed on.
struct IToastNotification : IInspectable {};

// Windows.UI.Notifications.IToastNotificationFactory
struct IToastNotificationFactory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IXmlDocument* content, IToastNotification** value) = 0;
};

// Windows.UI.Notifications.IToastNotifier
struct IToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hide(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Setting(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable* scheduledToast) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable* scheduledToast) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable** value) = 0;
};

// Windows.UI.Notifications.IToastNotificationManagerStatics
struct IToastNotificationManagerStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING applicationId, IToastNotifier** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(INT32 type, IXmlDocument** value) = 0;
};

extern const IID kIidXmlDocument;
extern const IID kIidXmlDocumentIO;
extern const IID kIidToastNotificationFactory;
extern const IID kIidToastNotificationManagerStatics;

constexpr const wchar_t* kXmlDocumentClass = L"Windows.Data.Xml.Dom.XmlDocument";
constexpr const wchar_t* kToastNotificationClass = L"Windows.UI.Notifications.ToastNotification";
constexpr const wchar_t* kToastManagerClass = L"Windows.UI.Notifications.ToastNotificationManager";

// The runtime's entry points (combase.dll); a missing one is null.
struct Runtime {
  HRESULT(WINAPI* activateInstance)(HSTRING classId, IInspectable** instance) = nullptr;
  HRESULT(WINAPI* getActivationFactory)(HSTRING classId, REFIID iid, void** factory) = nullptr;
  HRESULT(WINAPI* createString)(PCNZWCH text, UINT32 length, HSTRING* string) = nullptr;
  HRESULT(WINAPI* deleteString)(HSTRING string) = nullptr;
};
// combase.dll's, bound by name on first use.
Runtime systemRuntime();

// Loads the document into an XmlDocument, makes a toast of it and shows it with a notifier
// for aumid. The first step that fails ends the attempt with its HRESULT; every interface and
// string obtained is released before the return.
ToastResult showToastWith(const Runtime& runtime, const std::wstring& aumid, const std::wstring& xml);

}  // namespace kestro::win32
