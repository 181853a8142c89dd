/*
 * Exercises repair_variant and uninstall_variant against the loopback content host that
 * OperationsTest publishes. Each test stores a variant record and its files, usually loads the
 * master manifest, runs the command, and then inspects several results: the files on disk, the
 * stored record's state, the patcher's installed variants and possible updates, the
 * app_state_changed payloads and the captured log lines. Failure cases pin the exact error text
 * and check that no file outside the variant's folder changed. They also check that the app state
 * ends Idle.
 */
#include "tessary/commands/manage.hpp"
#include "tessary/commands/verify.hpp"

#include "log_capture.hpp"
#include "operations_fixture.hpp"
#include "patch_maker.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tessary::commands {
namespace {


using namespace tessary::commands::test;

class ManageTest : public OperationsTest {};

// Builds the app_state_changed JSON for a non-Idle state. The state argument is spliced in raw, so
// it must already be valid JSON, and a null selected gives a JSON null rather than a quoted
// string. For example, ("\"Idle\"", "x") gives {"state":"Idle","selected_variant":"x"}.
std::string app_payload(const std::string& state, const char* selected) {
  return "{\"state\":" + state + ",\"selected_variant\":" +
         (selected ? "\"" + std::string(selected) + "\"" : std::string("null")) + "}";
}

TEST_F(ManageTest, RepairRestoresDamagedInstall) {
  store(install("release"));
  load_master();
  const fs::path folder = install_root("release");
  // Three kinds of damage at once: changed content, a deleted listed file and an unlisted extra
  // file. The repair has to rewrite, restore and delete them respectively.
  write_file(folder / "data/level1.dat", "level one, damaged");
  fs::remove(folder / "data/sub/level2.dat");
  write_file(folder / "data/extra.bin", "not listed");
  // A list computed before the install: the repair recomputes it from the installed records.
  patcher_->lock()->possible_updates = {Update{"release", std::nullopt, v1_->manifest.version, std::nullopt}};

  pursewarden::log::ScopedCapture capture;
  auto repaired = repair_variant(*launcher_, {"release"});
  ASSERT_TRUE(repaired) << repaired.error().msg;
  {
    auto locked = patcher_->lock();
    ASSERT_EQ(locked->possible_updates.size(), 1u);  // the fresh install of "offline" only
    EXPECT_EQ(locked->possible_updates[0].variant, "offline");
  }

  for (const auto& [path, bytes] : game_files()) EXPECT_EQ(read_file(folder / path), bytes) << path;
  EXPECT_FALSE(fs::exists(folder / "data/extra.bin"));
  EXPECT_FALSE(state_of("release"));
  auto stored = read_variant_manifest(*variant_manifest_path(app_dir_, "release"));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->state);
  // The final verification was a Full one: every stored item carries the published checksum.
  ASSERT_EQ(stored->manifest.items.size(), v1_->manifest.items.size());
  for (std::size_t i = 0; i < v1_->manifest.items.size(); ++i)
    EXPECT_EQ(stored->manifest.items[i].metadata.checksum, v1_->manifest.items[i].metadata.checksum);

  // Expected sequence: a Full verify, then Idle, then the Repair state with no selection, then a
  // second Full verify and Idle again. Only one patcher_state_changed event is expected across all
  // of it.
  EXPECT_EQ(payloads("app_state_changed"),
            (std::vector<std::string>{verify_payload("release", "Full"), idle_payload(),
                                      app_payload("{\"Repair\":{\"variant\":\"release\",\"version\":\"1.0.0\"}}", nullptr),
                                      verify_payload("release", "Full"), idle_payload()}));
  EXPECT_EQ(payloads("patcher_state_changed").size(), 1u);
  EXPECT_FALSE(payloads("repair_progress").empty());
  EXPECT_TRUE(capture.contains("Repaired variant 'release', will verify now..."));
  EXPECT_TRUE(capture.contains("Repaired variant 'release', and verified it!"));
  EXPECT_TRUE(idle());
}

// An intact variant still passes through the same five app states as a damaged one, but it logs
// that there is nothing to repair and sends no repair_progress.
TEST_F(ManageTest, RepairOfIntactVariantOnlyVerifies) {
  store(install("release"));
  load_master();
  pursewarden::log::ScopedCapture capture;
  ASSERT_TRUE(repair_variant(*launcher_, {"release"}));
  EXPECT_TRUE(capture.contains("State is not broken, cannot repair!"));
  EXPECT_TRUE(capture.contains("Repaired variant 'release', and verified it!"));
  EXPECT_TRUE(payloads("repair_progress").empty());
  EXPECT_EQ(payloads("app_state_changed").size(), 5u);
}

