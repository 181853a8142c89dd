/*
 * Tests for the launcher's utility helpers. They cover disk lookup by mount point, disk kind and
 * the download permit count that follows from it, and the move-only permit handle. They also cover
 * the write-permission probe, game-folder and install-root lookups, the file-name pattern,
 * directory listing, and removing a file while pruning its emptied parent. Fixtures live in
 * temporary directories. The removal tests also check log lines captured under the utility target.
 */
#include "tessary/utility.hpp"

#include "pursewarden/log.hpp"

#include "fixed_disks.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <stdlib.h>

using namespace tessary;
using platform::Disk;
using platform::MediaKind;

namespace {

using tessary::testing::TempDir;

// Creates missing parent folders, then writes `content`, replacing any existing file.
void touch(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// Other Disk fields keep their defaults.
Disk disk(const char* mount, MediaKind kind, std::int64_t code = 0) {
  Disk d;
  d.mount_point = mount;
  d.kind = kind;
  d.unknown_code = code;
  return d;
}

constexpr const char* utility_target = "tessary_launcher_lib::utility";

}  // namespace

TEST(DiskKindJson, TaggedUnderType) {
  EXPECT_EQ(json::to_compact(DiskKind::ssd()), R"({"type":"SSD"})");
  EXPECT_EQ(json::to_compact(DiskKind::hdd()), R"({"type":"HDD"})");
  // Only the Unknown kind carries a code, and negative codes are kept as they are.
  EXPECT_EQ(json::to_compact(DiskKind::unknown(-1)), R"({"type":"Unknown","code":-1})");
  EXPECT_EQ(json::to_compact(DiskKind::unknown(7)), R"({"type":"Unknown","code":7})");
}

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
  // Stands in for the null disk list in the "empty list" case.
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
  EXPECT_EQ(miss.error(), "Could not find disk information for path: g\xEF\xBF\xBD");
}

// Solid-state disks give 4 permits, and rotating or unknown disks give 1. A path on no listed disk
// has no kind, yet still gets 4 permits.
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
    for (std::ptrdiff_t i = 0; i < c.permits; ++i) {
      auto p = permits->try_acquire();
      ASSERT_TRUE(p.has_value());
      held.push_back(std::move(*p));
    }
    // With every permit held, one more attempt fails. Dropping one permit frees a slot again.
    EXPECT_FALSE(permits->try_acquire().has_value());
    held.pop_back();
    EXPECT_TRUE(permits->try_acquire().has_value());
  }
}

// A single permit makes each acquire observable as a full pool.
TEST(Permits, PermitReleasesOnceAcrossMoves) {
  Permits permits(1);
  Permits::Permit a = permits.acquire();
  Permits::Permit b = std::move(a);
  EXPECT_FALSE(a.held());
  EXPECT_TRUE(b.held());
  EXPECT_FALSE(permits.try_acquire().has_value());
  // a was emptied by the earlier move, so nothing is released and b's hold passes to a.
  a = std::move(b);  // moving into an empty permit releases nothing
  EXPECT_FALSE(permits.try_acquire().has_value());
  a.release();
  a.release();  // a second release is a no-op
  auto c = permits.try_acquire();
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(permits.try_acquire().has_value());
  Permits::Permit d;
  d = std::move(*c);
  // Assigning an empty permit releases d's hold, which frees the pool's only slot.
  d = Permits::Permit();  // assigning over a held permit releases it
  EXPECT_TRUE(permits.try_acquire().has_value());
}

TEST(WritePermission, ProbeFile) {
  TempDir dir;
  // The probe file already exists here. The check must still succeed and leave no file of that
  // name.
  touch(dir.path() / "permission_test.txt", "keep me?");
  EXPECT_TRUE(has_write_permission(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "permission_test.txt"));
  // A missing folder and a regular file both report no permission.
  EXPECT_FALSE(has_write_permission(dir.path() / "missing"));
  touch(dir.path() / "file");
  EXPECT_FALSE(has_write_permission(dir.path() / "file"));
  // Skipped for root, which can write despite the permission bits. owner_all is restored so the
  // temp folder can be removed.
  if (::geteuid() != 0) {
    fs::create_directory(dir.path() / "ro");
    fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(has_write_permission(dir.path() / "ro"));
    fs::permissions(dir.path() / "ro", fs::perms::owner_all);
  }
}

TEST(SmallHelpers, GameFolderAndInstallRoot) {
  EXPECT_EQ(*game_folder("/games"), fs::path("/games/TessaryStudios/Morrowgale"));

  std::vector<pursewarden::GameVariantManifest> installed(2);
  installed[0].variant = "release";
  installed[0].install_root = "/a";
  installed[1].variant = "release";
  installed[1].install_root = "/b";
  // Two records share the variant name and the first one wins. The lookup is case-sensitive, so
  // "Release" misses.
  EXPECT_EQ(*install_root_of_variant(installed, "release"), fs::path("/a"));
  auto missing = install_root_of_variant(installed, "Release");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "could not find variant 'Release' in master manifest");
}

