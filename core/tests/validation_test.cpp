/*
 * Tests manifest validation, which compares an expected VersionManifest with one built by scanning
 * a folder and yields per-file differences in a ValidationReport. Fixtures write files with fixed
 * modification times, scan them with VersionBuilder in Shallow or Full mode, and pass the
 * manifests to validate_manifest or diff_version_items. The cases cover each kind of difference,
 * how checksums decide whether content changed, checksums computed during validation when a
 * shallow scan stored none, I/O failures, path key rules, log output and symbolic links.
 */
#include "pursewarden/validation.hpp"

#include "pursewarden/builder.hpp"
#include "log_capture.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace pursewarden;

namespace {

// Log target whose records are checked in the empty-manifest test; records for other targets are
// skipped.
constexpr std::string_view kTarget = "pursewarden_core::version::manifest";

using tessary::testing::TempDir;

// Sets both access and modification time to mtime so that sizes and times in a scan are
// predictable, and so a test can rewrite a file with the same size and time but different bytes.
// The stream is closed in its own block before the times are set, because the write on close would
// otherwise move the modification time again.
void write_file(const fs::path& path, const std::string& content, long mtime = 1'700'000'000) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Builds the manifest with the same folder passed twice to create. Failures become non-fatal
// expectations carrying the error text, and the value is then taken.
VersionManifest scan(const fs::path& root, BuildMode mode) {
  auto builder = VersionBuilder::create(root, root);
  EXPECT_TRUE(builder) << builder.error().text();
  auto manifest = builder->build_manifest(mode);
  EXPECT_TRUE(manifest) << manifest.error().text();
  return std::move(manifest).value();
}

// Shorthand for a manifest entry. The argument order is path, size, time, checksum, while
// VersionItem takes the time before the metadata.
VersionItem item(const char* path, std::uint64_t size, std::uint64_t time, std::optional<std::string> checksum) {
  return VersionItem{path, time, VersionItemMetadata{size, std::move(checksum)}};
}

// Only items and root are set and every other field keeps its default; an empty root matches a
// manifest read back from JSON.
VersionManifest manifest_of(std::vector<VersionItem> items, fs::path root = {}) {
  VersionManifest m;
  m.items = std::move(items);
  m.game_root = std::move(root);
  return m;
}

// A folder with three files and the expected manifest of it (a full scan).
struct Installed {
  // Declared before root so the temporary folder exists when root is built from it, since members
  // initialise in declaration order.
  TempDir dir;
  fs::path root = dir.path() / "game";
  VersionManifest expected;

  Installed() {
    write_file(root / "a.txt", "alpha");
    write_file(root / "sub" / "b.bin", "bravo-bravo");
    write_file(root / "sub" / "c.dat", "charlie");
    expected = scan(root, BuildMode::Full);
    // With the root cleared, the report's prev_root is empty, which the first test checks.
    expected.game_root.clear();  // as read from JSON
  }
};

}  // namespace

// An unchanged folder must give no diffs in either mode, and the report copies each manifest's
// root, so prev_root is empty and next_root is the scanned folder.
TEST(Validation, SameItemsGiveNoDifference) {
  Installed inst;
  for (BuildMode mode : {BuildMode::Shallow, BuildMode::Full}) {
    auto report = validate_manifest(inst.expected, scan(inst.root, mode));
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_FALSE(report->diffs);
    EXPECT_FALSE(report->has_content_changes);
    EXPECT_FALSE(diffs_by_content(*report, true));
    EXPECT_FALSE(diffs_by_content(*report, false));
    EXPECT_EQ(report->prev_root, fs::path());
    EXPECT_EQ(report->next_root, inst.root);
  }
}

// One change on disk per case, checked after a shallow and a full scan.
TEST(Validation, EachKindOfDifference) {
  // One change per case, with the expected kind for each mode; std::nullopt means that mode must
  // report no difference. content_different tells whether the change counts as a content change,
  // and path is the only file expected to differ.
  struct Case {
    const char* name;
    void (*change)(const fs::path& root);
    // Expected difference, or none, for Shallow then Full.
    std::optional<ItemDiffType::Kind> shallow, full;
    bool content_different;
    const char* path;
  };
  using K = ItemDiffType::Kind;
  // The last case keeps size and time, so a shallow scan without checksums sees nothing, while a
  // full scan compares checksums and reports a modification. A time-only change is still a
  // difference, but not a content change, because the checksums match.
  const Case cases[] = {
      {"missing file", [](const fs::path& r) { fs::remove(r / "sub" / "b.bin"); }, K::Removed, K::Removed, true,
       "sub/b.bin"},
      {"extra file", [](const fs::path& r) { write_file(r / "sub" / "new.bin", "new"); }, K::Added, K::Added, true,
       "sub/new.bin"},
      {"size changed", [](const fs::path& r) { write_file(r / "a.txt", "alpha-longer"); }, K::Modified, K::Modified,
       true, "a.txt"},
      {"time changed only", [](const fs::path& r) { write_file(r / "a.txt", "alpha", 1'800'000'000); }, K::Modified,
       K::Modified, false, "a.txt"},
      {"content changed, same size and time", [](const fs::path& r) { write_file(r / "a.txt", "ALPHA"); },
       std::nullopt, K::Modified, true, "a.txt"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so changes never accumulate between cases.
    Installed inst;
    c.change(inst.root);
    for (BuildMode mode : {BuildMode::Shallow, BuildMode::Full}) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(build_mode_name(mode)));
      auto report = validate_manifest(inst.expected, scan(inst.root, mode));
      ASSERT_TRUE(report) << report.error().text();
      auto kind = mode == BuildMode::Shallow ? c.shallow : c.full;
      if (!kind) {
        EXPECT_FALSE(report->diffs);
        EXPECT_FALSE(report->has_content_changes);
        continue;
      }
      ASSERT_TRUE(report->diffs);
      ASSERT_EQ(report->diffs->size(), 1u) << diff_list_debug_node(*report->diffs).render();
      const ItemDiff& d = report->diffs->front();
      EXPECT_EQ(d.relative_path, c.path);
      EXPECT_EQ(d.diff.kind, *kind);
      EXPECT_EQ(report->has_content_changes, c.content_different);
      EXPECT_EQ(is_content_change(d), c.content_different);
      // Checksum of the changed file as it now is on disk; the removed-file branch does not use
      // it.
      auto on_disk = compute_checksum(inst.root / c.path);
      switch (*kind) {
        case K::Removed: {
          const VersionItem& e = *std::find_if(inst.expected.items.begin(), inst.expected.items.end(),
                                               [&](const VersionItem& i) { return i.relative_path == c.path; });
          EXPECT_EQ(d.diff.metadata, e.metadata);
          break;
        }
        case K::Added:
          // Computed by the validation after a shallow scan.
          EXPECT_EQ(d.diff.metadata, (VersionItemMetadata{3, on_disk.value()}));
          break;
        case K::Modified:
          EXPECT_EQ(d.diff.is_content_different, c.content_different);
          EXPECT_EQ(d.diff.next.checksum, on_disk.value());
          EXPECT_EQ(d.diff.next.file_size, fs::file_size(inst.root / c.path));
          // The expected side comes from a full scan, so it carries a checksum.
          EXPECT_TRUE(d.diff.prev.checksum);
          break;
      }
      // With true, diffs_by_content returns pointers to the content changes; with false, pointers
      // to the metadata-only ones. An empty selection comes back as no value rather than an empty
      // list, so exactly one side is present here, and its pointer must point into the report
      // itself.
      auto content = diffs_by_content(*report, true);
      auto metadata_only = diffs_by_content(*report, false);
      EXPECT_EQ(content.has_value(), c.content_different);
      EXPECT_EQ(metadata_only.has_value(), !c.content_different);
      auto& picked = c.content_different ? content : metadata_only;
      if (picked) {
        ASSERT_EQ(picked->size(), 1u);
        EXPECT_EQ(picked->front(), &report->diffs->front());
      }
    }
  }
}

// The next root does not exist, so any attempt to read a file would fail, and every case must be
// settled from sizes, times and checksums alone. Checksums are compared as text, so a case
// difference counts. With the same size and time, a missing checksum on either side gives no
// difference, while a missing expected checksum alongside a size change counts as a content
// change.
TEST(Validation, ChecksumsDecideContentDifference) {
  const std::string a(64, 'a');
  const std::string upper_a(64, 'A');
  struct Case {
    const char* name;
    VersionItem prev, next;
    std::optional<bool> content_different;  // none: no difference
  };
  const Case cases[] = {
      {"size differs, same checksum", item("f", 1, 5, a), item("f", 2, 5, a), false},
      {"time differs, checksum case differs", item("f", 1, 5, a), item("f", 1, 6, upper_a), true},
      {"no expected checksum", item("f", 1, 5, std::nullopt), item("f", 2, 5, a), true},
      {"same size and time, shallow", item("f", 1, 5, a), item("f", 1, 5, std::nullopt), std::nullopt},
      {"same size and time, checksums differ", item("f", 1, 5, a), item("f", 1, 5, upper_a), true},
      {"same size and time, no expected checksum", item("f", 1, 5, std::nullopt), item("f", 1, 5, a), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto diffs = diff_version_items(manifest_of({c.prev}), manifest_of({c.next}, "/nonexistent"));
    ASSERT_TRUE(diffs) << diffs.error().text();
    if (!c.content_different) {
      EXPECT_TRUE(diffs->empty());
      continue;
    }
    ASSERT_EQ(diffs->size(), 1u);
    const ItemDiffType& d = diffs->front().diff;
    EXPECT_EQ(d.kind, ItemDiffType::Kind::Modified);
    EXPECT_EQ(d.is_content_different, *c.content_different);
    // to_diff_metadata gives the metadata stored on each side of a Modified diff, so both must
    // match what the items held.
    EXPECT_EQ(d.prev, to_diff_metadata(c.prev));
    EXPECT_EQ(d.next, to_diff_metadata(c.next));
  }
}

// Removing every file is a content change. Each file logs one debug line as it is validated and
// one info line naming it as present only in the previous version, with paths quoted by the same
// escaping quote uses. Sorting makes the check independent of the order in which files are logged.
TEST(Validation, EmptyNextRemovesEverythingAndLogsEachFile) {
  auto prev = manifest_of({item("a.txt", 1, 1, "x"), item("dir/b \"q\".bin", 2, 2, std::nullopt)});
  // Records are captured only while this object lives.
  log::ScopedCapture capture;
  auto report = validate_manifest(prev, manifest_of({}));
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->diffs);
  ASSERT_EQ(report->diffs->size(), 2u);
  for (const auto& d : *report->diffs) EXPECT_EQ(d.diff.kind, ItemDiffType::Kind::Removed);
  // The second removal carries that item's size and missing checksum, copied from the previous
  // manifest.
  EXPECT_EQ((*report->diffs)[1].diff.metadata, (VersionItemMetadata{2, std::nullopt}));
  EXPECT_TRUE(report->has_content_changes);

  std::vector<std::string> info, debug;
  for (const auto& r : capture.sink().records()) {
    if (r.target != kTarget) continue;
    (r.level == spdlog::level::info ? info : debug).push_back(r.message);
    EXPECT_TRUE(r.level == spdlog::level::info || r.level == spdlog::level::debug);
  }
  std::sort(info.begin(), info.end());
  std::sort(debug.begin(), debug.end());
  EXPECT_EQ(info, (std::vector<std::string>{"File \"a.txt\" only exists in previous version!",
                                            "File \"dir/b \\\"q\\\".bin\" only exists in previous version!"}));
  EXPECT_EQ(debug, (std::vector<std::string>{"Validating file \"a.txt\"", "Validating file \"dir/b \\\"q\\\".bin\""}));
}

// Thirteen extra files after a shallow scan. The diff must list them in manifest order and fill in
// each missing checksum, while an item that already has one keeps it as it is. The 7919-byte step
// gives each file a distinct length; for example the fifth is 1000 + 4 * 7919 = 32676 bytes.
TEST(Validation, ManyExtraFilesGetChecksumsInOrder) {
  TempDir dir;
  for (int i = 0; i < 13; ++i) {
    std::string name = "extra" + std::to_string(100 + i) + ".bin";
    write_file(dir.path() / name, std::string(1000 + i * 7919, static_cast<char>('a' + i)));
  }
  auto next = scan(dir.path(), BuildMode::Shallow);
  next.items[4].metadata.checksum = "given";  // taken as it stands
  auto diffs = diff_version_items(manifest_of({}), next);
  ASSERT_TRUE(diffs) << diffs.error().text();
  ASSERT_EQ(diffs->size(), next.items.size());
  for (std::size_t i = 0; i < next.items.size(); ++i) {
    const ItemDiff& d = (*diffs)[i];
    EXPECT_EQ(d.relative_path, next.items[i].relative_path);
    EXPECT_EQ(d.diff.kind, ItemDiffType::Kind::Added);
    EXPECT_EQ(d.diff.metadata.file_size, next.items[i].metadata.file_size);
    // Each expected checksum is computed directly from the file, except index 4, whose given text
    // must be kept.
    std::string expected = i == 4 ? "given" : compute_checksum(dir.path() / next.items[i].relative_path).value();
    EXPECT_EQ(d.diff.metadata.checksum, expected);
  }
}

TEST(Validation, VanishedFilesFailWithTheFirstError) {
  TempDir dir;
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin", "f.bin"}) write_file(dir.path() / name, name);
  auto next = scan(dir.path(), BuildMode::Shallow);
  fs::remove(dir.path() / "b.bin");
  fs::remove(dir.path() / "e.bin");

  // Extra files: the first failure in order is reported.
  auto added = diff_version_items(manifest_of({}), next);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), CoreError::Kind::IOError);
  EXPECT_NE(added.error().text().find("b.bin"), std::string::npos) << added.error().text();