TEST_F(ManageTest, RepairMendsAChangeThatOnlyChecksumsShow) {
  // Marked broken beforehand by a Full verification (as a repair's closing one does), or not.
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked broken" : "not marked");
    store(install("release"));
    load_master();
    const fs::path file = install_root("release") / "data/level1.dat";
    const auto time = fs::last_write_time(file);
    // "level ONE" has the same length as "level one", and the modification time is put back, so
    // size and time match the record and only a checksum comparison reveals the edit.
    write_file(file, "level ONE");  // same size
    fs::last_write_time(file, time);
    // With marked true, the record is already Broken when the repair starts; with false, the
    // repair itself must detect the checksum difference.
    if (marked) {
      ASSERT_TRUE(verify_variants(*launcher_, {"release"}, VerifyMode::Full));
      ASSERT_TRUE(state_of("release"));
    }

    auto repaired = repair_variant(*launcher_, {"release"});
    ASSERT_TRUE(repaired) << repaired.error().msg;
    EXPECT_EQ(read_file(file), "level one");
    EXPECT_FALSE(state_of("release"));

    // Settled: the next repair finds nothing to mend and leaves no state.
    pursewarden::log::ScopedCapture capture;
    ASSERT_TRUE(repair_variant(*launcher_, {"release"}));
    EXPECT_TRUE(capture.contains("State is not broken, cannot repair!"));
    EXPECT_FALSE(state_of("release"));
  }
}

TEST_F(ManageTest, RepairRefusesAnInstallRootOutsideTheLayout) {
  // The variant manifest edited to name a folder whose files the repair would delete.
  const fs::path elsewhere = root_ / "elsewhere";
  // The candidates are an unrelated folder, the offline variant's root, and the release root
  // reached through "..". The last is refused even though it names the right folder once ".." is
  // resolved.
  for (const fs::path& edited : {elsewhere, install_root("offline"), install_root("release") / ".." / "release"}) {
    SCOPED_TRACE(edited.string());
    fs::create_directories(edited);
    write_file(edited / "keep.txt", "precious");
    GameVariantManifest record = install("release");
    record.install_root = edited;
    store(record);
    load_master();
    // Drops events from the previous pass so the empty-events check covers only this repair.
    app_->clear();
    const std::string stored = read_file(record.file_path);

    auto repaired = repair_variant(*launcher_, {"release"});
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().msg,
              "io error detected: Error { kind: InvalidInput, message: \"refusing to change a folder outside the "
              "launcher's install layout\" }, " +
                  pursewarden::quote("install folder of variant release at " + pursewarden::path_debug(edited)));
    EXPECT_EQ(read_file(edited / "keep.txt"), "precious");
    EXPECT_EQ(read_file(record.file_path), stored);
    EXPECT_TRUE(app_->events().empty());
    // The refusal comes before any app state change and before any request reaches the host, and
    // the stored record is left byte-for-byte the same.
    EXPECT_EQ(host_->total_requests(), 0u);
  }
}

TEST_F(ManageTest, RepairFailures) {
  store(install("release"));
  // Not installed: the first verification fails, no Repair state.
  load_master();
  // With no record named "nope" the lookup fails at once, so no state is entered and no payload is
  // sent.
  auto missing = repair_variant(*launcher_, {"nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "could not find variant 'nope' in master manifest");
  EXPECT_TRUE(payloads("app_state_changed").empty());

  // A file the host cannot deliver: the repair fails, the variant stays broken, the state ends Idle.
  write_file(install_root("release") / "data/level1.dat", "level one, damaged");
  // The host answers 404 for the compressed copy of the damaged file, so the download step fails
  // while the record stays Broken from the verification.
  host_->set_fault("1.0.0_compressed/data/level1.dat", Fault::with_status(404));
  auto failed = repair_variant(*launcher_, {"release"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().msg.starts_with("request error: ")) << failed.error().msg;
  auto state = state_of("release");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, VersionState::Kind::Broken);
  EXPECT_TRUE(idle());
  EXPECT_EQ(payloads("app_state_changed").back(), idle_payload());
}

TEST_F(ManageTest, ARepairThatLeavesDifferencesFails) {
  // The host serves other bytes of the same size than its manifest names: nothing can mend the file.
  store(install("release"));
  load_master();
  write_file(install_root("release") / "data/level1.dat", "level one, damaged");
  // The replacement body decompresses to same-size bytes that differ from the manifest, so the
  // download succeeds but the closing check still finds one differing file. Two runs show the
  // failure repeats and the record stays Broken each time.
  host_->set_fault("1.0.0_compressed/data/level1.dat", Fault::replace_body(testing::brotli_compress("level ONE")));
  for (int run = 0; run < 2; ++run) {
    pursewarden::log::ScopedCapture capture;
    auto repaired = repair_variant(*launcher_, {"release"});
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().msg, "patch state is broken. different files: 1");
    EXPECT_FALSE(capture.contains("Repaired variant 'release', and verified it!"));
    auto state = state_of("release");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, VersionState::Kind::Broken);
    EXPECT_TRUE(idle());
  }
}

