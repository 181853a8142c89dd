/*
 * Removes trailing commas before ']' and '}' in JSON text, repeating passes until a pass changes
 * nothing. Each pass applies fixed replacements first. It then scans for a comma separated from
 * its closer by white space, dropping the comma and keeping that white space.
 */
#include "tessary/json_repair.hpp"

#include <cstddef>
#include <string_view>

namespace tessary {

namespace {

// Byte length of the white-space character (Unicode White_Space) at `i`, or 0.
std::size_t whitespace_length(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, so a multi-byte sequence cut off at the end counts as no white
  // space.
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = at(i);
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  if (c == 0xc2 && (at(i + 1) == 0x85 || at(i + 1) == 0xa0)) return 2;
  if (c == 0xe1 && at(i + 1) == 0x9a && at(i + 2) == 0x80) return 3;
  if (c == 0xe2 && at(i + 1) == 0x80) {
    unsigned d = at(i + 2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  if (c == 0xe2 && at(i + 1) == 0x81 && at(i + 2) == 0x9f) return 3;
  if (c == 0xe3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;
  return 0;
}

// Replaces non-overlapping matches from left to right; replacing ",]" in "[1,],]" gives "[1]]".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  for (;;) {
    std::size_t hit = text.find(from, i);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(i, hit - i));
    out.append(to);
    i = hit + from.size();
  }
  out.append(text.substr(i));
  return out;
}

// Every ",(\s*)<closer>" becomes "$1<closer>", left to right, without overlaps.
std::string drop_comma_before(std::string_view text, char closer) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ',') {
      std::size_t j = i + 1;
      while (std::size_t n = whitespace_length(text, j)) j += n;
      if (j < text.size() && text[j] == closer) {
        // Keeps the white space and drops the comma, so "[1, ]" becomes "[1 ]".
        out.append(text.substr(i + 1, j - i - 1));
        out.push_back(closer);
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace

// The loop ends because every change removes at least one comma, so each pass that differs leaves
// shorter text.
std::string repair_trailing_commas(std::string text) {
  for (;;) {
    std::string before = text;
    text = replace_all(text, ",]", "]");
    text = replace_all(text, ",}", "}");
    text = replace_all(text, ", ]", "]");
    text = replace_all(text, ", }", "}");
    text = drop_comma_before(text, ']');
    text = drop_comma_before(text, '}');
    if (text == before) return text;
  }
}

}  // namespace tessary
