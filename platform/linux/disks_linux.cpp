/*
 * Builds the disk list from the kernel's mount table. Mountinfo text is split into lines and
 * fields, and each mount is tied to a block device through sysfs, or through a stat of its source
 * when its device number is anonymous. Mounts that are hidden, lack a block device or sit on a
 * loop device are dropped, except the root mount. Space comes from statvfs and the media kind from
 * the disk's rotational flag, and the list is sorted longest mount point first. LinuxDiskProvider
 * feeds the live /proc/self/mountinfo and /sys through the same functions tests call with their
 * own text and tree.
 */
#include "platform/disks.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace tessary::platform {

namespace fs = std::filesystem;

DiskProvider::~DiskProvider() = default;

namespace {

// Mounts whose block device has this major are dropped as loop devices, unless they are the root
// mount.
constexpr unsigned loop_major = 7;

class LinuxDiskProvider final : public DiskProvider {
public:
    std::vector<Disk> list_disks() const override {
        // The table is read whole on every call, so the list follows mounts made since the last
        // call; a file that cannot be opened gives an empty list.
        std::ifstream in("/proc/self/mountinfo", std::ios::binary);
        if (!in) return {};
        std::ostringstream text;
        text << in.rdbuf();
        return linux_disks::build_disk_list(text.str(), "/sys");
    }
};

}  // namespace

const DiskProvider& system_disks() {
    static const LinuxDiskProvider provider;
    return provider;
}

namespace linux_disks {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by three octal digits is decoded, and i + 3 < size makes sure
        // all three exist. Example: "a\040b" gives "a b", since 0*64 + 4*8 + 0 = 32.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
            is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            // Three octal digits reach 511, so values above 0xFF, which do not fit a byte, are
            // copied as plain text.
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

template <typename T>
bool parse_number(std::string_view text, T& value) {
    // True only when the whole text is one number, so "12x", or "-1" for an unsigned type, fails.
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Splits on single spaces: two spaces in a row give an empty field, and an empty line gives one
// empty field, which the caller's field count then rejects.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = line.find(' ', start);
        if (space == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, space - start));
        start = space + 1;
    }
}

// Example: "36 35 98:0 /mnt1 /mnt2 rw master:1 - ext3 /dev/root rw" has its "-" at index 7, so
// fs_type is field 8, source field 9 and super_options field 10.
std::optional<MountEntry> parse_line(std::string_view line) {
    const auto fields = split_spaces(line);
    // Six fixed fields, the "-" and the two fields after it make nine, the least a usable line
    // has.
    if (fields.size() < 9) return std::nullopt;

    MountEntry e;
    if (!parse_number(fields[0], e.mount_id) || !parse_number(fields[1], e.parent_id)) return std::nullopt;
    const std::string_view dev = fields[2];
    const std::size_t colon = dev.find(':');
    if (colon == std::string_view::npos || !parse_number(dev.substr(0, colon), e.major) ||
        !parse_number(dev.substr(colon + 1), e.minor))
        return std::nullopt;
    e.root = unescape(fields[3]);
    e.mount_point = unescape(fields[4]);
    e.options = std::string(fields[5]);

    std::size_t i = 6;
    for (; i < fields.size() && fields[i] != "-"; ++i) e.optional_fields.emplace_back(fields[i]);
    // A missing separator, or fewer than two fields after it, makes the line malformed.
    if (i == fields.size() || fields.size() - i < 3) return std::nullopt;
    e.fs_type = unescape(fields[i + 1]);
    e.source = unescape(fields[i + 2]);
    if (i + 3 < fields.size()) e.super_options = std::string(fields[i + 3]);
    if (e.mount_point.empty() || e.mount_point.front() != '/') return std::nullopt;
    return e;
}

fs::path block_dev_path(const fs::path& sysfs_root, unsigned major, unsigned minor) {
    return sysfs_root / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
}

bool is_block_device(const fs::path& sysfs_root, unsigned major, unsigned minor) {
    std::error_code ec;
    return fs::exists(block_dev_path(sysfs_root, major, minor), ec);
}

struct DevId {
    unsigned major;
    unsigned minor;
};

