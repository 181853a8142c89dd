/*
 * Turns an HTTP body into UTF-8 text. The encoding comes from the charset parameter of the
 * Content-Type value, and a byte-order mark at the start of the body overrides it. UTF-16 and
 * Windows-1252 bytes are converted here, one code point at a time, through append_utf8. UTF-8,
 * including unknown or missing labels, goes through the library's lossy UTF-8 routine. Malformed
 * UTF-16 becomes U+FFFD rather than an error.
 */
#include "tessary/charset.hpp"

#include "pursewarden/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tessary {
namespace {

enum class Encoding { Utf8, Utf16LE, Utf16BE, Windows1252 };

// Only ASCII blanks are removed; the view is narrowed, never copied.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII-only lowering, enough for the ASCII charset labels compared below.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The charset parameter of a Content-Type value, quotes removed.
std::optional<std::string> charset_param(std::string_view content_type) {
  // pos always points at a ';'; each pass takes the text up to the next ';' as one parameter. For
  // "text/html; charset=\"UTF-8\"" the parameter is charset="UTF-8" and the result is UTF-8
  // without quotes; the first charset parameter wins.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // next is relative to rest, which starts one byte after pos, hence pos + 1 + next.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

std::optional<Encoding> encoding_for_label(std::string_view label) {
  static constexpr std::string_view utf8[] = {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
                                              "utf-8", "utf8", "x-unicode20utf8"};
  static constexpr std::string_view utf16be[] = {"unicodefffe", "utf-16be"};
  static constexpr std::string_view utf16le[] = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode",
                                                 "unicodefeff", "utf-16", "utf-16le"};
  static constexpr std::string_view windows1252[] = {
      "ansi_x3.4-1968", "ascii",     "cp1252",          "cp819", "csisolatin1", "ibm819",  "iso-8859-1", "iso-ir-100",
      "iso8859-1",      "iso88591", "iso_8859-1",      "iso_8859-1:1987",       "l1",      "latin1",     "us-ascii",
      "windows-1252",   "x-cp1252"};
  // The label is trimmed and lowered first, so " UTF-8 " matches "utf-8"; matching is then exact.
  const std::string l = lower(trim(label));
  auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), l) != std::end(list); };
  if (in(utf8)) return Encoding::Utf8;
  if (in(utf16be)) return Encoding::Utf16BE;
  if (in(utf16le)) return Encoding::Utf16LE;
  if (in(windows1252)) return Encoding::Windows1252;
  return std::nullopt;
}

// Writes one code point as 1 to 4 bytes by its range; for example 0x20AC gives 0xE2 0x82 0xAC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  // Joins the two bytes at i in the requested byte order; callers check that i + 1 is inside the
  // body.
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const std::uint32_t u = unit(i);
    i += 2;
    // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        const std::uint32_t t = unit(i);
        if (t >= 0xDC00 && t <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (t - 0xDC00));
          i += 2;
          continue;
        }
      }
      // An unpaired high surrogate becomes U+FFFD; the unit after it was not consumed and is read
      // again as its own unit.
      append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  // An odd final byte cannot form a unit and becomes one U+FFFD.
  if (i < bytes.size()) append_utf8(out, kReplacement);
  return out;
}

std::string decode_windows1252(std::string_view bytes) {
  static constexpr std::array<std::uint16_t, 32> high = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes 0x80 to 0x9F are looked up in the table; every other byte is taken as the code point
    // of equal value.
    append_utf8(out, b >= 0x80 && b < 0xA0 ? high[b - 0x80] : b);
  }
  return out;
}

}  // namespace

// No Content-Type, no charset parameter or an unknown label all leave UTF-8.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  Encoding encoding = Encoding::Utf8;
  if (content_type) {
    if (auto label = charset_param(*content_type)) encoding = encoding_for_label(*label).value_or(Encoding::Utf8);
  }
  // A byte-order mark decides over the label.
  if (body.starts_with("\xEF\xBB\xBF")) {
    // The mark is removed so it never appears in the decoded text.
    encoding = Encoding::Utf8;
    body.remove_prefix(3);
  } else if (body.starts_with("\xFE\xFF")) {
    encoding = Encoding::Utf16BE;
    body.remove_prefix(2);
  } else if (body.starts_with("\xFF\xFE")) {
    encoding = Encoding::Utf16LE;
    body.remove_prefix(2);
  }
  switch (encoding) {
    case Encoding::Utf16LE: return decode_utf16(body, false);
    case Encoding::Utf16BE: return decode_utf16(body, true);
    case Encoding::Windows1252: return decode_windows1252(body);
    case Encoding::Utf8: break;
  }
  // UTF-8 leaves the switch and ends here, through the library's lossy decoding.
  return pursewarden::utf8_lossy(body);
}

}  // namespace tessary
