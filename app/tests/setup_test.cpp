/*
 * Tests the start-variant choice and the start-up hook. A table shows that only the exact name
 * "release" is preferred; otherwise the first installed entry is chosen, and an empty list selects
 * nothing. setup runs on a temporary folder: an empty folder gives an idle state with no selection
 * and the folder as app_dir, while a regular file given as the data folder fails with
 * OriginRootInvalid. The last test shows that setup returns while the update check finishes on its
 * own.
 */
#include "setup.hpp"

#include "log_capture.hpp"
#include "recording_app_handle.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

using namespace tessary;

TEST(StartVariant, ReleaseByExactNameElseTheFirstInstalled) {
  struct Row {
    std::vector<std::string> installed;
    std::optional<std::string> selected;
  };
  // Each row lists the installed names in order and the expected selection. "Release" and "release
  // " with a trailing space do not count as release, so the first entry wins.
  for (const auto& [installed, selected] : std::vector<Row>{{{}, std::nullopt},
                                                            {{"offline", "release"}, "release"},
                                                            {{"Release"}, "Release"},
                                                            {{"beta", "Release", "offline"}, "beta"},
                                                            {{"release "}, "release "}}) {
    std::vector<pursewarden::GameVariantManifest> manifests;
    for (const auto& name : installed) {
      pursewarden::GameVariantManifest m;
      m.variant = name;
      manifests.push_back(m);
    }
    EXPECT_EQ(app::select_start_variant(manifests), selected) << installed.size();
  }
}

TEST(Setup, RegistersIdleStateWithoutInstalledVariantsAndFailsOnAFile) {
  tessary::testing::TempDir dir;
  auto app = std::make_shared<RecordingAppHandle>();
  auto launcher = app::setup(app, dir.path());
  ASSERT_TRUE(launcher) << error_message(launcher.error());
  EXPECT_TRUE((*launcher)->app_state.lock()->state.is_idle());
  EXPECT_EQ((*launcher)->app_state.lock()->selected_variant, std::nullopt);
  EXPECT_EQ((*launcher)->patcher.lock()->app_dir, dir.path());

  std::ofstream(dir.path() / "file") << "x";
  auto failed = app::setup(app, dir.path() / "file");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), LauncherError::Kind::OriginRootInvalid);
}

TEST(Setup, StartsTheSelfUpdateCheckAndDoesNotWaitForIt) {
  tessary::testing::TempDir dir;
  pursewarden::log::ScopedCapture capture;
  auto settings = SelfUpdateSettings::built_in(app::version);
  settings.public_key = "";  // unusable: the check ends at once with its error
  auto launcher = app::setup(std::make_shared<RecordingAppHandle>(), dir.path(), ContentHostConfig::built_in(),
                             settings);
  ASSERT_TRUE(launcher) << error_message(launcher.error());
  EXPECT_TRUE(capture.contains("Setting up patcher state"));
  const std::string ended = "Failed to check for updates: no update public key is configured";
  // Polls up to 1000 times at 10 ms, about ten seconds, because setup returns before the check
  // ends. If the line never appears, the expectations below fail instead of the test hanging.
  for (int i = 0; i < 1000 && !capture.contains(ended); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto lines = capture.messages("tessary_launcher_lib");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Checking for updates..."), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), ended), lines.end());
}
