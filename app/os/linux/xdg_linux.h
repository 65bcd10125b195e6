#pragma once
// Small helpers for the files Linux desktops keep their settings in: the XDG base folders and
// INI-style files (desktop entries, mimeapps.list, kioslaverc), edited a value at a time so
// that every other line stays as the user or the desktop wrote it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "os/file_io.h"
#include "os/native.h"

namespace kestro::xdg {

namespace fs = std::filesystem;

inline std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

inline std::string home() { return envOr("HOME", "/"); }
inline fs::path configHome() { return envOr("XDG_CONFIG_HOME", home() + "/.config"); }
inline fs::path dataHome() { return envOr("XDG_DATA_HOME", home() + "/.local/share"); }

// The names in XDG_CURRENT_DESKTOP ("ubuntu:GNOME" names two).
inline std::vector<std::string> currentDesktops() {
  std::vector<std::string> out;
  std::string part;
  for (char c : envOr("XDG_CURRENT_DESKTOP", "") + ":") {
    if (c != ':') {
      part += c;
    } else if (!part.empty()) {
      out.push_back(part);
      part.clear();
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

inline Lines readLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Lines lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

inline std::string joined(const Lines& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Replaces a file whole (os::replaceFile), keeping the permissions the desktop gave it.
// Throws NativeError.
inline void writeWhole(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  os::replaceFile(path.string(), text, /*keepMode=*/true);
}

// The lines [first, end) of a group's values; none when the group is missing.
inline std::optional<std::pair<std::size_t, std::size_t>> groupRange(const Lines& lines, const std::string& group) {
  const std::string header = "[" + group + "]";
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != header) ++i;
  if (i == lines.size()) return std::nullopt;
  std::size_t end = i + 1;
  while (end < lines.size() && (lines[end].empty() || lines[end].front() != '[')) ++end;
  return std::make_pair(i + 1, end);
}

// The line of key=value within [first, end): keys may carry blanks around "=" in files that
// other programs wrote.
inline std::optional<std::size_t> keyLine(const Lines& lines, std::size_t first, std::size_t end, const std::string& key) {
  for (std::size_t j = first; j < end; ++j) {
    const std::string& l = lines[j];
    if (l.rfind(key, 0) != 0) continue;
    std::size_t k = key.size();
    while (k < l.size() && l[k] == ' ') ++k;
    if (k < l.size() && l[k] == '=') return j;
  }
  return std::nullopt;
}

inline std::optional<std::string> value(const Lines& lines, const std::string& group, const std::string& key) {
  const auto range = groupRange(lines, group);
  if (!range) return std::nullopt;
  const auto at = keyLine(lines, range->first, range->second, key);
  if (!at) return std::nullopt;
  const std::string& l = lines[*at];
  std::size_t v = l.find('=') + 1;
  while (v < l.size() && l[v] == ' ') ++v;
  return l.substr(v);
}

// Sets key=value in a group, adding the group or the key where missing.
inline Lines withValue(Lines lines, const std::string& group, const std::string& key, const std::string& val) {
  const auto range = groupRange(lines, group);
  if (!range) {
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back("[" + group + "]");
    lines.push_back(key + "=" + val);
    return lines;
  }
  if (const auto at = keyLine(lines, range->first, range->second, key)) {
    lines[*at] = key + "=" + val;
    return lines;
  }
  // After the group's last value, before the blank lines that end it.
  std::size_t at = range->second;
  while (at > range->first && lines[at - 1].empty()) --at;
  lines.insert(lines.begin() + std::ptrdiff_t(at), key + "=" + val);
  return lines;
}

inline Lines withoutValue(Lines lines, const std::string& group, const std::string& key) {
  const auto range = groupRange(lines, group);
  if (!range) return lines;
  if (const auto at = keyLine(lines, range->first, range->second, key)) lines.erase(lines.begin() + std::ptrdiff_t(*at));
  return lines;
}

}  // namespace kestro::xdg
