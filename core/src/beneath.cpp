/*
 * Opens, creates, renames and removes files under one folder without following any symbolic link
 * on the way. Beneath::open keeps a handle on the folder, and names_below turns a path under that
 * folder into the names that come after it. open_folder resolves those names from the handle,
 * using openat2 confined to the folder when the kernel has it, and otherwise one O_NOFOLLOW openat
 * per name. open_parent and make_parent return the last folder's handle together with the final
 * name, on which open_read_at, create_at and remove_at then act.
 */
#include "pursewarden/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace pursewarden {
namespace {

namespace fs = std::filesystem;

IoError os_error(int err) { return IoError::from_errno(err); }

// The non-empty, non-"." names of a path text.
std::vector<std::string> split_names(std::string_view p) {
  // Only '/' separates names: "a//./b/" gives {"a", "b"}. ".." is kept here and refused later by
  // names_below.
  std::vector<std::string> out;
  while (!p.empty()) {
    const std::size_t end = p.find('/');
    const std::string_view part = p.substr(0, end);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (end == std::string_view::npos) break;
    p.remove_prefix(end + 1);
  }
  return out;
}

int raw_openat2(int dir, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

// Whether the kernel has openat2 (asked once).
bool kernel_has_openat2() {
  // Probes by opening the folder /. Only ENOSYS counts as missing, so any other failure still
  // reports the call as present.
  static const bool has = [] {
    const int fd = raw_openat2(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd >= 0) ::close(fd);
    return !(fd < 0 && errno == ENOSYS);
  }();
  return has;
}

// openat with O_NOFOLLOW, repeated when interrupted. A link opened with O_DIRECTORY reports
// ENOTDIR; it is told apart from a file so that a link always reports ELOOP.
int open_no_follow(int dir, const std::string& name, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    const int err = errno;
    // Without this step, a link met with O_DIRECTORY would look like a file. fstatat tells the two
    // apart and ELOOP stands for the link; otherwise errno is restored from the saved value,
    // because fstatat may have changed it.
    if (err == ENOTDIR) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
      else errno = err;
    }
    return -1;
  }
}

bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result<Beneath, IoError> Beneath::open(const fs::path& root, ResolveMode mode) {
  // A root with a trailing separator has no file name, so "/a/b/" opens "/a/b".
  const fs::path dir = root.has_filename() ? root : root.parent_path();
  const int fd = [&] {
    for (;;) {
      // O_NOFOLLOW refuses a root whose last name is a link; ENOTDIR from such a link is turned
      // into ELOOP below.
      const int r = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (r >= 0 || errno != EINTR) return r;
    }
  }();
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    if (err == ENOTDIR && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    return fail(os_error(err));
  }
  // openat2 is used only in Auto mode and only when the kernel has it.
  return Beneath(Fd(fd), root, mode == ResolveMode::Auto && kernel_has_openat2());
}

Result<std::vector<std::string>, IoError> Beneath::names_below(const fs::path& path) const {
  // Paths are compared by names, not by text: with root "/a/b", the path "/a//b/./c/d" gives {"c",
  // "d"}. The folder itself, a path outside it, and a path that differs from the root in being
  // absolute are all refused.
  const std::vector<std::string> root_names = split_names(root_.native());
  std::vector<std::string> names = split_names(path.native());
  const bool absolute_match = root_.is_absolute() == path.is_absolute();
  if (!absolute_match || names.size() <= root_names.size() ||
      !std::equal(root_names.begin(), root_names.end(), names.begin())) {
    return fail(IoError::simple(IoError::Kind::InvalidInput, "path is not below the folder"));
  }
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(root_names.size()));
  // ".." is checked only among the names after the root, so each remaining name steps one level
  // down.
  for (const auto& n : names) {
    if (n == "..") return fail(IoError::simple(IoError::Kind::InvalidInput, "path is not below the folder"));
  }
  return names;
}

