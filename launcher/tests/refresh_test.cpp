/*
 * Tests the refresh that loads the master manifest, picks a variant and verifies installed
 * variants, plus the body-text decoding used for fetched manifests. Through the operations fixture
 * it checks that a local dev manifest replaces the published one without any request, that
 * unusable dev manifests fall back to the host with a warning, and that host faults or a too-small
 * JSON limit leave the earlier manifest and selection in place. Other cases cover verification
 * marking a damaged variant broken without repairing it, dropping a variant whose folder vanished,
 * the selection rule, and refusing at once while another operation holds the state.
 */
#include "tessary/commands/init.hpp"
#include "tessary/charset.hpp"
#include "tessary/commands/verify.hpp"

#include "log_capture.hpp"
#include "operations_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tessary::commands {
namespace {

using pursewarden::MasterManifest;

using namespace tessary::commands::test;

// All fixture members used below (launcher, patcher, host, content tree, app handle and their
// helpers) come from `OperationsTest`.
class RefreshTest : public OperationsTest {};

// The first app state payload of every refresh, before any selection is reported.
const std::string kRefreshPayload = "{\"state\":{\"Refresh\":\"Initialize manifests\"},\"selected_variant\":null}";

// Each listed variant gets the single version 1.0.0.
std::vector<pursewarden::VariantInfo> variants(std::initializer_list<const char*> names) {
  std::vector<pursewarden::VariantInfo> out;
  // Each variant offers the single version 1.0.0.
  for (const char* n : names) out.push_back({n, {V("1.0.0")}});
  return out;
}

// The published catalogue with other variants, as a development manifest.
std::string dev_manifest_text(const MasterManifest& published, std::vector<pursewarden::VariantInfo> listed) {
  // A copy of the published manifest, so versions and patches stay as published and only the
  // variant list differs.
  MasterManifest dev = published;
  dev.variants = std::move(listed);
  return pursewarden::json::to_compact(dev);
}

TEST_F(RefreshTest, DevManifestTakesThePlaceOfThePublishedOne) {
  const fs::path path = dev_manifest_path(app_dir_);
  // The dev manifest lives directly in the app folder.
  EXPECT_EQ(path, app_dir_ / "dev_manifest.json");
  EXPECT_FALSE(dev_manifest_exists(app_dir_));
  // Lists only `offline`, which differs from the published variants, so the checks below can tell
  // which manifest was used.
  write_file(path, dev_manifest_text(tree_->master(), variants({"offline"})));
  EXPECT_TRUE(dev_manifest_exists(app_dir_));

  pursewarden::log::ScopedCapture capture;
  ASSERT_TRUE(update_patcher(*launcher_));

  // With a dev manifest present, the host is never asked.
  EXPECT_EQ(host_->total_requests(), 0u);
  EXPECT_TRUE(capture.contains("Loaded dev manifest from " + pursewarden::path_debug(path)));
  EXPECT_TRUE(capture.contains("🔧 DEV MODE: Using local dev_manifest.json"));
  // The counts come from the dev manifest: its one listed variant and the published two versions.
  EXPECT_TRUE(capture.contains("Read master manifest: Variants: 1, Versions: 2, Patches: 0"));
  {
    auto locked = patcher_->lock();
    ASSERT_TRUE(locked->master_manifest);
    EXPECT_EQ(locked->master_manifest->variants, variants({"offline"}));
    ASSERT_EQ(locked->possible_updates.size(), 1u);
    EXPECT_EQ(locked->possible_updates[0].variant, "offline");
  }
  // Nothing was selected before, so the first listed variant is chosen.
  EXPECT_EQ(launcher_->app_state.lock()->selected_variant, "offline");
  // Nothing installed: no Verify state, but the verification still reports.
  EXPECT_EQ(payloads("app_state_changed"), (std::vector<std::string>{kRefreshPayload, idle_payload("offline")}));
  // Two patcher state payloads are sent even though nothing is installed.
  EXPECT_EQ(payloads("patcher_state_changed").size(), 2u);
}

TEST_F(RefreshTest, PublishedManifestAndABrokenVariantLeftForRepair) {
  store(install("release"));
  damage("release");
  pursewarden::log::ScopedCapture capture;
  ASSERT_TRUE(update_patcher(*launcher_));

  // Without a dev manifest the published manifest is fetched exactly once.
  EXPECT_EQ(host_->requests("pursewarden_manifest.json"), 1u);
  EXPECT_TRUE(capture.contains("Requesting resource at address: " + host_->base_url() + "pursewarden_manifest.json"));
  EXPECT_TRUE(capture.contains("Verifying"));
  // The loaded manifest equals the one the content tree published.
  EXPECT_EQ(patcher_->lock()->master_manifest, tree_->master());
  EXPECT_EQ(launcher_->app_state.lock()->selected_variant, "release");

  // Marked broken and left so: nothing is fetched again.
  auto state = state_of("release");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, VersionState::Kind::Broken);
  // The damaged file keeps its damaged bytes: a broken variant is only marked, not repaired.
  EXPECT_EQ(read_file(install_root("release") / "data/level1.dat"), "level one, damaged");
  EXPECT_TRUE(payloads("repair_progress").empty());
  // The intact copy of the damaged file is never requested.
  EXPECT_EQ(host_->requests("1.0.0_compressed/data/level1.dat"), 0u);

