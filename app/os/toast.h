#pragma once
// Toast notifications: the document the app describes a toast with, and showing it through
// the desktop (Windows: the Windows Runtime's toast notifier; Linux: the freedesktop
// notification service over D-Bus).
#include <cstdint>
#include <optional>
#include <string>

namespace kestro {

// "&" first, then "<", ">" and the double quote, as XML entities; nothing else changes.
std::string toastEscape(const std::string& text);

// <toast activationType="protocol" launch="…"><visual><binding template="ToastGeneric">
// <text>title</text><text>body</text></binding></visual></toast>, without whitespace.
std::string toastDocument(const std::string& title, const std::string& body, const std::string& launch);

// An HRESULT: 0 when the toast was handed to the system.
using ToastResult = std::int32_t;
constexpr ToastResult kToastFailed = std::int32_t(0x80004005);       // E_FAIL
constexpr ToastResult kToastBadDocument = std::int32_t(0x80070057);  // E_INVALIDARG

constexpr ToastResult kToastNotImplemented = std::int32_t(0x80004001);  // E_NOTIMPL

// Shows a toast document on behalf of the sender aumid through the Windows Runtime and answers
// with the HRESULT; a click starts the program with the launch link. Linux has no such
// facility at this layer (answers kToastNotImplemented): the app speaks to the desktop's
// notification service over D-Bus itself (app/desktop_notifications.h).
ToastResult showToast(const std::string& aumid, const std::string& xml);

}  // namespace kestro
