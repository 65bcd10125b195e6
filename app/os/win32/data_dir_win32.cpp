// The data directory on Windows: the user's local application data.
#include <windows.h>

#include "os/data_dir.h"
#include "os/native.h"

namespace kestro::os {

namespace {
// The process's own environment block: what the CRT caches may be out of date.
std::wstring env(const wchar_t* name) {
  std::wstring value(32767, L'\0');
  const DWORD n = GetEnvironmentVariableW(name, value.data(), DWORD(value.size()));
  value.resize(n < value.size() ? n : 0);
  return value;
}

std::string withName(std::wstring base) {
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  return toUtf8(base) + "\\Kestro";
}
}  // namespace

std::string dataDirPath() {
  if (const std::wstring local = env(L"LOCALAPPDATA"); !local.empty()) return withName(local);
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  return withName(std::wstring(temp, n <= MAX_PATH ? n : 0));
}

}  // namespace kestro::os
