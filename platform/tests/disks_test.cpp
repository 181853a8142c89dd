/*
 * Tests the Linux disk listing in layers: parse_mountinfo on raw mountinfo text, read_media_kind
 * against a fake sysfs tree, build_disk_list on synthetic mount lines whose mount points exist in
 * a temporary directory, and last the real system_disks. TempDir creates a unique directory and
 * removes it afterwards. FakeSysfs builds block devices under that directory, plus
 * dev/block/<major>:<minor> symlinks to them, through which a device is reached by number. The
 * expected tables follow directly from these fixtures, so changing a fixture means changing its
 * expectations.
 */
#include "platform/disks.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tessary::platform;
using linux_disks::MountEntry;

class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable
    // string. A failure throws, so no test runs without its directory.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "disks_test_XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // Errors go to the error_code overload, so the destructor never throws.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(file) << text;
}

// A small sysfs: rotating sda with partition sda1, solid-state nvme0n1 with
// partition p2, dm-0 without a rotational file, sdb with a garbled one, loop0.
class FakeSysfs {
public:
    FakeSysfs() {
        const fs::path& root = dir_.path();
        write_file(root / "devices/block/sda/queue/rotational", "1\n");
        fs::create_directories(root / "devices/block/sda/sda1");
        write_file(root / "devices/block/nvme0n1/queue/rotational", "0\n");
        fs::create_directories(root / "devices/block/nvme0n1/nvme0n1p2");
        fs::create_directories(root / "devices/virtual/block/dm-0/queue");
        write_file(root / "devices/block/sdb/queue/rotational", "maybe\n");
        write_file(root / "devices/virtual/block/loop0/queue/rotational", "0\n");
        link("8:0", "devices/block/sda");
        link("8:1", "devices/block/sda/sda1");
        link("259:0", "devices/block/nvme0n1");
        link("259:2", "devices/block/nvme0n1/nvme0n1p2");
        link("253:0", "devices/virtual/block/dm-0");
        link("8:16", "devices/block/sdb");
        link("7:0", "devices/virtual/block/loop0");
    }
    const fs::path& root() const { return dir_.path(); }

private:
    void link(const std::string& dev, const std::string& target) {
        fs::create_directories(dir_.path() / "dev/block");
        // Relative targets climb from dev/block back to the root, so the links resolve inside the
        // temporary tree wherever it lies. Example: dev/block/8:1 points to
        // ../../devices/block/sda/sda1.
        fs::create_directory_symlink("../../" + target, dir_.path() / "dev/block" / dev);
    }
    TempDir dir_;
};

TEST(ParseMountinfo, ReadsFieldsOfRealLines) {
    // Covers zero, one and two optional fields, escapes in both mount point and source (\040 for a
    // space, \134 for a backslash, \011 for a tab, as the expectations show) and a last line
    // without a newline.
    const std::string text =
        "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
        "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
        "100 28 8:1 /sub /media/user/My\\040Disk rw,nosuid shared:5 master:2 - vfat /dev/sda1 rw,uid=1000\n"
        "101 28 8:2 / /mnt/back\\134slash\\011tab rw - ext4 /dev/with\\040space rw\n"
        "22 28 0:21 / /proc rw,relatime - proc proc rw";  // no final newline
    const auto entries = linux_disks::parse_mountinfo(text);
    ASSERT_EQ(entries.size(), 5u);

    const MountEntry& a = entries[0];
    EXPECT_EQ(a.mount_id, 36u);
    EXPECT_EQ(a.parent_id, 35u);
    EXPECT_EQ(a.major, 98u);
    EXPECT_EQ(a.minor, 0u);
    EXPECT_EQ(a.root, "/mnt1");
    EXPECT_EQ(a.mount_point, "/mnt2");
    EXPECT_EQ(a.options, "rw,noatime");
    EXPECT_EQ(a.optional_fields, std::vector<std::string>{"master:1"});
    EXPECT_EQ(a.fs_type, "ext3");
    EXPECT_EQ(a.source, "/dev/root");
    EXPECT_EQ(a.super_options, "rw,errors=continue");

    EXPECT_EQ(entries[1].mount_point, "/");
    EXPECT_TRUE(entries[1].optional_fields.empty());
    EXPECT_EQ(entries[1].fs_type, "ext4");

    EXPECT_EQ(entries[2].mount_point, "/media/user/My Disk");
    EXPECT_EQ(entries[2].root, "/sub");
    EXPECT_EQ(entries[2].optional_fields, (std::vector<std::string>{"shared:5", "master:2"}));
    EXPECT_EQ(entries[2].fs_type, "vfat");

    EXPECT_EQ(entries[3].mount_point, "/mnt/back\\slash\ttab");
    EXPECT_EQ(entries[3].source, "/dev/with space");

    EXPECT_EQ(entries[4].fs_type, "proc");
    EXPECT_EQ(entries[4].super_options, "rw");
}