  // A changed file whose checksum is needed.
  auto modified = validate_manifest(manifest_of({item("e.bin", 99, 1, "x")}), next);
  ASSERT_FALSE(modified);
  EXPECT_EQ(modified.error().kind(), CoreError::Kind::IOError);
  EXPECT_NE(modified.error().text().find("e.bin"), std::string::npos) << modified.error().text();
}

// Paths act as keys. In the first case the later "f" (size 2, time 2) matches next exactly, so
// there is no diff. In the last case "Data/f" and "data/f" are different keys, giving a removal
// and an addition, with the removal listed first.
TEST(Validation, PathKeys) {
  const std::string a(64, 'a');
  // The later of two items with the same path is the one compared.
  auto twice = diff_version_items(manifest_of({item("f", 1, 1, a), item("f", 2, 2, a)}), manifest_of({item("f", 2, 2, a)}));
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->empty());

  // Repeated and trailing separators name the same file.
  auto same = diff_version_items(manifest_of({item("d//e/f", 1, 1, a)}), manifest_of({item("d/e/f/", 1, 1, a)}));
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());

  // Letter case matters.
  auto cased = diff_version_items(manifest_of({item("Data/f", 1, 1, a)}), manifest_of({item("data/f", 1, 1, a)}));
  ASSERT_TRUE(cased);
  ASSERT_EQ(cased->size(), 2u);
  EXPECT_EQ((*cased)[0].relative_path, "Data/f");
  EXPECT_EQ((*cased)[0].diff.kind, ItemDiffType::Kind::Removed);
  EXPECT_EQ((*cased)[1].relative_path, "data/f");
  EXPECT_EQ((*cased)[1].diff.kind, ItemDiffType::Kind::Added);
}