Result<Fd, IoError> Beneath::open_folder(const std::vector<std::string>& names, std::size_t count) const {
  // Zero names means the folder itself; a duplicate handle gives the caller one of its own.
  if (count == 0) {
    const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(IoError::last_os_error());
    return Fd(fd);
  }
  if (openat2_) {
    std::string rel;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) rel += '/';
      rel += names[i];
    }
    for (;;) {
      // RESOLVE_BENEATH keeps resolution inside the folder, and RESOLVE_NO_SYMLINKS refuses a link
      // anywhere along the names.
      const int fd = raw_openat2(fd_.get(), rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                                 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
      if (fd >= 0) return Fd(fd);
      // EINTR and EAGAIN are retried. ENOTDIR falls through to the step-by-step walk below, where
      // open_no_follow reports a link as ELOOP.
      if (errno == EINTR || errno == EAGAIN) continue;
      // A link as the last name reports ENOTDIR with O_DIRECTORY.
      if (errno == ENOTDIR) break;
      return fail(IoError::last_os_error());
    }
  }
  // The walk: each folder opened from the one before it, never through a link.
  Fd dir;
  int at = fd_.get();
  // at is the raw handle held by dir, the folder opened in the round before; the first round
  // starts at the root handle.
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = open_no_follow(at, names[i], O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fail(IoError::last_os_error());
    dir = Fd(fd);
    at = fd;
  }
  return dir;
}

Result<ParentFolder, IoError> Beneath::open_parent(const fs::path& path) const {
  // names_below returns at least one name, so names.size() - 1 counts the parent folders and
  // names.back() is the final name.
  PW_TRY_ASSIGN(std::vector<std::string> names, names_below(path));
  PW_TRY_ASSIGN(Fd dir, open_folder(names, names.size() - 1));
  return ParentFolder{std::move(dir), std::move(names.back())};
}

Result<ParentFolder, IoError> Beneath::make_parent(const fs::path& path) const {
  PW_TRY_ASSIGN(std::vector<std::string> names, names_below(path));
  // Most parents exist: one resolution finds them.
  if (auto found = open_folder(names, names.size() - 1)) return ParentFolder{std::move(found).value(), names.back()};

  Fd dir;
  PW_TRY_ASSIGN(dir, open_folder(names, 0));
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string& name = names[i];
    int fd = -1;
    // A few rounds: another worker may make the same folder, or a link may come back.
    for (int round = 0; round < 8 && fd < 0; ++round) {
      fd = open_no_follow(dir.get(), name, O_RDONLY | O_DIRECTORY);
      if (fd >= 0) break;
      const int err = errno;
      // A missing folder is made, and EEXIST means another worker made it first. A link found in
      // its place is unlinked. In either case the next round opens the name again.
      if (err == ENOENT) {
        if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(IoError::last_os_error());
      } else if (err == ELOOP && is_link_at(dir.get(), name)) {
        if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(IoError::last_os_error());
      } else {
        return fail(os_error(err));
      }
    }
    if (fd < 0) return fail(IoError::last_os_error());
    dir = Fd(fd);
  }
  return ParentFolder{std::move(dir), std::move(names.back())};
}

Result<Fd, IoError> Beneath::open_read(const fs::path& path) const {
  PW_TRY_ASSIGN(ParentFolder parent, open_parent(path));
  return open_read_at(parent.dir.get(), parent.name);
}

Result<Fd, IoError> Beneath::create(const fs::path& path) const {
  PW_TRY_ASSIGN(ParentFolder parent, make_parent(path));
  return create_at(parent.dir.get(), parent.name);
}

Result<Fd, IoError> open_read_at(int dir, const std::string& name) {
  const int fd = open_no_follow(dir, name, O_RDONLY);
  if (fd < 0) return fail(IoError::last_os_error());
  return Fd(fd);
}

Result<Fd, IoError> create_at(int dir, const std::string& name) {
  // Makes up to nine opens: each ELOOP caused by a link at the final name removes the link and
  // tries again. An existing file is truncated.
  for (int round = 0;; ++round) {
    const int fd = open_no_follow(dir, name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd >= 0) return Fd(fd);
    if (errno != ELOOP || round == 8 || !is_link_at(dir, name)) return fail(IoError::last_os_error());
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(IoError::last_os_error());
    }
  }
}

Result<void, IoError> Beneath::remove(const fs::path& path) const {
  PW_TRY_ASSIGN(ParentFolder parent, open_parent(path));
  return remove_name(parent);
}

Result<void, IoError> remove_name(const ParentFolder& parent) { return remove_at(parent.dir.get(), parent.name); }

Result<void, IoError> remove_at(int dir, const std::string& name) {
  // Flags 0 removes a name that is not a folder; a link is removed itself, never its target.
  if (::unlinkat(dir, name.c_str(), 0) != 0) return fail(IoError::last_os_error());
  return {};
}

}  // namespace pursewarden
