/*
 * Tests repair of an installed game variant against a published version. The fixture publishes
 * version 1.0.0 of four files under the variant "release" and serves it from a loopback content
 * host. It copies the same files into an install folder and builds a GameVariantManifest record
 * that points at that folder. Each test damages the install or stores a broken state, calls
 * repair_variant_files, and then checks the files on disk, the record's state in memory and on
 * disk, the log lines, the "repair_progress" events and the requests the host saw.
 */
#include "tessary/repair.hpp"

#include "content_host.hpp"
#include "content_tree.hpp"
#include "patch_maker.hpp"
#include "test_launcher.hpp"
#include "log_capture.hpp"
#include "pursewarden/semver.hpp"
#include "tessary/variants.hpp"
#include "tessary/verify.hpp"
#include "recording_app_handle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tessary {
namespace {

using pursewarden::GameVariantManifest;
using pursewarden::ItemDiff;
using pursewarden::ItemDiffType;
using pursewarden::VersionState;
using testing::ContentHost;
using testing::ContentTree;
using testing::Fault;
using testing::Files;
using testing::read_file;
using testing::VersionContent;
using testing::write_file;

constexpr std::string_view kTarget = "tessary_launcher_lib::patcher::game_variant";

// A function-local static, so the same file set serves as both the published content and the
// installed copy. Two files are random bytes of 40,000 and 70,000 bytes and two are short texts.
// They sit at three folder depths, so a repair has to create and prune nested folders.
const Files& game_files() {
  static const Files files = {
      {"Morrowgale.exe", testing::random_bytes(40'000, 1)},
      {"data/level1.dat", "level one"},
      {"data/sub/level2.dat", testing::random_bytes(70'000, 2)},
      {"data/sub/deep/level3.dat", "level three, deep"},
  };
  return files;
}

// A published version on a loopback content host and an installed copy of it.
class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's writable
    // buffer; a null result means no folder was made and the assertion stops SetUp.
    std::string tmpl = (fs::temp_directory_path() / "repair_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    tree_ = std::make_unique<ContentTree>(root_ / "content");
    // content_ points into tree_ and stays valid only while tree_ lives.
    content_ = &tree_->add_version(*Version::parse("1.0.0"), game_files());
    tree_->add_variant("release", {*Version::parse("1.0.0")});
    // The master is written after the version and variant are added, so it lists both.
    tree_->write_master();
    host_ = std::make_unique<ContentHost>(tree_->root());

    app_dir_ = root_ / "app";
    // outside_ is the parent of the install folder, so the hostile-path test can watch files that
    // sit just outside the install.
    outside_ = root_ / "games" / "TessaryStudios";
    install_ = outside_ / "Morrowgale";
    fs::create_directories(app_dir_);
    // The install starts as a byte-for-byte copy of the published files, so each test's damage is
    // the only difference.
    for (const auto& [path, bytes] : game_files()) put(path, bytes);

    record_.install_root = install_;
    record_.variant = "release";
    record_.current_version = content_->manifest.version;
    record_.manifest = content_->manifest;
    // The stored record keeps the published manifest but with game_root and manifest_path emptied.
    record_.manifest.game_root.clear();
    record_.manifest.manifest_path.clear();
    record_.compressed_manifest = content_->compressed_manifest;
    // write_variant_manifest stores the record here, and stored_state reads it back from the same
    // path.
    record_.file_path = app_dir_ / "variant_manifest_release.json";
    app_ = std::make_shared<RecordingAppHandle>();
    launcher_ = testing::make_launcher(app_, PatcherState{}, host_->base_url());
  }
  void TearDown() override {
    // The host serves from under root_, so it is stopped before that tree is removed.
    host_->stop();
    fs::remove_all(root_);
  }

  void put(const std::string& relative, std::string_view bytes) {
    fs::create_directories((install_ / relative).parent_path());
    write_file(install_ / relative, bytes);
  }
  // Repair gets the published compressed folder, the same prefix remote() uses to name request
  // paths on the host.
  LStatus repair() { return repair_variant_files(record_, *launcher_, content_->compressed.path); }
  // Marks the record broken with `diff` and stores it, as a verification would.
  void store_broken(std::vector<ItemDiff> diff) {
    record_.state = VersionState::broken(std::move(diff));
    ASSERT_TRUE(write_variant_manifest(record_));
  }
  // Returns nullopt both when no state is stored and when reading fails; a failed read also
  // records a test failure, so the two cases can be told apart.
  std::optional<VersionState> stored_state() {
    auto read = read_variant_manifest(record_.file_path);
    EXPECT_TRUE(read) << read.error().text();
    return read ? read->state : std::nullopt;
  }
  std::vector<std::string> progress_events() {
    std::vector<std::string> out;
    for (auto& e : app_->events("repair_progress")) out.push_back(e.payload);
    return out;
  }
  // Builds the last progress event, where current equals total; `rate` is inserted as raw JSON
  // text. For example, progress(1, 7, "0") gives
  // {"items_current":1,"items_total":1,"bytes_current":7,"bytes_total":7,"bytes_per_second":0}.
  static std::string progress(std::uint64_t items, std::uint64_t bytes, const char* rate) {
    return "{\"items_current\":" + std::to_string(items) + ",\"items_total\":" + std::to_string(items) +
           ",\"bytes_current\":" + std::to_string(bytes) + ",\"bytes_total\":" + std::to_string(bytes) +
           ",\"bytes_per_second\":" + rate + "}";
  }
  // Builds the opening progress event: nothing done yet and a null rate.
  static std::string first_progress(std::uint64_t items, std::uint64_t bytes) {
    return "{\"items_current\":0,\"items_total\":" + std::to_string(items) + ",\"bytes_current\":0,\"bytes_total\":" +
           std::to_string(bytes) + ",\"bytes_per_second\":null}";
  }
  std::string remote(const std::string& relative) { return content_->compressed.path.string() + "/" + relative; }

  fs::path root_, app_dir_, outside_, install_;
  std::unique_ptr<ContentTree> tree_;
  const VersionContent* content_ = nullptr;
  std::unique_ptr<ContentHost> host_;
  GameVariantManifest record_;
  std::shared_ptr<RecordingAppHandle> app_;
  std::shared_ptr<Launcher> launcher_;
};

TEST_F(RepairTest, RepairsMissingChangedAndExtraFilesInNestedFolders) {
  fs::remove_all(install_ / "data/sub/deep");                  // missing, with its folder
  put("data/level1.dat", "level ONE");                          // changed, same size
  // Same size as the original, so the write time is moved an hour ahead; otherwise a metadata-only
  // verification would see nothing changed.
  fs::last_write_time(install_ / "data/level1.dat", fs::file_time_type::clock::now() + std::chrono::hours(1));
  put("data/sub/extra.bin", "not listed");                      // extra beside listed files
  put("mods/pack/readme.txt", "extra in a folder of its own");  // extra, nested

  // A metadata verification puts the differences into record_.state; the repair below works from
  // that list.
  auto verified = verify_variant_files(record_, VerifyMode::Metadata);
  ASSERT_TRUE(verified) << verified.error().text();
  ASSERT_TRUE(record_.state);
  // Four items: level3.dat missing, level1.dat changed, and two extra files. The removed deep
  // folder is not an item of its own.
  ASSERT_EQ(record_.state->diff.size(), 4u);
  std::uint64_t bytes = 0;
  // The byte total counts the previous size for a Modified item and the listed size for the
  // others; the progress events are expected to use the same sum.
  for (const auto& d : record_.state->diff)
    bytes += d.diff.kind == ItemDiffType::Kind::Modified ? d.diff.prev.file_size : d.diff.metadata.file_size;

  pursewarden::log::ScopedCapture capture;
  auto repaired = repair();
  ASSERT_TRUE(repaired) << repaired.error().text();

  EXPECT_FALSE(record_.state);
  EXPECT_FALSE(stored_state());
  EXPECT_TRUE(capture.contains("Repair for variant 'release' successful, with 4 items repaired!"));
  EXPECT_TRUE(capture.contains("Starting repair process for variant: release at " + pursewarden::path_debug(install_) +
                               " for 4 items"));
  for (const auto& [path, content] : game_files()) EXPECT_EQ(read_file(install_ / path), content) << path;
  EXPECT_FALSE(fs::exists(install_ / "data/sub/extra.bin"));
  // mods/pack held only the deleted extra file, so it is pruned; its parent mods is still expected
  // to exist.
  EXPECT_FALSE(fs::exists(install_ / "mods/pack"));  // left empty, pruned
  EXPECT_TRUE(fs::exists(install_ / "mods"));        // only the immediate folder is pruned
  // No staging file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(install_)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  auto events = progress_events();
  ASSERT_GE(events.size(), 2u);
  // The first event reports 4 items and `bytes` still to do; the last reports them all done at a
  // rate of 0.
  EXPECT_EQ(events.front(), first_progress(4, bytes));
  EXPECT_EQ(events.back(), progress(4, bytes, "0"));

  // Deletions are all done before the first download starts.
  std::size_t last_delete = 0, first_restore = SIZE_MAX;
  auto records = capture.sink().records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].message.starts_with("Removing file at path: ")) last_delete = i;
    if (records[i].message.starts_with("Restoring file at ") && first_restore == SIZE_MAX) first_restore = i;
  }
  EXPECT_LT(last_delete, first_restore);

  // A full verification re-reads the contents, so it also confirms the restored bytes and that no
  // state comes back.
  auto again = verify_variant_files(record_, VerifyMode::Full);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->has_content_changes);
  EXPECT_FALSE(record_.state);
}