// make takes roots and versions from the two manifests and derives has_content_changes from the
// diffs alone: a metadata-only modification leaves it false, and adding a removal or a content
// modification sets it. diffs_by_content keeps the report's order.
TEST(Validation, ReportCopiesRootsVersionsAndContentFlag) {
  VersionManifest prev = manifest_of({}, "/prev");
  VersionManifest next = manifest_of({}, "/next");
  prev.version = *Version::parse("1.2.3");
  next.version = *Version::parse("0.0.0");
  const std::vector<ItemDiff> metadata_only = {
      {"m", ItemDiffType::modified({1, "a", 1}, {1, "a", 2}, false)}};
  auto report = ValidationReport::make(prev, next, metadata_only);
  EXPECT_EQ(report.prev_root, "/prev");
  EXPECT_EQ(report.next_root, "/next");
  EXPECT_EQ(report.prev_version.to_string(), "1.2.3");
  EXPECT_EQ(report.next_version.to_string(), "0.0.0");
  EXPECT_FALSE(report.has_content_changes);
  EXPECT_EQ(report.diffs, metadata_only);

  auto mixed = metadata_only;
  mixed.push_back({"gone", ItemDiffType::removed({1, std::nullopt})});
  mixed.push_back({"m2", ItemDiffType::modified({1, "a", 1}, {2, "b", 1}, true)});
  report = ValidationReport::make(prev, next, mixed);
  EXPECT_TRUE(report.has_content_changes);
  auto content = diffs_by_content(report, true);
  ASSERT_TRUE(content);
  ASSERT_EQ(content->size(), 2u);
  EXPECT_EQ((*content)[0]->relative_path, "gone");
  EXPECT_EQ((*content)[1]->relative_path, "m2");
  auto meta = diffs_by_content(report, false);
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->size(), 1u);
  EXPECT_EQ((*meta)[0]->relative_path, "m");
}

