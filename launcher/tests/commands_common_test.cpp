/*
 * Checks the rule that decides which folders count as a variant's install folder. It first runs
 * the rule as a pure path test over a table of cases, then calls the removal function on real
 * temporary folders, where a refused path is left in place and reported as an IOError.
 */
#include "tessary/commands/common.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace tessary;
using namespace tessary::commands;

// Only an absolute path ending in TessaryStudios/Morrowgale/<variant>, with the given variant as
// its last part, qualifies. A trailing slash is accepted, but a `..` step fails even when it would
// resolve to the same folder, and so do a relative path, a missing level or a mismatched variant
// name.
TEST(VariantInstallFolder, OnlyTheLauncherLayoutQualifies) {
  struct Case {
    const char* path;
    const char* variant;
    bool ok;
  } cases[] = {
      {"/games/TessaryStudios/Morrowgale/release", "release", true},
      {"/games/TessaryStudios/Morrowgale/release/", "release", true},
      {"/games/TessaryStudios/Morrowgale/offline", "release", false},
      {"/games/TessaryStudios/Morrowgale", "Morrowgale", false},
      {"/games/Morrowgale/release", "release", false},
      {"/games/TessaryStudios/Morrowgale/../Morrowgale/release", "release", false},
      {"games/TessaryStudios/Morrowgale/release", "release", false},
      {"/home/user", "user", false},
      {"/", "", false},
      {"/TessaryStudios/Morrowgale/release", "release", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_variant_install_folder(c.path, c.variant), c.ok) << c.path;
}

TEST(VariantInstallFolder, RemovesOnlyWhatQualifies) {
  // The process id keeps this run's folder apart from other runs in the shared temporary folder.
  auto base = fs::temp_directory_path() / ("tessary-remove-" + std::to_string(::getpid()));
  auto root = base / "TessaryStudios" / "Morrowgale" / "release";
  fs::create_directories(root / "data");
  std::ofstream(root / "data" / "a.bin") << "x";
  auto other = base / "keep";
  fs::create_directories(other);

  auto refused = remove_variant_install_folder(other, "keep", "ctx");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LauncherError::Kind::IOError);
  EXPECT_TRUE(fs::exists(other));

  // A link in place of the variant folder is removed, never followed, also with a trailing slash.
  auto elsewhere = base / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep.txt") << "x";
  auto linked = base / "TessaryStudios" / "Morrowgale" / "linked";
  fs::create_directory_symlink(elsewhere, linked);
  ASSERT_TRUE(remove_variant_install_folder(linked.string() + "/", "linked", "ctx"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));

  ASSERT_TRUE(remove_variant_install_folder(root, "release", "ctx"));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(root.parent_path()));
  fs::remove_all(base);
}
