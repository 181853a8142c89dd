/*
 * Exercises the variant-manifest layer: how variant names become file paths and which names are
 * refused, the text form and lookups, and reading manifests with textual repair. It also covers
 * writes that replace the old file through temporary files, loading every manifest in the
 * application folder, and building a fresh patcher state. The fixture gives each test two
 * temporary folders: one for manifest files and one for install roots. It also captures log
 * records, so tests can check both the bytes left on disk and the exact log lines. Helpers build
 * manifests with predictable items and produce the pretty JSON that a write is expected to store.
 */
#include "tessary/variants.hpp"

#include "log_capture.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdlib.h>
#include <unistd.h>

using namespace tessary;
using pursewarden::GameVariantManifest;
using pursewarden::path_debug;
using pursewarden::VersionItem;
using pursewarden::VersionState;

namespace {

// Log targets used to pick records out of the capture; loading logs under the patcher target, and
// per-file read/write under the game_variant target.
constexpr const char* patcher_target = "tessary_launcher_lib::patcher";
constexpr const char* variant_target = "tessary_launcher_lib::patcher::game_variant";

// Dereferences the parse result unchecked, so every caller passes a well-formed version string.
Version v(const char* s) { return *Version::parse(s); }

using tessary::testing::TempDir;

// Reads the whole file in binary mode, so tests can compare exact bytes, line endings included.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates first, so shorter content fully replaces a longer earlier file.
void put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Items get predictable paths, sizes and times from their index, and total_size is their sum; for
// example items=3 gives Data/file0.bin..file2.bin sized 100, 101 and 102, with total_size 303.
// Every checksum is 64 'a' characters.
VersionManifest version_manifest(const char* version, std::size_t items, bool compressed = false) {
  VersionManifest m;
  m.version = v(version);
  m.created_at = pursewarden::DateTime::from_civil(2024, 5, 1, 12, 0, 0);
  for (std::size_t i = 0; i < items; ++i) {
    VersionItem item;
    item.relative_path = "Data/file" + std::to_string(i) + ".bin";
    item.last_modified = 1700000000 + i;
    item.metadata.file_size = 100 + i;
    item.metadata.checksum = std::string(64, 'a');
    m.total_size += item.metadata.file_size;
    m.items.push_back(item);
  }
  m.is_compressed = compressed;
  return m;
}

// file_path and state are left at their defaults; tests that write set file_path themselves.
GameVariantManifest record(const char* variant, const char* version, const fs::path& root, std::size_t items = 2) {
  GameVariantManifest m;
  m.install_root = root;
  m.variant = variant;
  m.current_version = v(version);
  m.manifest = version_manifest(version, items);
  return m;
}

// Used as the expected on-disk form, since a successful write stores exactly this text.
std::string pretty(const GameVariantManifest& m) { return pursewarden::json::to_pretty(m); }

// Names in the folder that are not the given ones (temporary files left behind).
std::vector<std::string> stray_files(const fs::path& folder, std::set<std::string> expected) {
  std::vector<std::string> stray;
  for (const auto& e : fs::directory_iterator(folder)) {
    auto name = e.path().filename().string();
    if (!expected.count(name)) stray.push_back(name);
  }
  return stray;
}

// A needle that is absent fails the current test and leaves the text unchanged, so a case table
// can never silently lose its damage.
std::string replace_last(std::string text, const std::string& from, const std::string& to) {
  auto at = text.rfind(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// app receives manifest files and games receives install roots; the capture stays active for the
// whole test, so log checks see every record.
struct VariantsTest : ::testing::Test {
  TempDir app;
  TempDir games;
  pursewarden::log::ScopedCapture log;

  // Creates the folder, because loading deletes manifests whose install root does not exist.
  fs::path install_root(const char* name) {
    fs::path p = games.path() / name;
    fs::create_directories(p);
    return p;
  }
  fs::path store(const std::string& file_name, const std::string& bytes) {
    fs::path p = app.path() / file_name;
    put(p, bytes);
    return p;
  }
};

}  // namespace

// The variant name is cut at a dot for the file name, so "beta.1" maps to the same file as "beta".
// Version folders keep the full version string, suffix included.
TEST(VariantNames, FileNamesAndPaths) {
  EXPECT_EQ(variant_manifest_file_name("release"), fs::path("variant_manifest_release.json"));
  EXPECT_EQ(variant_manifest_file_name("beta.1"), fs::path("variant_manifest_beta.json"));
  EXPECT_EQ(version_manifest_path("1.0.0_compressed"), fs::path("1.0.0_compressed/version_manifest.json"));
  EXPECT_EQ(*variant_manifest_path("/app", "release"), fs::path("/app/variant_manifest_release.json"));
}

// Empty names, "." and "..", path separators of either kind, absolute paths, and control
// characters (newline, tab, NUL, DEL and the two-byte C1 code) are refused. A ".." inside a name
// and spaces are accepted.
TEST(VariantNames, HostileNamesAreRefused) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"release", true},       {"beta.1", true},        {"a..b", true},          {"Offline Test", true},
      {"", false},             {".", false},            {"..", false},           {"../evil", false},
      {"a/b", false},          {"a\\b", false},         {"/abs", false},         {"a\nb", false},
      {std::string("a\0b", 3), false}, {"tab\t", false}, {"del\x7f", false},     {"c1\xc2\x85", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pursewarden::quote(c.name));
    auto r = validate_variant_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok);
    // Building a path applies the same check, so a refused name never yields a path.
    EXPECT_EQ(variant_manifest_path("/app", c.name).has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind(), LauncherError::Kind::IOError);
      EXPECT_EQ(r.error().io_error().kind(), IoError::Kind::InvalidInput);
      EXPECT_NE(r.error().text().find("invalid variant name"), std::string::npos);
    }
  }
}

