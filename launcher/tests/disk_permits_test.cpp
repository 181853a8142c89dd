/*
 * Tests disk lookup, download permits and the write probe against fixed disk lists. A path is
 * mapped to the first disk whose mount point is a component-wise prefix of it, and that disk's
 * kind sets how many download permits can be held at once. Permits are movable handles that give
 * back their slot exactly once. The write-permission probe must answer for a folder without
 * touching anything already in it.
 */
#include "tessary/disk_permits.hpp"

#include "fixed_disks.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include <unistd.h>

using namespace tessary;
using platform::Disk;
using platform::MediaKind;

namespace {

using tessary::testing::TempDir;

// Parent folders are created first, because the ofstream cannot open a file in a missing folder
// and would then write nothing.
void touch(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// `code` is set only for the Unknown disk below, where it shows up as the code in the serialized
// kind.
Disk disk(const char* mount, MediaKind kind, std::int64_t code = 0) {
  Disk d;
  d.mount_point = mount;
  d.kind = kind;
  d.unknown_code = code;
  return d;
}

}  // namespace

// Unknown carries its code next to the type tag, while SSD and HDD serialize the tag alone.
TEST(DiskKindJson, TaggedUnderType) {
  EXPECT_EQ(json::to_compact(DiskKind::ssd()), R"({"type":"SSD"})");
  EXPECT_EQ(json::to_compact(DiskKind::hdd()), R"({"type":"HDD"})");
  EXPECT_EQ(json::to_compact(DiskKind::unknown(-1)), R"({"type":"Unknown","code":-1})");
  EXPECT_EQ(json::to_compact(DiskKind::unknown(7)), R"({"type":"Unknown","code":7})");
}

// A mount point must match whole path components, so /database does not fall under /data. The list
// is scanned in order and the first match wins even if a later one is longer. The path is
// normalized before matching, so "/mnt//games/./x" matches "/mnt/games/".
TEST(FindDisk, MountPointsLeadComponentWise) {
  const std::vector<Disk> nested_first = {disk("/data", MediaKind::SolidState), disk("/boot", MediaKind::Rotating),
                                          disk("/", MediaKind::Rotating)};
  const std::vector<Disk> root_first = {disk("/", MediaKind::Rotating), disk("/data/mount", MediaKind::SolidState)};
  const std::vector<Disk> trailing = {disk("/mnt/games/", MediaKind::SolidState), disk("/", MediaKind::Rotating)};
  const std::vector<Disk> drives = {disk("C:\\", MediaKind::SolidState)};
  struct Case {
    const char* name;
    const std::vector<Disk>* disks;
    std::string path;
    const char* mount;  // nullptr: no disk
  } cases[] = {
      {"nested mount", &nested_first, "/data/games/Morrowgale", "/data"},
      {"mount point itself", &nested_first, "/data", "/data"},
      {"text prefix is not a component prefix", &nested_first, "/database/x", "/"},
      {"no two-byte rule without drive letters", &nested_first, "/bin/x", "/"},
      {"first match wins, not the longest", &root_first, "/data/mount/game", "/"},
      {"trailing slash and doubled slashes", &trailing, "/mnt//games/./x", "/mnt/games/"},
      {"relative path", &nested_first, "Games", nullptr},
      {"empty list", nullptr, "/x", nullptr},
      {"drive letter and colon", &drives, "C:\\Games\\Morrowgale", "C:\\"},
      {"other drive letter", &drives, "D:\\Games", nullptr},
  };
  const std::vector<Disk> none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = find_disk(c.disks ? *c.disks : none, c.path);
    if (c.mount) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->mount_point, fs::path(c.mount));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "Could not find disk information for path: " + c.path);
    }
  }
  // A path that is not valid UTF-8 is looked up by its lossy text.
  auto r = find_disk({disk("/", MediaKind::Rotating)}, fs::path("/g\xff"));
  EXPECT_TRUE(r.has_value());
  auto miss = find_disk({}, fs::path("g\xff"));
  ASSERT_FALSE(miss.has_value());
  // The invalid byte comes back as the UTF-8 replacement character in the error text.
  EXPECT_EQ(miss.error(), "Could not find disk information for path: g\xEF\xBF\xBD");
}

