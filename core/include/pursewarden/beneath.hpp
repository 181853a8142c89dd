#pragma once
// File operations confined to a folder: no path they resolve follows a link, so nothing
// outside the folder is read, written or deleted through a link planted inside it.
#include "pursewarden/file.hpp"
#include "pursewarden/result.hpp"
#include "pursewarden/text.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace pursewarden {

// How paths below the folder are resolved. Auto: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, or the walk where the kernel lacks openat2. Walk: one component at
// a time with O_NOFOLLOW.
enum class ResolveMode { Auto, Walk };

// The folder that holds a path below the root, and the path's last name in it.
struct ParentFolder {
  Fd dir;
  std::string name;
};

class Beneath {
 public:
  // Opens the folder; a link in its place is FilesystemLoop (ELOOP), never followed.
  static Result<Beneath, IoError> open(const std::filesystem::path& root, ResolveMode mode = ResolveMode::Auto);

  const std::filesystem::path& root() const { return root_; }
  int fd() const { return fd_.get(); }
  // Whether paths are resolved by openat2 (else by the walk).
  bool uses_openat2() const { return openat2_; }

  // The names of `path` below the root: `path` is the root joined with a relative path
  // (as safe_join makes it). Anything else is InvalidInput.
  Result<std::vector<std::string>, IoError> names_below(const std::filesystem::path& path) const;

  // The folder that holds `path`; a link on the way is FilesystemLoop, a missing folder NotFound.
  Result<ParentFolder, IoError> open_parent(const std::filesystem::path& path) const;
  // The same, creating missing folders; a link standing where a folder is needed is removed
  // (never its target) and the folder made. A file in the way fails.
  Result<ParentFolder, IoError> make_parent(const std::filesystem::path& path) const;

  // Opens an existing file for reading; a link is FilesystemLoop.
  Result<Fd, IoError> open_read(const std::filesystem::path& path) const;
  // Removes the file (or link) at `path` itself; a link on the way is FilesystemLoop.
  Result<void, IoError> remove(const std::filesystem::path& path) const;
  // Creates or truncates the file for writing, with its folders; a link in its place is
  // removed first, so the write never reaches the link's target.
  Result<Fd, IoError> create(const std::filesystem::path& path) const;

 private:
  Beneath(Fd fd, std::filesystem::path root, bool openat2) : fd_(std::move(fd)), root_(std::move(root)), openat2_(openat2) {}
  Result<Fd, IoError> open_folder(const std::vector<std::string>& names, std::size_t count) const;

  Fd fd_;
  std::filesystem::path root_;
  bool openat2_ = false;
};

// Removes the name from the folder as it stands: a link is removed itself, never its target.
Result<void, IoError> remove_name(const ParentFolder& parent);

// Beneath's operations on one name in a folder that is already open (as open_parent or
// make_parent give it), so several files of one folder need one resolution.
// Creates or truncates the file for writing; a link in its place is removed first.
Result<Fd, IoError> create_at(int dir, const std::string& name);
// Opens an existing file for reading; a link is FilesystemLoop.
Result<Fd, IoError> open_read_at(int dir, const std::string& name);
// Removes the name as it stands: a link is removed itself, never its target.
Result<void, IoError> remove_at(int dir, const std::string& name);

}  // namespace pursewarden
