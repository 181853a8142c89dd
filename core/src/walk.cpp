/*
 * Walks a file tree depth first with POSIX calls, reporting each entry to a visitor through one
 * reused WalkEntry. walk builds a Walker whose run stats the root, visits it at depth 0 and, if it
 * is a folder or resolves to one, passes it to walk_dir. walk_dir reads each folder whole through
 * read_children, visits the children in order and recurses into those it should enter. A visitor
 * returning false stops the walk without error; an I/O failure or a link loop ends it and is
 * stored in the caller's WalkError when one is given. When links are followed, the device and
 * inode of each folder on the current path are kept, so a link back up the path is caught.
 */
#include "pursewarden/walk.hpp"

#include "pursewarden/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

namespace pursewarden {
namespace {

namespace fs = std::filesystem;
using FileType = WalkEntry::FileType;

// ---- the walk ----

FileType type_of_mode(mode_t mode) {
  // Only the three kinds the walk tells apart get names; devices, pipes and sockets become Other.
  if (S_ISREG(mode)) return FileType::File;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

// One name of a folder, with what the walk needs to know about it.
struct Child {
  std::string name;
  FileType type = FileType::Other;
  bool enter = false;  // a folder, or a followed link to one
  dev_t dev = 0;       // identity of the folder to enter (only when following links)
  ino_t ino = 0;
  int err = 0;  // errno of a failed stat (e.g. a broken link), reported in walk order
};

// path points at run's root argument or at the sub copy in a live walk_dir frame. Entries are
// popped before that frame returns, so each pointer stays valid while it is listed.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  const fs::path* path;
};

// Stopped means the visitor asked to end the walk; only Failed makes walk return false.
enum class Outcome { Done, Stopped, Failed };

class Walker {
 public:
  Walker(const WalkOptions& options, const WalkVisitor& visit, WalkError* error)
      : opt_(options), visit_(visit), error_(error) {}

  // Example: a root link to a folder with follow_links off is reported as a Symlink, yet still
  // entered, because enter comes from the resolved target. A broken root link is then visited but
  // not entered.
  Outcome run(const fs::path& root) {
    struct stat st {};
    struct stat target {};
    bool enter = false;
    // lstat is used so that a root link is seen as a link and not as its target.
    if (::lstat(root.c_str(), &st) != 0) return io_error(root, errno);
    FileType type = type_of_mode(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      // The root link is resolved to decide whether to enter; followed, it must resolve.
      if (::stat(root.c_str(), &target) == 0) {
        enter = S_ISDIR(target.st_mode);
        if (opt_.follow_links) type = type_of_mode(target.st_mode);
      } else if (opt_.follow_links) {
        return io_error(root, errno);
      }
    } else {
      target = st;
      enter = S_ISDIR(st.st_mode);
    }

    entry_.path = root;
    entry_.file_name = root_file_name(root);
    entry_.file_type = type;
    entry_.depth = 0;
    if (!visit_(entry_)) return Outcome::Stopped;
    if (!enter) return Outcome::Done;
    // Ancestors are tracked only when links are followed, since only then can the walk loop.
    if (opt_.follow_links) ancestors_.push_back({target.st_dev, target.st_ino, &root});
    return walk_dir(root, 0);
  }

 private:
  // Example: "a/b/" has an empty filename, so the name comes from the parent path "a/b" and is b.
  // "/" has no relative part, so the root itself is returned.
  static fs::path root_file_name(const fs::path& root) {
    fs::path name = root.filename();
    if (name.empty() && root.has_relative_path()) name = root.parent_path().filename();  // "a/b/"
    return name.empty() ? root : name;
  }

  Outcome io_error(const fs::path& path, int err) {
    // error_ may be null; the failure is still returned as Failed.
    if (error_) *error_ = WalkError{path, std::error_code(err, std::generic_category()), false, {}};
    return Outcome::Failed;
  }

  Outcome loop_error(const fs::path& path, const fs::path& ancestor) {
    if (error_) *error_ = WalkError{path, std::nullopt, true, ancestor};
    return Outcome::Failed;
  }

