// The console on Windows: echo switched off through the console mode.
#include <windows.h>

#include <cstdio>

#include "os/terminal.h"

namespace kestro::os {

// GetConsoleMode succeeds only on a console handle, so input redirected from a file or a pipe
// gives false here.
bool stdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> readLineHidden() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD before = 0;
  const bool console = GetConsoleMode(in, &before) != 0;
  // Only the echo bit is cleared; line input and the other modes stay as they were, and before is
  // kept to restore them.
  if (console) SetConsoleMode(in, before & ~DWORD(ENABLE_ECHO_INPUT));
  std::string line;
  bool any = false;
  for (int c; (c = std::getchar()) != EOF;) {
    any = true;
    if (c == '\n') break;
    line.push_back(char(c));
  }
  if (console) {
    SetConsoleMode(in, before);
    // The user's Enter was not echoed either, so the cursor is moved to the next line here.
    std::fputs("\n", stdout);
  }
  // End of input before any character gives none, while a bare Enter gives an empty string.
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace kestro::os