TEST_F(RepairTest, EmptyDifferenceListClearsTheState) {
  store_broken({});
  pursewarden::log::ScopedCapture capture;
  ASSERT_TRUE(repair());
  EXPECT_FALSE(record_.state);
  EXPECT_FALSE(stored_state());
  EXPECT_TRUE(capture.contains("Repair for variant 'release' successful, with 0 items repaired!"));
  EXPECT_EQ(progress_events(), (std::vector<std::string>{first_progress(0, 0), progress(0, 0, "0")}));
  // An empty difference list needs no downloads, so the host sees no request at all.
  EXPECT_EQ(host_->total_requests(), 0u);
}

TEST_F(RepairTest, NotBrokenIsLeftAlone) {
  // Both no state and a patching state count as not broken. The record must stay unchanged, no
  // manifest file may be written and no progress may be sent.
  for (auto state : {std::optional<VersionState>{},
                     std::optional(VersionState::patching(*Version::parse("0.9.0"), *Version::parse("1.0.0"), {}))}) {
    record_.state = state;
    pursewarden::log::ScopedCapture capture;
    ASSERT_TRUE(repair());
    EXPECT_EQ(record_.state, state);
    EXPECT_TRUE(capture.contains("State is not broken, cannot repair!"));
    EXPECT_FALSE(fs::exists(record_.file_path));
    EXPECT_TRUE(progress_events().empty());
  }
}