// A link where a file or a folder is expected: the expected files are missing and the link is
// extra, whether it leads to a copy of the right bytes or anywhere else.
TEST(Validation, LinksNeverStandInForFilesOrFolders) {
  // Each case changes the installed folder, using an outside folder for link targets, and lists
  // the expected diffs in report order. A link appears under its own path as added and is never
  // entered, whether it leads to identical bytes or back into the folder, so the loop case gives
  // no error. In every list the removals come before the additions.
  struct Case {
    const char* name;
    void (*change)(const fs::path& root, const fs::path& outside);
    std::vector<std::pair<std::string, ItemDiffType::Kind>> diffs;
  };
  using K = ItemDiffType::Kind;
  const Case cases[] = {
      {"file replaced by a link to the same bytes",
       [](const fs::path& r, const fs::path& o) {
         fs::copy_file(r / "a.txt", o / "a.txt");
         fs::remove(r / "a.txt");
         fs::create_symlink(o / "a.txt", r / "a.txt");
       },
       {{"a.txt", K::Removed}, {"a.txt", K::Added}}},
      {"folder replaced by a link to a copy",
       [](const fs::path& r, const fs::path& o) {
         fs::copy(r / "sub", o / "sub");
         fs::remove_all(r / "sub");
         fs::create_directory_symlink(o / "sub", r / "sub");
       },
       {{"sub/b.bin", K::Removed}, {"sub/c.dat", K::Removed}, {"sub", K::Added}}},
      {"extra link into the folder itself",
       [](const fs::path& r, const fs::path&) { fs::create_directory_symlink(r / "sub", r / "alias"); },
       {{"alias", K::Added}}},
      {"link loop", [](const fs::path& r, const fs::path&) { fs::create_directory_symlink(r, r / "sub" / "loop"); },
       {{"sub/loop", K::Added}}},
  };
  for (const Case& c : cases) {
    Installed inst;
    // Inside the temporary folder but outside root, so the scan never sees it directly and it is
    // deleted along with the rest.
    const fs::path outside = inst.dir.path() / "outside";
    fs::create_directories(outside);
    c.change(inst.root, outside);
    for (BuildMode mode : {BuildMode::Shallow, BuildMode::Full}) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(build_mode_name(mode)));
      auto report = validate_manifest(inst.expected, scan(inst.root, mode));
      ASSERT_TRUE(report) << report.error().text();
      ASSERT_TRUE(report->diffs);
      std::vector<std::pair<std::string, ItemDiffType::Kind>> got;
      for (const auto& d : *report->diffs) got.emplace_back(d.relative_path.string(), d.diff.kind);
      EXPECT_EQ(got, c.diffs);
      // Every case has a removal or an addition, and both count as content changes.
      EXPECT_TRUE(report->has_content_changes);
    }
  }
}