  // Reads every name of `dir` and stats what needs it, then closes the folder, so only one
  // folder is open at a time however deep the walk goes.
  int read_children(const fs::path& dir, std::vector<Child>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno;
    int fd = ::dirfd(d);
    int err = 0;
    for (;;) {
      // errno is cleared so that a null from readdir can be told apart: the end of the folder
      // leaves errno at 0, while a read error sets it.
      errno = 0;
      dirent* de = ::readdir(d);
      if (!de) {
        err = errno;
        break;
      }
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      Child& c = out.emplace_back();
      c.name.assign(name);
      struct stat st {};
      bool have_stat = false;
      switch (de->d_type) {
        case DT_REG: c.type = FileType::File; break;
        case DT_DIR: c.type = FileType::Directory; break;
        case DT_LNK: c.type = FileType::Symlink; break;
        // Some file systems leave d_type unknown, and only a stat that does not follow links can
        // tell the type then.
        case DT_UNKNOWN:
          if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            c.err = errno;
            // continue skips the dev and ino fill. The error is raised only when walk_dir reaches
            // this child, after any siblings sorted before it have been visited.
            continue;
          }
          have_stat = true;
          c.type = type_of_mode(st.st_mode);
          break;
        default: c.type = FileType::Other; break;
      }
      if (c.type == FileType::Directory) {
        c.enter = true;
        // A followed walk needs each folder's identity for the loop check. Without following, a
        // folder's dev and ino stay 0 and are never read.
        if (opt_.follow_links && !have_stat && ::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          c.err = errno;
          continue;
        }
      } else if (c.type == FileType::Symlink && opt_.follow_links) {
        // Flags 0 follow the link to its target, so a broken link fails here and is recorded.
        if (::fstatat(fd, de->d_name, &st, 0) != 0) {
          c.err = errno;
          continue;
        }
        c.type = type_of_mode(st.st_mode);
        c.enter = c.type == FileType::Directory;
      }
      // st stays zeroed when no stat was made; those values are used only for followed folders,
      // which always have one.
      c.dev = st.st_dev;
      c.ino = st.st_ino;
    }
    ::closedir(d);
    return err;
  }

  Outcome walk_dir(const fs::path& dir, std::size_t depth) {
    // Example: with max_depth 1 the root's children are listed at depth 1, and the call for each
    // of their folders returns at once. max_depth 0 therefore visits only the root.
    if (depth >= opt_.max_depth) return Outcome::Done;
    std::vector<Child> children;
    if (int err = read_children(dir, children); err != 0) return io_error(dir, err);
    if (opt_.sort_by_file_name) {
      // std::string compares as unsigned bytes, a prefix first.
      std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    }
    for (const Child& c : children) {
      entry_.path = dir;
      entry_.path /= c.name;
      // A child whose stat failed ends the whole walk at its place in the visit order.
      if (c.err != 0) return io_error(entry_.path, c.err);
      if (opt_.follow_links && c.enter) {
        for (const Ancestor& a : ancestors_) {
          // A link that leads back to a folder on the current path is reported as a loop instead
          // of being visited.
          if (a.dev == c.dev && a.ino == c.ino) return loop_error(entry_.path, *a.path);
        }
      }
      entry_.file_name = c.name;
      entry_.file_type = c.type;
      entry_.depth = depth + 1;
      if (!visit_(entry_)) return Outcome::Stopped;
      if (!c.enter) continue;
      // This copy is needed because the recursion overwrites entry_.path, and ancestors_ holds a
      // pointer to it.
      const fs::path sub = entry_.path;
      if (opt_.follow_links) ancestors_.push_back({c.dev, c.ino, &sub});
      Outcome r = walk_dir(sub, depth + 1);
      if (opt_.follow_links) ancestors_.pop_back();
      if (r != Outcome::Done) return r;
    }
    return Outcome::Done;
  }

  const WalkOptions& opt_;
  const WalkVisitor& visit_;
  WalkError* error_;
  std::vector<Ancestor> ancestors_;
  WalkEntry entry_;  // reused for every entry
};

}  // namespace

std::string WalkError::text() const {
  // The loop form names the offending entry and the ancestor it resolves to. Otherwise the I/O
  // error text is used, prefixed by the path when there is one.
  if (loop) return "File system loop found: " + path_text(path) + " points to an ancestor " + path_text(loop_ancestor);
  std::string err = io ? IoError::from_error_code(*io).text() : std::string("unknown error");
  if (path.empty()) return err;
  return "IO error for operation on " + path_text(path) + ": " + err;
}

DebugNode WalkError::debug_node() const {
  if (loop) {
    return DebugNode::structure("Loop")
        .field("ancestor", DebugNode::path(loop_ancestor))
        .field("child", DebugNode::path(path));
  }
  return DebugNode::structure("Io")
      .field("path", DebugNode::optional(path.empty() ? std::nullopt : std::optional(path), DebugNode::path))
      .field("err", io ? IoError::from_error_code(*io).debug_node() : DebugNode::none());
}

std::string WalkError::debug() const { return debug_node().render(); }

bool walk(const std::filesystem::path& root, const WalkOptions& options, const WalkVisitor& on_entry,
          WalkError* error) {
  Walker walker(options, on_entry, error);
  // True for both a finished and a stopped walk.
  return walker.run(root) != Outcome::Failed;
}

}  // namespace pursewarden
