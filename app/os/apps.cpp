// The catalogue's steps, shared by both platforms: installed programs first, then the running
// ones that are not listed yet, one entry per executable file name.
#include "os/apps.h"

#include <unordered_set>

namespace kestro::os {

std::string fileNameOf(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

// The file name without a final ".exe" (letter case ignored).
std::string withoutExe(const std::string& exe) {
  if (exe.size() > 4 && lowerAscii(exe.substr(exe.size() - 4)) == ".exe") return exe.substr(0, exe.size() - 4);
  return exe;
}

}  // namespace

std::vector<PcApp> buildCatalogue(const CatalogueInput& in, std::optional<std::string> (*friendly)(const std::string&)) {
  const std::string root = lowerAscii(in.systemRoot);
  std::vector<PcApp> out;
  std::unordered_set<std::string> seen;  // lower-case file names listed so far
  for (const auto& [path, display] : in.installed) {
    const std::string exe = fileNameOf(path);
    if (exe.empty() || !seen.insert(lowerAscii(exe)).second) continue;
    out.push_back({exe, path, friendly(path).value_or(display), false});
  }
  for (const RunningProcess& p : in.running) {
    const std::string exe = fileNameOf(p.path);
    if (exe.empty()) continue;
    const bool window = in.withWindow.count(p.pid) > 0;
    // System processes: below the system's folder and without a window of their own.
    if (!window && startsWith(lowerAscii(p.path), root)) continue;
    if (!seen.insert(lowerAscii(exe)).second) continue;
    out.push_back({exe, p.path, friendly(p.path).value_or(withoutExe(exe)), !window});
  }
  return out;
}

std::vector<PcApp> listApps() {
  CatalogueInput in;
  in.systemRoot = systemRoot();
  in.withWindow = windowOwners();
  in.installed = installedExes();
  in.running = runningProcesses();
  return buildCatalogue(in, &friendlyName);
}

}  // namespace kestro::os