  auto states = payloads("app_state_changed");
  // Four app states: Refresh, Idle, Verify of `release`, then Idle again.
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[0], kRefreshPayload);
  EXPECT_EQ(states[1], idle_payload("release"));
  EXPECT_NE(states[2].find("{\"Verify\":{\"variant\":\"release\""), std::string::npos);
  EXPECT_EQ(states[3], idle_payload("release"));
  auto patcher_events = payloads("patcher_state_changed");
  ASSERT_EQ(patcher_events.size(), 2u);
  // Broken appears only in the second patcher event, after verification.
  EXPECT_EQ(patcher_events[0].find("\"Broken\""), std::string::npos);
  EXPECT_NE(patcher_events[1].find("\"Broken\""), std::string::npos);
  EXPECT_TRUE(idle());
}

TEST_F(RefreshTest, InstallFolderDeletedWhileRunningIsDroppedAndTheRestGoesOn) {
  store(install("release"));
  store(install("offline"));
  damage("offline");
  load_master();
  // The folder is removed after the manifest was loaded and the variants stored, so the
  // verification finds a stored variant with no folder.
  fs::remove_all(install_root("release"));
  // The record file of `release`, which must be deleted along with the dropped variant.
  const fs::path release_file = *variant_manifest_path(app_dir_, "release");

  // The names were read before the folder went: the refresh, then every call after it, goes on.
  auto broken = verify_variant_all(*launcher_);
  ASSERT_TRUE(broken) << broken.error().msg;
  // Only `offline` is reported broken; `release` is dropped, not counted as broken.
  EXPECT_EQ(*broken, std::vector<std::string>{"offline"});
  // The stored record of the vanished variant is removed as well.
  EXPECT_FALSE(fs::exists(release_file));
  {
    auto locked = patcher_->lock();
    ASSERT_EQ(locked->installed_variants.size(), 1u);
    EXPECT_EQ(locked->installed_variants[0].variant, "offline");
  }

  store(install("release"));  // the record is back, its folder goes again
  fs::remove_all(install_root("release"));
  // Runs the refresh twice, so the second call sees the state the first one left.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto refreshed = update_patcher(*launcher_);
    ASSERT_TRUE(refreshed) << refreshed.error().msg;
    // Each refresh drops the record again once its folder is gone.
    EXPECT_FALSE(fs::exists(release_file));
    auto state = state_of("offline");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, VersionState::Kind::Broken);
    EXPECT_EQ(patcher_->lock()->installed_variants.size(), 1u);
  }
  EXPECT_TRUE(idle());
}

