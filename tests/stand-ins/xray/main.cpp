// Xray stand-in: a test double that never ships. It accepts Xray's command line, refuses what
// current Xray's config loader refuses (check.h) with Xray's own message and exit code, and
// otherwise runs Debian's v2ray 4.34, which reads the same JSON for the protocols the tests use.
//   kestro-xray [run] [-test] -c FILE...   ->  checks, then v2ray [-test] -config FILE...
//   kestro-xray version                    ->  an Xray-shaped version line
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"

namespace {

// core/core.go VersionStatement; the build field says what this is.
constexpr const char* kVersion = "Xray 26.7.28 (Xray, Penetrates Everything.) Kestro-test-stand-in (go1.24 linux/amd64)";
constexpr const char* kIntro = "A unified platform for anti-censorship.";
// main/run.go: a configuration error exits with 23 so that systemd does not restart it.
constexpr int kConfigError = 23;

int usage(const std::string& why) {
  std::fprintf(stderr, "xray stand-in: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "run") args.erase(args.begin());
  if (!args.empty() && (args[0] == "version" || args[0] == "-version")) {
    std::printf("%s\n%s\n", kVersion, kIntro);
    return 0;
  }
  bool test = false;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "-config" || a == "--config") {
      if (i + 1 >= args.size()) return usage(a + " needs a file");
      files.push_back(args[++i]);
    } else if (a.rfind("-c=", 0) == 0 || a.rfind("-config=", 0) == 0 || a.rfind("--config=", 0) == 0) {
      files.push_back(a.substr(a.find('=') + 1));
    } else if (a == "-test") {
      test = true;
    } else if (a == "-format") {
      if (i + 1 >= args.size() || args[i + 1] != "json") return usage("only JSON configurations");
      ++i;
    } else if (a != "-format=json") {
      return usage("unknown argument " + a);
    }
  }
  if (files.empty()) return usage("no configuration (-c FILE)");

  std::printf("%s\n%s\n", kVersion, kIntro);
  std::string names;
  for (const std::string& f : files) names += (names.empty() ? "" : " ") + f;
  for (const std::string& f : files) {
    std::ifstream in(f);
    std::stringstream text;
    text << in.rdbuf();
    std::string why;
    if (!in) {
      why = "infra/conf/serial: failed to read config file: " + f;
    } else {
      try {
        const auto config = xray_standin::Json::parse(text.str(), nullptr, true, true);
        why = xray_standin::refusal(config).value_or(std::string());
      } catch (const std::exception& e) {
        why = "infra/conf/serial: failed to decode config: " + std::string(e.what());
      }
    }
    if (!why.empty()) {
      std::printf("Failed to start: main: failed to load config files: [%s] > %s\n", names.c_str(), why.c_str());
      return kConfigError;
    }
  }

  std::vector<std::string> v2ray = {"v2ray"};
  if (test) v2ray.push_back("-test");
  for (const std::string& f : files) {
    v2ray.push_back("-config");
    v2ray.push_back(f);
  }
  std::vector<char*> argvOut;
  for (std::string& a : v2ray) argvOut.push_back(a.data());
  argvOut.push_back(nullptr);
  std::fflush(stdout);
  // exec: the process id the app holds is v2ray's, so ending it ends the core.
  ::execvp("v2ray", argvOut.data());
  std::perror("xray stand-in: v2ray");
  return 1;
}
