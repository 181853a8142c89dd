/*
 * Tests verify_variant_files on a real install built in a temporary folder. Install writes three
 * game files, builds a manifest with checksums through the version builder, and prepares a record
 * with the published version; the record is written only by the function under test. Each test
 * then damages the files or the record and calls the function in Metadata or Full mode. It checks
 * the returned report, the state and manifest left in the record, the manifest written to disk,
 * and the log lines under the game_variant target.
 */
#include "tessary/verify.hpp"

#include "patch_maker.hpp"
#include "pursewarden/builder.hpp"
#include "log_capture.hpp"
#include "tessary/variants.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessary {
namespace {

using pursewarden::BuildMode;
using pursewarden::GameVariantManifest;
using pursewarden::ItemDiffType;
using pursewarden::path_debug;
using pursewarden::VersionState;
using testing::read_file;
using testing::write_file;

constexpr std::string_view kTarget = "tessary_launcher_lib::patcher::game_variant";

// An installed variant in a temporary folder: three game files, the record of the variant
// whose manifest (with checksums) matches them, and an application data folder.
struct Install {
  // root is the temporary top folder; app_dir receives the manifest file, and folder is the
  // install root holding the game files.
  fs::path root, app_dir, folder;
  GameVariantManifest record;

  Install() {
    // mkdtemp needs a template ending in XXXXXX and fills it in place; a failure throws, so no
    // test runs without its folder.
    std::string tmpl = (fs::temp_directory_path() / "verify_test_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root = tmpl;
    app_dir = root / "app";
    folder = root / "games" / "TessaryStudios" / "Morrowgale";
    fs::create_directories(app_dir);
    put("Morrowgale.exe", "exe bytes");
    put("data/level1.dat", "level one");
    put("data/sub/level2.dat", "level two, deeper");

    // A Full build computes a checksum for every file, which is what lets Full verification detect
    // the same-size, same-time change.
    auto builder = pursewarden::VersionBuilder::create(folder, folder);
    if (!builder) throw std::runtime_error(builder.error().text());
    auto manifest = builder->build_manifest(BuildMode::Full);
    if (!manifest) throw std::runtime_error(manifest.error().text());
    record.install_root = folder;
    record.variant = "release";
    record.current_version = *Version::parse("1.2.3");
    record.manifest = *manifest;
    // As read from JSON: the published version, no roots.
    record.manifest.version = record.current_version;
    record.manifest.game_root.clear();
    record.manifest.manifest_path.clear();
    // Only the target path is set; no file exists until verification writes one.
    record.file_path = app_dir / "variant_manifest_release.json";
  }
  // The whole temporary tree is removed, including the app folder and any manifest written there.
  ~Install() { fs::remove_all(root); }
  // Copying is disabled because each copy's destructor would remove the same folder.
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  void put(const std::string& relative, std::string_view bytes) {
    fs::create_directories((folder / relative).parent_path());
    write_file(folder / relative, bytes);
  }
  void shift_time(const std::string& relative, int seconds) {
    const fs::path p = folder / relative;
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
  }
  // New content of the same size, with the old modification time put back.
  void swap_content_keep_time(const std::string& relative) {
    const fs::path p = folder / relative;
    const auto time = fs::last_write_time(p);
    std::string bytes = read_file(p);
    // Flipping bit 0x20 changes every byte while the length stays the same, so only a checksum can
    // tell the difference.
    for (char& c : bytes) c = static_cast<char>(c ^ 0x20);
    write_file(p, bytes);
    fs::last_write_time(p, time);
  }
  std::uint64_t mtime(const std::string& relative) const {
    // Reads the time through the same item processing the builder uses, so the value is in the
    // manifest's own units; a failure yields 0.
    auto item = pursewarden::process_version_item(folder / relative, folder, BuildMode::Shallow);
    return item ? item->last_modified : 0;
  }
  GameVariantManifest stored() const {
    auto read = read_variant_manifest(record.file_path);
    if (!read) throw std::runtime_error(read.error().text());
    return *read;
  }
  const pursewarden::VersionItem* item(const std::string& relative) const;
};

const pursewarden::VersionItem* find_item(const pursewarden::VersionManifest& m, const std::string& relative) {
  for (const auto& i : m.items)
    if (i.relative_path == relative) return &i;
  return nullptr;
}

const pursewarden::VersionItem* Install::item(const std::string& relative) const {
  return find_item(record.manifest, relative);
}

// The record as stored, compared field by field with the one in memory (file_path is set by the reader).
void expect_stored(const Install& in) {
  GameVariantManifest s = in.stored();
  EXPECT_EQ(s.state, in.record.state);
  // ASSERT rather than EXPECT, so a mismatch in items stops before the version is compared.
  ASSERT_EQ(s.manifest.items, in.record.manifest.items);
  EXPECT_EQ(s.manifest.version, in.record.manifest.version);
}

TEST(VerifyVariantFiles, IntactInstallClearsAPatchingStateInBothModes) {
  for (VerifyMode mode : {VerifyMode::Metadata, VerifyMode::Full}) {
    SCOPED_TRACE(std::string(verify_mode_name(mode)));
    Install in;
    const auto expected = in.record.manifest;
    // Starts in a Patching state; a clean verification must clear it.
    in.record.state = VersionState::patching(*Version::parse("1.2.2"), *Version::parse("1.2.3"), std::nullopt);
    pursewarden::log::ScopedCapture capture;

    auto report = verify_variant_files(in.record, mode);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_FALSE(report->diffs);
    EXPECT_FALSE(report->has_content_changes);
    EXPECT_EQ(report->next_root, in.folder);
    EXPECT_FALSE(in.record.state);
    expect_stored(in);

    const std::string verifying = "Verifying game version manifest: release at " + path_debug(in.record.file_path) +
                                  " for install root " + path_debug(in.folder);
    const std::string writing = "Writing game version manifest for: release";
    const std::string replacing = "Updating entire game variant manifest ('release') with updated manifest contents";
    const std::string metadata = "Updating metadata of version items of game variant manifest ('release')";
    // Expected order: verify, write, update the item metadata, write again. Full mode also
    // replaces the whole manifest after the first write.
    std::vector<std::string> want = {verifying, writing, metadata, writing};
    if (mode == VerifyMode::Full) want.insert(want.begin() + 2, replacing);
    std::vector<std::string> got;
    // Keeps only the four lines of interest, so other log lines do not affect the order check.
    for (auto& l : capture.messages(kTarget))
      if (l == verifying || l == writing || l == metadata || l == replacing) got.push_back(l);
    EXPECT_EQ(got, want);

    if (mode == VerifyMode::Metadata) {
      // Metadata mode leaves the manifest exactly as built.
      EXPECT_EQ(in.record.manifest, expected);
    } else {
      // Replaced by the scan: version 0.0.0, not compressed, a checksum for every file.
      EXPECT_EQ(in.record.manifest.version, Version{});
      EXPECT_FALSE(in.record.manifest.is_compressed);
      EXPECT_EQ(in.record.manifest.game_root, in.folder);
      ASSERT_EQ(in.record.manifest.items.size(), expected.items.size());
      for (std::size_t i = 0; i < expected.items.size(); ++i) {
        EXPECT_EQ(in.record.manifest.items[i].metadata, expected.items[i].metadata);
      }
      EXPECT_EQ(in.record.current_version, *Version::parse("1.2.3"));
    }
  }
}

// One damage, verified in each mode.
struct DamageCase {
  const char* name;
  // Fields: damage changes the install, path is the file expected in the single diff, and broken
  // says whether content changed.
  std::function<void(Install&)> damage;
  const char* path;
  std::optional<ItemDiffType::Kind> kind;  // the one difference reported; none: no difference
  bool broken;                             // content differs
};

// Every case damages one file. The time-only change is reported as Modified but is not content;
// the same-size, same-time change is seen only in Full mode.
std::vector<DamageCase> damage_cases(VerifyMode mode) {
  const bool full = mode == VerifyMode::Full;
  return {
      {"missing", [](Install& in) { fs::remove(in.folder / "data/sub/level2.dat"); }, "data/sub/level2.dat",
       ItemDiffType::Kind::Removed, true},
      {"extra", [](Install& in) { in.put("data/sub/extra.bin", "not listed"); }, "data/sub/extra.bin",
       ItemDiffType::Kind::Added, true},
      {"size_changed", [](Install& in) { in.put("data/level1.dat", "level one, longer now"); }, "data/level1.dat",
       ItemDiffType::Kind::Modified, true},
      {"time_only", [](Install& in) { in.shift_time("data/level1.dat", 100); }, "data/level1.dat",
       ItemDiffType::Kind::Modified, false},
      // Only a full scan has the checksum that tells this change.
      {"same_size_same_time", [](Install& in) { in.swap_content_keep_time("data/level1.dat"); }, "data/level1.dat",
       full ? std::optional(ItemDiffType::Kind::Modified) : std::nullopt, full},
  };
}

TEST(VerifyVariantFiles, DamagedInstalls) {
  for (VerifyMode mode : {VerifyMode::Metadata, VerifyMode::Full}) {
    for (const auto& c : damage_cases(mode)) {
      SCOPED_TRACE(std::string(verify_mode_name(mode)) + " " + c.name);
      Install in;
      const auto expected = in.record.manifest;
      c.damage(in);
      pursewarden::log::ScopedCapture capture;

      auto report = verify_variant_files(in.record, mode);
      ASSERT_TRUE(report) << report.error().text();
      EXPECT_EQ(report->has_content_changes, c.broken);
      // No kind means no difference may be reported at all.
      if (!c.kind) {
        EXPECT_FALSE(report->diffs);
      } else {
        ASSERT_TRUE(report->diffs);
        ASSERT_EQ(report->diffs->size(), 1u);
        EXPECT_EQ((*report->diffs)[0].relative_path, c.path);
        EXPECT_EQ((*report->diffs)[0].diff.kind, *c.kind);
      }

      if (c.broken) {
        ASSERT_TRUE(in.record.state);
        ASSERT_EQ(in.record.state->kind, VersionState::Kind::Broken);
        // The Broken state carries exactly the report's diffs.
        EXPECT_EQ(in.record.state->diff, *report->diffs);
        bool logged = false;
        for (auto& l : capture.messages(kTarget))
          logged |= l.starts_with("Updating game variant to broken state: [\n    ItemDiff {\n");
        EXPECT_TRUE(logged);
        // A broken install keeps its stored manifest, also in Full mode.
        EXPECT_EQ(in.record.manifest, expected);
      } else {
        EXPECT_FALSE(in.record.state);
      }
      if (std::string(c.name) == "time_only") {
        // Only the time of the touched file moves; size and checksum stay.
        const auto* touched = in.item("data/level1.dat");
        ASSERT_NE(touched, nullptr);
        const auto* old = find_item(expected, "data/level1.dat");
        ASSERT_NE(old, nullptr);
        // The record takes the new time from disk, so it differs from the time in the original
        // build.
        EXPECT_EQ(touched->last_modified, in.mtime("data/level1.dat"));
        EXPECT_NE(touched->last_modified, old->last_modified);
        if (mode == VerifyMode::Metadata) {
          // In Metadata mode only the time changes; size and checksum stay as they were.
          EXPECT_EQ(touched->metadata, old->metadata);
          bool logged = false;
          for (auto& l : capture.messages(kTarget)) logged |= l.starts_with("Updating modified metadata for \"data/level1.dat\" (");
          EXPECT_TRUE(logged);
        }
      }
      // Broken state (with is_content_different lost in JSON) and refreshed times reach the file.
      GameVariantManifest s = in.stored();
      // Stored and in-memory records agree on whether a state exists, and on the diff paths and
      // kinds.
      ASSERT_EQ(s.state.has_value(), in.record.state.has_value());
      if (s.state) {
        ASSERT_EQ(s.state->diff.size(), in.record.state->diff.size());
        EXPECT_EQ(s.state->diff[0].relative_path, in.record.state->diff[0].relative_path);
        EXPECT_EQ(s.state->diff[0].diff.kind, in.record.state->diff[0].diff.kind);
      }
      EXPECT_EQ(s.manifest.items, in.record.manifest.items);
    }
  }
}

TEST(VerifyVariantFiles, ABrokenStateIsRebuiltFromAFreshComparison) {
  Install in;
  // The earlier broken state names a file that is not part of this install; after verification it
  // is gone and only the fresh difference (the added new.txt) remains.
  in.record.state = VersionState::broken({pursewarden::ItemDiff{"gone.dat", ItemDiffType::removed({1, "x"})}});
  in.put("new.txt", "extra");
  auto report = verify_variant_files(in.record, VerifyMode::Metadata);
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_TRUE(in.record.state);
  ASSERT_EQ(in.record.state->diff.size(), 1u);
  EXPECT_EQ(in.record.state->diff[0].relative_path, "new.txt");
}

TEST(VerifyVariantFiles, MissingInstallFolderIsNoInstallFound) {
  Install in;
  fs::remove_all(in.folder);
  const auto before = in.record;
  pursewarden::log::ScopedCapture capture;

  // Full mode is used, yet a missing root fails before any scan or write.
  auto report = verify_variant_files(in.record, VerifyMode::Full);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), LauncherError::Kind::NoInstallFound);
  const std::string text = "install not found: Variant: release, Path: " + path_debug(in.folder);
  EXPECT_EQ(report.error().text(), text);
  EXPECT_TRUE(capture.contains(text));
  // The record is unchanged, and no manifest file was created.
  EXPECT_EQ(in.record, before);
  EXPECT_FALSE(fs::exists(in.record.file_path));
}