// The name is invalid but file_path is a valid location, so an empty folder afterwards proves that
// validation runs before any file is created.
TEST_F(VariantsTest, WriteRefusesHostileNameBeforeTouchingTheDisk) {
  auto m = record("../evil", "1.0.0", install_root("r"));
  m.file_path = app.path() / "variant_manifest_x.json";
  auto r = write_variant_manifest(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_empty(app.path()));
}

// The item count comes from the manifest's item list, here 42 generated items.
TEST(VariantText, TextForm) {
  auto m = record("release", "1.2.3", "/g", 42);
  EXPECT_EQ(variant_manifest_text(m), "Game variant manifest: Variant: release, Version: 1.2.3, Items: 42");
}

// Two records share the name "release"; the lookup returns the first in list order (/a).
TEST(VariantLookups, ExactNameAndFullVersion) {
  PatcherState state;
  state.installed_variants = {record("release", "1.2.3+build.5", "/a"), record("beta", "1.2.3", "/b"),
                              record("release", "2.0.0", "/c")};
  struct Case {
    const char* name;
    const char* root;  // nullptr: not found
  } by_name[] = {{"release", "/a"}, {"Release", nullptr}, {"beta", "/b"}, {"beta ", nullptr}, {"", nullptr}};
  for (const auto& c : by_name) {
    const auto* found = find_installed_variant(state, c.name);
    EXPECT_EQ(found ? found->install_root : fs::path(), c.root ? fs::path(c.root) : fs::path()) << c.name;
  }
  struct VCase {
    const char* version;
    const char* root;
  } by_version[] = {{"1.2.3", "/b"}, {"1.2.3+build.5", "/a"}, {"1.2.3+build.6", nullptr}, {"2.0.0", "/c"},
                    {"2.0.0-rc.1", nullptr}};
  for (const auto& c : by_version) {
    const auto* found = find_installed_variant_by_version(state, v(c.version));
    EXPECT_EQ(found ? found->install_root : fs::path(), c.root ? fs::path(c.root) : fs::path()) << c.version;
  }
}