TEST_F(ManageTest, UninstallSelectsAnotherVariant) {
  store(install("release"));
  store(install("offline"));
  load_master();
  // Runs an update check first, so the uninstall starts with possible updates already computed and
  // with "release" selected.
  ASSERT_TRUE(check_for_updates(*patcher_->lock()));
  launcher_->app_state.lock()->selected_variant = "release";

  pursewarden::log::ScopedCapture capture;
  auto removed = uninstall_variant(*launcher_, {"release"});
  ASSERT_TRUE(removed) << removed.error().msg;

  EXPECT_FALSE(fs::exists(install_root("release")));
  // Only the variant's own folder goes; the shared game folder above it remains.
  EXPECT_TRUE(fs::exists(install_root("release").parent_path()));
  EXPECT_FALSE(fs::exists(*variant_manifest_path(app_dir_, "release")));
  EXPECT_TRUE(fs::exists(install_root("offline") / "Morrowgale.exe"));
  EXPECT_EQ(launcher_->app_state.lock()->selected_variant, "offline");
  {
    auto locked = patcher_->lock();
    ASSERT_EQ(locked->installed_variants.size(), 1u);
    EXPECT_EQ(locked->installed_variants[0].variant, "offline");
    ASSERT_EQ(locked->possible_updates.size(), 1u);
    EXPECT_EQ(locked->possible_updates[0].variant, "release");
    // An empty from means "release" is now offered as a fresh install, not as an update.
    EXPECT_FALSE(locked->possible_updates[0].from);
  }
  EXPECT_TRUE(payloads("patcher_state_changed").empty());
  // UnInstalling and Refresh still carry the old selection; only the final Idle carries the new
  // one.
  EXPECT_EQ(payloads("app_state_changed"),
            (std::vector<std::string>{
                app_payload("{\"UnInstalling\":{\"variant\":\"release\",\"version\":\"1.0.0\"}}", "release"),
                app_payload("{\"Refresh\":\"Refreshing after uninstall\"}", "release"), idle_payload("offline")}));
  EXPECT_TRUE(capture.contains("Setting new variant to Some(\"offline\")"));
  EXPECT_TRUE(capture.contains("Uninstall successful!"));

  // The last installed variant: the selection falls to the first possible update.
  ASSERT_TRUE(uninstall_variant(*launcher_, {"offline"}));
  EXPECT_EQ(launcher_->app_state.lock()->selected_variant, "release");
  // Both variants are now offered as fresh installs.
  EXPECT_EQ(patcher_->lock()->possible_updates.size(), 2u);
  EXPECT_TRUE(idle());
}

// With no master manifest loaded, the folder and record are still deleted and the selection drops
// to None. The logged failure names the uninitialized master manifest, while the returned error is
// the later lookup failure.
TEST_F(ManageTest, UninstallWithoutMasterManifest) {
  store(install("release"));
  launcher_->app_state.lock()->selected_variant = "release";
  pursewarden::log::ScopedCapture capture;
  auto removed = uninstall_variant(*launcher_, {"release"});
  ASSERT_FALSE(removed);
  // The failure handler no longer finds the variant.
  EXPECT_EQ(removed.error().msg, "could not find variant 'release' in master manifest");
  EXPECT_TRUE(capture.contains("Failed to uninstall variant release: master manifest is not yet initialized"));
  EXPECT_TRUE(capture.contains("Setting new variant to None"));
  EXPECT_FALSE(fs::exists(install_root("release")));
  EXPECT_FALSE(fs::exists(*variant_manifest_path(app_dir_, "release")));
  EXPECT_EQ(launcher_->app_state.lock()->selected_variant, std::nullopt);
  EXPECT_TRUE(idle());
}

