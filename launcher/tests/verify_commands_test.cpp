#include "tessary/commands/verify.hpp"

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
class VerifyCommandsTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "verify_commands_XXXXXX").string();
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

TEST_F(VerifyCommandsTest, IntactThenDamagedInstall) {
  store(install("release"));
  load_master();
  {
    pursewarden::log::ScopedCapture capture;
    ASSERT_TRUE(verify_variant(app_, app_state_, *patcher_, "release"));
    EXPECT_TRUE(capture.contains("Verifying variants with mode 'Metadata': [\"release\"]"));
    for (const auto& r : capture.sink().records()) EXPECT_NE(r.level, spdlog::level::err) << r.message;
  }
  EXPECT_FALSE(state_of("release"));
  EXPECT_EQ(payloads("app_state_changed"), (std::vector<std::string>{verify_payload("release"), idle_payload()}));
  ASSERT_EQ(payloads("patcher_state_changed").size(), 1u);
  EXPECT_EQ(payloads("patcher_state_changed")[0].find("Broken"), std::string::npos);
  EXPECT_EQ(host_->requests("1.0.0/version_manifest.json"), 1u);
  EXPECT_EQ(host_->requests("1.0.0_compressed/version_manifest.json"), 1u);

  app_->clear();
  damage("release");
  {
    pursewarden::log::ScopedCapture capture;
    ASSERT_TRUE(verify_variant(app_, app_state_, *patcher_, "release"));
    bool logged = false;
    for (const auto& r : capture.sink().records()) {
      if (r.message.starts_with("Broken variant detected: release, Diff: [\n") &&
          r.target == "tessary_launcher_lib::commands::verify" && r.level == spdlog::level::err)
        logged = r.message.find("data/level1.dat") != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
  auto state = state_of("release");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, VersionState::Kind::Broken);
  ASSERT_EQ(state->diff.size(), 1u);
  EXPECT_EQ(state->diff[0].relative_path, "data/level1.dat");
  // Stored on disk too, and carried by the event after the reload.
  auto stored = read_variant_manifest(*variant_manifest_path(app_dir_, "release"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, state);
  EXPECT_EQ(payloads("app_state_changed"), (std::vector<std::string>{verify_payload("release"), idle_payload()}));
  auto emitted = payloads("patcher_state_changed");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_NE(emitted[0].find("\"Broken\""), std::string::npos);
  EXPECT_NE(emitted[0].find("data/level1.dat"), std::string::npos);
}

TEST_F(VerifyCommandsTest, AllReportsEveryBrokenVariant) {
  store(install("release"));
  store(install("offline"));
  load_master();
  damage("offline");

  auto all = verify_variant_all(app_, app_state_, *patcher_);
  ASSERT_TRUE(all) << all.error().msg;
  EXPECT_EQ(*all, std::vector<std::string>{"offline"});
  EXPECT_EQ(names_json(*all), "[\"offline\"]");
  // One Verify state for the run, showing the first name.
  auto states = payloads("app_state_changed");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_NE(states[0].find("\"Verify\""), std::string::npos);
  EXPECT_EQ(states[1], idle_payload());

  // Verifying only the intact one still reports the other, still broken, variant.
  auto one = verify_variants(app_, app_state_, *patcher_, {"release"}, VerifyMode::Metadata);
  ASSERT_TRUE(one);
  ASSERT_TRUE(*one);
  EXPECT_EQ((*one)->size(), 1u);
  EXPECT_TRUE((*one)->contains("offline"));
  EXPECT_TRUE(verify_variant(app_, app_state_, *patcher_, "release"));
}

TEST_F(VerifyCommandsTest, AllWithNothingInstalled) {
  auto before = verify_variant_all(app_, app_state_, *patcher_);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().msg, "master manifest is not yet initialized");
  EXPECT_TRUE(payloads("patcher_state_changed").empty());

  load_master();
  auto all = verify_variant_all(app_, app_state_, *patcher_);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(names_json(*all), "[]");
  EXPECT_TRUE(payloads("app_state_changed").empty());  // no name, no Verify state
  EXPECT_EQ(payloads("patcher_state_changed").size(), 1u);
}

TEST_F(VerifyCommandsTest, StoredManifestsAreRefreshedOnlyWhenTheirSumsDiffer) {
  struct Case {
    const char* name;
    void (*stale)(GameVariantManifest&);
    bool refreshed;
  } cases[] = {
      {"no stored compressed manifest", [](GameVariantManifest& m) { m.compressed_manifest.reset(); }, true},
      {"other total size", [](GameVariantManifest& m) { m.manifest.total_size += 1; }, true},
      {"one item fewer", [](GameVariantManifest& m) { m.compressed_manifest->items.pop_back(); }, true},
      {"same sums, other items",
       [](GameVariantManifest& m) { m.manifest.items[0].metadata.checksum = std::string(64, '0'); }, false},
  };
  load_master();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = install("release");
    c.stale(record);
    const GameVariantManifest stale = record;
    store(record);
    pursewarden::log::ScopedCapture capture;

    ASSERT_TRUE(verify_variant(app_, app_state_, *patcher_, "release"));
    EXPECT_EQ(capture.contains("Overriding local version manifest because it differs from the remote one."),
              c.refreshed);
    auto stored = read_variant_manifest(record.file_path);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->state);
    ASSERT_TRUE(stored->compressed_manifest);
    if (c.refreshed) {
      EXPECT_EQ(stored->manifest.total_size, v1_->manifest.total_size);
      EXPECT_EQ(stored->compressed_manifest->items, v1_->compressed_manifest.items);
      EXPECT_EQ(stored->manifest.items.size(), v1_->manifest.items.size());
    } else {
      EXPECT_EQ(stored->manifest.items[0].metadata.checksum, stale.manifest.items[0].metadata.checksum);
    }
  }
}

