/*
 * Matches a path to the disk whose mount point leads it, and turns that disk's media kind into a
 * number of concurrent download permits handed out through a semaphore wrapper. It also probes a
 * folder for write access, lists folders, builds file name patterns and removes a file together
 * with a parent folder that the removal left empty. find_disk feeds get_disk_kind, which feeds
 * permit_count and then download_permits. A Permit gives its slot back to the semaphore at most
 * once, because release clears its owner and a move takes the owner away from the source.
 */
#include "tessary/utility.hpp"

#include "pursewarden/log.hpp"
#include "pursewarden/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace tessary {

using pursewarden::path_debug;
using pursewarden::path_text;

namespace {

auto utility_log() { return pursewarden::log::get("tessary_launcher_lib::utility"); }

// A path text split at '/', without empty and "." parts.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

// The loop runs while i is at most size, so a trailing part after the last '/' is still visited.
// For example, "/a//./b/" gives absolute true and parts {a, b}. The parts are views into text, so
// text must outlive the result.
Components components(std::string_view text) {
  Components c;
  c.absolute = !text.empty() && text.front() == '/';
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(i, end - i);
    if (!part.empty() && part != ".") c.parts.push_back(part);
    i = end + 1;
  }
  return c;
}

// Compares whole components, so mount "/mnt/a" does not lead "/mnt/ab". A root mount "/" has no
// parts and leads every absolute path, and a relative mount never leads an absolute path.
bool leads(const Components& mount, const Components& path) {
  if (mount.absolute != path.absolute || mount.parts.size() > path.parts.size()) return false;
  for (std::size_t i = 0; i < mount.parts.size(); ++i) {
    if (mount.parts[i] != path.parts[i]) return false;
  }
  return true;
}

bool starts_with_drive(std::string_view text) {
  // True for texts such as "C:" or "d:\x", meaning an ASCII letter followed by a colon.
  return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// Opens a listing of the folder; the error is that of read_directory.
LResult<fs::directory_iterator> open_listing(const fs::path& folder) {
  std::error_code ec;
  // The error_code form reports failure through ec instead of throwing.
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return fail(io_error(IoError::from_error_code(ec), "Could not read entries of directory: " + path_debug(folder)));
  }
  return it;
}

}  // namespace

DebugNode DiskKind::debug_node() const {
  switch (kind) {
    case Kind::SSD: return DebugNode::atom("SSD");
    case Kind::HDD: return DebugNode::atom("HDD");
    case Kind::Unknown: return DebugNode::structure("Unknown").field("code", DebugNode::signed_number(code));
  }
  // Reached only for a kind value outside the three enumerators.
  return DebugNode::atom("Unknown");
}

namespace json {

// Writes {"type":"SSD"} or {"type":"HDD"}; an unknown kind also carries its code, as in
// {"type":"Unknown","code":7}.
void write(pursewarden::json::Writer& w, const DiskKind& v) {
  w.begin_object().key("type");
  switch (v.kind) {
    case DiskKind::Kind::SSD: w.value("SSD"); break;
    case DiskKind::Kind::HDD: w.value("HDD"); break;
    case DiskKind::Kind::Unknown: w.value("Unknown").key("code").value(v.code); break;
  }
  w.end_object();
}

std::string to_compact(const DiskKind& v) {
  pursewarden::json::Writer w(false);
  write(w, v);
  return w.take();
}

}  // namespace json

// The first disk in list order whose mount point leads the path wins, so with nested mounts the
// list order decides: if "/" comes before "/home", "/home/x" maps to "/". The second test matches
// drive letters by their first two bytes, case-sensitively, so "c:" does not match "C:".
Result<platform::Disk, std::string> find_disk(const std::vector<platform::Disk>& disks, const fs::path& path) {
  std::string text = path_text(path);
  Components wanted = components(text);
  bool drive = starts_with_drive(text);
  for (const auto& disk : disks) {
    std::string mount = path_text(disk.mount_point);
    if (leads(components(mount), wanted)) return disk;
    if (drive && starts_with_drive(mount) && mount.compare(0, 2, text, 0, 2) == 0) return disk;
  }
  return fail("Could not find disk information for path: " + text);
}

Result<DiskKind, std::string> get_disk_kind(const platform::DiskProvider& disks, const fs::path& path) {
  auto disk = find_disk(disks.list_disks(), path);
  if (!disk) return fail(std::move(disk).error());
  switch (disk->kind) {
    case platform::MediaKind::SolidState: return DiskKind::ssd();
    case platform::MediaKind::Rotating: return DiskKind::hdd();
    case platform::MediaKind::Unknown: return DiskKind::unknown(disk->unknown_code);
  }
  return DiskKind::unknown(disk->unknown_code);
}