// A path on an SSD gets 4 permits, and a path on a rotating or unknown disk gets 1. A path on no
// listed disk has no kind but still gets 4.
TEST(DiskKindAndPermits, FollowTheInjectedDiskList) {
  const tessary::testing::FixedDiskProvider provider({disk("/ssd", MediaKind::SolidState), disk("/hdd", MediaKind::Rotating),
                                              disk("/odd", MediaKind::Unknown, -1)});
  struct Case {
    const char* path;
    std::optional<DiskKind> kind;
    std::ptrdiff_t permits;
  } cases[] = {
      {"/ssd/games", DiskKind::ssd(), 4},
      {"/hdd/games", DiskKind::hdd(), 1},
      {"/odd/games", DiskKind::unknown(-1), 1},
      {"/gone/games", std::nullopt, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto kind = get_disk_kind(provider, c.path);
    EXPECT_EQ(kind.has_value(), c.kind.has_value());
    if (c.kind && kind) {
      EXPECT_EQ(*kind, *c.kind);
    }
    auto permits = download_permits(provider, c.path);
    ASSERT_TRUE(permits);
    EXPECT_EQ(permits->count(), c.permits);
    // Exactly that many can be held at once.
    std::vector<Permits::Permit> held;
    // Holds every permit, checks that one more is refused, then drops one to show its slot
    // returns. For the HDD, one acquire succeeds, the next fails, and after pop_back try_acquire
    // succeeds again.
    for (std::ptrdiff_t i = 0; i < c.permits; ++i) {
      auto p = permits->try_acquire();
      ASSERT_TRUE(p.has_value());
      held.push_back(std::move(*p));
    }
    EXPECT_FALSE(permits->try_acquire().has_value());
    held.pop_back();
    EXPECT_TRUE(permits->try_acquire().has_value());
  }
}

// A moved-from permit no longer holds the slot, so with a count of 1 the slot frees only when the
// last holder releases it or is overwritten. Two release() calls give back one slot.
TEST(Permits, PermitReleasesOnceAcrossMoves) {
  Permits permits(1);
  Permits::Permit a = permits.acquire();
  Permits::Permit b = std::move(a);
  EXPECT_FALSE(a.held());
  EXPECT_TRUE(b.held());
  EXPECT_FALSE(permits.try_acquire().has_value());
  a = std::move(b);  // moving into an empty permit releases nothing
  EXPECT_FALSE(permits.try_acquire().has_value());
  a.release();
  a.release();  // a second release is a no-op
  auto c = permits.try_acquire();
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(permits.try_acquire().has_value());
  Permits::Permit d;
  d = std::move(*c);
  d = Permits::Permit();  // assigning over a held permit releases it
  EXPECT_TRUE(permits.try_acquire().has_value());
}

// Every entry of a folder: its name with its content, or "-> target" for a link.
std::map<std::string, std::string> entries(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // A link's target is recorded with read_symlink and never opened, so a dangling link is still
    // listed and a target's content is never read through the link.
    if (e.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(e.path()).string();
    } else {
      std::ifstream in(e.path());
      out[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// The probe never opens, changes or deletes what the folder holds, whatever its name, and
// leaves nothing of its own behind.
TEST(WritePermission, TheProbeLeavesEveryEntryAsItWas) {
  TempDir dir, elsewhere;
  const fs::path folder = dir.path() / "games";
  touch(elsewhere.path() / "target", "the link's target");
  const std::string pid = std::to_string(::getpid());
  const struct {
    std::string folder_entry;  // a file, or a link to `link_to`
    std::optional<fs::path> link_to;
  } cases[] = {
      {"permission_test.txt", std::nullopt},
      {"permission_test.txt", elsewhere.path() / "target"},
      {"permission_test.txt", elsewhere.path() / "missing"},
      {".tessary-write-probe." + pid + ".0.tmp", elsewhere.path() / "target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder_entry + (c.link_to ? " -> " + c.link_to->string() : ""));
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.link_to) fs::create_symlink(*c.link_to, folder / c.folder_entry);
    else touch(folder / c.folder_entry, "a player's own file");
    // Names this process's probe could take next for a while.
    for (int i = 1; i < 64; ++i) touch(folder / (".tessary-write-probe." + pid + "." + std::to_string(i) + ".tmp"), "mine");
    // The snapshot includes the planted file or link and the 63 probe-style names. The comparison
    // after the probe fails if any of them changed or a new entry was left behind.
    const auto before = entries(folder);

    EXPECT_TRUE(has_write_permission(folder));
    EXPECT_EQ(entries(folder), before);
    EXPECT_EQ(entries(elsewhere.path()), (std::map<std::string, std::string>{{"target", "the link's target"}}));
  }
}

// An existing empty folder passes and stays empty, while a missing path or a regular file fails.
TEST(WritePermission, ProbeFile) {
  TempDir dir;
  EXPECT_TRUE(has_write_permission(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(has_write_permission(dir.path() / "missing"));
  touch(dir.path() / "file");
  EXPECT_FALSE(has_write_permission(dir.path() / "file"));
  // Root ignores permission bits, so the read-only check runs only for other users. Full access is
  // restored afterwards so the temporary folder can be removed.
  if (::geteuid() != 0) {
    fs::create_directory(dir.path() / "ro");
    fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(has_write_permission(dir.path() / "ro"));
    fs::permissions(dir.path() / "ro", fs::perms::owner_all);
  }
}