TEST_F(ManageTest, UninstallRefusesFoldersOutsideTheLayout) {
  load_master();
  const fs::path games = root_ / "games" / "TessaryStudios" / "Morrowgale";
  // Roots that do not belong to the release variant: a folder outside the games tree, the game
  // folder holding every variant, and the offline variant's folder.
  for (const fs::path& folder : {root_ / "elsewhere" / "release", games, games / "offline"}) {
    SCOPED_TRACE(folder.string());
    auto record = install("release");
    fs::remove_all(record.install_root);
    fs::create_directories(folder);
    write_file(folder / "keep.txt", "mine");
    record.install_root = folder;
    // Empty item lists mean no per-file deletion happens, so only the folder removal could reach
    // keep.txt.
    record.manifest.items.clear();
    record.compressed_manifest->items.clear();
    store(record);
    app_->clear();
    pursewarden::log::ScopedCapture capture;

    auto removed = uninstall_variant(*launcher_, {"release"});
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().msg.starts_with("io error detected: ")) << removed.error().msg;
    for (const char* part : {"refusing to delete a folder outside", "Failed to remove directory for variant release at"})
      EXPECT_NE(removed.error().msg.find(part), std::string::npos) << removed.error().msg;
    EXPECT_EQ(read_file(folder / "keep.txt"), "mine");
    EXPECT_TRUE(fs::exists(record.file_path));
    EXPECT_TRUE(capture.contains("Verifying state after failed uninstall"));
    // Only UnInstalling and Idle are sent; the follow-up verification after the failure emits no
    // payload of its own.
    EXPECT_EQ(payloads("app_state_changed").size(), 2u);  // UnInstalling, Idle
    EXPECT_TRUE(idle());
    // Removes the candidate so the next pass starts without it; removing the game folder also
    // removes the release install, which the next install() rewrites.
    fs::remove_all(folder);
  }
}

TEST_F(ManageTest, UninstallOfAVariantWhoseFolderIsGoneFailsAndKeepsItsManifest) {
  store(install("release"));
  load_master();
  fs::remove_all(install_root("release"));
  pursewarden::log::ScopedCapture capture;

  auto removed = uninstall_variant(*launcher_, {"release"});
  ASSERT_FALSE(removed);
  // The removal fails; the verification of the missing folder fails too and is what the page gets.
  EXPECT_TRUE(removed.error().msg.starts_with("install not found: ")) << removed.error().msg;
  // Looks for a single warn-level record that carries both the io error prefix and the
  // directory-removal message.
  bool warned = false;
  for (const auto& r : capture.sink().records()) {
    warned |= r.level == spdlog::level::warn &&
              r.message.starts_with("Failed to uninstall variant release: io error detected: ") &&
              r.message.find("Failed to remove directory for variant release at") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  // The failed removal leaves the variant manifest in place, so the variant stays known.
  EXPECT_TRUE(fs::exists(*variant_manifest_path(app_dir_, "release")));
  EXPECT_TRUE(capture.contains("Verifying state after failed uninstall"));
  EXPECT_FALSE(capture.contains("Uninstall successful!"));
  EXPECT_EQ(payloads("app_state_changed").size(), 2u);  // UnInstalling, Idle
  EXPECT_TRUE(idle());
}

TEST_F(ManageTest, UninstallRefusedBeforeItsSwitch) {
  store(install("release"));
  load_master();
  pursewarden::log::ScopedCapture capture;
  auto missing = uninstall_variant(*launcher_, {"nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "could not find variant 'nope' in master manifest");
  EXPECT_TRUE(capture.contains("Verifying state after failed uninstall"));

  // Another task holds the state, so the uninstall must return the lock error and leave the state,
  // the files and the record unchanged.
  const auto busy = ActivityState::installing("offline", V("1.0.0"));
  launcher_->app_state.lock()->state = busy;
  auto locked = uninstall_variant(*launcher_, {"release"});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().msg, "state is locked, cannot switch to other task!");
  EXPECT_EQ(launcher_->app_state.lock()->state, busy);
  EXPECT_TRUE(fs::exists(install_root("release") / "Morrowgale.exe"));
  EXPECT_TRUE(fs::exists(*variant_manifest_path(app_dir_, "release")));
  EXPECT_TRUE(payloads("app_state_changed").empty());
}

TEST_F(ManageTest, UninstallRefusesAnUnsafeVariantName) {
  load_master();
  // A hand-edited manifest whose name would not survive as a folder name.
  auto record = install("release");
  const fs::path folder = install_root("bad\\name");
  fs::rename(record.install_root, folder);
  record.install_root = folder;
  record.variant = "bad\\name";
  // The record is written by hand to its own file instead of through write_variant_manifest.
  record.file_path = app_dir_ / "variant_manifest_bad.json";
  write_file(record.file_path, pursewarden::json::to_pretty(record));
  reload();
  // The loader accepts the name, so the refusal below comes from uninstall_variant itself, before
  // any state change.
  ASSERT_NE(find_installed_variant(*patcher_->lock(), "bad\\name"), nullptr);

  auto removed = uninstall_variant(*launcher_, {"bad\\name"});
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().msg.find("invalid variant name"), std::string::npos) << removed.error().msg;
  EXPECT_TRUE(fs::exists(folder / "Morrowgale.exe"));
  EXPECT_TRUE(fs::exists(record.file_path));
  EXPECT_TRUE(payloads("app_state_changed").empty());
}

}  // namespace
}  // namespace tessary::commands