TEST_F(RefreshTest, SelectionIsMadeOnlyWhenNoneIsSelected) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::vector<pursewarden::VariantInfo> listed;
    std::optional<std::string> after;
  } cases[] = {
      {"first listed", std::nullopt, variants({"release", "offline"}), "release"},
      {"kept although not listed", "beta", variants({"release", "offline"}), "beta"},
      {"nothing listed", std::nullopt, {}, std::nullopt},
  };
  // Each case writes its own dev manifest, so every refresh runs without the host.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dev_manifest_path(app_dir_), dev_manifest_text(tree_->master(), c.listed));
    // Sets the selection before the refresh; a selection that is already there is kept even when
    // the manifest does not list it.
    launcher_->app_state.lock()->selected_variant = c.before;
    ASSERT_TRUE(update_patcher(*launcher_));
    EXPECT_EQ(launcher_->app_state.lock()->selected_variant, c.after);
    // One possible update per listed variant.
    EXPECT_EQ(patcher_->lock()->possible_updates.size(), c.listed.size());
  }
}

TEST_F(RefreshTest, UnusableDevManifestFallsBackToThePublishedOne) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string warning;  // start of the WARN line
  } cases[] = {
      {"empty", [](const fs::path& p) { write_file(p, ""); }, "Failed to parse dev manifest: "},
      {"not json", [](const fs::path& p) { write_file(p, "{\"versions\": ["); }, "Failed to parse dev manifest: "},
      {"not utf-8", [](const fs::path& p) { write_file(p, "{\"versions\": \"\xFF\"}"); },
       "Failed to read dev manifest file: "},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "Failed to read dev manifest file: "},
  };
  // The same path is reused for each case, after whatever the last case left there is removed.
  const fs::path path = dev_manifest_path(app_dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `remove_all` also clears the folder that the last case creates.
    fs::remove_all(path);
    c.make(path);
    // Existence alone is checked here, so even a folder at that path counts as present.
    EXPECT_TRUE(dev_manifest_exists(app_dir_));
    // Each shape must fail to load as a dev manifest.
    EXPECT_FALSE(load_dev_manifest(app_dir_));
    // Resets the host counters so the request count below covers this case only.
    host_->reset_counters();
    pursewarden::log::ScopedCapture capture;
    ASSERT_TRUE(update_patcher(*launcher_));
    // The fallback fetches the published manifest exactly once.
    EXPECT_EQ(host_->requests("pursewarden_manifest.json"), 1u);
    EXPECT_EQ(patcher_->lock()->master_manifest, tree_->master());
    bool warned = false;
    for (const auto& r : capture.sink().records())
      warned |= r.level == spdlog::level::warn && r.message.starts_with(c.warning) &&
                r.target == "tessary_launcher_lib::commands::init";
    EXPECT_TRUE(warned);
    EXPECT_FALSE(capture.contains("🔧 DEV MODE: Using local dev_manifest.json"));
  }
}

TEST_F(RefreshTest, HostFaultsKeepThePreviousManifest) {
  struct Case {
    const char* name;
    Fault fault;
    std::string prefix;
    std::string part;
  } cases[] = {
      {"not found", Fault::with_status(404), "request error: ", "pursewarden_manifest.json"},
      {"body cut short", Fault::cut(10), "request error: ", "purswarden_manifest.json"},
      {"not a manifest", Fault::replace_body("{\"versions\": 1}"), "internal patcher error: ", ""},
  };
  // Runs every fault twice: with no manifest loaded yet, and after a successful refresh has loaded
  // one.
  for (bool earlier : {false, true}) {
    if (earlier) {
      ASSERT_TRUE(update_patcher(*launcher_));
    }
    // Read once per pass; every failed refresh must leave exactly this manifest and selection.
    const auto before = patcher_->lock()->master_manifest;
    const auto selected = launcher_->app_state.lock()->selected_variant;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (earlier ? " after a run" : ""));
      host_->set_fault("pursewarden_manifest.json", c.fault);
      app_->clear();
      pursewarden::log::ScopedCapture capture;
      auto result = update_patcher(*launcher_);
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().msg.starts_with(c.prefix)) << result.error().msg;
      EXPECT_NE(result.error().msg.find(c.part), std::string::npos) << result.error().msg;
      // Only a manifest that arrived but could not be used logs the post-fetch error line; request
      // errors do not.
      EXPECT_EQ(capture.contains("Error after fetching master manifest: " + result.error().msg),
                c.prefix == "internal patcher error: ");
      EXPECT_EQ(patcher_->lock()->master_manifest, before);
      EXPECT_EQ(launcher_->app_state.lock()->selected_variant, selected);
      // A failed refresh still reports Refresh and then Idle, and no patcher state.
      EXPECT_EQ(payloads("app_state_changed").size(), 2u);  // Refresh, Idle
      EXPECT_TRUE(payloads("patcher_state_changed").empty());
      EXPECT_TRUE(idle());
      host_->clear_faults();
    }
  }
}

