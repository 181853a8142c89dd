/*
 * Tests check_for_updates, which compares each variant in the master manifest with the installed
 * variants and replaces state.possible_updates with the result; it also tests update_patch and
 * require_patch_path. Every catalogue shares the same version entries and patch chain, so only its
 * variant list changes per case. A variant's target is the last version it lists, and its size
 * comes from the first version entry with that version. An installed record with the same variant
 * name yields a step from the installed version, while no record yields a fresh install.
 */
#include "tessary/variants.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

using namespace tessary;
using pursewarden::GameVariantManifest;
using pursewarden::MasterPatchEntry;
using pursewarden::MasterVersionEntry;
using pursewarden::VariantInfo;

namespace {

// Logger target under which the update check's messages are captured.
constexpr const char* patcher_target = "tessary_launcher_lib::patcher";

// Dereferences without checking, so every string passed in must parse.
Version v(const char* s) { return *Version::parse(s); }

GameVariantManifest installed(const char* variant, const char* version) {
  GameVariantManifest m;
  m.variant = variant;
  m.current_version = v(version);
  m.install_root = std::string("/games/") + variant;
  return m;
}

// Compressed entries get a distinct name; version 1.0.0 is listed twice, uncompressed at 100 and
// compressed at 50.
MasterVersionEntry entry(const char* version, std::uint64_t size, bool compressed) {
  return {v(version), std::string(version) + (compressed ? "_compressed" : ""), size, compressed};
}

VariantInfo variant(const char* name, std::vector<const char*> versions) {
  VariantInfo info;
  info.variant = name;
  for (auto s : versions) info.versions.push_back(v(s));
  return info;
}

MasterManifest catalogue(std::vector<VariantInfo> variants) {
  std::vector<MasterVersionEntry> versions = {entry("1.0.0", 100, false), entry("1.0.0", 50, true),
                                              entry("1.1.0", 110, true), entry("1.2.0", 120, false),
                                              entry("2.0.0+b.1", 200, false)};
  // The patches chain 1.0.0 to 1.1.0 to 1.2.0, with no downward patch.
  std::vector<MasterPatchEntry> patches = {{"p1", {v("1.0.0"), v("1.1.0")}}, {"p2", {v("1.1.0"), v("1.2.0")}}};
  return *pursewarden::make_master_manifest(std::move(versions), std::move(patches), std::move(variants));
}

// No from version marks a fresh install; step carries the installed version as its from.
Update fresh(const char* name, const char* to, std::optional<std::uint64_t> size) {
  return {name, std::nullopt, v(to), size};
}
Update step(const char* name, const char* from, const char* to, std::optional<std::uint64_t> size) {
  return {name, v(from), v(to), size};
}

}  // namespace

