#pragma once
// Recursive, pre-order directory walk with optional link following and name sorting.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "pursewarden/text.hpp"

namespace pursewarden {

struct WalkEntry {
  enum class FileType { File, Directory, Symlink, Other };

  std::filesystem::path path;       // the root joined with the names along the walk
  FileType file_type = FileType::Other;  // of the link's target when links are followed
  std::filesystem::path file_name;  // last component (the whole root path when it has none)
  std::size_t depth = 0;            // 0 for the root

  bool is_file() const { return file_type == FileType::File; }
  bool is_dir() const { return file_type == FileType::Directory; }
};

struct WalkOptions {
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();  // entries deeper are not visited
  bool follow_links = false;
  bool sort_by_file_name = false;  // byte order of each folder's names
};

// Either an I/O failure at `path` or a link at `path` that leads back to `loop_ancestor`.
struct WalkError {
  std::filesystem::path path;
  std::optional<std::error_code> io;
  bool loop = false;
  std::filesystem::path loop_ancestor;

  // "IO error for operation on /a/b: No such file or directory (os error 2)"
  // "File system loop found: /a/b/link points to an ancestor /a"
  std::string text() const;
  // Io { path: Some("/a/b"), err: Os { code: 2, kind: NotFound, message: "No such file or directory" } }
  // Loop { ancestor: "/a", child: "/a/b/link" }
  std::string debug() const;
  DebugNode debug_node() const;
};

using WalkVisitor = std::function<bool(const WalkEntry&)>;

// Walks `root` (reported first, at depth 0), each folder before its contents and the whole
// contents of a folder before its next sibling. `on_entry` returns false to stop early.
// The entry passed to `on_entry` is only valid during the call.
// Following links, a link reports its target's type; a broken link or a link to an ancestor
// folder is an error. A root that is a link to a folder is always entered.
// Returns false on the first error (stored in `error` when given), true otherwise.
bool walk(const std::filesystem::path& root, const WalkOptions& options, const WalkVisitor& on_entry,
          WalkError* error = nullptr);

}  // namespace pursewarden
