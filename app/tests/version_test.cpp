/*
 * Checks that the executable carries the build's version and that the publishing script publishes
 * exactly that version. The test makes a throwaway minisign key pair and runs the script on the
 * built launcher for x86_64 with a test base URL. It then reads the update manifest the script
 * wrote and checks three things: the version, the download URL under the base, and a trusted
 * comment naming identifier, version and architecture. It also checks that the versioned
 * executable lies beside the manifest.
 */
#include "setup.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

// The launcher's executable carries the build's one version, and the publishing script publishes
// exactly that version, signed for it.
TEST(Version, ThePublishingScriptPublishesTheExecutablesVersion) {
  EXPECT_STREQ(tessary::app::version, TESSARY_BUILD_VERSION);
  tessary::testing::TempDir dir;
  const fs::path pub = dir.path() / "update.pub", key = dir.path() / "update.key", out = dir.path() / "publish";
  // -W makes a secret key without a password, and reading stdin from /dev/null keeps the command
  // from waiting for input.
  ASSERT_EQ(std::system(("minisign -G -W -p '" + pub.string() + "' -s '" + key.string() + "' </dev/null >/dev/null")
                            .c_str()),
            0);
  const std::string command = std::string("bash '") + TESSARY_SOURCE_DIR + "/scripts/publish-update.sh' '" +
                              TESSARY_LAUNCHER_EXECUTABLE + "' '" + key.string() +
                              "' https://content.example.test/tessary/TessaryLauncher '" + out.string() +
                              "' x86_64 >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out / "x86_64" / "update-manifest.json");
  const auto manifest = nlohmann::json::parse(in);
  EXPECT_EQ(manifest.at("version"), TESSARY_BUILD_VERSION);
  EXPECT_EQ(manifest.at("url"), std::string("https://content.example.test/tessary/TessaryLauncher/x86_64/"
                                            "tessary-launcher-") + TESSARY_BUILD_VERSION);
  EXPECT_NE(manifest.at("signature").get<std::string>().find(
                std::string("trusted comment: TessaryLauncher ") + TESSARY_BUILD_VERSION + " x86_64\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(out / "x86_64" / (std::string("tessary-launcher-") + TESSARY_BUILD_VERSION)));
}
