#pragma once
// The kind of the disk that holds a path, the transfer permits it allows and the write-permission probe.
#include "platform/disks.hpp"
#include "pursewarden/json.hpp"
#include "tessary/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

namespace tessary {

// The kind of the disk that holds a path.
struct DiskKind {
  enum class Kind { SSD, HDD, Unknown };
  Kind kind = Kind::Unknown;
  std::int64_t code = -1;  // Unknown only

  static DiskKind ssd() { return {Kind::SSD, 0}; }
  static DiskKind hdd() { return {Kind::HDD, 0}; }
  static DiskKind unknown(std::int64_t code) { return {Kind::Unknown, code}; }

  friend bool operator==(const DiskKind&, const DiskKind&) = default;
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().render(); }
};

namespace json {
// {"type":"SSD"}, {"type":"HDD"}, {"type":"Unknown","code":-1}
void write(pursewarden::json::Writer& w, const DiskKind& v);
std::string to_compact(const DiskKind& v);
}  // namespace json

// The first disk of the list whose mount point leads the path, component by component;
// otherwise "Could not find disk information for path: {}". The drive-letter rule (first
// two bytes equal) applies only when both texts start with a letter and a colon.
Result<platform::Disk, std::string> find_disk(const std::vector<platform::Disk>& disks, const fs::path& path);

// The kind of the disk that holds the path, from a fresh disk list.
Result<DiskKind, std::string> get_disk_kind(const platform::DiskProvider& disks, const fs::path& path);

// Permits for parallel transfers: 4 on a solid-state disk or when no disk is found, 1 otherwise.
std::ptrdiff_t permit_count(const Result<DiskKind, std::string>& kind);
std::ptrdiff_t download_permit_count(const platform::DiskProvider& disks, const fs::path& path);

// A counting semaphore shared by the workers of one transfer phase.
class Permits {
 public:
  // Holds one permit until it ends.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool held() const { return owner_ != nullptr; }
    void release();

   private:
    friend class Permits;
    explicit Permit(Permits* owner) : owner_(owner) {}
    Permits* owner_ = nullptr;
  };

  explicit Permits(std::ptrdiff_t count) : semaphore_(count), count_(count) {}
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  // Blocks until a permit is free.
  Permit acquire();
  // A permit when one is free now, else none.
  std::optional<Permit> try_acquire();
  // The number of permits the semaphore was made with.
  std::ptrdiff_t count() const { return count_; }

 private:
  std::counting_semaphore<> semaphore_;
  std::ptrdiff_t count_;
};

using PermitsPtr = std::shared_ptr<Permits>;

// A new transfer semaphore sized by the disk that holds the path.
PermitsPtr download_permits(const platform::DiskProvider& disks, const fs::path& path);

// The disk permits of a phase whose staged fetches receive and decode apart: every write of a
// file's bytes holds one of `disk`, and every staging file holds one of `staging` (twice as
// many: one being received and one being finished, per disk permit) until it is decoded and
// gone. So no more files are written at once than there are disk permits, and no more than
// twice as many staging files exist. Take a staging permit before a disk permit, never the
// reverse.
struct DiskWrites {
  explicit DiskWrites(PermitsPtr disk_permits)
      : disk(std::move(disk_permits)), staging(std::make_shared<Permits>(2 * disk->count())) {}

  PermitsPtr disk;
  PermitsPtr staging;
};

using DiskWritesPtr = std::shared_ptr<const DiskWrites>;

// Whether a file can be made in the folder: creates a probe of the launcher's own naming
// (".tessary-write-probe.<pid>.<n>.tmp", never an existing entry) and deletes it again; never fails.
bool has_write_permission(const fs::path& folder);

}  // namespace tessary
