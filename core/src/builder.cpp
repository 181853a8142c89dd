/*
 * Turns a game folder into a version manifest. VersionBuilder::create checks that both roots can
 * be stat'ed, then walks the game root sorted by file name, keeping regular files and links below
 * the root and skipping the manifest file. build_manifest then describes each file in walk order
 * through process_version_item: it refuses .pdb files, stats the file, hashes it with BLAKE3 in
 * Full mode and records its path relative to the root. Links get a size and a time but no
 * checksum. One FileHasher, with its aligned buffer, is reused for every file of a build.
 */
#include "pursewarden/builder.hpp"

#include "pursewarden/datetime.hpp"
#include "pursewarden/file.hpp"
#include "pursewarden/log.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <utility>

namespace pursewarden {
namespace {

// Name under which logger() fetches its logger once, on first use. tracing() lets callers skip
// building costly trace text.
constexpr std::string_view kTarget = "pursewarden_core::version::builder";

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get(kTarget);
  return l;
}

bool tracing() { return logger()->should_log(spdlog::level::trace); }

// One component of a path, split the way manifests see it: a leading '/' is the root,
// a leading "." the current folder, empty and inner "." components are dropped.
struct Component {
  enum class Kind { Root, CurDir, ParentDir, Normal };
  Kind kind;
  std::string_view name;

  friend bool operator==(const Component&, const Component&) = default;
};

// Examples: "/a//b/" gives Root, a, b. "./x/./y" gives CurDir, x, y. "a/../b" keeps the ParentDir
// between a and b, because nothing is resolved.
std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back({Component::Kind::Root, "/"});
    while (i < p.size() && p[i] == '/') ++i;
  } else if (p == "." || p.starts_with("./")) {
    out.push_back({Component::Kind::CurDir, "."});
    // Only the '.' is skipped. The '/' after it yields an empty part, which the loop drops.
    i = 1;
  }
  while (i < p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(i, end - i);
    if (part == "..") {
      out.push_back({Component::Kind::ParentDir, part});
    } else if (!part.empty() && part != ".") {
      out.push_back({Component::Kind::Normal, part});
    }
    i = end + 1;
  }
  return out;
}

// The last component when it is a name; none for "/", "." or "..".
std::optional<std::string_view> file_name_of(const fs::path& path) {
  auto parts = components(path.native());
  if (parts.empty() || parts.back().kind != Component::Kind::Normal) return std::nullopt;
  return parts.back().name;
}

// The text after the last dot of the file name; none without a dot or for a name whose only
// dot leads it (".profile").
std::optional<std::string_view> extension_of(const fs::path& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

// Only whole seconds are kept, and times before 1970 are clamped to 0.
std::uint64_t mtime_seconds(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::string file_name_debug(const fs::path& path) {
  auto name = file_name_of(path);
  return name ? "Some(" + quote(*name) + ")" : std::string("None");
}

// Reads the file from its position to its end into `hasher`; errno on failure.
int hash_file(int fd, std::byte* buffer, std::size_t size, Checksum& hasher) {
  bool advised = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n < 0) {
      // Interrupted reads are retried. Any other failure returns errno at once and leaves the hash
      // partial.
      if (errno == EINTR) continue;
      return errno;
    }
    // End of file returns 0, the success value.
    if (n == 0) return 0;
    // Files that fit the buffer are done in one read; larger ones are read front to back.
    if (!advised && static_cast<std::size_t>(n) == size) {
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      advised = true;
    }
    hasher.update(buffer, static_cast<std::size_t>(n));
  }
}

// The BLAKE3 library detects the CPU's features on first use and stores them in a global
// without synchronisation, so threads hashing for the first time race on it. One hash made
// under the guard of a static settles the global before any hasher is handed out.
void settle_blake3_dispatch() {
  static const bool settled = [] {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    const std::uint8_t input = 0;
    blake3_hasher_update(&hasher, &input, 1);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
    return true;
  }();
  (void)settled;
}