TEST(SmallHelpers, FileNameRegexSearchesFromTheStart) {
  // The search is not anchored at the end, so trailing text after the extension still matches. A
  // dotted variant name, a missing _<name> part or a leading character before the prefix does not.
  auto re = file_name_regex("variant_manifest", "json");
  struct Case {
    const char* name;
    bool match;
  } cases[] = {
      {"variant_manifest_release.json", true},   {"variant_manifest_release.json.bak", true},
      {"variant_manifest_release.jsonx", true},  {"variant_manifest.json", false},
      {"variant_manifest_a.b.json", false},      {"x_variant_manifest_release.json", false},
      {".variant_manifest_release.json.1.0.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(std::regex_search(c.name, re), c.match) << c.name;
}

TEST(SmallHelpers, ReadDirectory) {
  TempDir dir;
  touch(dir.path() / "a");
  touch(dir.path() / "sub" / "b");
  auto entries = read_directory(dir.path());
  ASSERT_TRUE(entries.has_value());
  // The listing order is unspecified, hence the sort. Only direct children are listed, and sub/b
  // does not appear.
  std::sort(entries->begin(), entries->end());
  EXPECT_EQ(*entries, (std::vector<fs::path>{dir.path() / "a", dir.path() / "sub"}));

  auto missing = read_directory(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), LauncherError::Kind::IOError);
  EXPECT_EQ(missing.error().io_error().kind(), IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().context(),
            "Could not read entries of directory: " + pursewarden::path_debug(dir.path() / "missing"));
}

TEST(RemoveFileAndPrune, Cases) {
  struct Case {
    const char* name;
    std::vector<const char*> files;    // created below the root before the call
    std::vector<const char*> folders;  // created below the root before the call
    const char* target;
    bool ok;
    std::vector<const char*> gone;     // must not exist afterwards
    std::vector<const char*> present;  // must exist afterwards
    bool pruned;                       // "Removing empty directory" logged
  } cases[] = {
      {"missing file, folder with other files", {"g/d/other"}, {}, "g/d/missing", true, {}, {"g/d", "g/d/other"}, false},
      {"missing file, empty folder", {}, {"g/d"}, "g/d/missing", true, {"g/d"}, {"g"}, true},
      {"last file prunes parent only", {"g/d/last"}, {}, "g/d/last", true, {"g/d/last", "g/d"}, {"g"}, true},
      {"parent keeps other files", {"g/d/a", "g/d/b"}, {}, "g/d/a", true, {"g/d/a"}, {"g/d/b", "g/d"}, false},
      {"parent keeps a sub-folder", {"g/d/a"}, {"g/d/sub"}, "g/d/a", true, {"g/d/a"}, {"g/d/sub"}, false},
      // Another removal pruned the folder first.
      {"folder missing", {}, {"g"}, "g/d/missing", true, {}, {"g"}, false},
      {"target is a folder", {"g/d/x"}, {}, "g/d", false, {}, {"g/d/x"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (auto f : c.files) touch(dir.path() / f);
    for (auto f : c.folders) fs::create_directories(dir.path() / f);
    pursewarden::log::ScopedCapture log;
    fs::path target = dir.path() / c.target;

    auto r = remove_file_and_prune(target);

    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    for (auto g : c.gone) EXPECT_FALSE(fs::exists(dir.path() / g)) << g;
    for (auto p : c.present) EXPECT_TRUE(fs::exists(dir.path() / p)) << p;
    auto lines = log.messages(utility_target);
    // The removal message is always logged first, even when the call fails.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Removing file at path: " + pursewarden::path_debug(target));
    EXPECT_EQ(log.contains("Removing empty directory: " + pursewarden::path_debug(target.parent_path())), c.pruned);
  }
}

TEST(RemoveFileAndPrune, ErrorTexts) {
  TempDir dir;
  touch(dir.path() / "d" / "x");
  pursewarden::log::ScopedCapture log;

  auto folder = remove_file_and_prune(dir.path() / "d");
  ASSERT_FALSE(folder.has_value());
  // The error context is the plain path text, while the log line uses the debug form plus the
  // error's debug text.
  EXPECT_EQ(folder.error().context(), pursewarden::path_text(dir.path() / "d"));
  EXPECT_TRUE(log.contains("Failed to remove file: " + pursewarden::path_debug(dir.path() / "d") + " | " +
                           folder.error().debug()));

  // A path below a file is no missing file: its removal fails.
  touch(dir.path() / "file");
  // A missing path under a regular file fails with NotADirectory instead of counting as already
  // removed.
  auto below_file = remove_file_and_prune(dir.path() / "file" / "f");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error().io_error().kind(), pursewarden::IoError::Kind::NotADirectory);
}

TEST(RemoveFileAndPrune, ParallelRemovalsInOneFolderAllSucceed) {
  // Repeated rounds exercise several thread interleavings. In each round eight threads remove
  // files from one folder, and any of them may try to prune it.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    constexpr int n = 8;
    for (int i = 0; i < n; ++i) touch(dir.path() / "d" / std::to_string(i));
    std::atomic<int> failed{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
          if (!remove_file_and_prune(dir.path() / "d" / std::to_string(i))) ++failed;
        });
    }
    EXPECT_EQ(failed.load(), 0);
    // Every removal succeeds even when another thread has already pruned the folder, and the
    // folder is gone at the end.
    EXPECT_FALSE(fs::exists(dir.path() / "d"));
  }
}
