#pragma once
// Binds a Win32 entry point by name on first use and keeps it for the life of the process.
// Only system libraries are searched, so a planted DLL beside the program is never loaded.
#include <windows.h>

namespace kestro::win32 {

template <class F>
F bindEntry(const wchar_t* dll, const char* name) {
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  // Through a plain function pointer type: GetProcAddress's FARPROC is one.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace kestro::win32

// Defines `name()`, returning the bound entry point or nullptr when it is missing.
#define KESTRO_BIND(name, dll, entry)                                                  \
  [[maybe_unused]] decltype(&::entry) name() {                                         \
    static const auto bound = ::kestro::win32::bindEntry<decltype(&::entry)>(dll, #entry); \
    return bound;                                                                      \
  }
