/*
 * Tests for update_variant, which carries the installed "release" variant through a chain of patch
 * steps served by a loopback content host. The fixture builds three versions' file sets and writes
 * a variant record for 1.0.0 at the launcher's layout path. It then builds patcher state and a
 * launcher whose app handle records every event. Each test adds patch steps and publishes, may
 * inject host faults or edit patcher state, and calls run(). It then checks installed files, the
 * stored record, announced activity states, progress payloads and host request counts. publish
 * must come after the steps are added, because install_100 reads the master that publish writes.
 */
#include "tessary/commands/update.hpp"

#include "content_host.hpp"
#include "content_tree.hpp"
#include "root_disk.hpp"
#include "patch_maker.hpp"
#include "patch_tree.hpp"
#include "test_launcher.hpp"
#include "pursewarden/json.hpp"
#include "log_capture.hpp"
#include "pursewarden/semver.hpp"
#include "tessary/variants.hpp"
#include "recording_app_handle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessary::commands {
namespace {

using pursewarden::GameVariantManifest;
using pursewarden::VersionState;
using testing::ContentHost;
using testing::ContentTree;
using testing::Fault;
using testing::Files;
using testing::PatchStepOptions;
using testing::read_file;
using testing::write_file;

// Dereferences the parse result without a check, so only well-formed version literals may be
// passed.
Version v(const char* text) { return *Version::parse(text); }

// XORs every `every`-th byte with 0x33, starting at index 0, and appends `tail`. The result
// differs from the input but shares most of its bytes, so a patch step has a real diff to make.
// Example: 20'000 bytes with every = 900 flips indices 0, 900, …, 19'800 (23 bytes); a 2'500-byte
// tail then gives 22'500 bytes.
std::string changed(std::string bytes, std::size_t every, std::string tail) {
  for (std::size_t i = 0; i < bytes.size(); i += every) bytes[i] = static_cast<char>(bytes[i] ^ 0x33);
  return bytes + tail;
}

// Built once by the static initializer: five named files plus six under data/many, eleven in all.
// Distinct seeds keep the random contents apart.
const Files& files_100() {
  static const Files files = [] {
    Files f = {
        {"Morrowgale.exe", testing::random_bytes(20'000, 11)},
        {"data/levels/01.bin", testing::random_bytes(15'000, 12)},
        {"data/old/gone.txt", "gone with 1.1.0"},
        {"data/keep.txt", "kept in every version"},
        {"data/deep/a/b/c.bin", testing::random_bytes(9'000, 13)},
    };
    // Several removals that empty one folder between them.
    for (int i = 0; i < 6; ++i) f["data/many/" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
    return f;
  }();
  return files;
}

const Files& files_110() {
  static const Files files = {
      {"Morrowgale.exe", changed(files_100().at("Morrowgale.exe"), 900, testing::random_bytes(2'500, 21))},
      {"data/levels/01.bin", changed(files_100().at("data/levels/01.bin").substr(0, 13'000), 600, "")},
      {"data/levels/02.bin", testing::random_bytes(11'000, 22)},
      {"mods/new/pack.bin", testing::random_bytes(10'000, 23)},
      {"data/keep.txt", "kept in every version"},
      {"data/deep/a/b/c.bin", files_100().at("data/deep/a/b/c.bin")},
  };
  return files;
}

// Against 1.1.0: the exe and pack.bin are modified and 03.bin is added. c.bin is removed, which
// empties data/deep/a/b. That makes 4 items, 3 of them to download.
const Files& files_120() {
  static const Files files = {
      {"Morrowgale.exe", changed(files_110().at("Morrowgale.exe"), 1'300, testing::random_bytes(1'000, 31))},
      {"data/levels/01.bin", files_110().at("data/levels/01.bin")},
      {"data/levels/02.bin", files_110().at("data/levels/02.bin")},
      {"mods/new/pack.bin", changed(files_110().at("mods/new/pack.bin"), 500, "tail")},
      {"data/levels/03.bin", testing::random_bytes(7'000, 32)},
      {"data/keep.txt", "kept in every version"},
  };
  return files;
}

// The only disk handed to the launcher, so every path under the temp root resolves to a
// solid-state disk.
platform::Disk ssd_root() { return testing::root_disk(platform::MediaKind::SolidState, "/dev/test0"); }

// Versions 1.0.0, 1.1.0 and 1.2.0 on a loopback host; 1.0.0 installed as "release".
class UpdateTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so the buffer then holds the created folder's name. The
  // install path follows the games/TessaryStudios/Morrowgale/<variant> layout that the launcher
  // checks.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "update_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    tree_ = std::make_unique<ContentTree>(root_ / "content");
    tree_->add_version(v("1.0.0"), files_100());
    tree_->add_version(v("1.1.0"), files_110());
    tree_->add_version(v("1.2.0"), files_120());
    host_ = std::make_unique<ContentHost>(tree_->root());
    app_dir_ = root_ / "app";
    install_ = root_ / "games" / "TessaryStudios" / "Morrowgale" / "release";
  }
  void TearDown() override {
    // Stops the host before deleting the content folder it serves from.
    host_->stop();
    fs::remove_all(root_);
  }

  // Returns the created step so a test can rewrite its manifest before publishing.
  testing::PatchStep add_step(const char* from, const char* to, const PatchStepOptions& options = {}) {
    return testing::add_patch_step(*tree_, v(from), v(to), options);
  }
  // Publishes the catalogue and installs 1.0.0 afresh.
  void publish(std::vector<Version> release_versions) {
    // The variant and master must be written before install_100, which reads tree_->master() and
    // computes possible updates from it.
    tree_->add_variant("release", std::move(release_versions));
    tree_->write_master();
    install_100();
  }
  // Wipes both the install and the app folder, then rebuilds the state, launcher and recorder.
  // Each loop case therefore starts from a clean 1.0.0 with no earlier events.
  void install_100() {
    fs::remove_all(install_);
    fs::remove_all(app_dir_);
    fs::create_directories(app_dir_);
    for (const auto& [path, bytes] : files_100()) {
      fs::create_directories((install_ / path).parent_path());
      write_file(install_ / path, bytes);
    }
    const auto& content = tree_->version(v("1.0.0"));
    GameVariantManifest record;
    record.install_root = install_;
    record.variant = "release";
    record.current_version = v("1.0.0");
    record.manifest = content.manifest;
    // The record keeps the published manifests but with game_root and manifest_path emptied in
    // both copies.
    record.manifest.game_root.clear();
    record.manifest.manifest_path.clear();
    record.compressed_manifest = content.compressed_manifest;
    record.compressed_manifest->game_root.clear();
    record.compressed_manifest->manifest_path.clear();
    // The file this names must be the one stored() reads, variant_manifest_release.json.
    record.file_path = *variant_manifest_path(app_dir_, "release");
    ASSERT_TRUE(write_variant_manifest(record));

    auto state = new_patcher_state(app_dir_);
    ASSERT_TRUE(state) << state.error().text();
    state->master_manifest = tree_->master();
    // Fills possible_updates from the master manifest just set; update_variant works from that
    // list.
    ASSERT_TRUE(check_for_updates(*state));
    app_ = std::make_shared<RecordingAppHandle>();
    launcher_ = testing::make_launcher(app_, std::move(*state), host_->base_url(), {ssd_root()});
    patcher_ = &launcher_->patcher;
    // From here on, host request counts cover only what the test itself triggers.
    host_->reset_counters();
  }

  CommandStatus run(const std::string& variant = "release") {
    // Passes a one-element variant list.
    return update_variant(*launcher_, {variant});
  }

  // Rereads the record from disk. A failed read is reported without stopping the test, and a
  // default record is returned for later checks.
  GameVariantManifest stored() {
    auto read = read_variant_manifest(app_dir_ / "variant_manifest_release.json");
    EXPECT_TRUE(read) << read.error().text();
    return read ? *read : GameVariantManifest{};
  }
  // The kinds of the activity states announced, in order.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : app_->events("app_state_changed")) {
      auto doc = pursewarden::json::parse(e.payload);
      EXPECT_TRUE(doc);
      for (const auto& [key, value] : doc->members()) {
        if (key != "state") continue;
        out.push_back(value.is_string() ? value.as_string() : value.members().front().first);
      }
    }
    return out;
  }
  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& e : app_->events(event)) out.push_back(e.payload);
    return out;
  }
  // A substring match, since payloads also carry byte counts that the tests don't pin.
  static bool has_payload_with(const std::vector<std::string>& payloads, const std::string& part) {
    return std::any_of(payloads.begin(), payloads.end(),
                       [&](const std::string& p) { return p.find(part) != std::string::npos; });
  }
  // Example: done(4) gives "items_current":4,"items_total":4, the fragment of a finished progress
  // report.
  static std::string done(std::uint64_t items) {
    return "\"items_current\":" + std::to_string(items) + ",\"items_total\":" + std::to_string(items);
  }
  ActivityState current_state() { return launcher_->app_state.lock()->state; }

  fs::path root_, app_dir_, install_;
  std::unique_ptr<ContentTree> tree_;
  std::unique_ptr<ContentHost> host_;
  std::shared_ptr<RecordingAppHandle> app_;
  std::shared_ptr<Launcher> launcher_;
  // Points into launcher_, so it is replaced whenever install_100 builds a new launcher.
  SharedPatcherState* patcher_ = nullptr;
};

TEST_F(UpdateTest, TwoStepsBringTheInstallToTheTargetVersion) {
  add_step("1.0.0", "1.1.0");
  add_step("1.1.0", "1.2.0");
  publish({v("1.0.0"), v("1.1.0"), v("1.2.0")});

  pursewarden::log::ScopedCapture capture;
  auto r = run();
  ASSERT_TRUE(r) << r.error().msg;

  EXPECT_EQ(testing::read_files(install_), files_120());
  // data/old and data/many are emptied by step 1, and data/deep/a/b by step 2's removal of c.bin.
  for (const char* pruned : {"data/old", "data/many", "data/deep/a/b"}) EXPECT_FALSE(fs::exists(install_ / pruned));

  const GameVariantManifest record = stored();
  EXPECT_EQ(record.current_version, v("1.2.0"));
  EXPECT_FALSE(record.state);
  EXPECT_EQ(record.manifest.items.size(), files_120().size());
  {
    auto state = patcher_->lock();
    ASSERT_EQ(state->installed_variants.size(), 1u);
    EXPECT_EQ(state->installed_variants[0].current_version, v("1.2.0"));
    EXPECT_FALSE(state->installed_variants[0].state);
    EXPECT_TRUE(state->possible_updates.empty());
  }

  // Each step announces Patching then Verify; one Refresh and Idle close the whole update.
  EXPECT_EQ(states(), (std::vector<std::string>{"Patching", "Verify", "Patching", "Verify", "Refresh", "Idle"}));
  EXPECT_TRUE(current_state().is_idle());
  const auto events = app_->events();
  const auto changed_at = std::find_if(events.begin(), events.end(),
                                       [](const auto& e) { return e.name == "patcher_state_changed"; });
  ASSERT_NE(changed_at, events.end());
  EXPECT_EQ(app_->events("patcher_state_changed").size(), 1u);
  EXPECT_EQ(events.back().name, "app_state_changed");
  // The single patcher_state_changed comes before the final event, which is an app state change.
  EXPECT_LT(changed_at - events.begin(), static_cast<std::ptrdiff_t>(events.size()) - 1);

  // Step 1: 2 added + 2 modified to download, 11 items to apply; step 2: 1 + 2, and 4.
  const auto downloads = payloads("patch_download_progress");
  const auto applies = payloads("patch_apply_progress");
  EXPECT_TRUE(has_payload_with(downloads, done(4)));
  EXPECT_TRUE(has_payload_with(downloads, done(3)));
  EXPECT_TRUE(has_payload_with(applies, done(11)));
  EXPECT_TRUE(has_payload_with(applies, done(4)));

  // Within step 1, removals end before additions start, and additions before modifications.
  auto lines = capture.messages("tessary_launcher_lib::commands::patch");
  const auto step2 = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Downloaded patch manifest for patch: From: 1.1.0");
  });
  ASSERT_NE(step2, lines.end());
  lines.erase(step2, lines.end());
  auto positions = [&](std::string_view prefix) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].starts_with(prefix)) at.push_back(i);
    return at;
  };
  const auto removed = positions("Patch: Removed file for patch");
  const auto adding = positions("Patch: Downloading added file");
  const auto added = positions("Patch: Downloaded file");
  const auto patching = positions("Patch Fetching file");
  // One removal for gone.txt plus six for data/many.
  ASSERT_EQ(removed.size(), 7u);
  ASSERT_EQ(adding.size(), 2u);
  ASSERT_EQ(added.size(), 2u);
  ASSERT_EQ(patching.size(), 2u);
  EXPECT_LT(removed.back(), adding.front());
  // Modifications log "Patch Fetching file", and every one of them starts after the last added
  // file is downloaded.
  EXPECT_LT(added.back(), patching.front());
}

TEST_F(UpdateTest, FailuresInsideAStepKeepWhatThePartsSay) {
  add_step("1.0.0", "1.1.0");
  add_step("1.1.0", "1.2.0");
  publish({v("1.0.0"), v("1.1.0"), v("1.2.0")});

  struct Case {
    const char* name;
    std::string path;  // answered with 404
    Version version;   // stored afterwards
    std::optional<VersionState> state;
    const Files* files;
  };
  // A 404 on step 1's manifest leaves everything at 1.0.0. A 404 on step 2's manifest keeps step
  // 1's finished result. Files aren't compared in the third case.
  const Case cases[] = {
      {"manifest of step 1", "patches/1.0.0_1.1.0/patch_1.0.0_1.1.0.json", v("1.0.0"), std::nullopt, &files_100()},
      {"manifest of step 2", "patches/1.1.0_1.2.0/patch_1.1.0_1.2.0.json", v("1.1.0"), std::nullopt, &files_110()},
      // A worker fails after the mark: the target version and the Patching mark stay.
      {"patch file of step 2", "patches/1.1.0_1.2.0/Morrowgale.exe.patch", v("1.2.0"),
       VersionState::patching(v("1.1.0"), v("1.2.0"), Patch{v("1.1.0"), v("1.2.0")}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_100();
    host_->set_fault(c.path, Fault::with_status(404));
    auto r = run();
    // The host lives across install_100, so the fault is cleared before the next case.
    host_->clear_faults();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().msg.starts_with("request error: ")) << r.error().msg;
    EXPECT_NE(r.error().msg.find("404"), std::string::npos) << r.error().msg;

    const GameVariantManifest record = stored();
    EXPECT_EQ(record.current_version, c.version);
    EXPECT_EQ(record.state, c.state);
    if (c.files) {
      EXPECT_EQ(testing::read_files(install_), *c.files);
    }
    EXPECT_TRUE(current_state().is_idle());
    EXPECT_EQ(states().back(), "Idle");
    // A failed update never announces a patcher state change.
    EXPECT_TRUE(app_->events("patcher_state_changed").empty());
  }
}

TEST_F(UpdateTest, AWrongPatchResultIsFoundAndRepaired) {
  PatchStepOptions wrong;
  // Step 1's patch for 01.bin yields these random bytes instead of the 1.1.0 file, so verification
  // must catch it.
  wrong.wrong_output["data/levels/01.bin"] = testing::random_bytes(12'345, 99);
  add_step("1.0.0", "1.1.0", wrong);
  add_step("1.1.0", "1.2.0");
  publish({v("1.0.0"), v("1.1.0"), v("1.2.0")});

  auto r = run();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(testing::read_files(install_), files_120());
  EXPECT_EQ(states(), (std::vector<std::string>{"Patching", "Verify", "Repair", "Verify", "Patching", "Verify",
                                                 "Refresh", "Idle"}));
  EXPECT_FALSE(app_->events("repair_progress").empty());
  // Repair downloads the compressed 1.1.0 copy of the bad file exactly once, then step 2 runs as
  // usual.
  EXPECT_EQ(host_->requests("1.1.0_compressed/data/levels/01.bin"), 1u);
  EXPECT_EQ(stored().current_version, v("1.2.0"));
  EXPECT_FALSE(stored().state);
}

TEST_F(UpdateTest, AFileThatStaysWrongFailsAfterFiveRepairs) {
  add_step("1.0.0", "1.1.0");
  publish({v("1.0.0"), v("1.1.0")});
  const std::string added = "1.1.0_compressed/data/levels/02.bin";
  // Every request for the added file gets the same wrong but validly compressed body, so no repair
  // can succeed.
  host_->set_fault(added, Fault::replace_body(testing::brotli_compress("not the published file")));

  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "patch state is broken. different files: 1");

  std::vector<std::string> expected = {"Patching"};
  for (int i = 0; i < 5; ++i) {
    expected.push_back("Verify");
    expected.push_back("Repair");
  }
  expected.push_back("Verify");
  expected.push_back("Idle");
  EXPECT_EQ(states(), expected);
  // The record keeps the step's target version, marked Broken rather than rolled back.
  EXPECT_EQ(host_->requests(added), 6u);  // the addition and five repairs

  const GameVariantManifest record = stored();
  EXPECT_EQ(record.current_version, v("1.1.0"));
  ASSERT_TRUE(record.state);
  EXPECT_EQ(record.state->kind, VersionState::Kind::Broken);
  EXPECT_TRUE(current_state().is_idle());
}

TEST_F(UpdateTest, RefusalsBeforeAnyChange) {
  // "offline" exists in the catalogue but has no installed record.
  tree_->add_variant("offline", {v("1.2.0")});
  publish({v("1.0.0"), v("1.2.0")});  // no patch step leads to 1.2.0

  struct Case {
    const char* variant;
    const char* msg;
  };
  const Case cases[] = {
      {"release", "no patch path from 1.0.0 to 1.2.0 was found!"},
      {"offline", "could not find an update for current variant: offline"},  // a fresh install
      {"unknown", "could not find an update for current variant: unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto r = run(c.variant);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.msg);
  }
  // None of the refusals announces events, contacts the host or touches the install or its record.
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(host_->total_requests(), 0u);
  EXPECT_EQ(testing::read_files(install_), files_100());
  EXPECT_FALSE(stored().state);
}

TEST_F(UpdateTest, FaultsOfTheRouteFailBeforeAnyChange) {
  // 1.3.0 reuses the 1.2.0 files, which gives a third step that changes nothing.
  tree_->add_version(v("1.3.0"), files_120());
  add_step("1.0.0", "1.1.0");
  add_step("1.1.0", "1.2.0");
  add_step("1.2.0", "1.3.0");
  struct Case {
    const char* name;
    std::function<void(pursewarden::MasterManifest&)> cut;
    const char* msg;
  };
  const Case cases[] = {
      {"third target without a compressed entry",
       [](auto& m) { std::erase_if(m.versions, [](const auto& e) { return e.version == v("1.3.0") && e.is_compressed; }); },
       "could not find compressed version '1.3.0' in master manifest"},
      // The version graph still holds the step whose entry is gone.
      {"second step without a patch entry",
       [](auto& m) { std::erase_if(m.patches, [](const auto& e) { return e.patch.from == v("1.1.0"); }); },
       "could not find patch 'From: 1.1.0 -> To: 1.2.0' in master manifest"},
  };
  // Published once; each case reinstalls and then cuts the in-memory master. The cut must follow
  // install_100, which rebuilds the state from the tree's master.
  publish({v("1.0.0"), v("1.1.0"), v("1.2.0"), v("1.3.0")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_100();
    c.cut(*patcher_->lock()->master_manifest);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.msg);
    EXPECT_TRUE(app_->events().empty());
    EXPECT_EQ(testing::read_files(install_), files_100());
    EXPECT_EQ(stored().current_version, v("1.0.0"));
    EXPECT_FALSE(stored().state);
    // Not even the first step's manifest is fetched, so the whole route is checked before any
    // download.
    EXPECT_EQ(host_->requests("patches/1.0.0_1.1.0/patch_1.0.0_1.1.0.json"), 0u);
  }
}

TEST_F(UpdateTest, AStepWithNoPatchItemsGoesStraightToVerification) {
  tree_->add_version(v("1.0.1"), files_100());
  // Identical file sets give a step with no patch items.
  ASSERT_TRUE(add_step("1.0.0", "1.0.1").manifest.patch_items.empty());
  publish({v("1.0.0"), v("1.0.1")});

  auto r = run();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(testing::read_files(install_), files_100());
  EXPECT_EQ(stored().current_version, v("1.0.1"));
  EXPECT_FALSE(stored().state);
  EXPECT_EQ(states(), (std::vector<std::string>{"Patching", "Verify", "Refresh", "Idle"}));
  // Both progress channels still report, with every count at zero.
  const std::string nothing = "{\"items_current\":0,\"items_total\":0,\"bytes_current\":0,\"bytes_total\":0,";
  for (const char* channel : {"patch_download_progress", "patch_apply_progress"}) {
    SCOPED_TRACE(channel);
    const auto events = payloads(channel);
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) EXPECT_TRUE(e.starts_with(nothing)) << e;
  }
}

TEST_F(UpdateTest, APossibleUpdateWithoutAnInstalledRecordFailsBeforeAnyChange) {
  add_step("1.0.0", "1.1.0");
  publish({v("1.0.0"), v("1.1.0")});
  // The records were reread after the updates were computed, and the record was gone.
  patcher_->lock()->installed_variants.clear();

  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "install not found: release");
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(host_->total_requests(), 0u);
  EXPECT_EQ(testing::read_files(install_), files_100());
  EXPECT_EQ(stored().current_version, v("1.0.0"));
}

TEST_F(UpdateTest, AnInstallRootOutsideTheLayoutIsRefused) {
  add_step("1.0.0", "1.1.0");
  publish({v("1.0.0"), v("1.1.0")});
  // The variant manifest edited to name another folder holding the same files.
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The copy holds the same 1.0.0 files, so only the folder's location differs.
  fs::copy(install_, elsewhere, fs::copy_options::recursive);
  GameVariantManifest record = stored();
  record.install_root = elsewhere;
  ASSERT_TRUE(write_variant_manifest(record));
  // Reloads records so the patcher sees the edited install root.
  ASSERT_TRUE(load_installed_variants(*patcher_->lock()));
  // Lets the test confirm that the refusal leaves the record file byte for byte as it was.
  const std::string before = read_file(record.file_path);

  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg,
            "io error detected: Error { kind: InvalidInput, message: \"refusing to change a folder outside the "
            "launcher's install layout\" }, " +
                pursewarden::quote("install folder of variant release at " + pursewarden::path_debug(elsewhere)));
  EXPECT_EQ(testing::read_files(elsewhere), files_100());
  EXPECT_EQ(read_file(record.file_path), before);
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(host_->total_requests(), 0u);
}

TEST_F(UpdateTest, APatchManifestPathOutsideTheInstallFolderIsRefused) {
  auto step = add_step("1.0.0", "1.1.0");
  for (auto& item : step.manifest.patch_items) {
    // Points the added file one level above the install folder. The step's JSON is rewritten
    // before publish so the host serves the edited manifest.
    if (item.diff.relative_path == "mods/new/pack.bin") item.diff.relative_path = "../escape.bin";
  }
  write_file(step.folder / "patch_1.0.0_1.1.0.json", pursewarden::json::to_pretty(step.manifest));
  publish({v("1.0.0"), v("1.1.0")});

  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("refused path outside the install folder"), std::string::npos) << r.error().msg;
  // The escaped target would have landed beside the release folder.
  EXPECT_FALSE(fs::exists(install_.parent_path() / "escape.bin"));
  EXPECT_EQ(testing::read_files(install_), files_100());
  EXPECT_EQ(stored().current_version, v("1.0.0"));
  EXPECT_FALSE(stored().state);
  EXPECT_TRUE(current_state().is_idle());
}

}  // namespace
}  // namespace tessary::commands