TEST(ParseMountinfo, SkipsMalformedLines) {
    // Each bad line lacks one thing: the '-' separator, a valid major:minor, a numeric id, the
    // source after the type, or everything after the device. The blank line and all of these must
    // be dropped while the last line survives.
    const std::string text =
        "\n"
        "1 2 8:1 / /no-separator rw shared:1 ext4 /dev/sda1 rw\n"
        "1 2 8x1 / /bad-device rw - ext4 /dev/sda1 rw\n"
        "x 2 8:1 / /bad-id rw - ext4 /dev/sda1 rw\n"
        "1 2 8:1 / /no-source rw - ext4\n"
        "1 2 8:1\n"
        "1 2 8:1 / /ok rw - ext4 /dev/sda1 rw\n";
    const auto entries = linux_disks::parse_mountinfo(text);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mount_point, "/ok");
}

TEST(ReadMediaKind, FromFakeSysfs) {
    const FakeSysfs sysfs;
    struct Case {
        unsigned major, minor;
        MediaKind expected;
    };
    // Partitions are expected to take their parent disk's kind, as sda1 and nvme0n1p2 have no
    // queue directory of their own. A missing file, garbled content such as "maybe" and a number
    // with no link all give Unknown.
    const Case cases[] = {
        {8, 0, MediaKind::Rotating},      // whole disk
        {8, 1, MediaKind::Rotating},      // partition: the disk's queue
        {259, 0, MediaKind::SolidState},  // whole disk
        {259, 2, MediaKind::SolidState},  // partition
        {253, 0, MediaKind::Unknown},     // no rotational file
        {8, 16, MediaKind::Unknown},      // unexpected content
        {8, 32, MediaKind::Unknown},      // no such device
    };
    for (const Case& c : cases) {
        EXPECT_EQ(linux_disks::read_media_kind(sysfs.root(), c.major, c.minor), c.expected)
            << c.major << ":" << c.minor;
    }
}