std::optional<DevId> block_device_of(const MountEntry& e, const fs::path& sysfs_root) {
    // A nonzero major is taken as the real device number and must be listed in sysfs; the source
    // is not tried then.
    if (e.major != 0) {
        if (is_block_device(sysfs_root, e.major, e.minor)) return DevId{e.major, e.minor};
        return std::nullopt;
    }
    // btrfs reports an anonymous device number; its source still names the block device.
    if (!e.source.empty() && e.source.front() == '/') {
        struct stat st {};
        // Only a source naming a block device node helps; its number comes from st_rdev and must
        // also appear in sysfs.
        if (::stat(e.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            const DevId id{major(st.st_rdev), minor(st.st_rdev)};
            if (is_block_device(sysfs_root, id.major, id.minor)) return id;
        }
    }
    return std::nullopt;
}

std::optional<std::string> read_first_line(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
        line.pop_back();
    return line;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> entries;
    std::size_t start = 0;
    // The last line may lack a newline; a trailing newline adds no empty entry, since start then
    // equals the size.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (auto e = parse_line(text.substr(start, end - start))) entries.push_back(std::move(*e));
        start = end + 1;
    }
    return entries;
}

MediaKind read_media_kind(const fs::path& sysfs_root, unsigned major, unsigned minor) {
    std::error_code ec;
    // canonical follows the dev/block/MAJ:MIN link into the device tree, so a partition's parent
    // folder is its whole disk; a missing entry gives Unknown.
    const fs::path device = fs::canonical(block_dev_path(sysfs_root, major, minor), ec);
    if (ec) return MediaKind::Unknown;
    // A partition has no queue of its own; its disk is the parent folder.
    const fs::path queue_owner = fs::is_directory(device / "queue", ec) ? device : device.parent_path();
    const auto value = read_first_line(queue_owner / "queue" / "rotational");
    if (value == "0") return MediaKind::SolidState;
    if (value == "1") return MediaKind::Rotating;
    return MediaKind::Unknown;
}

std::vector<Disk> build_disk_list(std::string_view mountinfo_text, const fs::path& sysfs_root) {
    const auto entries = parse_mountinfo(mountinfo_text);

    // A later mount on the same point hides the earlier ones.
    std::unordered_map<std::string, std::size_t> last;
    // Each mount point maps to the index of its last entry, so only that entry passes the check
    // below; two mounts on /mnt keep the second.
    for (std::size_t i = 0; i < entries.size(); ++i) last[entries[i].mount_point] = i;

    std::vector<Disk> disks;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MountEntry& e = entries[i];
        if (last[e.mount_point] != i) continue;

        const bool is_root = e.mount_point == "/";
        const auto dev = block_device_of(e, sysfs_root);
        if (!is_root && (!dev || dev->major == loop_major)) continue;

        struct statvfs vfs {};
        // A mount point statvfs cannot read is dropped, the root mount included.
        if (::statvfs(e.mount_point.c_str(), &vfs) != 0) continue;
        // f_blocks and f_bavail count f_frsize units, with f_bsize used when that is 0. Example:
        // 1000 blocks of 4096 bytes give 4,096,000 bytes.
        const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;

        Disk d;
        d.mount_point = e.mount_point;
        d.total_space = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
        d.available_space = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
        d.kind = dev ? read_media_kind(sysfs_root, dev->major, dev->minor) : MediaKind::Unknown;
        d.unknown_code = d.kind == MediaKind::Unknown ? -1 : 0;
        d.device = e.source;
        disks.push_back(std::move(d));
    }

    // Nested mount points first, so the first component-wise match is the right disk.
    std::sort(disks.begin(), disks.end(), [](const Disk& a, const Disk& b) {
        const auto& x = a.mount_point.native();
        const auto& y = b.mount_point.native();
        // A nested path is always longer than the one holding it, so longer first puts it ahead;
        // equal lengths go in byte order. Example: /home/user, /boot, /home, /.
        if (x.size() != y.size()) return x.size() > y.size();
        return x < y;
    });
    return disks;
}

}  // namespace linux_disks

}  // namespace tessary::platform
