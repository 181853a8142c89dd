#pragma once
// Joins a path taken from a manifest onto a local folder, refusing anything that
// could leave the folder. Manifests come from the network and from files on disk.
#include "pursewarden/error.hpp"
#include "pursewarden/result.hpp"
#include "pursewarden/text.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace pursewarden {

struct SafePathError {
  enum class Reason {
    Empty,            // empty, or only "." and separators: names no file
    Absolute,         // starts with '/' or '\' (also "\\server\share")
    RootName,         // starts with a drive such as "C:"
    ParentComponent,  // has a ".." component
    NulByte,          // holds a NUL byte
    OutsideFolder,    // the joined path does not stay under the folder
  };

  Reason reason = Reason::Empty;
  std::string path;  // the relative path as given

  // "refused path outside the install folder: \"../x\" (parent component)"
  std::string text() const;
  // SafePathError { reason: ParentComponent, path: "../x" }
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().render(); }
  // CoreError::Any with this error's text.
  CoreError core_error() const;

  static std::string_view reason_name(Reason reason);
  friend bool operator==(const SafePathError&, const SafePathError&) = default;
};

// `folder` joined with `relative`, whose parts may be separated by '/' or '\'. Empty parts
// and "." are dropped. The result is lexically normal below the (normalised) folder and
// never the folder itself. Lexical only: links inside the folder are not followed.
Result<std::filesystem::path, SafePathError> safe_join(const std::filesystem::path& folder, std::string_view relative);
Result<std::filesystem::path, SafePathError> safe_join(const std::filesystem::path& folder,
                                                       const std::filesystem::path& relative);
inline Result<std::filesystem::path, SafePathError> safe_join(const std::filesystem::path& folder,
                                                              const std::string& relative) {
  return safe_join(folder, std::string_view(relative));
}
inline Result<std::filesystem::path, SafePathError> safe_join(const std::filesystem::path& folder,
                                                              const char* relative) {
  return safe_join(folder, std::string_view(relative));
}

// The same for a path a scan of the folder found: only '/' separates its names, and '\\' or a
// leading "C:" are parts of a name as on disk.
Result<std::filesystem::path, SafePathError> safe_join_local(const std::filesystem::path& folder,
                                                             std::string_view relative);

// The same, with the refusal as a CoreError (Any).
Result<std::filesystem::path, CoreError> safe_join_core(const std::filesystem::path& folder,
                                                        std::string_view relative);

}  // namespace pursewarden