// An exception raised while describing an item becomes a JoinError carrying both a display text
// and a debug form of the quoted message. A null message becomes "unknown exception".
CoreError join_error(const char* what) {
  std::string message = what ? what : "unknown exception";
  return CoreError::join(ForeignError{"task panicked: " + message, "JoinError::Panic(" + quote(message) + ")"});
}

}  // namespace

std::string_view build_mode_name(BuildMode mode) { return mode == BuildMode::Full ? "Full" : "Shallow"; }

struct Checksum::State {
  blake3_hasher hasher;
};

// The state lives on the heap, so a move hands it over by pointer. A moved-from Checksum has no
// state and must not be updated or finalized.
Checksum::Checksum() : state_(std::make_unique<State>()) {
  settle_blake3_dispatch();
  blake3_hasher_init(&state_->hasher);
}
Checksum::~Checksum() = default;
Checksum::Checksum(Checksum&&) noexcept = default;
Checksum& Checksum::operator=(Checksum&&) noexcept = default;

void Checksum::update(const void* data, std::size_t n) {
  blake3_hasher_update(&state_->hasher, data, n);
  length_ += n;
}

// BLAKE3 finalization leaves the hasher state as it was, so hex may be called between updates.
// Each byte becomes two lowercase digits, high nibble first, giving 2 * BLAKE3_OUT_LEN characters.
std::string Checksum::hex() const {
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&state_->hasher, out, BLAKE3_OUT_LEN);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * BLAKE3_OUT_LEN, '0');
  for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    hex[2 * i] = kHex[out[i] >> 4];
    hex[2 * i + 1] = kHex[out[i] & 0x0f];
  }
  return hex;
}

void FileHasher::Free::operator()(std::byte* p) const noexcept { std::free(p); }

FileHasher::FileHasher(std::size_t buffer_size) : size_(buffer_size) {
  settle_blake3_dispatch();
  // Page-aligned: the default size is 125 pages.
  static_assert(kBufferSize % 4096 == 0);
  // A size of zero, or one that is not a multiple of 4096, is refused by throwing bad_alloc,
  // because aligned_alloc needs a size that is a multiple of the alignment.
  void* p = buffer_size % 4096 == 0 && buffer_size > 0 ? std::aligned_alloc(4096, buffer_size) : nullptr;
  if (!p) throw std::bad_alloc();
  buffer_.reset(static_cast<std::byte*>(p));
}

// Opens the file read-only, hashes it through the descriptor overload and drops the byte count. An
// open failure is reported with the path in its message.
Result<std::string, CoreError> FileHasher::checksum(const fs::path& path) {
  if (tracing()) {
    logger()->trace("Opening file (is text: {}): {}", is_text_file(path), file_name_debug(path));
  }

  auto opened = open_file(path, O_RDONLY);
  if (!opened) {
    return fail(core_io_error("Failed to read file for checksum: " + path_debug(path), std::move(opened).error()));
  }
  const Fd fd = std::move(opened).value();
  PW_TRY_ASSIGN(auto hashed, checksum(fd.get(), path));
  if (tracing()) logger()->trace("Checksum generated for {}", file_name_debug(path));
  return std::move(hashed.first);
}

// Hashes from the descriptor's current position to end of file and returns the hex digest with the
// byte count. A read error is folded into one ItemHashingError text naming the path and its
// text-file status.
Result<std::pair<std::string, std::uint64_t>, CoreError> FileHasher::checksum(int fd, const fs::path& path) {
  Checksum hasher;
  if (int err = hash_file(fd, buffer_.get(), size_, hasher); err != 0) {
    CoreError read_error = core_io_error("Failed to read bytes from file", IoError::from_errno(err));
    return fail(CoreError::item_hashing("Error for file (treat as text: " +
                                        std::string(is_text_file(path) ? "true" : "false") + "): " + path_debug(path) +
                                        ": " + quote(read_error.text())));
  }
  return std::pair{hasher.hex(), hasher.length()};
}

Result<std::string, CoreError> compute_checksum(const fs::path& path) {
  FileHasher hasher;
  return hasher.checksum(path);
}

// A name without an extension counts as text, and that includes dotfiles and paths with no file
// name. So do .txt, .dat and .json, compared case-sensitively.
bool is_text_file(const fs::path& path) {
  auto ext = extension_of(path);
  return !ext || *ext == "txt" || *ext == "dat" || *ext == "json";
}