// ---- reading with repair ----

TEST_F(VariantsTest, RepairChain) {
  // full carries a compressed manifest and a Broken state, so the cases can show what a truncating
  // repair drops.
  auto root = install_root("r");
  auto full = record("release", "1.2.3", root, 3);
  full.compressed_manifest = version_manifest("1.2.3", 3, true);
  full.state = VersionState::broken({});
  const std::string good = pretty(full);
  // The pretty text cut just before the first "items" key, closed again.
  const std::string cut_text = good.substr(0, good.find("\"items\":")) + "\"items\": []\n  }\n}";
  // The expected result after a truncating repair: items are emptied, and the compressed manifest
  // and state are gone because they were cut off with the item list.
  auto cleared = full;
  cleared.manifest.items.clear();
  cleared.compressed_manifest.reset();
  cleared.state.reset();

  // Compact text checks that repair does not depend on the pretty layout.
  std::string compact = pursewarden::json::to_compact(full);

  struct Case {
    const char* name;
    std::string damaged;
    std::optional<GameVariantManifest> expected;  // none: refused
    std::string stored;                           // bytes on disk afterwards
    std::vector<std::string> info;                // INFO lines of the repair, in order
    bool final_attempt_failed;
  } cases[] = {
      {"intact", good, full, good, {}, false},
      {"trailing comma in a list and before the last brace",
       replace_last(replace_last(good, "\n    ]", ",\n    ]"), "\n}", ",,,\n}"), full, good,
       {"Successfully parsed manifest after fixing", "Fixed manifest saved to disk"}, false},
      {"compact with ,] and , }", replace_last(replace_last(compact, "]", ",]"), "}", ", }"), full, compact,
       {"Successfully parsed manifest after fixing", "Fixed manifest saved to disk"}, false},
      {"cut inside the item list", good.substr(0, good.find("\"Data/file1")), cleared, cut_text,
       {"Successfully parsed manifest after clearing items"}, false},
      {"compact text cut inside the item list", compact.substr(0, compact.find("\"Data/file1")), cleared,
       compact.substr(0, compact.find("\"items\":")) + "\"items\": []\n  }\n}",
       {"Successfully parsed manifest after clearing items"}, false},
      {"no items key", "{\"install_root\": \"/x\", \"variant\": ", std::nullopt,
       "{\"install_root\": \"/x\", \"variant\": ", {}, false},
      {"damage before the items key", "{\"install_root\": 5,\n  \"manifest\": {\n    \"items\": [", std::nullopt,
       "{\"install_root\": 5,\n  \"manifest\": {\n    \"items\": [", {}, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.sink().clear();
    fs::path file = store("variant_manifest_release.json", c.damaged);
    // The direct parse of the damaged text decides which path is expected: a document that parses
    // needs no repair lines, and the error text of one that does not appears in the logs.
    auto first_error = pursewarden::json::parse_document(c.damaged, pursewarden::json::read_game_variant_manifest);

    auto r = read_variant_manifest(file);

    EXPECT_EQ(slurp(file), c.stored);
    // A repair that rewrites the file must leave no temporary file next to it.
    EXPECT_TRUE(stray_files(app.path(), {"variant_manifest_release.json"}).empty());
    auto lines = log.messages(variant_target);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Reading game version manifest");
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      auto expected = *c.expected;
      expected.file_path = file;
      EXPECT_EQ(*r, expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), LauncherError::Kind::JsonParseError);
      // A refused document also fails the direct parse, and the reported error is that first parse
      // error, not an error from a repair attempt.
      ASSERT_FALSE(first_error.has_value());
      EXPECT_EQ(r.error().text(), "failed to parse json: " + first_error.error().text());
    }
    // Only the intact case parses directly, which is why its summary line is built from full.
    if (first_error) {
      EXPECT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines.back(), "Read game version manifest: " + variant_manifest_text(full));
      continue;
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Failed to parse manifest: " + first_error.error().text() + ", attempting to fix...");
    // Every line after the failure line is either an expected INFO line or the single
    // final-failure line; nothing else may appear.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()).size(),
              c.info.size() + (c.final_attempt_failed ? 1 : 0));
    for (std::size_t i = 0; i < c.info.size() && 2 + i < lines.size(); ++i) EXPECT_EQ(lines[2 + i], c.info[i]);
    bool final_line = false;
    for (const auto& l : lines) final_line |= l.rfind("Final repair attempt failed: ", 0) == 0;
    EXPECT_EQ(final_line, c.final_attempt_failed);
  }
}

