/*
 * Shared fixture for the command tests. SetUp makes a temporary root and publishes version 1.0.0
 * of three game files under the "release" and "offline" variants in a ContentTree. It serves them
 * from a loopback ContentHost and builds a Launcher around a fresh patcher state and a
 * RecordingAppHandle. install writes files and a variant record directly, store reloads installed
 * variants from disk, and load_master sets the master manifest separately, so each test chooses
 * whether it is present. TearDown stops the host before deleting the root.
 */
#pragma once
// A published version of two variants on a loopback content host, installs written
// directly to disk, and the shared records: what the command tests start from.
#include "content_host.hpp"
#include "content_tree.hpp"
#include "patch_maker.hpp"
#include "test_launcher.hpp"
#include "pursewarden/log.hpp"
#include "pursewarden/master_manifest.hpp"
#include "tessary/http.hpp"
#include "tessary/state.hpp"
#include "tessary/variants.hpp"
#include "recording_app_handle.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tessary::commands::test {

using pursewarden::GameVariantManifest;
using pursewarden::VersionState;
using testing::ContentHost;
using testing::ContentTree;
using testing::Fault;
using testing::Files;
using testing::read_file;
using testing::VersionContent;
using testing::write_file;

inline Version V(const char* text) { return *Version::parse(text); }

// A function-local static, built once, so every install and the published content share the same
// bytes for the whole run. level1.dat is short text so tests can edit it recognisably.
inline const Files& game_files() {
  static const Files files = {
      {"Morrowgale.exe", testing::random_bytes(30'000, 7)},
      {"data/level1.dat", "level one"},
      {"data/sub/level2.dat", testing::random_bytes(5'000, 8)},
  };
  return files;
}

inline std::string idle_payload(const char* selected = nullptr) {
  return std::string("{\"state\":\"Idle\",\"selected_variant\":") +
         (selected ? "\"" + std::string(selected) + "\"" : "null") + "}";
}

// Fixes version 1.0.0 and a null selection, matching the single published version in SetUp.
inline std::string verify_payload(const std::string& variant, const char* mode = "Metadata") {
  return "{\"state\":{\"Verify\":{\"variant\":\"" + variant + "\",\"version\":\"1.0.0\",\"mode\":\"" + mode +
         "\"}},\"selected_variant\":null}";
}

// One published version of two variants on a loopback host; installs are written directly.
class OperationsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "operations_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    tree_ = std::make_unique<ContentTree>(root_ / "content");
    v1_ = &tree_->add_version(V("1.0.0"), game_files());
    tree_->add_variant("release", {V("1.0.0")});
    tree_->add_variant("offline", {V("1.0.0")});
    tree_->write_master();
    host_ = std::make_unique<ContentHost>(tree_->root());
    app_dir_ = root_ / "app";
    fs::create_directories(app_dir_);
    auto state = new_patcher_state(app_dir_);
    ASSERT_TRUE(state);
    app_ = std::make_shared<RecordingAppHandle>();
    // patcher_ points into the launcher, so it stays valid only while launcher_ lives.
    launcher_ = testing::make_launcher(app_, std::move(state).value(), host_->base_url());
    patcher_ = &launcher_->patcher;
  }
  void TearDown() override {
    host_->stop();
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
      // Sets both access and modification times to the item's recorded last_modified, so a freshly
      // installed file matches its metadata.
      const struct timespec times[2] = {{static_cast<time_t>(item.last_modified), 0},
                                        {static_cast<time_t>(item.last_modified), 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(write_variant_manifest(record));
    return record;
  }
  void store(const GameVariantManifest& record) {
    ASSERT_TRUE(write_variant_manifest(record));
    reload();
  }
  // A failed ASSERT here returns only from reload, not from the calling test, though the test is
  // still marked failed.
  void reload() { ASSERT_TRUE(load_installed_variants(*patcher_->lock())); }
  void load_master() { patcher_->lock()->master_manifest = tree_->master(); }
  void damage(const std::string& variant) {
    write_file(install_root(variant) / "data/level1.dat", "level one, damaged");
  }

  std::optional<VersionState> state_of(const std::string& variant) {
    auto locked = patcher_->lock();
    const auto* record = find_installed_variant(*locked, variant);
    EXPECT_NE(record, nullptr) << variant;
    // A missing record fails the test and yields nullopt, which is also what a record with no
    // recorded state yields.
    return record ? record->state : std::nullopt;
  }
  std::vector<std::string> payloads(const char* event) {
    std::vector<std::string> out;
    for (const auto& e : app_->events(event)) out.push_back(e.payload);
    return out;
  }
  bool idle() { return launcher_->app_state.lock()->state.is_idle(); }

  fs::path root_, app_dir_;
  std::unique_ptr<ContentTree> tree_;
  const VersionContent* v1_ = nullptr;
  std::unique_ptr<ContentHost> host_;
  std::shared_ptr<RecordingAppHandle> app_;
  std::shared_ptr<Launcher> launcher_;
  SharedPatcherState* patcher_ = nullptr;
};

}  // namespace tessary::commands::test
