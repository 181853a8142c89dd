/*
 * Decides how many concurrent downloads a target path may run, based on the kind of disk it sits
 * on, and hands those out as semaphore permits. find_disk matches the path against each disk's
 * mount point component by component, falling back to comparing drive letters. get_disk_kind maps
 * the media kind, and permit_count turns that into a count. It also writes DiskKind as JSON and as
 * a debug node, and probes whether a folder is writable.
 */
#include "tessary/disk_permits.hpp"

#include "pursewarden/file.hpp"
#include "pursewarden/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace tessary {

using pursewarden::path_text;

namespace {

// A path text split at '/', without empty and "." parts.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

// Example: "/mnt//games/./x" gives absolute = true with the parts mnt, games, x. "/" gives
// absolute with no parts, and an empty text gives neither. ".." is kept as a part and not
// resolved.
Components components(std::string_view text) {
  Components c;
  c.absolute = !text.empty() && text.front() == '/';
  std::size_t i = 0;
  // The test uses <= so that the text after the last slash is still taken. Setting i to end + 1
  // then passes the size and ends the loop.
  while (i <= text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(i, end - i);
    if (!part.empty() && part != ".") c.parts.push_back(part);
    i = end + 1;
  }
  return c;
}

// Parts are compared whole, so "/mnt/ga" does not lead "/mnt/games". A mount with no parts, such
// as "/", leads every path with the same absoluteness.
bool leads(const Components& mount, const Components& path) {
  if (mount.absolute != path.absolute || mount.parts.size() > path.parts.size()) return false;
  for (std::size_t i = 0; i < mount.parts.size(); ++i) {
    if (mount.parts[i] != path.parts[i]) return false;
  }
  return true;
}

bool starts_with_drive(std::string_view text) {
  // Matches a leading letter and colon such as "C:"; the letter test is passed an unsigned char.
  return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

}  // namespace

DebugNode DiskKind::debug_node() const {
  switch (kind) {
    case Kind::SSD: return DebugNode::atom("SSD");
    case Kind::HDD: return DebugNode::atom("HDD");
    // Only Unknown carries a platform code, rendered as a signed number.
    case Kind::Unknown: return DebugNode::structure("Unknown").field("code", DebugNode::signed_number(code));
  }
  // Reached only for a kind value outside the enumerators.
  return DebugNode::atom("Unknown");
}

namespace json {

void write(pursewarden::json::Writer& w, const DiskKind& v) {
  w.begin_object().key("type");
  switch (v.kind) {
    case DiskKind::Kind::SSD: w.value("SSD"); break;
    case DiskKind::Kind::HDD: w.value("HDD"); break;
    // Example output: {"type":"Unknown","code":5}; the SSD and HDD kinds carry only "type".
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

Result<platform::Disk, std::string> find_disk(const std::vector<platform::Disk>& disks, const fs::path& path) {
  std::string text = path_text(path);
  Components wanted = components(text);
  bool drive = starts_with_drive(text);
  // The first matching disk in list order wins, not the longest mount point, so a "/" mount listed
  // before "/mnt" would claim every absolute path.
  for (const auto& disk : disks) {
    std::string mount = path_text(disk.mount_point);
    if (leads(components(mount), wanted)) return disk;
    // The drive-letter fallback compares the first two characters exactly, so it is
    // case-sensitive.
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
  // Reached only for a media kind value outside the enumerators.
  return DiskKind::unknown(disk->unknown_code);
}

std::ptrdiff_t permit_count(const Result<DiskKind, std::string>& kind) {
  // When the disk lookup fails the path gets the same 4 permits as an SSD. HDD and Unknown disks
  // get 1.
  if (!kind) return 4;
  return kind->kind == DiskKind::Kind::SSD ? 4 : 1;
}

std::ptrdiff_t download_permit_count(const platform::DiskProvider& disks, const fs::path& path) {
  return permit_count(get_disk_kind(disks, path));
}

Permits::Permit& Permits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    // This ticket's own permit is released first, then it takes over the other's owner, and the
    // source is cleared so the permit is returned once.
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void Permits::Permit::release() {
  if (owner_) {
    // Returns one unit to the semaphore; clearing owner_ makes a second release do nothing.
    owner_->semaphore_.release();
    owner_ = nullptr;
  }
}

Permits::Permit Permits::acquire() {
  // Blocks until a unit is free.
  semaphore_.acquire();
  return Permit(this);
}

std::optional<Permits::Permit> Permits::try_acquire() {
  // Returns immediately with nullopt when no unit is free.
  if (!semaphore_.try_acquire()) return std::nullopt;
  return Permit(this);
}

PermitsPtr download_permits(const platform::DiskProvider& disks, const fs::path& path) {
  // The semaphore starts with the disk-based count.
  return std::make_shared<Permits>(download_permit_count(disks, path));
}

bool has_write_permission(const fs::path& folder) {
  // A name of the launcher's own, created exclusively: whatever is in the folder already (a
  // user's file, a link) is never opened, changed or deleted.
  auto probe = pursewarden::create_temp_beside(folder / "tessary-write-probe");
  // Failing to create the probe is taken as having no write permission.
  if (!probe) return false;
  // Only the file the probe made goes; a name that was taken over in between stays.
  struct stat made {}, named {};
  if (::fstat(probe->fd.get(), &made) == 0 && ::lstat(probe->path.c_str(), &named) == 0 &&
      made.st_dev == named.st_dev && made.st_ino == named.st_ino)
    ::unlink(probe->path.c_str());
  // Reports true once the probe was created, whether or not it was unlinked.
  return true;
}

}  // namespace tessary