// Example: root "/g" with path "/g/a/b.txt" gives "a/b.txt". A relative path not under the root,
// such as "x/y/", is kept whole as "x/y/". An absolute path outside the root fails with "prefix
// not found". An empty root strips nothing but still counts as stripped.
Result<std::string, CoreError> relative_path_string(const fs::path& root, const fs::path& path) {
  const std::vector<Component> root_parts = components(root.native());
  const std::vector<Component> path_parts = components(path.native());

  const bool under_root = path_parts.size() >= root_parts.size() &&
                          std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
  std::size_t first = 0;
  bool stripped = false;
  if (path.is_absolute() || under_root) {
    if (!under_root) {
      return fail(CoreError::generic("root:" + path_debug(root) + ", path: " + path_debug(path), "prefix not found"));
    }
    first = root_parts.size();
    stripped = true;
  }

  std::string text;
  for (std::size_t i = first; i < path_parts.size(); ++i) {
    const Component& c = path_parts[i];
    switch (c.kind) {
      case Component::Kind::Root: text += '/'; break;
      case Component::Kind::CurDir: text += "./"; break;
      case Component::Kind::ParentDir: text += "../"; break;
      case Component::Kind::Normal:
        text += c.name;
        text += '/';
        break;
    }
  }
  // A relative path given with a trailing separator keeps it.
  const bool keep_trailing = !stripped && path.native().ends_with('/');
  // The size test keeps a lone "/" when the path is the root itself.
  if (!keep_trailing && text.size() > 1 && text.back() == '/') text.pop_back();

  // Path bytes that are not valid UTF-8 are refused.
  if (!is_valid_utf8(text)) {
    return fail(CoreError::generic("root:" + path_debug(root) + ", path: " + path_debug(path),
                                   "path is not valid unicode"));
  }
  return text;
}

VersionItemMetadata with_checksum(VersionItemMetadata metadata, std::string checksum) {
  metadata.checksum = std::move(checksum);
  return metadata;
}

namespace {

Result<void, CoreError> check_file_type(const fs::path& path) {
  if (auto ext = extension_of(path); ext && *ext == "pdb") {
    return fail(CoreError::invalid_file_type("Files with .pdb extension are not allowed: " + path_debug(path)));
  }
  return {};
}

}  // namespace

// Describes a file written elsewhere. With an empty root the path is kept as given, minus any
// trailing '/', and the modification time is 0.
Result<VersionItem, CoreError> describe_written_item(const fs::path& path, std::uint64_t file_size,
                                                     std::string checksum) {
  PW_TRY(check_file_type(path));
  PW_TRY_ASSIGN(std::string relative, relative_path_string(fs::path(), path));
  return VersionItem{fs::path(std::move(relative)), 0, VersionItemMetadata{file_size, std::move(checksum)}};
}

Result<VersionItem, CoreError> process_version_item(const fs::path& path, const fs::path& root, BuildMode mode,
                                                    FileHasher* hasher) {
  PW_TRY(check_file_type(path));

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(CoreError::patch_item_read(path, IoError::last_os_error()));
  }
  const std::uint64_t last_modified = mtime_seconds(st);
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);

  if (tracing()) logger()->trace("Processing item with '{}' at {}", build_mode_name(mode), path_debug(path));

  std::optional<std::string> checksum;
  // Shallow mode records size and time only and leaves the checksum empty.
  if (mode == BuildMode::Full) {
    std::optional<FileHasher> own;
    // Without a caller's hasher, a temporary one with its own buffer serves this item alone.
    if (!hasher) hasher = &own.emplace();
    PW_TRY_ASSIGN(checksum, hasher->checksum(path));
  }

  PW_TRY_ASSIGN(std::string relative, relative_path_string(root, path));

  if (tracing()) logger()->trace("Processed item with '{}' at {}'", build_mode_name(mode), path_debug(path));

  return VersionItem{fs::path(std::move(relative)), last_modified, VersionItemMetadata{file_size, std::move(checksum)}};
}

