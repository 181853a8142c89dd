#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::platform {

enum class MediaKind { SolidState, Rotating, Unknown };

struct Disk {
    std::filesystem::path mount_point;
    std::uint64_t total_space = 0;
    std::uint64_t available_space = 0;
    MediaKind kind = MediaKind::Unknown;
    std::int64_t unknown_code = -1;  // -1 when kind is Unknown, 0 otherwise
    std::string device;              // e.g. "/dev/nvme0n1p2"

    bool operator==(const Disk&) const = default;
};

// Source of the disk list. Implementations build the list afresh on each call
// and order it so that nested mount points come before the ones holding them.
class DiskProvider {
public:
    virtual ~DiskProvider();
    virtual std::vector<Disk> list_disks() const = 0;
};

// The disks of this machine.
const DiskProvider& system_disks();

// Linux building blocks of system_disks(), exposed for tests.
namespace linux_disks {

// One line of /proc/<pid>/mountinfo, octal escapes (\040 and the like) decoded.
struct MountEntry {
    std::uint64_t mount_id = 0;
    std::uint64_t parent_id = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;
    std::string mount_point;
    std::string options;
    std::vector<std::string> optional_fields;
    std::string fs_type;
    std::string source;
    std::string super_options;
};

// Parses mountinfo text; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Kind of the block device MAJ:MIN from <sysfs_root>/dev/block/MAJ:MIN; a partition
// takes the kind of the device it belongs to. Unknown when it cannot be read.
MediaKind read_media_kind(const std::filesystem::path& sysfs_root, unsigned major, unsigned minor);

// The disk list from mountinfo text: the last mount of each mount point, backed by
// a block device other than a loop device (the root mount is always kept), with
// space from statvfs, longest mount point first.
std::vector<Disk> build_disk_list(std::string_view mountinfo_text,
                                  const std::filesystem::path& sysfs_root);

}  // namespace linux_disks

}  // namespace tessary::platform
