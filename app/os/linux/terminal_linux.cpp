// The terminal on Linux: termios.
#include "os/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace kestro::os {

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> readLineHidden() {
  termios before{};
  const bool tty = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &before) == 0;
  if (tty) {
    termios quiet = before;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;  // the line break still shows, so the next output starts a line
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool any = false;
  for (int c; (c = std::getchar()) != EOF;) {
    any = true;
    if (c == '\n') break;
    line.push_back(char(c));
  }
  if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace kestro::os