// A failed lookup and SSD both give 4 permits; HDD and Unknown give 1.
std::ptrdiff_t permit_count(const Result<DiskKind, std::string>& kind) {
  if (!kind) return 4;
  return kind->kind == DiskKind::Kind::SSD ? 4 : 1;
}

std::ptrdiff_t download_permit_count(const platform::DiskProvider& disks, const fs::path& path) {
  return permit_count(get_disk_kind(disks, path));
}

// Returns its own slot before taking over the other's owner; the source is left empty so its
// release does nothing.
Permits::Permit& Permits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

// Calling this again after the first time does nothing, because owner_ is cleared.
void Permits::Permit::release() {
  if (owner_) {
    owner_->semaphore_.release();
    owner_ = nullptr;
  }
}

Permits::Permit Permits::acquire() {
  // Blocks until a slot is free.
  semaphore_.acquire();
  return Permit(this);
}

std::optional<Permits::Permit> Permits::try_acquire() {
  // Returns nullopt without waiting when no slot is free.
  if (!semaphore_.try_acquire()) return std::nullopt;
  return Permit(this);
}

PermitsPtr download_permits(const platform::DiskProvider& disks, const fs::path& path) {
  return std::make_shared<Permits>(download_permit_count(disks, path));
}

// Any failure to create the probe, including a missing folder, gives false. A file already named
// permission_test.txt is truncated and then removed. The result of unlink is ignored.
bool has_write_permission(const fs::path& folder) {
  fs::path probe = folder / "permission_test.txt";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::unlink(probe.c_str());
  ::close(fd);
  return true;
}

// Always succeeds; it only appends two fixed components to base.
LResult<fs::path> game_folder(const fs::path& base) { return base / "TessaryStudios" / "Morrowgale"; }

LResult<std::vector<fs::path>> read_directory(const fs::path& folder) {
  PW_TRY_ASSIGN(auto it, open_listing(folder));
  std::vector<fs::path> entries;
  std::error_code ec;
  // Entries come in the order the listing gives, unsorted, and never include "." or "..".
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) {
    return fail(io_error(IoError::from_error_code(ec), "Could not read entries of directory: " + path_debug(folder)));
  }
  return entries;
}

// Both arguments go into the pattern unescaped, so their regex metacharacters keep their meaning.
// ("variant_manifest", "json") gives ^variant_manifest[^.]+\.json, anchored only at the start, so
// regex_search also accepts longer names that begin with a match.
std::regex file_name_regex(std::string_view prefix, std::string_view extension) {
  std::string pattern = "^";
  pattern += prefix;
  pattern += "[^.]+\\.";
  pattern += extension;
  return std::regex(pattern);
}

Result<fs::path, std::string> install_root_of_variant(const std::vector<pursewarden::GameVariantManifest>& installed,
                                                      std::string_view name) {
  // The first manifest whose variant equals name wins.
  for (const auto& m : installed) {
    if (m.variant == name) return m.install_root;
  }
  return fail(error_message(LauncherError::with_text(LauncherError::Kind::MasterManifestVariantMissing,
                                                     std::string(name))));
}

// A file that is already missing counts as removed. Afterwards only the direct parent is pruned,
// and only when it is empty; higher folders are left alone even if they become empty.
LStatus remove_file_and_prune(const fs::path& path) {
  auto log = utility_log();
  log->trace("Removing file at path: {}", path_debug(path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    auto os_error = IoError::last_os_error();
    auto err = io_error(std::move(os_error), path_text(path));
    log->error("Failed to remove file: {} | {}", path_debug(path), err.debug());
    return fail(std::move(err));
  }

  // A bare file name has no parent folder to prune.
  if (!path.has_parent_path()) return {};
  fs::path parent = path.parent_path();
  auto listing = open_listing(parent);
  if (!listing) {
    // Another removal in the same folder may have pruned it already.
    if (listing.error().io_error().kind() == IoError::Kind::NotFound) return {};
    return fail(std::move(listing).error());
  }
  // A parent folder that still holds any entry is kept.
  if (*listing != fs::directory_iterator()) return {};

  struct stat st {};
  // If the parent cannot be stat'ed, the file removal still counts as success.
  if (::stat(parent.c_str(), &st) != 0) return {};
  log->info("Removing empty directory: {}", path_debug(parent));
  // A folder that is gone or no longer empty is left to whoever changed it.
  if (::rmdir(parent.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    auto os_error = IoError::last_os_error();
    return fail(io_error(std::move(os_error), "Failed to delete empty directory: " + path_debug(parent)));
  }
  return {};
}

}  // namespace tessary
