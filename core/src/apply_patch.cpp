/*
 * Rebuilds one Modified item by decoding its Brotli patch against the old file into a temporary
 * file, then moving that file over the old one. When a Beneath folder is given, every open,
 * create, remove and rename goes through it so that no link is followed; otherwise plain paths are
 * used. apply_patch checks the patch size when it is known and the old size before decoding. It
 * then caps the output at the new size, flushes and syncs, checks the new size, and only then
 * renames. file_debug describes a descriptor for log lines and error texts.
 */
#include "pursewarden/apply_patch.hpp"

#include "pursewarden/beneath.hpp"
#include "pursewarden/file.hpp"
#include "pursewarden/log.hpp"
#include "pursewarden/patch_reader.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pursewarden::patch {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get(kLogTarget);
  return l;
}

const std::shared_ptr<spdlog::logger>& item_logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get(kItemLogTarget);
  return l;
}

// Reads the /proc link that names the descriptor's file. readlink neither ends the text with a NUL
// nor reports truncation, so a result that fills the buffer is read again with twice the room,
// from 256 bytes up to PATH_MAX * 4. nullopt is returned past that limit or on any failure.
std::optional<std::string> fd_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= PATH_MAX * 4) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// Removes the file, through the folder when one is given.
void remove_path(const fs::path& path, const Beneath* root) {
  // Failures are dropped on both branches; the return value of unlink is never read.
  if (!root) {
    ::unlink(path.c_str());
    return;
  }
  (void)root->remove(path);
}

// Moves `from` over `to`; through the folder, neither path follows a link.
Result<void, IoError> rename_path(const fs::path& from, const fs::path& to, const Beneath* root) {
  if (!root) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(IoError::last_os_error());
    return {};
  }
  // Each path yields its parent folder's handle and its last name, so renameat resolves only
  // single names under handles that were opened without following links.
  PW_TRY_ASSIGN(ParentFolder source, root->open_parent(from));
  PW_TRY_ASSIGN(ParentFolder target, root->open_parent(to));
  if (::renameat(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str()) != 0) {
    return fail(IoError::last_os_error());
  }
  return {};
}

}  // namespace

// Renders, for example, File { fd: 3, path: "/tmp/x", read: true, write: false }. The path is left
// out when the /proc lookup fails, and the access fields are left out when F_GETFL fails.
std::string file_debug(int fd) {
  DebugNode node = DebugNode::structure("File");
  node.field("fd", DebugNode::signed_number(fd));
  if (auto path = fd_path(fd)) node.field("path", DebugNode::path(fs::path(*path)));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    std::optional<std::pair<bool, bool>> mode;
    // O_ACCMODE keeps only the access bits; any other value leaves the read and write fields out.
    switch (flags & O_ACCMODE) {
      case O_RDONLY: mode = {true, false}; break;
      case O_RDWR: mode = {true, true}; break;
      case O_WRONLY: mode = {false, true}; break;
      default: break;
    }
    if (mode) node.field("read", DebugNode::boolean(mode->first)).field("write", DebugNode::boolean(mode->second));
  }
  return node.render();
}

