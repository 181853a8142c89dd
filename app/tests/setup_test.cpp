#include "setup.hpp"

#include "recording_app_handle.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace tessary;

TEST(StartVariant, ReleaseByExactNameElseTheFirstInstalled) {
  struct Row {
    std::vector<std::string> installed;
    std::optional<std::string> selected;
  };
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