// The install root contains ",]" inside a JSON string. Removing the trailing comma also hits this
// text, so "odd,]name" comes back as "odd]name", and the read still succeeds.
TEST_F(VariantsTest, RepairIsTextualAndReachesIntoStrings) {
  auto m = record("release", "1.0.0", games.path() / "odd,]name", 1);
  std::string damaged = replace_last(pretty(m), "\n}", ",\n}");
  fs::path file = store("variant_manifest_release.json", damaged);
  auto r = read_variant_manifest(file);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->install_root, games.path() / "odd]name");
}

// A missing file reports NotFound with the path as context.
TEST_F(VariantsTest, ReadFailures) {
  auto missing = read_variant_manifest(app.path() / "variant_manifest_none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), LauncherError::Kind::IOError);
  EXPECT_EQ(missing.error().io_error().kind(), IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().context(), pursewarden::path_text(app.path() / "variant_manifest_none.json"));

  // The text ends in ",]", which repair could fix, but the 0xFF byte makes it invalid UTF-8; that
  // is reported as InvalidData before any repair, and the file is left as found.
  const std::string not_utf8 = "{\"variant\": \"\xff\",]}";
  fs::path file = store("variant_manifest_bad.json", not_utf8);
  auto bad = read_variant_manifest(file);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), LauncherError::Kind::IOError);
  EXPECT_EQ(bad.error().io_error().kind(), IoError::Kind::InvalidData);
  EXPECT_EQ(slurp(file), not_utf8);
}

// ---- writing ----

