/*
 * Parses, prints, orders and hashes semantic versions of the form major.minor.patch, with an
 * optional '-' pre-release part and '+' build part. Version::parse runs a single-use Parser cursor
 * over the text. The first rule that is broken stops parsing and leaves a message naming the field
 * and the offending character, which the caller receives through an optional out-pointer. Ordering
 * compares the three numbers, then the pre-release identifiers dot by dot, then the build text.
 * The hash mixes the same five fields, so versions equal under <=> hash alike.
 */
#include "pursewarden/semver.hpp"

#include "pursewarden/text.hpp"

#include <algorithm>

namespace pursewarden {
namespace {

enum class Pos { Major, Minor, Patch, Pre, Build };

const char* pos_name(Pos pos) {
  switch (pos) {
    case Pos::Major: return "major version number";
    case Pos::Minor: return "minor version number";
    case Pos::Patch: return "patch version number";
    case Pos::Pre: return "pre-release identifier";
    case Pos::Build: return "build metadata";
  }
  return "";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

void append_hex(std::string& out, std::uint32_t v) {
  static const char* digits = "0123456789abcdef";
  // Eight slots hold every hex digit of a 32-bit value; digits are produced lowest first and
  // copied out reversed, without padding, so 0x0a gives "a".
  char buf[8];
  int n = 0;
  do {
    buf[n++] = digits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

// The character at `i` between single quotation marks, escaped where needed.
std::string describe_char(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  std::string out = "'";
  if (c == '\'' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
  } else if (c < 0x80) {
    out += "\\u{";
    append_hex(out, c);
    out += '}';
  } else {
    // Show a whole UTF-8 sequence as it stands; a stray byte as \x{NN}.
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    // The sequence is shown raw only when it fits in the text and every following byte is a
    // continuation byte, so a lone lead byte 0xc3 at the end prints as '\x{c3}'.
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    if (ok) {
      out.append(text.substr(i, len));
    } else {
      out += "\\x{";
      append_hex(out, c);
      out += '}';
    }
  }
  out += '\'';
  return out;
}

// Holds a read position that only moves forward over the text. Each helper returns false after
// storing its message in error, so run() is meant for a fresh parser, since the position is never
// reset.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Version> run() {
    if (text_.empty()) {
      fail("empty string, expected a semantic version");
      return std::nullopt;
    }
    Version v;
    // Short-circuiting stops at the first failing piece, so error holds only that first message.
    if (!number(Pos::Major, v.major) || !dot(Pos::Major) || !number(Pos::Minor, v.minor) || !dot(Pos::Minor) ||
        !number(Pos::Patch, v.patch))
      return std::nullopt;
    // After the patch number only '-' or '+' may follow, and a pre-release, if present, must come
    // before build metadata.
    if (at_end()) return v;
    if (peek() == '-') {
      ++i_;
      if (!identifiers(Pos::Pre, v.pre)) return std::nullopt;
    }
    if (!at_end() && peek() == '+') {
      ++i_;
      if (!identifiers(Pos::Build, v.build)) return std::nullopt;
    }
    if (!at_end()) {
      // Identifiers run to the end, so only a bad character right after the patch number lands here.
      fail("unexpected character " + describe_char(text_, i_) + " after patch version number");
      return std::nullopt;
    }
    return v;
  }

  std::string error;

 private:
  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  bool number(Pos pos, std::uint64_t& out) {
    if (at_end()) return fail(std::string("unexpected end of input while parsing ") + pos_name(pos));
    if (!is_digit(peek()))
      return fail("unexpected character " + describe_char(text_, i_) + " while parsing " + pos_name(pos));
    // A lone "0" is allowed, but "01" is refused before any digit is consumed.
    if (peek() == '0' && i_ + 1 < text_.size() && is_digit(text_[i_ + 1]))
      return fail(std::string("invalid leading zero in ") + pos_name(pos));
    std::uint64_t value = 0;
    while (!at_end() && is_digit(peek())) {
      auto d = static_cast<std::uint64_t>(peek() - '0');
      // Checked before multiplying so value * 10 + d never wraps: with value 1844674407370955161,
      // the digit 5 gives exactly 18446744073709551615, while 6 fails.
      if (value > (UINT64_MAX - d) / 10)
        return fail(std::string("value of ") + pos_name(pos) + " exceeds 18446744073709551615");
      value = value * 10 + d;
      ++i_;
    }
    out = value;
    return true;
  }

  bool dot(Pos after) {
    if (at_end()) {
      // At the end after the major number the minor number is what is missing, and otherwise the
      // patch number, so "1.2" reports the patch version number.
      Pos next = after == Pos::Major ? Pos::Minor : Pos::Patch;
      return fail(std::string("unexpected end of input while parsing ") + pos_name(next));
    }
    if (peek() != '.')
      return fail("unexpected character " + describe_char(text_, i_) + " after " + pos_name(after));
    ++i_;
    return true;
  }

  // Dot-separated identifiers up to the end, or up to '+' for a pre-release.
  bool identifiers(Pos pos, std::string& out) {
    std::size_t start = i_;
    for (;;) {
      std::size_t seg = i_;
      bool numeric = true;
      while (!at_end() && is_ident_char(peek())) {
        numeric = numeric && is_digit(peek());
        ++i_;
      }
      // No identifier character was consumed, either because of an empty segment (as in
      // "1.0.0-a..b" or a trailing '.') or because of a character outside 0-9, A-Z, a-z and '-'.
      if (i_ == seg) {
        if (at_end() || peek() == '.' || peek() == '+')
          return fail(std::string("empty identifier segment in ") + pos_name(pos));
        return fail("unexpected character " + describe_char(text_, i_) + " while parsing " + pos_name(pos));
      }
      // Only numeric pre-release identifiers reject leading zeros: "-01" fails, while "+01" is
      // accepted as build metadata.
      if (pos == Pos::Pre && numeric && i_ - seg > 1 && text_[seg] == '0')
        return fail(std::string("invalid leading zero in ") + pos_name(pos));
      // A pre-release stops at '+' so run() can start build metadata there; within build metadata
      // a '+' reaches the next check and is refused.
      if (at_end() || (pos == Pos::Pre && peek() == '+')) break;
      if (peek() != '.')
        return fail("unexpected character " + describe_char(text_, i_) + " while parsing " + pos_name(pos));
      ++i_;
    }
    // Stored without the leading '-' or '+', which to_string adds back.
    out.assign(text_.substr(start, i_ - start));
    return true;
  }

  std::string_view text_;
  std::size_t i_ = 0;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Numeric identifiers always rank below alphanumeric ones, so "9" < "alpha"; an empty identifier
// counts as alphanumeric.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool an = all_digits(a);
  bool bn = all_digits(b);
  if (an && bn) {
    // Numerically, without a size limit; leading zeros (not valid, but the fields are open) last.
    auto strip = [](std::string_view s) {
      std::size_t k = s.find_first_not_of('0');
      return k == std::string_view::npos ? std::string_view{} : s.substr(k);
    };
    auto sa = strip(a);
    auto sb = strip(b);
    // Once leading zeros are stripped, a longer digit string is larger, so "10" beats "9" on
    // length alone. Equal lengths compare digit by digit, and the raw text decides only between
    // spellings such as "007" and "7".
    if (auto c = sa.size() <=> sb.size(); c != 0) return c;
    if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering compare_prerelease(std::string_view a, std::string_view b) {
  // A version without a pre-release ranks above any version that has one, so 1.0.0 > 1.0.0-rc.
  if (a == b) return std::strong_ordering::equal;
  if (a.empty()) return std::strong_ordering::greater;
  if (b.empty()) return std::strong_ordering::less;
  std::size_t ia = 0;
  std::size_t ib = 0;
  for (;;) {
    // An index past the size marks that string as used up, because each step jumps over the dot
    // after its identifier. For "alpha" against "alpha.1", after "alpha" ia is 6 > 5 while ib is 6
    // <= 7, so "alpha" is less.
    bool end_a = ia > a.size();
    bool end_b = ib > b.size();
    if (end_a || end_b) {
      if (end_a && end_b) return a.compare(b) <=> 0;
      return end_a ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    std::size_t ea = std::min(a.find('.', ia), a.size());
    std::size_t eb = std::min(b.find('.', ib), b.size());
    if (auto c = compare_identifier(a.substr(ia, ea - ia), b.substr(ib, eb - ib)); c != 0) return c;
    ia = ea + 1;
    ib = eb + 1;
  }
}

DebugNode VersionParseError::debug_node() const {
  return DebugNode::tuple("VersionParseError").item(DebugNode::str(message));
}

std::string VersionParseError::debug() const { return debug_node().render(); }

std::optional<Version> Version::parse(std::string_view text, VersionParseError* error) {
  Parser parser(text);
  auto v = parser.run();
  // On success the error target is left untouched; on failure it receives the message that stopped
  // the parser.
  if (!v && error) error->message = std::move(parser.error);
  return v;
}

std::optional<Version> Version::parse(std::string_view text, std::string* error) {
  Parser parser(text);
  auto v = parser.run();
  if (!v && error) *error = std::move(parser.error);
  return v;
}

std::string Version::to_string() const {
  // For any text that parse accepts, this rebuilds the same text, since the numbers carry no
  // leading zeros and pre and build are kept verbatim.
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre.empty()) out += '-' + pre;
  if (!build.empty()) out += '+' + build;
  return out;
}

DebugNode Version::debug_node() const {
  auto node = DebugNode::structure("Version");
  node.field("major", DebugNode::number(major))
      .field("minor", DebugNode::number(minor))
      .field("patch", DebugNode::number(patch));
  // An empty pre or build is left out of the debug tree rather than shown as an empty string.
  if (!pre.empty()) node.field("pre", DebugNode::tuple("Prerelease").item(DebugNode::str(pre)));
  if (!build.empty()) node.field("build", DebugNode::tuple("BuildMetadata").item(DebugNode::str(build)));
  return node;
}

std::string Version::debug() const { return debug_node().render(); }

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (auto c = compare_prerelease(a.pre, b.pre); c != 0) return c;
  // Build metadata takes part as well, so only versions with all five fields identical compare
  // equal, which matches the fields the hash uses.
  return a.build.compare(b.build) <=> 0;
}

}  // namespace pursewarden

std::size_t std::hash<pursewarden::Version>::operator()(const pursewarden::Version& v) const noexcept {
  std::size_t h = std::hash<std::uint64_t>{}(v.major);
  // Each field's hash is folded into h in turn, so the result depends on field order as well as
  // values.
  auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::uint64_t>{}(v.minor));
  mix(std::hash<std::uint64_t>{}(v.patch));
  mix(std::hash<std::string>{}(v.pre));
  mix(std::hash<std::string>{}(v.build));
  return h;
}