TEST_F(RepairTest, ExtraFileAlreadyGoneCountsAsDeleted) {
  // The extra file is not on disk, yet it still counts as one item and 7 bytes done.
  store_broken({ItemDiff{"data/ghost.txt", ItemDiffType::added({7, std::nullopt})}});
  ASSERT_TRUE(repair());
  EXPECT_FALSE(record_.state);
  EXPECT_EQ(progress_events().back(), progress(1, 7, "0"));
  EXPECT_TRUE(fs::exists(install_ / "data/level1.dat"));
}

TEST_F(RepairTest, LastExtraFilePrunesTheInstallFolder) {
  fs::remove_all(install_);
  put("stray.txt", "stray");
  // With no listed items, the stray file is the only content. Deleting it empties the install
  // folder, which is pruned, while its parent stays.
  record_.manifest.items.clear();
  store_broken({ItemDiff{"stray.txt", ItemDiffType::added({5, std::nullopt})}});
  ASSERT_TRUE(repair());
  EXPECT_FALSE(fs::exists(install_));
  EXPECT_TRUE(fs::exists(outside_));
}

TEST_F(RepairTest, DeletionThatEmptiesAFolderBeforeADownloadIntoIt) {
  // data/sub/deep holds only the extra file once level3.dat is gone: the deletion prunes the
  // folder and the download then creates it again.
  fs::remove(install_ / "data/sub/deep/level3.dat");
  put("data/sub/deep/extra.bin", "extra");
  auto verified = verify_variant_files(record_, VerifyMode::Metadata);
  ASSERT_TRUE(verified);
  ASSERT_TRUE(repair()) << "repair failed";
  EXPECT_EQ(read_file(install_ / "data/sub/deep/level3.dat"), game_files().at("data/sub/deep/level3.dat"));
  EXPECT_FALSE(fs::exists(install_ / "data/sub/deep/extra.bin"));
}