TEST_F(VariantsTest, WriteStoresThePrettyLayoutAndReplacesTheOldFile) {
  auto m = record("release", "1.0.0", install_root("r"));
  m.file_path = app.path() / "variant_manifest_release.json";
  // The old file is far longer than the new JSON, so an exact match below shows that no old tail
  // survives.
  put(m.file_path, std::string(10000, 'x'));  // longer than the new content
  ASSERT_TRUE(write_variant_manifest(m).has_value());
  EXPECT_EQ(slurp(m.file_path), pretty(m));
  EXPECT_TRUE(stray_files(app.path(), {"variant_manifest_release.json"}).empty());
  EXPECT_TRUE(log.contains("Writing game version manifest for: release"));

  // The patching state is set before the update and must come through unchanged; the update only
  // replaces the version and both manifests.
  auto state = VersionState::patching(v("1.0.0"), v("1.1.0"), Patch{v("1.0.0"), v("1.1.0")});
  m.state = state;
  ASSERT_TRUE(update_variant_manifest(m, v("1.1.0"), version_manifest("1.1.0", 5), version_manifest("1.1.0", 5, true))
                  .has_value());
  EXPECT_EQ(m.current_version, v("1.1.0"));
  EXPECT_EQ(m.manifest.items.size(), 5u);
  ASSERT_TRUE(m.compressed_manifest.has_value());
  EXPECT_TRUE(m.compressed_manifest->is_compressed);
  EXPECT_EQ(m.state, state);
  // Reading the written file back must equal the in-memory record, which shows the update was
  // persisted, including the compressed manifest and the state.
  auto back = read_variant_manifest(m.file_path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
}

TEST_F(VariantsTest, FailedWriteLeavesTheOldFileIntact) {
  auto m = record("release", "1.0.0", install_root("r"));
  m.file_path = app.path() / "variant_manifest_release.json";
  const std::string old = "old content";

  // For each case, setup changes a copy of the record so that the write fails; kind is the error
  // expected.
  struct Case {
    const char* name;
    std::function<void(GameVariantManifest&)> setup;
    LauncherError::Kind kind;
  } cases[] = {
      {"install root not valid UTF-8", [](GameVariantManifest& x) { x.install_root = std::string("/g/\xff"); },
       LauncherError::Kind::JsonParseError},
      {"target is a folder that cannot be replaced",
       [&](GameVariantManifest& x) {
         x.file_path = app.path() / "variant_manifest_dir.json";
         fs::create_directories(x.file_path / "inside");
       },
       LauncherError::Kind::IOError},
      {"folder missing", [&](GameVariantManifest& x) { x.file_path = app.path() / "missing" / "variant_manifest_x.json"; },
       LauncherError::Kind::IOError},
      {"no file path", [](GameVariantManifest& x) { x.file_path.clear(); }, LauncherError::Kind::IOError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old content is restored before every case, so each case checks that its own failed write
    // changed nothing.
    put(m.file_path, old);
    auto changed = m;
    c.setup(changed);
    auto r = write_variant_manifest(changed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(slurp(m.file_path), old);
    // Even a failed write must leave no temporary file; the folder case's directory is expected
    // here.
    EXPECT_TRUE(stray_files(app.path(), {"variant_manifest_release.json", "variant_manifest_dir.json"}).empty());
    // Removes that directory so it does not affect the next case.
    fs::remove_all(app.path() / "variant_manifest_dir.json");
  }

  // Skipped when running as root, because root ignores the directory's write permission.
  if (::geteuid() != 0) {
    put(m.file_path, old);
    // A read-only folder makes creating the temporary file fail.
    fs::permissions(app.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = write_variant_manifest(m);
    // Write permission comes back before the assertions; a failing ASSERT returns early, and the
    // temporary folder must still be removable.
    fs::permissions(app.path(), fs::perms::owner_all);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().io_error().kind(), IoError::Kind::PermissionDenied);
    EXPECT_EQ(slurp(m.file_path), old);
  }
}

// ---- loading ----

TEST_F(VariantsTest, LoadReadsMatchingFilesInListingOrder) {
  auto release = record("release", "1.2.0", install_root("release"));
  auto stale = record("release", "1.1.0", install_root("release"));
  auto offline = record("offline", "0.9.0", install_root("offline"));
  // Stored entries: a name with a .bak suffix, a nameless file, a dotted name, invalid JSON, a
  // folder, a symlink to a valid file, and a name that is not UTF-8. The map below lists the ones
  // expected to load.
  store("variant_manifest_release.json", pretty(release));
  store("variant_manifest_release.json.bak", pretty(stale));
  store("variant_manifest_offline.json", pretty(offline));
  store("variant_manifest.json", pretty(record("nameless", "1.0.0", install_root("n"))));
  store("variant_manifest_a.b.json", pretty(record("dotted", "1.0.0", install_root("d"))));
  store("variant_manifest_broken.json", "{ this is not json");
  fs::create_directory(app.path() / "variant_manifest_folder.json");
  fs::create_symlink(app.path() / "variant_manifest_offline.json", app.path() / "variant_manifest_link.json");
  store(std::string("variant_manifest_\xff.json"), pretty(record("latin1", "1.0.0", install_root("l"))));

  PatcherState state;
  state.app_dir = app.path();
  ASSERT_TRUE(load_installed_variants(state).has_value());

  // Expected: the matching files in the order the folder lists them.
  std::map<std::string, const GameVariantManifest*> by_file = {{"variant_manifest_release.json", &release},
                                                                {"variant_manifest_release.json.bak", &stale},
                                                                {"variant_manifest_offline.json", &offline},
                                                                {"variant_manifest_link.json", &offline}};
  std::vector<GameVariantManifest> expected;
  for (const auto& e : fs::directory_iterator(app.path())) {
    auto it = by_file.find(e.path().filename().string());
    if (it == by_file.end()) continue;
    expected.push_back(*it->second);
    // The reader sets file_path to the file it read, so the symlink entry keeps the link's own
    // path.
    expected.back().file_path = e.path();
  }
  EXPECT_EQ(state.installed_variants, expected);
  // Two files of one variant: the lookup returns the one listed first.
  EXPECT_EQ(find_installed_variant(state, "release")->file_path, find_installed_variant(expected, "release")->file_path);

  auto lines = log.messages(patcher_target);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Reading game manifests at " + path_debug(app.path()));
  EXPECT_TRUE(log.contains("Read game variant manifest: release, " + v("1.2.0").debug()));
  // A file that fails to parse is logged with the reader's exact error and skipped; the file
  // itself is not changed.
  auto broken = app.path() / "variant_manifest_broken.json";
  auto first_error = pursewarden::json::parse_document("{ this is not json", pursewarden::json::read_game_variant_manifest);
  EXPECT_TRUE(log.contains("Failed to read manifest at " + path_debug(broken) + ": failed to parse json: " +
                           first_error.error().text() + ". Skipping this variant."));
  EXPECT_EQ(slurp(broken), "{ this is not json");
}

// Manifests whose install root is gone (deleted, or lying beneath a regular file) are deleted,
// each one separately, so the live file of the same variant stays.
TEST_F(VariantsTest, DanglingManifestsRemoveTheirOwnFileOnly) {
  auto live = record("live", "1.0.0", install_root("live"));
  auto stale = record("live", "0.9.0", games.path() / "deleted");
  auto under_file = record("under", "1.0.0", games.path() / "plain_file" / "x");
  put(games.path() / "plain_file", "x");
  // Two symlinks pointing at each other make the existence check fail with an error instead of a
  // plain "missing"; that manifest is kept and logged.
  fs::create_symlink(games.path() / "loop_b", games.path() / "loop_a");
  fs::create_symlink(games.path() / "loop_a", games.path() / "loop_b");
  auto looping = record("looping", "1.0.0", games.path() / "loop_a");
  store("variant_manifest_live.json", pretty(live));
  store("variant_manifest_live.json.bak", pretty(stale));
  store("variant_manifest_under.json", pretty(under_file));
  store("variant_manifest_looping.json", pretty(looping));

  PatcherState state;
  state.app_dir = app.path();
  ASSERT_TRUE(load_installed_variants(state).has_value());

  std::set<std::string> names;
  for (const auto& m : state.installed_variants) names.insert(m.file_path.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"variant_manifest_live.json", "variant_manifest_looping.json"}));
  EXPECT_EQ(slurp(app.path() / "variant_manifest_live.json"), pretty(live));
  EXPECT_FALSE(fs::exists(app.path() / "variant_manifest_live.json.bak"));
  EXPECT_FALSE(fs::exists(app.path() / "variant_manifest_under.json"));
  EXPECT_TRUE(fs::exists(app.path() / "variant_manifest_looping.json"));

  EXPECT_TRUE(log.contains("Encountered dangling manifest for variant 'live' at '" + path_debug(stale.install_root) +
                           "' and removed it"));
  EXPECT_TRUE(log.contains("Encountered dangling manifest for variant 'under' at '" +
                           path_debug(under_file.install_root) + "' and removed it"));
  bool kept_line = false;
  for (const auto& l : log.messages(patcher_target)) {
    kept_line |= l.find("looping") != std::string::npos && l.find("Keeping its manifest") != std::string::npos;
  }
  EXPECT_TRUE(kept_line);
}

TEST_F(VariantsTest, ListingFailureLeavesTheListAlone) {
  // A dangling symlink with a manifest-style name makes the folder walk fail.
  fs::create_symlink(app.path() / "nowhere", app.path() / "variant_manifest_broken_link.json");
  PatcherState state;
  state.app_dir = app.path();
  state.installed_variants = {record("keep", "1.0.0", "/k")};
  auto r = load_installed_variants(state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), LauncherError::Kind::FileWalkError);
  // The in-memory list from before the failure is left in place, not cleared or partly replaced.
  ASSERT_EQ(state.installed_variants.size(), 1u);
  EXPECT_EQ(state.installed_variants[0].variant, "keep");
}