TEST(VerifyVariantFiles, PdbFileFailsTheScanAndLeavesTheRecord) {
  for (VerifyMode mode : {VerifyMode::Metadata, VerifyMode::Full}) {
    SCOPED_TRACE(std::string(verify_mode_name(mode)));
    Install in;
    // A .pdb file in the install makes the scan fail in both modes with InvalidFileTypeError.
    in.put("data/sub/symbols.pdb", "debug symbols");
    in.record.state = VersionState::patching(*Version::parse("1.2.2"), *Version::parse("1.2.3"), std::nullopt);
    const auto before = in.record;

    auto report = verify_variant_files(in.record, mode);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), LauncherError::Kind::CorePatcher);
    ASSERT_NE(report.error().core_error(), nullptr);
    EXPECT_EQ(report.error().core_error()->kind(), pursewarden::CoreError::Kind::InvalidFileTypeError);
    // Neither the state nor the manifest changes, and nothing is written.
    EXPECT_EQ(in.record, before);
    EXPECT_FALSE(fs::exists(in.record.file_path));
  }
}

TEST(VerifyVariantFiles, AFailedWriteIsReported) {
  Install in;
  // A parent folder that does not exist makes the final write fail, and the failure is returned as
  // an IOError.
  in.record.file_path = in.app_dir / "missing_folder" / "variant_manifest_release.json";
  auto report = verify_variant_files(in.record, VerifyMode::Metadata);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), LauncherError::Kind::IOError);
}

}  // namespace
}  // namespace tessary