TEST_F(RefreshTest, MasterManifestPastTheJsonLimitIsRefused) {
  ContentHostConfig content = testing::content_at(host_->base_url());
  // A JSON limit of 16 bytes, far smaller than the published manifest.
  content.client.max_json_bytes = 16;
  auto state = new_patcher_state(app_dir_);
  ASSERT_TRUE(state);
  // A separate launcher with its own new state, so the fixture's launcher is untouched.
  Launcher limited(app_, std::move(state).value(), content, testing::fixed_platform());
  auto result = update_patcher(limited);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().msg.starts_with("request error: purswarden_manifest.json")) << result.error().msg;
  EXPECT_NE(result.error().msg.find("the body is longer than the limit of 16 bytes"), std::string::npos)
      << result.error().msg;
  // The refused manifest is not stored, and the launcher ends idle.
  EXPECT_FALSE(limited.patcher.lock()->master_manifest);
  EXPECT_TRUE(limited.app_state.lock()->state.is_idle());
}

TEST_F(RefreshTest, RefusedAtOnceWhileAnotherOperationRuns) {
  const auto busy = ActivityState::installing("release", V("1.0.0"));
  // Another operation is already running when the refresh is called.
  launcher_->app_state.lock()->state = busy;
  // Held by "the other operation": the refusal must not wait for it.
  auto held = patcher_->lock();
  // The test holds the patcher lock, so a refresh that waited for it would never return.
  auto result = update_patcher(*launcher_);
  ASSERT_FALSE(result);
  // The refusal leaves the running operation's state, the host and the app events untouched.
  EXPECT_EQ(result.error().msg, "state is locked, cannot switch to other task!");
  EXPECT_EQ(launcher_->app_state.lock()->state, busy);
  EXPECT_EQ(host_->total_requests(), 0u);
  EXPECT_TRUE(app_->events().empty());
}

TEST(DecodeBodyText, FollowsTheCharsetAndByteOrderMarks) {
  struct Case {
    std::string body;
    std::optional<std::string_view> content_type;
    std::string text;
  } cases[] = {
      {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"caf\xE9", "application/json", "caf\xEF\xBF\xBD"},
      {"caf\xE9", "application/json; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"\x80", "text/plain;CHARSET=\"windows-1252\"", "\xE2\x82\xAC"},
      {"caf\xE9", "application/json; charset=klingon", "caf\xEF\xBF\xBD"},
      {"\xEF\xBB\xBF{}", "application/json; charset=latin1", "{}"},
      {std::string("{\0}\0", 4), "application/json; charset=utf-16le", "{}"},
      {std::string("\xFF\xFE{\0}\0", 6), std::nullopt, "{}"},
      {std::string("\xFE\xFF\0{\0}", 6), "application/json; charset=utf-8", "{}"},
      {std::string("=\xD8\x00\xDE", 4), "text/plain; charset=utf-16le", "\xF0\x9F\x98\x80"},
      {std::string("\x00\xD8x\x00", 4), "text/plain; charset=utf-16", "\xEF\xBF\xBDx"},
      {std::string("x\x00y", 3), "text/plain; charset=utf-16le", "x\xEF\xBF\xBD"},
  };
  // Cases in order: no content type means UTF-8 as given; JSON with no charset turns an invalid
  // byte into U+FFFD; the ISO-8859-1 and windows-1252 labels are honoured, with the parameter name
  // matched regardless of case and quotes allowed; an unknown charset falls back to UTF-8; a byte
  // order mark overrides the label and is dropped; UTF-16 surrogate pairs combine into one
  // character, while a lone surrogate and a trailing odd byte each become U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.body;
}

}  // namespace
}  // namespace tessary::commands