TEST(BuildDiskList, KeepsBlockDevicesLastMountedLongestFirst) {
    const FakeSysfs sysfs;
    const TempDir mounts;
    const fs::path m = mounts.path();
    // "missing" is not created, and its line does not appear among the expected disks.
    for (const char* name : {"a", "a/b", "a b", "proc", "tmp", "loop", "dup", "shadow", "dm"})
        fs::create_directories(m / name);
    const std::string base = m.string();
    auto line = [&](const std::string& dev, const std::string& point, const std::string& type,
                    const std::string& source) {
        // Every line shares ids, root and options; only device, mount point, type and source vary.
        return "1 1 " + dev + " / " + point + " rw shared:1 - " + type + " " + source + " rw\n";
    };
    // The lines cover an overlay root, nested and escaped paths, proc and tmpfs, a loop device,
    // two mounts each on "dup" and "shadow", a mount point that does not exist and a device-mapper
    // disk.
    const std::string text = line("0:40", "/", "overlay", "overlay") +
                             line("8:1", base + "/a", "ext4", "/dev/sda1") +
                             line("259:2", base + "/a/b", "ext4", "/dev/nvme0n1p2") +
                             line("259:0", base + "/a\\040b", "xfs", "/dev/nvme0n1") +
                             line("0:21", base + "/proc", "proc", "proc") +
                             line("0:24", base + "/tmp", "tmpfs", "tmpfs") +
                             line("7:0", base + "/loop", "squashfs", "/dev/loop0") +
                             line("8:1", base + "/dup", "ext4", "/dev/sda1") +
                             line("259:2", base + "/dup", "ext4", "/dev/nvme0n1p2") +
                             line("8:0", base + "/shadow", "ext4", "/dev/sda") +
                             line("0:30", base + "/shadow", "tmpfs", "tmpfs") +
                             line("8:0", base + "/missing", "ext4", "/dev/sda") +
                             line("253:0", base + "/dm", "ext4", "/dev/mapper/root");

    const auto disks = linux_disks::build_disk_list(text, sysfs.root());

    struct Expected {
        fs::path mount_point;
        MediaKind kind;
        std::string device;
    };
    // The overlay root stays with Unknown kind. proc, tmpfs and the loop mount are gone. "dup"
    // shows its later nvme mount, and "shadow" is absent because its last mount is tmpfs. Order is
    // longest mount point first, and the three equal-length names appear in byte order: "a b",
    // "a/b", "dup".
    const std::vector<Expected> expected = {
        {m / "a b", MediaKind::SolidState, "/dev/nvme0n1"},
        {m / "a/b", MediaKind::SolidState, "/dev/nvme0n1p2"},
        {m / "dup", MediaKind::SolidState, "/dev/nvme0n1p2"},
        {m / "dm", MediaKind::Unknown, "/dev/mapper/root"},
        {m / "a", MediaKind::Rotating, "/dev/sda1"},
        {"/", MediaKind::Unknown, "overlay"},
    };
    ASSERT_EQ(disks.size(), expected.size());
    for (std::size_t i = 0; i < disks.size(); ++i) {
        SCOPED_TRACE(disks[i].mount_point.string());
        EXPECT_EQ(disks[i].mount_point, expected[i].mount_point);
        EXPECT_EQ(disks[i].kind, expected[i].kind);
        // unknown_code is expected to be -1 exactly when the kind is Unknown, and 0 otherwise.
        EXPECT_EQ(disks[i].unknown_code, expected[i].kind == MediaKind::Unknown ? -1 : 0);
        EXPECT_EQ(disks[i].device, expected[i].device);
        EXPECT_LE(disks[i].available_space, disks[i].total_space);
    }

    struct statvfs vfs {};
    // "a b" lies on the same filesystem as the temporary directory, so its total must equal
    // f_blocks * f_frsize from statvfs of that directory.
    ASSERT_EQ(::statvfs(m.c_str(), &vfs), 0);
    EXPECT_EQ(disks[0].total_space, static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    EXPECT_GT(disks[0].total_space, 0u);
}

TEST(SystemDisks, ListsExistingMountPointsLongestFirst) {
    const auto disks = system_disks().list_disks();  // may be empty in a container
    for (std::size_t i = 0; i < disks.size(); ++i) {
        const Disk& d = disks[i];
        SCOPED_TRACE(d.mount_point.string());
        EXPECT_TRUE(fs::exists(d.mount_point));
        EXPECT_LE(d.available_space, d.total_space);
        EXPECT_EQ(d.unknown_code, d.kind == MediaKind::Unknown ? -1 : 0);
        // Only the length order is checked here, not the order among equal lengths.
        if (i > 0) {
            EXPECT_GE(disks[i - 1].mount_point.native().size(), d.mount_point.native().size());
        }
    }
}

}  // namespace