Result<VersionItem, CoreError> process_version_item(const WalkEntry& entry, const fs::path& root, BuildMode mode,
                                                    FileHasher* hasher) {
  return process_version_item(entry.path, root, mode, hasher);
}

Result<VersionBuilder, CoreError> VersionBuilder::create(const fs::path& game_root, const fs::path& version_root) {
  struct stat st {};
  // stat only proves that the path exists, so a root that is a regular file also passes here.
  if (::stat(game_root.c_str(), &st) != 0) return fail(CoreError::game_root_invalid(game_root));
  if (::stat(version_root.c_str(), &st) != 0) {
    return fail(CoreError::version_root_invalid(version_root));
  }

  VersionBuilder builder;
  builder.game_root_ = game_root;
  builder.version_root_ = version_root;

  const fs::path manifest_name = version_manifest_file_name();
  WalkOptions options;
  options.sort_by_file_name = true;
  WalkError error;
  bool ok = walk(
      game_root, options,
      [&](const WalkEntry& entry) {
        // The manifest file is matched by name at any depth and skipped before the type checks, so
        // it is neither hashed nor listed as a link.
        if (entry.file_name == manifest_name) return true;
        if (entry.is_file()) builder.files_.push_back(entry);
        // A root that is a link is entered by the walk; only links below it are listed.
        if (entry.file_type == WalkEntry::FileType::Symlink && entry.depth > 0) builder.links_.push_back(entry);
        return true;
      },
      &error);
  if (!ok) return fail(CoreError::directory_walk(ForeignError{error.text(), error.debug()}));
  return builder;
}

// Stops at the first item that fails and returns its error, discarding the items built so far.
// total_size counts regular files only, not links.
Result<VersionManifest, CoreError> VersionBuilder::build_manifest(BuildMode mode) const {
  // One permit: the files are described one after the other, in walk order.
  constexpr std::size_t kPermits = 1;
  std::optional<FileHasher> hasher;
  if (mode == BuildMode::Full) hasher.emplace();

  VersionManifest manifest;
  manifest.items.reserve(files_.size());
  for (const WalkEntry& entry : files_) {
    const bool trace = tracing();
    std::string quoted = trace ? path_debug(entry.path) : std::string();
    if (trace) logger()->trace("Requesting permit {} of {} for '{}'", kPermits, kPermits, quoted);
    if (trace) logger()->trace("Permit acquired {} of {} for '{}'!", kPermits - 1, kPermits, quoted);

    // Starts as a failure so the variable has a value. Every path through the try block overwrites
    // it.
    Result<VersionItem, CoreError> item = fail(CoreError());
    try {
      // Any exception thrown while describing the item becomes a JoinError result instead of
      // leaving the function.
      item = process_version_item(entry, game_root_, mode, hasher ? &*hasher : nullptr);
    } catch (const std::exception& e) {
      item = fail(join_error(e.what()));
    } catch (...) {
      item = fail(join_error(nullptr));
    }

    if (trace) logger()->trace("Permit dropped {} of {} for '{}'!", kPermits, kPermits, quoted);
    if (!item) return fail(std::move(item).error());
    manifest.total_size += item->metadata.file_size;
    manifest.items.push_back(std::move(item).value());
  }

  for (const WalkEntry& entry : links_) {
    struct stat st {};
    // lstat reads the link itself, so the size is the length of the link's target text, not the
    // size of the file it points to.
    if (::lstat(entry.path.c_str(), &st) != 0) return fail(CoreError::patch_item_read(entry.path, IoError::last_os_error()));
    PW_TRY_ASSIGN(std::string relative, relative_path_string(game_root_, entry.path));
    manifest.links.push_back(VersionItem{fs::path(std::move(relative)), mtime_seconds(st),
                                         VersionItemMetadata{static_cast<std::uint64_t>(st.st_size), std::nullopt}});
  }

  manifest.version = version_;
  // The creation time is taken when the build finishes, after every file has been described.
  manifest.created_at = DateTime::now();
  manifest.is_compressed = compressed_;
  manifest.game_root = game_root_;
  manifest.manifest_path = version_root_ / version_manifest_file_name();
  return manifest;
}

}  // namespace pursewarden
