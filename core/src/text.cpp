/*
 * Validates and repairs UTF-8, escapes text for debug output, builds a tree of debug nodes that
 * renders compactly or indented, and wraps OS and library errors with a kind, a message and a
 * debug form. utf8_sequence is the single decoder under is_valid_utf8, utf8_lossy and quote. Lossy
 * output keeps valid input unchanged and turns each maximal invalid prefix into one U+FFFD, while
 * quote escapes each invalid byte on its own. DebugNode values are made by the static makers plus
 * chained field and item calls, then rendered recursively by render_to or render_pretty_to.
 * IoError carries a representation tag that decides both its text and the debug tree it produces.
 */
#include "pursewarden/text.hpp"

#include <cerrno>
#include <cstring>

namespace pursewarden {
namespace {

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // ASCII bytes are one-byte sequences whose code point is the byte itself.
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // The lead byte's high bits pick the length, its low bits seed cp, and min is the smallest code
  // point that length may encode. Example: C3 A9 gives len 2 and cp 0x03, then (0x03 << 6) | 0x29
  // = 0xE9, so length 2 is returned.
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes (10xxxxxx) and bytes F8 to FF cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the input counts as invalid, not as partially decoded.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    // Every byte after the lead must be a continuation byte, or the whole sequence is rejected.
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Example: C0 80 decodes to 0, which is below min 0x80, so this overlong form is refused.
  // Surrogates D800 to DFFF and values above 0x10FFFF are refused as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the maximal prefix of an invalid sequence at `i` that could start a valid
// one (at least 1): it stands for one replacement character.
std::size_t invalid_length(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  // lo and hi bound only the second byte. For E0, ED, F0 and F4 they are narrowed, so a prefix
  // already certain to be overlong, a surrogate or too large stops after its lead byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
  else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
  else return 1;
  std::size_t n = 1;
  // Example: E2 82 at the very end of the input gives len 3. The second byte 0x82 is in range,
  // then the input ends, so 2 bytes are covered by a single replacement character.
  for (; n < len && i + n < s.size(); ++n) {
    auto b = static_cast<unsigned char>(s[i + n]);
    if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  return n;
}

bool is_printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  // Space separators other than the blank.
  if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
      cp == 0x3000)
    return false;
  // Format, line/paragraph separator and private-use characters that do not print.
  if (cp == 0xAD || (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F ||
      cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
      (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xE0000 && cp <= 0xE00FF) || cp >= 0xF0000 ||
      (cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF))
    return false;
  return true;
}

// Writes v in lowercase hex with no prefix or padding, e.g. 255 as ff. The 16-byte buffer holds
// any 32-bit value.
void append_hex(std::string& out, std::uint32_t v) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%x", v);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Empty input is valid. The first undecodable position makes the whole input invalid.
bool is_valid_utf8(std::string_view bytes) {
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    auto n = utf8_sequence(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  // Valid input is returned byte for byte without going through the repair loop.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // The extra room allows for some growth, since each replacement character takes 3 bytes where
  // the invalid prefix it replaces may take only 1.
  out.reserve(bytes.size() + 8);
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    auto n = utf8_sequence(bytes, i, cp);
    if (n == 0) {
      // This is U+FFFD encoded in UTF-8. invalid_length is always at least 1, so the loop always
      // advances.
      out += "\xEF\xBF\xBD";
      i += invalid_length(bytes, i);
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    auto n = utf8_sequence(text, i, cp);
    // Unlike utf8_lossy, each invalid byte is escaped separately, so no input bytes are hidden.
    if (n == 0) {
      out += "\\x{";
      append_hex(out, static_cast<unsigned char>(text[i]));
      out += '}';
      ++i;
      continue;
    }
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(cp)) {
          // The original bytes are copied rather than re-encoding cp; both give the same output
          // for a valid sequence.
          out.append(text.substr(i, n));
        } else {
          out += "\\u{";
          append_hex(out, cp);
          out += '}';
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Works on the path's native bytes, so a name that is not valid UTF-8 still yields text, with
// replacement characters where the bytes are invalid.
std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// The quoted form escapes invalid bytes instead of replacing them, so distinct byte names stay
// distinct in logs and error texts.
std::string path_debug(const std::filesystem::path& path) { return quote(path.native()); }

// Each maker sets kind_ and the name in text_. Children are then added with field or item, which
// return *this so calls can be chained.
DebugNode DebugNode::atom(std::string text) {
  DebugNode n;
  n.kind_ = Kind::Atom;
  n.text_ = std::move(text);
  return n;
}

DebugNode DebugNode::structure(std::string name) {
  DebugNode n;
  n.kind_ = Kind::Struct;
  n.text_ = std::move(name);
  return n;
}

DebugNode DebugNode::tuple(std::string name) {
  DebugNode n;
  n.kind_ = Kind::Tuple;
  n.text_ = std::move(name);
  return n;
}

DebugNode DebugNode::list() {
  DebugNode n;
  n.kind_ = Kind::List;
  return n;
}

// A one-child tuple named Some, which renders as Some(inner).
DebugNode DebugNode::some(DebugNode inner) { return tuple("Some").item(std::move(inner)); }

// The name is stored for every kind, but only Struct rendering prints it.
DebugNode& DebugNode::field(std::string name, DebugNode value) {
  children_.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Items carry an empty name, which is never printed.
DebugNode& DebugNode::item(DebugNode value) {
  children_.emplace_back(std::string(), std::move(value));
  return *this;
}

std::string DebugNode::render() const {
  std::string out;
  render_to(out);
  return out;
}

std::string DebugNode::render_pretty() const {
  std::string out;
  render_pretty_to(out, 0);
  return out;
}

// Example: a struct named Os with fields code 2 and kind NotFound renders as Os { code: 2, kind:
// NotFound }. A struct or tuple with no children renders as its name alone, while a list always
// gets brackets, [] when empty.
void DebugNode::render_to(std::string& out) const {
  switch (kind_) {
    case Kind::Atom: out += text_; return;
    case Kind::Struct:
      out += text_;
      if (children_.empty()) return;
      out += " { ";
      for (std::size_t i = 0; i < children_.size(); ++i) {
        if (i) out += ", ";
        out += children_[i].first;
        out += ": ";
        children_[i].second.render_to(out);
      }
      out += " }";
      return;
    case Kind::Tuple:
    case Kind::List:
      out += text_;
      // list() leaves text_ empty, so before the brackets only a tuple prints a name.
      if (kind_ == Kind::Tuple && children_.empty()) return;
      out += kind_ == Kind::List ? '[' : '(';
      for (std::size_t i = 0; i < children_.size(); ++i) {
        if (i) out += ", ";
        children_[i].second.render_to(out);
      }
      out += kind_ == Kind::List ? ']' : ')';
      return;
  }
}

void DebugNode::render_pretty_to(std::string& out, int indent) const {
  // Atoms and childless nodes print exactly as in the compact form, on one line.
  if (kind_ == Kind::Atom || children_.empty()) {
    render_to(out);
    return;
  }
  // Children sit four spaces deeper than this node, and each nested call passes the deeper indent
  // on, so every level adds four.
  std::string pad(static_cast<std::size_t>(indent + 4), ' ');
  out += text_;
  // A struct with an empty name opens with a bare brace and no leading space.
  out += kind_ == Kind::Struct ? (text_.empty() ? "{\n" : " {\n") : kind_ == Kind::List ? "[\n" : "(\n";
  for (const auto& [name, child] : children_) {
    out += pad;
    if (kind_ == Kind::Struct) {
      out += name;
      out += ": ";
    }
    child.render_pretty_to(out, indent + 4);
    // Every child ends with a comma and a newline, the last one too. Example: a list of atoms a
    // and b at indent 0 gives "[\n    a,\n    b,\n]".
    out += ",\n";
  }
  // The closing bracket lines up with this node's own indent, not its children's.
  out.append(static_cast<std::size_t>(indent), ' ');
  out += kind_ == Kind::Struct ? '}' : kind_ == Kind::List ? ']' : ')';
}

// errno values not listed fall back to Uncategorized. The message always comes from strerror, and
// the raw code is kept for text and debug.
IoError IoError::from_errno(int code) {
  IoError e;
  e.repr_ = Repr::Os;
  e.os_code_ = code;
  switch (code) {
    case ENOENT: e.kind_ = Kind::NotFound; break;
    case EPERM:
    case EACCES: e.kind_ = Kind::PermissionDenied; break;
    case ECONNREFUSED: e.kind_ = Kind::ConnectionRefused; break;
    case ECONNRESET: e.kind_ = Kind::ConnectionReset; break;
    case ECONNABORTED: e.kind_ = Kind::ConnectionAborted; break;
    case ENOTCONN: e.kind_ = Kind::NotConnected; break;
    case EADDRINUSE: e.kind_ = Kind::AddrInUse; break;
    case EADDRNOTAVAIL: e.kind_ = Kind::AddrNotAvailable; break;
    case EPIPE: e.kind_ = Kind::BrokenPipe; break;
    case EEXIST: e.kind_ = Kind::AlreadyExists; break;
    case EAGAIN: e.kind_ = Kind::WouldBlock; break;
    case ENOTDIR: e.kind_ = Kind::NotADirectory; break;
    case EISDIR: e.kind_ = Kind::IsADirectory; break;
    case ENOTEMPTY: e.kind_ = Kind::DirectoryNotEmpty; break;
    case EROFS: e.kind_ = Kind::ReadOnlyFilesystem; break;
    case ELOOP: e.kind_ = Kind::FilesystemLoop; break;
    case ESTALE: e.kind_ = Kind::StaleNetworkFileHandle; break;
    case EINVAL: e.kind_ = Kind::InvalidInput; break;
    case ETIMEDOUT: e.kind_ = Kind::TimedOut; break;
    case ENOSPC: e.kind_ = Kind::StorageFull; break;
    case ESPIPE: e.kind_ = Kind::NotSeekable; break;
    case EDQUOT: e.kind_ = Kind::FilesystemQuotaExceeded; break;
    case EFBIG: e.kind_ = Kind::FileTooLarge; break;
    case EBUSY: e.kind_ = Kind::ResourceBusy; break;
    case ETXTBSY: e.kind_ = Kind::ExecutableFileBusy; break;
    case EDEADLK: e.kind_ = Kind::Deadlock; break;
    case EXDEV: e.kind_ = Kind::CrossesDevices; break;
    case EMLINK: e.kind_ = Kind::TooManyLinks; break;
    case ENAMETOOLONG: e.kind_ = Kind::InvalidFilename; break;
    case E2BIG: e.kind_ = Kind::ArgumentListTooLong; break;
    case EINTR: e.kind_ = Kind::Interrupted; break;
    case ENOSYS: e.kind_ = Kind::Unsupported; break;
    case ENOMEM: e.kind_ = Kind::OutOfMemory; break;
    default: e.kind_ = Kind::Uncategorized; break;
  }
  e.message_ = std::strerror(code);
  return e;
}

// Codes of the generic and system categories are treated as errno values. Any other category
// becomes a Custom error of kind Other, holding the category's own message.
IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return from_errno(ec.value());
  return custom(Kind::Other, ec.message());
}

// errno is read at the moment of the call, so this must come right after the failing call, before
// anything else can change errno.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::simple(Kind kind, std::string message) {
  IoError e;
  e.repr_ = Repr::Simple;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

// Same fields as simple; only the repr tag differs, and it selects the Custom debug shape with its
// field labelled error.
IoError IoError::custom(Kind kind, std::string message) {
  IoError e;
  e.repr_ = Repr::Custom;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

// Only OS errors append their code. Example: code 22 gives the strerror text followed by " (os
// error 22)".
std::string IoError::text() const {
  if (repr_ == Repr::Os) return message_ + " (os error " + std::to_string(os_code_) + ")";
  return message_;
}

DebugNode IoError::debug_node() const {
  switch (repr_) {
    case Repr::Os:
      return DebugNode::structure("Os")
          .field("code", DebugNode::signed_number(os_code_))
          .field("kind", DebugNode::atom(std::string(kind_name(kind_))))
          .field("message", DebugNode::str(message_));
    case Repr::Simple:
      return DebugNode::structure("Error")
          .field("kind", DebugNode::atom(std::string(kind_name(kind_))))
          .field("message", DebugNode::str(message_));
    case Repr::Custom:
      return DebugNode::structure("Custom")
          .field("kind", DebugNode::atom(std::string(kind_name(kind_))))
          .field("error", DebugNode::str(message_));
  }
  // Reached only if repr_ holds none of the three representations.
  return DebugNode::atom("");
}

std::string IoError::debug() const { return debug_node().render(); }

// The name is looked up by the enum's numeric value, so the array must list one name per value, in
// the enum's declared order.
std::string_view IoError::kind_name(Kind kind) {
  static constexpr std::string_view names[] = {
      "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "ConnectionAborted", "NotConnected",
      "AddrInUse", "AddrNotAvailable", "BrokenPipe", "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory",
      "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle", "InvalidInput",
      "InvalidData", "TimedOut", "WriteZero", "StorageFull", "NotSeekable", "FilesystemQuotaExceeded",
      "FileTooLarge", "ResourceBusy", "ExecutableFileBusy", "Deadlock", "CrossesDevices", "TooManyLinks",
      "InvalidFilename", "ArgumentListTooLong", "Interrupted", "Unsupported", "UnexpectedEof", "OutOfMemory",
      "Other", "Uncategorized"};
  return names[static_cast<std::size_t>(kind)];
}

}  // namespace pursewarden
