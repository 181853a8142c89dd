#pragma once
// Text and diagnostic forms of values, as shown in messages and log lines.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace pursewarden {

// The text between double quotes with \\ \" \t \r \n \0 escaped and any other
// control or non-printing character as \u{x}; invalid UTF-8 bytes as \x{hh}.
std::string quote(std::string_view text);

// A path as Unicode text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);
// A path's diagnostic form: its quoted form.
std::string path_debug(const std::filesystem::path& path);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// A diagnostic form as a tree, rendered on one line or in the multi-line layout.
class DebugNode {
 public:
  enum class Kind { Atom, Struct, Tuple, List };

  static DebugNode atom(std::string text);
  static DebugNode str(std::string_view text) { return atom(quote(text)); }
  static DebugNode path(const std::filesystem::path& p) { return atom(path_debug(p)); }
  static DebugNode number(std::uint64_t v) { return atom(std::to_string(v)); }
  static DebugNode signed_number(std::int64_t v) { return atom(std::to_string(v)); }
  static DebugNode boolean(bool v) { return atom(v ? "true" : "false"); }
  static DebugNode structure(std::string name);
  static DebugNode tuple(std::string name);
  static DebugNode list();
  static DebugNode none() { return atom("None"); }
  static DebugNode some(DebugNode inner);
  template <class T, class F>
  static DebugNode optional(const std::optional<T>& v, F&& f) {
    return v ? some(f(*v)) : none();
  }

  DebugNode& field(std::string name, DebugNode value);  // Struct
  DebugNode& item(DebugNode value);                     // Tuple, List

  // One line: Name { a: 1, b: [1, 2] }, Name(x), [a, b].
  std::string render() const;
  // Multi-line: every field or element on its own line, four blanks deeper, each followed by a comma.
  std::string render_pretty() const;

 private:
  void render_to(std::string& out) const;
  void render_pretty_to(std::string& out, int indent) const;

  Kind kind_ = Kind::Atom;
  std::string text_;
  std::vector<std::pair<std::string, DebugNode>> children_;
};

// An I/O error: the system's (errno with its message) or one with a message of its own.
class IoError {
 public:
  enum class Kind {
    NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, ConnectionAborted, NotConnected,
    AddrInUse, AddrNotAvailable, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
    DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle, InvalidInput, InvalidData,
    TimedOut, WriteZero, StorageFull, NotSeekable, FilesystemQuotaExceeded, FileTooLarge, ResourceBusy,
    ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks, InvalidFilename, ArgumentListTooLong,
    Interrupted, Unsupported, UnexpectedEof, OutOfMemory, Other, Uncategorized
  };

  IoError() = default;
  static IoError from_errno(int code);
  static IoError from_error_code(const std::error_code& ec);
  // The current errno.
  static IoError last_os_error();
  // An error of the given kind that only has a message ("failed to fill whole buffer").
  static IoError simple(Kind kind, std::string message);
  // An error of the given kind that wraps another error's text.
  static IoError custom(Kind kind, std::string message);

  Kind kind() const { return kind_; }
  int os_code() const { return os_code_; }
  const std::string& message() const { return message_; }

  // "No such file or directory (os error 2)", or the message.
  std::string text() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" } and the like.
  std::string debug() const;
  DebugNode debug_node() const;

  static std::string_view kind_name(Kind kind);

 private:
  enum class Repr { Os, Simple, Custom };
  Repr repr_ = Repr::Simple;
  Kind kind_ = Kind::Other;
  int os_code_ = 0;
  std::string message_;
};

}  // namespace pursewarden