TEST_F(VerifyCommandsTest, FailuresEndIdleAndEmitNoPatcherState) {
  struct Case {
    const char* name;
    std::function<void(VerifyCommandsTest&)> setup;
    std::string variant;
    std::string message;
  } cases[] = {
      {"no master manifest", [](VerifyCommandsTest&) {}, "release", "master manifest is not yet initialized"},
      {"not installed", [](VerifyCommandsTest& t) { t.load_master(); }, "nope",
       "could not find variant 'nope' in master manifest"},
      {"version not published",
       [](VerifyCommandsTest& t) {
         t.load_master();
         auto record = t.install("release");
         record.current_version = V("9.9.9");
         t.store(record);
       },
       "release", "could not find version '9.9.9' in master manifest"},
      {"no compressed entry",
       [](VerifyCommandsTest& t) {
         t.store(t.install("release"));
         auto master = pursewarden::make_master_manifest({t.v1_->plain}, {}, t.tree_->master().variants);
         t.patcher_->lock()->master_manifest = *master;
       },
       "release", "could not find compressed version '1.0.0' in master manifest"},
  };
  store(install("release"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(*this);
    app_->clear();
    auto result = verify_variant(app_, app_state_, *patcher_, c.variant);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().msg, c.message);
    EXPECT_TRUE(idle());
    EXPECT_TRUE(payloads("patcher_state_changed").empty());
    EXPECT_TRUE(payloads("app_state_changed").empty());
    patcher_->lock()->master_manifest.reset();
  }
}

TEST_F(VerifyCommandsTest, HostAndShellFaults) {
  store(install("release"));
  load_master();
  host_->set_fault("1.0.0_compressed/version_manifest.json", Fault::with_status(404).once());
  auto missing = verify_variant(app_, app_state_, *patcher_, "release");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().msg.starts_with("request error: ")) << missing.error().msg;
  EXPECT_NE(missing.error().msg.find("1.0.0_compressed/version_manifest.json"), std::string::npos);
  EXPECT_TRUE(idle());

  app_->clear();
  app_->refuse("patcher_state_changed");
  auto refused = verify_variant(app_, app_state_, *patcher_, "release");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().msg.starts_with("io error: ")) << refused.error().msg;
  // The verification itself ran, and the state still went back to Idle.
  EXPECT_EQ(payloads("app_state_changed"), (std::vector<std::string>{verify_payload("release"), idle_payload()}));
  EXPECT_TRUE(idle());
}

}  // namespace
}  // namespace tessary::commands
