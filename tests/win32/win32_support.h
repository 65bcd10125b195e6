#pragma once
// Helpers of the Win32 suite (run under Wine).
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "os/native.h"

namespace kestro::test {

// This test program's own path; it doubles as the child process of the process tests.
std::string selfPath();
// A folder of its own under the temporary directory, removed with its files at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "\\" + name; }

 private:
  std::string _path;
};
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// Deletes a test key under HKEY_CURRENT_USER with everything in it.
void dropKey(const std::string& keyPath);
// Roles of this program as a child of the tests (test_main.cpp picks them by argument).
int stopRequestChild(const std::string& resultFile);  // --child-stop-request FILE
int listenChild(std::uint16_t port);                  // --child-listen PORT
int lockChild(const std::string& lockFile);           // --child-lock FILE

// Waits for a condition, polling, for at most ms; returns whether it came true.
template <class F>
bool eventually(F cond, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (cond()) return true;
    Sleep(20);
  }
  return cond();
}

}  // namespace kestro::test