Result<void, CoreError> apply_patch(const PatchItem& item, const fs::path& patch_path, const fs::path& old_path,
                                    const fs::path& temp_path, const Beneath* root) {
  const ItemDiffType& diff = item.diff.diff;
  // Any other kind of diff is refused before any file is opened.
  if (diff.kind != ItemDiffType::Kind::Modified) {
    return fail(CoreError::any("Patch item is not set to modified: " + diff.debug() +
                               "! Cannot apply patch to local file!"));
  }

  // One opener serves both the patch and the old file: through the folder, which follows no link,
  // or as a plain read-only open.
  auto read = [root](const fs::path& path) { return root ? root->open_read(path) : open_file(path, O_RDONLY); };
  auto patch_file = read(patch_path);
  if (!patch_file) return fail(CoreError::io_path(patch_path, std::move(patch_file).error()));
  auto old_file = read(old_path);
  if (!old_file) return fail(CoreError::io_path(old_path, std::move(old_file).error()));

  logger()->trace("Creating temp patched file");
  // O_TRUNC empties any file already at temp_path.
  auto temp_file = root ? root->create(temp_path) : open_file(temp_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!temp_file) return fail(CoreError::patch_item_read(temp_path, std::move(temp_file).error()));
  logger()->trace("Opened old {} and patch {} files for {}", path_debug(old_path), path_debug(patch_path),
                  path_debug(item.patch_file_path));

  const int patch_fd = patch_file->get();
  const int old_fd = old_file->get();
  // The writer and the final length check share this one handle.
  const int temp_fd = temp_file->get();

  // The patch's own size is checked only when the item records one.
  if (item.file_size) {
    auto len = file_length(patch_fd);
    if (!len) return fail(core_io_error(file_debug(patch_fd), std::move(len).error()));
    if (*len != *item.file_size) {
      return fail(CoreError::validation_patch_item_mismatch(
          {fmt::format("Patch file has wrong size! ex:{} != act:{}", *item.file_size, *len)}));
    }
  }

  {
    auto len = file_length(old_fd);
    if (!len) return fail(core_io_error(file_debug(old_fd), std::move(len).error()));
    // The old file must match the diff's previous size before the patch is decoded against it.
    if (*len != diff.prev.file_size) {
      return fail(CoreError::validation_patch_item_mismatch({fmt::format(
          "Old item has wrong file size! file:{} ex:{} != act:{}", path_debug(old_path), diff.prev.file_size, *len)}));
    }
  }

  const std::string patch_debug = file_debug(patch_fd);
  const std::string temp_debug = file_debug(temp_fd);
  item_logger()->trace("Filling patch reader with {} for {}", patch_debug, temp_debug);

  BrotliFileReader decoder(patch_fd, kBrotliInputBuffer);
  BufferedFdSource old_source(old_fd);
  // Opening reads the patch header; a bad header becomes a decode error that carries the header
  // error's text and debug form.
  auto reader = PatchReader::open(decoder, old_source);
  if (!reader) {
    const PatchHeaderError& e = reader.error();
    return fail(CoreError::decode("Failed to decode file: " + patch_debug, ForeignError{e.text(), e.debug()}));
  }
  item_logger()->info("Reading from patch {} into patched file {}", patch_debug, temp_debug);

  BufferedFdWriter writer(temp_fd, kPatchedWriterBuffer);
  // A patch never makes more than the new file's size: past it the copy stops.
  LimitedSource limited(*reader, diff.next.file_size, "patched file");
  auto copied = copy(limited, writer);
  if (!copied) {
    // Output still buffered is not written out.
    writer.discard();
    // FileTooLarge is taken to mean output that would pass diff.next.file_size: the handle is
    // closed first, then the partial temp file is removed. Every other failure leaves the temp
    // file in place.
    if (copied.error().kind() == IoError::Kind::FileTooLarge) {
      temp_file = Fd();
      remove_path(temp_path, root);
      return fail(CoreError::validation_patch_item_mismatch({fmt::format(
          "Updated item is larger than expected! file:{} ex:{}", path_debug(temp_path), diff.next.file_size)}));
    }
    return fail(core_io_error("Failed to read patch buffer for patch!", std::move(copied).error()));
  }
  // The flush must come first, so that bytes still in the writer's buffer reach the file before
  // sync_fd runs.
  if (auto r = writer.flush(); !r) return fail(core_io_error(patch_debug, std::move(r).error()));
  // The new file must be on disk before it replaces the old one.
  if (auto r = sync_fd(temp_fd); !r) return fail(core_io_error(patch_debug, std::move(r).error()));
  item_logger()->trace("Copied {} bytes of patched file", *copied);

  {
    // The cap only stops output that runs too long; this check also catches output shorter than
    // diff.next.file_size.
    auto len = file_length(temp_fd);
    if (!len) return fail(core_io_error(temp_debug, std::move(len).error()));
    if (*len != diff.next.file_size) {
      return fail(CoreError::validation_patch_item_mismatch({fmt::format(
          "Updated item has wrong file size! file:{} ex:{} != act:{}", path_debug(temp_path), diff.next.file_size,
          *len)}));
    }
  }

  logger()->trace("Overwriting old file {} with patched file {}", path_debug(old_path), path_debug(temp_path));
  // The old file is replaced only after every check has passed, so any earlier return leaves
  // old_path as it was.
  if (auto r = rename_path(temp_path, old_path, root); !r) return fail(CoreError::io_path(old_path, std::move(r).error()));
  return {};
}

}  // namespace pursewarden::patch
