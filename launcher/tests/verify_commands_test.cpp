/*
 * Tests the verify commands on the launcher built by OperationsTest. They cover single and
 * all-variant verification, the app_state_changed and patcher_state_changed events, how often the
 * host is asked for manifests, the Broken state stored on disk, and refreshing stored manifests
 * from the remote copy. The failure paths covered are a missing master manifest, unknown variants
 * or versions, host errors and refused events. In each of them the tests check the error message,
 * that the launcher ends Idle, and which events were or were not emitted. Helpers such as install,
 * store, load_master, damage and payloads come from the fixture.
 */
#include "tessary/commands/verify.hpp"

#include "log_capture.hpp"
#include "operations_fixture.hpp"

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


using namespace tessary::commands::test;

// Adds nothing to OperationsTest; the name only groups these tests.
class VerifyCommandsTest : public OperationsTest {};

TEST_F(VerifyCommandsTest, IntactThenDamagedInstall) {
  store(install("release"));
  load_master();
  {
    pursewarden::log::ScopedCapture capture;
    ASSERT_TRUE(verify_variant(*launcher_, {"release"}));
    EXPECT_TRUE(capture.contains("Verifying variants with mode 'Metadata': [\"release\"]"));
    // An intact install must produce no error-level log record.
    for (const auto& r : capture.sink().records()) EXPECT_NE(r.level, spdlog::level::err) << r.message;
  }
  EXPECT_FALSE(state_of("release"));
  EXPECT_EQ(payloads("app_state_changed"), (std::vector<std::string>{verify_payload("release"), idle_payload()}));
  ASSERT_EQ(payloads("patcher_state_changed").size(), 1u);
  EXPECT_EQ(payloads("patcher_state_changed")[0].find("Broken"), std::string::npos);
  // The plain and the compressed 1.0.0 manifests are each fetched exactly once per verification.
  EXPECT_EQ(host_->requests("1.0.0/version_manifest.json"), 1u);
  EXPECT_EQ(host_->requests("1.0.0_compressed/version_manifest.json"), 1u);

  // Drops the recorded events, so the second run's events are checked on their own.
  app_->clear();
  damage("release");
  {
    pursewarden::log::ScopedCapture capture;
    ASSERT_TRUE(verify_variant(*launcher_, {"release"}));
    bool logged = false;
    for (const auto& r : capture.sink().records()) {
      // Only an err-level record under the verify command's target counts, and its diff must name
      // the damaged file.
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

  // The result lists only the broken variants; the intact "release" is not in it.
  auto all = verify_variant_all(*launcher_);
  ASSERT_TRUE(all) << all.error().msg;
  EXPECT_EQ(*all, std::vector<std::string>{"offline"});
  EXPECT_EQ(names_json(*all), "[\"offline\"]");
  // One Verify state for the run, showing the first name.
  auto states = payloads("app_state_changed");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_NE(states[0].find("\"Verify\""), std::string::npos);
  EXPECT_EQ(states[1], idle_payload());

  // Verifying only the intact one still reports the other, still broken, variant.
  auto one = verify_variants(*launcher_, {"release"}, VerifyMode::Metadata);
  ASSERT_TRUE(one);
  ASSERT_TRUE(*one);
  EXPECT_EQ((*one)->size(), 1u);
  EXPECT_TRUE((*one)->contains("offline"));
  EXPECT_TRUE(verify_variant(*launcher_, {"release"}));
}

TEST_F(VerifyCommandsTest, AllWithNothingInstalled) {
  // Without a master manifest the command fails before emitting any patcher state.
  auto before = verify_variant_all(*launcher_);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().msg, "master manifest is not yet initialized");
  EXPECT_TRUE(payloads("patcher_state_changed").empty());

  load_master();
  auto all = verify_variant_all(*launcher_);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(names_json(*all), "[]");
  EXPECT_TRUE(payloads("app_state_changed").empty());  // no name, no Verify state
  // Loading the master emits the one patcher state event; an empty run emits none.
  EXPECT_EQ(payloads("patcher_state_changed").size(), 1u);
}

// A stored manifest is replaced by the remote one when the compressed manifest is missing, the
// total size differs, or the compressed item count differs. A changed checksum with equal totals
// and counts keeps the stored items. Every case ends with the state cleared.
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
    // A fresh install per case, so an earlier case's refresh cannot hide the next case's
    // staleness.
    auto record = install("release");
    c.stale(record);
    const GameVariantManifest stale = record;
    store(record);
    pursewarden::log::ScopedCapture capture;

    ASSERT_TRUE(verify_variant(*launcher_, {"release"}));
    EXPECT_EQ(capture.contains("Overriding local version manifest because it differs from the remote one."),
              c.refreshed);
    auto stored = read_variant_manifest(record.file_path);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->state);
    ASSERT_TRUE(stored->compressed_manifest);
    if (c.refreshed) {
      EXPECT_EQ(stored->manifest.total_size, v1_->manifest.total_size);
      // A refreshed record takes its totals and compressed items from the published v1 manifests.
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
         // A master that lists only the plain version, so looking up the compressed one fails.
         auto master = pursewarden::make_master_manifest({t.v1_->plain}, {}, t.tree_->master().variants);
         t.patcher_->lock()->master_manifest = *master;
       },
       "release", "could not find compressed version '1.0.0' in master manifest"},
  };
  store(install("release"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(*this);
    // Events from setup are dropped, so the checks below see only what the failed command emitted.
    app_->clear();
    auto result = verify_variant(*launcher_, {c.variant});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().msg, c.message);
    EXPECT_TRUE(idle());
    EXPECT_TRUE(payloads("patcher_state_changed").empty());
    EXPECT_TRUE(payloads("app_state_changed").empty());
    // Clears the master after each case, so the next setup starts without one and loads it only if
    // it needs to.
    patcher_->lock()->master_manifest.reset();
  }
}

TEST_F(VerifyCommandsTest, HostAndShellFaults) {
  store(install("release"));
  load_master();
  // The compressed manifest request fails once with 404; the error names the failing path and the
  // launcher goes back to Idle.
  host_->set_fault("1.0.0_compressed/version_manifest.json", Fault::with_status(404).once());
  auto missing = verify_variant(*launcher_, {"release"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().msg.starts_with("request error: ")) << missing.error().msg;
  EXPECT_NE(missing.error().msg.find("1.0.0_compressed/version_manifest.json"), std::string::npos);
  EXPECT_TRUE(idle());

  app_->clear();
  // Refusing the patcher_state_changed event makes the command fail with an io error after the
  // work is done.
  app_->refuse("patcher_state_changed");
  auto refused = verify_variant(*launcher_, {"release"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().msg.starts_with("io error: ")) << refused.error().msg;
  // The verification itself ran, and the state still went back to Idle.
  EXPECT_EQ(payloads("app_state_changed"), (std::vector<std::string>{verify_payload("release"), idle_payload()}));
  EXPECT_TRUE(idle());
}

}  // namespace
}  // namespace tessary::commands