TEST_F(RepairTest, FirstErrorInSpawnOrderIsReported) {
  // State order a (Removed), b (Added), c (Modified), d (Removed): work list a, d, b, c,
  // spawn order c, b, d, a. a and c are not on the host.
  put("b.txt", "extra");
  // The first item of the published manifest is a real file the host can serve, so its restoration
  // succeeds.
  const auto& level1 = content_->manifest.items[0];
  store_broken({
      ItemDiff{"a.dat", ItemDiffType::removed({3, std::nullopt})},
      ItemDiff{"b.txt", ItemDiffType::added({5, std::nullopt})},
      ItemDiff{"c.dat", ItemDiffType::modified({4, std::nullopt, 1}, {4, std::nullopt, 2}, true)},
      ItemDiff{level1.relative_path, ItemDiffType::removed(level1.metadata)},
  });
  // It is deleted so that its restoration can be seen on disk.
  fs::remove(install_ / level1.relative_path);
  pursewarden::log::ScopedCapture capture;

  auto repaired = repair();
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().kind(), LauncherError::Kind::RequestError);
  // a.dat fails as well, but the reported error must name c.dat, the first failure in spawn order.
  EXPECT_NE(repaired.error().text().find("c.dat"), std::string::npos) << repaired.error().text();
  EXPECT_TRUE(capture.contains(repaired.error().text()));
  // The other items still ran to their end.
  EXPECT_FALSE(fs::exists(install_ / "b.txt"));
  EXPECT_TRUE(fs::exists(install_ / level1.relative_path));
  // The failing a.dat was still requested exactly once, which shows every item was attempted.
  EXPECT_EQ(host_->requests(remote("a.dat")), 1u);
  // Still broken, in memory and on disk.
  ASSERT_TRUE(record_.state);
  EXPECT_EQ(record_.state->kind, VersionState::Kind::Broken);
  ASSERT_TRUE(stored_state());
  EXPECT_EQ(stored_state()->kind, VersionState::Kind::Broken);
}

TEST_F(RepairTest, FailedDownloadsKeepTheStateBroken) {
  struct Case {
    const char* name;
    Fault fault;
    LauncherError::Kind kind;
    const char* text;
  };
  // One case answers 404, and one serves a body that cannot be decoded as brotli; each maps to its
  // own error kind and text.
  const std::vector<Case> cases = {
      {"not_found", Fault::with_status(404), LauncherError::Kind::RequestError, "404"},
      {"corrupt_brotli", Fault::replace_body("this is not a brotli stream at all"), LauncherError::Kind::IOError,
       "brotli error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "data/sub/level2.dat";
    // The fault applies only to this file's request path on the host.
    host_->set_fault(remote(path), c.fault);
    // Different content of the same file, so the verification below lists it as changed.
    put(path, "damaged");
    auto verified = verify_variant_files(record_, VerifyMode::Metadata);
    ASSERT_TRUE(verified);
    ASSERT_TRUE(record_.state);

    auto repaired = repair();
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().kind(), c.kind);
    EXPECT_NE(repaired.error().text().find(c.text), std::string::npos) << repaired.error().text();
    ASSERT_TRUE(record_.state);
    EXPECT_EQ(record_.state->kind, VersionState::Kind::Broken);
    ASSERT_TRUE(stored_state());
    EXPECT_EQ(stored_state()->kind, VersionState::Kind::Broken);
    // Faults are cleared so that the next case starts from a working host.
    host_->clear_faults();
  }
}

TEST_F(RepairTest, HostilePathsAreRefusedWithoutTouchingAnythingOutside) {
  write_file(outside_ / "outside.txt", "keep me");
  const std::string absolute = (outside_ / "outside.txt").string();
  // Paths that climb out of the install with .., and an absolute path to a file beside it, each as
  // a removed, added or modified item.
  const std::vector<ItemDiff> hostile = {
      ItemDiff{"../x", ItemDiffType::removed({1, std::nullopt})},
      ItemDiff{"../outside.txt", ItemDiffType::added({7, std::nullopt})},
      ItemDiff{"data/../../outside.txt", ItemDiffType::added({7, std::nullopt})},
      ItemDiff{absolute, ItemDiffType::added({7, std::nullopt})},
      ItemDiff{"../y", ItemDiffType::modified({1, std::nullopt, 1}, {2, std::nullopt, 2}, true)},
  };
  for (const auto& item : hostile) {
    SCOPED_TRACE(item.relative_path.string());
    // Each path is stored alone as the whole broken state, so each refusal is tested on its own.
    store_broken({item});
    auto repaired = repair();
    ASSERT_FALSE(repaired);
    EXPECT_NE(repaired.error().text().find("refused path"), std::string::npos) << repaired.error().text();
    EXPECT_EQ(read_file(outside_ / "outside.txt"), "keep me");
    EXPECT_FALSE(fs::exists(outside_ / "x"));
    EXPECT_FALSE(fs::exists(outside_ / "y"));
    EXPECT_TRUE(fs::exists(install_ / "data/level1.dat"));
    ASSERT_TRUE(record_.state);
  }
  // No request reached the host in any case, so each path was refused before a download could
  // start.
  EXPECT_EQ(host_->total_requests(), 0u);
}

}  // namespace
}  // namespace tessary
