// A stand-in for the product's installer, for tests only: it records how it was started and
// ends with the exit code it was told. Plain C++, built for Linux and (with MinGW) for Windows.
//
// KESTRO_STANDIN_INSTALLER_OUT: a file that gets one line per start: the arguments, each
// followed by a tab. KESTRO_STANDIN_INSTALLER_EXIT: the exit code (0 when unset).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (const char* out = std::getenv("KESTRO_STANDIN_INSTALLER_OUT")) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + '\t';
    line += '\n';
    if (FILE* f = std::fopen(out, "ab")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  const char* code = std::getenv("KESTRO_STANDIN_INSTALLER_EXIT");
  return code ? std::atoi(code) : 0;
}
