// A small program the catalogue's tests list, start and read back (under Wine). With --window
// TITLE it shows a top-level window with that title; either way it lives until it is ended or
// 60 s have passed.
#include <windows.h>

#include <shellapi.h>

#include <cwchar>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc >= 3 && std::wcscmp(argv[1], L"--window") == 0) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KestroSampleWindow";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, wc.lpszClassName, argv[2], WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                  nullptr, nullptr, wc.hInstance, nullptr);
    if (!window) return 3;
    ShowWindow(window, SW_SHOW);
    // A hidden window and an owned one, which never count.
    CreateWindowExW(0, wc.lpszClassName, L"hidden", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
    CreateWindowExW(0, wc.lpszClassName, L"owned", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 10, 10, window, nullptr,
                    wc.hInstance, nullptr);
  }
  const DWORD until = GetTickCount() + 60'000;
  MSG msg;
  while (GetTickCount() < until) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(20);
  }
  return 0;
}