TEST_F(VariantsTest, NewPatcherState) {
  store("variant_manifest_release.json", pretty(record("release", "1.0.0", install_root("r"))));
  // The folder path is stored as given; no master manifest or updates exist until they are
  // fetched.
  auto state = new_patcher_state(app.path());
  ASSERT_TRUE(state.has_value()) << state.error().text();
  EXPECT_EQ(state->app_dir, app.path());
  EXPECT_FALSE(state->master_manifest.has_value());
  EXPECT_TRUE(state->possible_updates.empty());
  ASSERT_EQ(state->installed_variants.size(), 1u);

  // A symlink to the application folder is accepted as the origin.
  fs::create_directory_symlink(app.path(), games.path() / "app_link");
  EXPECT_TRUE(new_patcher_state(games.path() / "app_link").has_value());

  // A regular file and a missing path are both refused with OriginRootInvalid, and the message
  // quotes the path.
  for (const fs::path& bad : {app.path() / "variant_manifest_release.json", app.path() / "missing"}) {
    auto r = new_patcher_state(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::OriginRootInvalid);
    EXPECT_EQ(r.error().text(), "invalid origin folder for patcher: " + bad.string());
  }
}

// A crash leaves temporary manifest files behind; a later process with the same pid must
// still write, and the start of the launcher clears what is its own naming only.
TEST_F(VariantsTest, LeftoverTemporaryManifestsNeitherBlockWritesNorStay) {
  auto m = record("release", "1.0.0", install_root("r"));
  m.file_path = app.path() / "variant_manifest_release.json";
  // Temporary names take the form ".<target name>.<pid>.<counter>.tmp"; for pid 1234, the first is
  // ".variant_manifest_release.json.1234.0.tmp".
  const std::string pid = std::to_string(::getpid());
  // Every name this process could take next for a while.
  std::set<std::string> leftovers;
  // Pre-filling 64 counters forces the writer to skip names that are already taken instead of
  // failing on them.
  for (int i = 0; i < 64; ++i) leftovers.insert(".variant_manifest_release.json." + pid + "." + std::to_string(i) + ".tmp");
  for (const auto& name : leftovers) store(name, "half a manifest");
  ASSERT_TRUE(write_variant_manifest(m).has_value());
  EXPECT_EQ(slurp(m.file_path), pretty(m));

  // Not the launcher's naming, or not a file: kept.
  const std::set<std::string> others = {".variant_manifest_release.json.tmp", "variant_manifest_x.json.1.2.tmp",
                                        ".other.json.1.2.tmp", ".variant_manifest_release.json.12.x.tmp"};
  for (const auto& name : others) store(name, "not ours");
  // A directory with an otherwise matching name is kept too, because only files are cleared.
  fs::create_directory(app.path() / ".variant_manifest_dir.json.1.2.tmp");

  // Creating the state clears the 64 leftovers and still loads the one real manifest.
  auto state = new_patcher_state(app.path());
  ASSERT_TRUE(state.has_value()) << state.error().text();
  ASSERT_EQ(state->installed_variants.size(), 1u);
  std::set<std::string> expected = others;
  expected.insert("variant_manifest_release.json");
  expected.insert(".variant_manifest_dir.json.1.2.tmp");
  EXPECT_TRUE(stray_files(app.path(), expected).empty());
  for (const auto& name : expected) EXPECT_TRUE(fs::exists(app.path() / name)) << name;
}
