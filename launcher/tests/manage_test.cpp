#include "tessary/commands/manage.hpp"

#include "content_host.hpp"
#include "content_tree.hpp"
#include "patch_maker.hpp"
#include "platform/disks.hpp"
#include "pursewarden/log.hpp"
#include "pursewarden/master_manifest.hpp"
#include "tessary/http.hpp"
#include "tessary/variants.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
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
using testing::read_file;
using testing::VersionContent;
using testing::write_file;

Version V(const char* text) { return *Version::parse(text); }

const Files& game_files() {
  static const Files files = {
      {"Morrowgale.exe", testing::random_bytes(30'000, 7)},
      {"data/level1.dat", "level one"},
      {"data/sub/level2.dat", testing::random_bytes(5'000, 8)},
  };
  return files;
}

std::string idle_payload(const char* selected = nullptr) {
  return std::string("{\"state\":\"Idle\",\"selected_variant\":") +
         (selected ? "\"" + std::string(selected) + "\"" : "null") + "}";
}

std::string verify_payload(const std::string& variant, const char* mode = "Metadata") {
  return "{\"state\":{\"Verify\":{\"variant\":\"" + variant + "\",\"version\":\"1.0.0\",\"mode\":\"" + mode +
         "\"}},\"selected_variant\":null}";
}

// One published version of two variants on a loopback host; installs are written directly.
class ManageTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "manage_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    tree_ = std::make_unique<ContentTree>(root_ / "content");
    v1_ = &tree_->add_version(V("1.0.0"), game_files());
    tree_->add_variant("release", {V("1.0.0")});
    tree_->add_variant("offline", {V("1.0.0")});
    tree_->write_master();
    host_ = std::make_unique<ContentHost>(tree_->root());
    set_content_base_url_for_tests(host_->base_url());
    app_dir_ = root_ / "app";
    fs::create_directories(app_dir_);
    auto state = new_patcher_state(app_dir_);
    ASSERT_TRUE(state);
    patcher_ = std::make_unique<SharedPatcherState>(std::move(state).value());
    app_ = std::make_shared<RecordingAppHandle>();
  }
  void TearDown() override {
    host_->stop();
    reset_content_host_config();
    fs::remove_all(root_);
  }

  fs::path install_root(const std::string& variant) {
    return root_ / "games" / "TessaryStudios" / "Morrowgale" / variant;
  }
  // Writes the version's files and a variant manifest, as an install would leave them.
  GameVariantManifest install(const std::string& variant) {
    GameVariantManifest record;
    record.install_root = install_root(variant);
    record.variant = variant;
    record.current_version = v1_->manifest.version;
    record.manifest = v1_->manifest;
    record.manifest.game_root.clear();
    record.manifest.manifest_path.clear();
    record.compressed_manifest = v1_->compressed_manifest;
    record.compressed_manifest->game_root.clear();
    record.compressed_manifest->manifest_path.clear();
    record.file_path = *variant_manifest_path(app_dir_, variant);
    for (const auto& item : record.manifest.items) {
      const fs::path file = record.install_root / item.relative_path;
      fs::create_directories(file.parent_path());
      write_file(file, game_files().at(item.relative_path.string()));
      const struct timespec times[2] = {{static_cast<time_t>(item.last_modified), 0},
                                        {static_cast<time_t>(item.last_modified), 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
    EXPECT_TRUE(write_variant_manifest(record));
    return record;
  }
  void store(const GameVariantManifest& record) {
    ASSERT_TRUE(write_variant_manifest(record));
    reload();
  }
  void reload() { ASSERT_TRUE(load_installed_variants(*patcher_->lock())); }
  void load_master() { patcher_->lock()->master_manifest = tree_->master(); }
  void damage(const std::string& variant) {
    write_file(install_root(variant) / "data/level1.dat", "level one, damaged");
  }

  std::optional<VersionState> state_of(const std::string& variant) {
    auto locked = patcher_->lock();
    const auto* record = find_installed_variant(*locked, variant);
    EXPECT_NE(record, nullptr) << variant;
    return record ? record->state : std::nullopt;
  }
  std::vector<std::string> payloads(const char* event) {
    std::vector<std::string> out;
    for (const auto& e : app_->events(event)) out.push_back(e.payload);
    return out;
  }
  bool idle() { return app_state_.lock()->state.is_idle(); }

  platform::FixedDiskProvider disks_{{platform::Disk{"/", 0, 0, platform::MediaKind::SolidState, 0, "/dev/ssd"}}};
  platform::ScopedDiskProviderOverride disk_override_{disks_};
  fs::path root_, app_dir_;
  std::unique_ptr<ContentTree> tree_;
  const VersionContent* v1_ = nullptr;
  std::unique_ptr<ContentHost> host_;
  std::unique_ptr<SharedPatcherState> patcher_;
  SharedAppState app_state_;
  std::shared_ptr<RecordingAppHandle> app_;
};

std::string app_payload(const std::string& state, const char* selected) {
  return "{\"state\":" + state + ",\"selected_variant\":" +
         (selected ? "\"" + std::string(selected) + "\"" : std::string("null")) + "}";
}

TEST_F(ManageTest, RepairRestoresDamagedInstall) {
  store(install("release"));
  load_master();
  const fs::path folder = install_root("release");
  write_file(folder / "data/level1.dat", "level one, damaged");
  fs::remove(folder / "data/sub/level2.dat");
  write_file(folder / "data/extra.bin", "not listed");

  pursewarden::log::ScopedCapture capture;
  auto repaired = repair_variant(app_, app_state_, *patcher_, "release");
  ASSERT_TRUE(repaired) << repaired.error().msg;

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

  EXPECT_EQ(payloads("app_state_changed"),
            (std::vector<std::string>{verify_payload("release"), idle_payload(),
                                      app_payload("{\"Repair\":{\"variant\":\"release\",\"version\":\"1.0.0\"}}", nullptr),
                                      verify_payload("release", "Full"), idle_payload()}));
  EXPECT_EQ(payloads("patcher_state_changed").size(), 1u);
  EXPECT_FALSE(payloads("repair_progress").empty());
  EXPECT_TRUE(capture.contains("Repaired variant 'release', will verify now..."));
  EXPECT_TRUE(capture.contains("Repaired variant 'release', and verified it!"));
  EXPECT_TRUE(idle());
}

TEST_F(ManageTest, RepairOfIntactVariantOnlyVerifies) {
  store(install("release"));
  load_master();
  pursewarden::log::ScopedCapture capture;
  ASSERT_TRUE(repair_variant(app_, app_state_, *patcher_, "release"));
  EXPECT_TRUE(capture.contains("State is not broken, cannot repair!"));
  EXPECT_TRUE(capture.contains("Repaired variant 'release', and verified it!"));
  EXPECT_TRUE(payloads("repair_progress").empty());
  EXPECT_EQ(payloads("app_state_changed").size(), 5u);
}

TEST_F(ManageTest, RepairFailures) {
  store(install("release"));
  // Not installed: the first verification fails, no Repair state.
  load_master();
  auto missing = repair_variant(app_, app_state_, *patcher_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "could not find variant 'nope' in master manifest");
  EXPECT_TRUE(payloads("app_state_changed").empty());

  // A file the host cannot deliver: the repair fails, the variant stays broken, the state ends Idle.
  write_file(install_root("release") / "data/level1.dat", "level one, damaged");
  host_->set_fault("1.0.0_compressed/data/level1.dat", Fault::with_status(404));
  auto failed = repair_variant(app_, app_state_, *patcher_, "release");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().msg.starts_with("request error: ")) << failed.error().msg;
  auto state = state_of("release");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, VersionState::Kind::Broken);
  EXPECT_TRUE(idle());
  EXPECT_EQ(payloads("app_state_changed").back(), idle_payload());
}

TEST_F(ManageTest, UninstallSelectsAnotherVariant) {
  store(install("release"));
  store(install("offline"));
  load_master();
  ASSERT_TRUE(check_for_updates(*patcher_->lock()));
  app_state_.lock()->selected_variant = "release";

  pursewarden::log::ScopedCapture capture;
  auto removed = uninstall_variant(app_, app_state_, *patcher_, "release");
  ASSERT_TRUE(removed) << removed.error().msg;

  EXPECT_FALSE(fs::exists(install_root("release")));
  EXPECT_TRUE(fs::exists(install_root("release").parent_path()));
  EXPECT_FALSE(fs::exists(*variant_manifest_path(app_dir_, "release")));
  EXPECT_TRUE(fs::exists(install_root("offline") / "Morrowgale.exe"));
  EXPECT_EQ(app_state_.lock()->selected_variant, "offline");
  {
    auto locked = patcher_->lock();
    ASSERT_EQ(locked->installed_variants.size(), 1u);
    EXPECT_EQ(locked->installed_variants[0].variant, "offline");
    ASSERT_EQ(locked->possible_updates.size(), 1u);
    EXPECT_EQ(locked->possible_updates[0].variant, "release");
    EXPECT_FALSE(locked->possible_updates[0].from);
  }
  EXPECT_TRUE(payloads("patcher_state_changed").empty());
  EXPECT_EQ(payloads("app_state_changed"),
            (std::vector<std::string>{
                app_payload("{\"UnInstalling\":{\"variant\":\"release\",\"version\":\"1.0.0\"}}", "release"),
                app_payload("{\"Refresh\":\"Refreshing after uninstall\"}", "release"), idle_payload("offline")}));
  EXPECT_TRUE(capture.contains("Setting new variant to Some(\"offline\")"));
  EXPECT_TRUE(capture.contains("Uninstall successful!"));

  // The last installed variant: the selection falls to the first possible update.
  ASSERT_TRUE(uninstall_variant(app_, app_state_, *patcher_, "offline"));
  EXPECT_EQ(app_state_.lock()->selected_variant, "release");
  EXPECT_EQ(patcher_->lock()->possible_updates.size(), 2u);
  EXPECT_TRUE(idle());
}

TEST_F(ManageTest, UninstallWithoutMasterManifest) {
  store(install("release"));
  app_state_.lock()->selected_variant = "release";
  pursewarden::log::ScopedCapture capture;
  auto removed = uninstall_variant(app_, app_state_, *patcher_, "release");
  ASSERT_FALSE(removed);
  // The failure handler no longer finds the variant.
  EXPECT_EQ(removed.error().msg, "could not find variant 'release' in master manifest");
  EXPECT_TRUE(capture.contains("Failed to uninstall variant release: master manifest is not yet initialized"));
  EXPECT_TRUE(capture.contains("Setting new variant to None"));
  EXPECT_FALSE(fs::exists(install_root("release")));
  EXPECT_FALSE(fs::exists(*variant_manifest_path(app_dir_, "release")));
  EXPECT_EQ(app_state_.lock()->selected_variant, std::nullopt);
  EXPECT_TRUE(idle());
}

TEST_F(ManageTest, UninstallRefusesFoldersOutsideTheLayout) {
  load_master();
  const fs::path games = root_ / "games" / "TessaryStudios" / "Morrowgale";
  for (const fs::path& folder : {root_ / "elsewhere" / "release", games, games / "offline"}) {
    SCOPED_TRACE(folder.string());
    auto record = install("release");
    fs::remove_all(record.install_root);
    fs::create_directories(folder);
    write_file(folder / "keep.txt", "mine");
    record.install_root = folder;
    record.manifest.items.clear();
    record.compressed_manifest->items.clear();
    store(record);
    app_->clear();
    pursewarden::log::ScopedCapture capture;

    auto removed = uninstall_variant(app_, app_state_, *patcher_, "release");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().msg.starts_with("io error detected: ")) << removed.error().msg;
    for (const char* part : {"refusing to delete a folder outside", "Failed to remove directory for variant release at"})
      EXPECT_NE(removed.error().msg.find(part), std::string::npos) << removed.error().msg;
    EXPECT_EQ(read_file(folder / "keep.txt"), "mine");
    EXPECT_TRUE(fs::exists(record.file_path));
    EXPECT_TRUE(capture.contains("Verifying state after failed uninstall"));
    EXPECT_EQ(payloads("app_state_changed").size(), 2u);  // UnInstalling, Idle
    EXPECT_TRUE(idle());
    fs::remove_all(folder);
  }
}

TEST_F(ManageTest, UninstallRefusedBeforeItsSwitch) {
  store(install("release"));
  load_master();
  pursewarden::log::ScopedCapture capture;
  auto missing = uninstall_variant(app_, app_state_, *patcher_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "could not find variant 'nope' in master manifest");
  EXPECT_TRUE(capture.contains("Verifying state after failed uninstall"));

  const auto busy = ActivityState::installing("offline", V("1.0.0"));
  app_state_.lock()->state = busy;
  auto locked = uninstall_variant(app_, app_state_, *patcher_, "release");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().msg, "state is locked, cannot switch to other task!");
  EXPECT_EQ(app_state_.lock()->state, busy);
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
  record.file_path = app_dir_ / "variant_manifest_bad.json";
  write_file(record.file_path, pursewarden::json::to_pretty(record));
  reload();
  ASSERT_NE(find_installed_variant(*patcher_->lock(), "bad\\name"), nullptr);

  auto removed = uninstall_variant(app_, app_state_, *patcher_, "bad\\name");
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().msg.find("invalid variant name"), std::string::npos) << removed.error().msg;
  EXPECT_TRUE(fs::exists(folder / "Morrowgale.exe"));
  EXPECT_TRUE(fs::exists(record.file_path));
  EXPECT_TRUE(payloads("app_state_changed").empty());
}

}  // namespace
}  // namespace tessary::commands