// Sizes trace back to the catalogue: a target of 1.2.0 gives 120, and 1.0.0 gives 100 from the
// uncompressed entry listed first. A target absent from the entries gives no size. Versions
// differing only in build metadata count as different, an install above the latest still yields a
// step down to it, and variant names match case-sensitively.
TEST(UpdateCheck, Cases) {
  struct Case {
    const char* name;
    std::vector<VariantInfo> variants;
    std::vector<GameVariantManifest> installed;
    std::vector<Update> expected;
  } cases[] = {
      {"no variants clears old entries", {}, {installed("release", "1.0.0")}, {}},
      {"installed at the latest", {variant("release", {"1.0.0", "1.2.0"})}, {installed("release", "1.2.0")}, {}},
      {"installed below the latest", {variant("release", {"1.0.0", "1.2.0"})}, {installed("release", "1.0.0")},
       {step("release", "1.0.0", "1.2.0", 120)}},
      {"installed above the latest", {variant("release", {"1.0.0", "1.1.0"})}, {installed("release", "1.2.0")},
       {step("release", "1.2.0", "1.1.0", 110)}},
      {"build metadata differs", {variant("release", {"2.0.0+b.1"})}, {installed("release", "2.0.0+b.2")},
       {step("release", "2.0.0+b.2", "2.0.0+b.1", 200)}},
      {"the last listed is the latest", {variant("release", {"1.2.0", "1.1.0"})}, {},
       {fresh("release", "1.1.0", 110)}},
      {"size from the first entry, compressed or not", {variant("release", {"1.0.0"})}, {},
       {fresh("release", "1.0.0", 100)}},
      {"latest not in the version list", {variant("release", {"9.9.9"})}, {}, {fresh("release", "9.9.9", std::nullopt)}},
      {"first installed record decides", {variant("release", {"1.2.0"})},
       {installed("release", "1.2.0"), installed("release", "1.0.0")}, {}},
      {"letter case differs: not installed", {variant("release", {"1.2.0"})}, {installed("Release", "1.2.0")},
       {fresh("release", "1.2.0", 120)}},
      {"empty version list is skipped", {variant("empty", {}), variant("beta", {"1.1.0"})}, {},
       {fresh("beta", "1.1.0", 110)}},
      {"catalogue order, unlisted installs left alone",
       {variant("offline", {"1.0.0"}), variant("release", {"1.0.0", "1.2.0"})},
       {installed("release", "1.0.0"), installed("legacy", "0.1.0")},
       {fresh("offline", "1.0.0", 100), step("release", "1.0.0", "1.2.0", 120)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatcherState state;
    state.master_manifest = catalogue(c.variants);
    state.installed_variants = c.installed;
    // A stale entry is seeded so each case shows the list is replaced rather than appended to; the
    // first case ends with it cleared.
    state.possible_updates = {fresh("stale", "0.0.1", 1)};
    ASSERT_TRUE(check_for_updates(state).has_value());
    EXPECT_EQ(state.possible_updates, c.expected);
  }
}

TEST(UpdateCheck, NoCatalogue) {
  PatcherState state;
  state.possible_updates = {fresh("stale", "0.0.1", 1)};
  auto r = check_for_updates(state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_message(r.error()), "master manifest is not yet initialized");
  // Without a catalogue the check fails and leaves the existing list untouched.
  EXPECT_EQ(state.possible_updates.size(), 1u);
}

TEST(UpdateCheck, LogLines) {
  pursewarden::log::ScopedCapture log;
  PatcherState state;
  state.master_manifest =
      catalogue({variant("release", {"1.0.0", "1.2.0"}), variant("beta", {"1.1.0"}), variant("current", {"1.0.0"}),
                 variant("empty", {})});
  state.installed_variants = {installed("release", "1.0.0"), installed("current", "1.0.0")};
  ASSERT_TRUE(check_for_updates(state).has_value());
  // A variant already at its latest logs only its checking line, and one with no versions logs a
  // skip message instead of a checking line.
  std::vector<std::string> expected = {
      "Checking for updates to latest master version '1.2.0 'on variant 'release'",
      "Update '" + v("1.0.0").debug() + "' -> '" + v("1.2.0").debug() + "' for variant '\"release\"' can be installed!",
      "Checking for updates to latest master version '1.1.0 'on variant 'beta'",
      "Found fresh install for variant! Variant: " + variant("beta", {"1.1.0"}).debug(),
      "Checking for updates to latest master version '1.0.0 'on variant 'current'",
      "Variant 'empty' lists no versions in the master manifest, skipping it",
  };
  EXPECT_EQ(log.messages(patcher_target), expected);
  // Every captured record mentioning empty must be at warning level.
  for (const auto& r : log.sink().records()) {
    if (r.message.find("empty") != std::string::npos) {
      EXPECT_EQ(r.level, spdlog::level::warn);
    }
  }
}

TEST(UpdatePatch, PairOrNone) {
  // A fresh install has no patch; a step becomes its from/to pair with pre-release and build parts
  // kept.
  EXPECT_EQ(update_patch(fresh("a", "1.0.0", 1)), std::nullopt);
  EXPECT_EQ(update_patch(step("a", "1.0.0+x", "1.2.0-rc.1", 1)), (Patch{v("1.0.0+x"), v("1.2.0-rc.1")}));
}

TEST(RequirePatchPath, RouteOrError) {
  auto master = catalogue({});
  // 1.0.0 to 1.2.0 resolves through both patches in order; the reverse has no route and becomes an
  // error naming both versions.
  auto route = require_patch_path(pursewarden::find_patch_path(master, v("1.0.0"), v("1.2.0")), v("1.0.0"), v("1.2.0"));
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(*route, (std::vector<Patch>{{v("1.0.0"), v("1.1.0")}, {v("1.1.0"), v("1.2.0")}}));

  auto none = require_patch_path(pursewarden::find_patch_path(master, v("1.2.0"), v("1.0.0")), v("1.2.0"), v("1.0.0"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(error_message(none.error()), "no patch path from 1.2.0 to 1.0.0 was found!");
}
