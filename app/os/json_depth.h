#pragma once
// How deep JSON text nests, counted without recursion before any parser sees it: a document
// nested a hundred thousand levels deep would exhaust the stack of whatever walks it later
// (printing, copying, checking), and its indented rewrite grows with the square of its depth.
#include <cstddef>
#include <string_view>

namespace kestro {

// The deepest any JSON we read may nest; our own files and messages stay far below it.
inline constexpr int kMaxJsonDepth = 128;

// Whether the arrays and objects of text nest at most maxDepth levels. Brackets inside
// strings do not count; malformed text is left to the parser. For UTF-8 and UTF-16 text.
template <class Ch>
bool jsonDepthWithin(std::basic_string_view<Ch> text, int maxDepth = kMaxJsonDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const Ch c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}
inline bool jsonDepthWithin(std::string_view text, int maxDepth = kMaxJsonDepth) { return jsonDepthWithin<char>(text, maxDepth); }

}  // namespace kestro
