// A small Brotli body that decodes far past the size the manifest gives: the install and the
// repair stop at that size with a clear error and leave no partial file.
#include "tessary/commands/install.hpp"
#include "tessary/commands/manage.hpp"

#include "operations_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessary::commands {
namespace {

using namespace tessary::commands::test;

class BombTest : public OperationsTest {
 protected:
  // Serves a body that decodes to 16 MiB in place of the compressed data/level1.dat (9 bytes).
  void plant_bomb() {
    const std::string bomb = testing::brotli_compress(std::string(16u << 20, '\0'), 5);
    ASSERT_LT(bomb.size(), 100'000u);
    write_file(tree_->root() / v1_->compressed.path / "data/level1.dat", bomb);
  }
  void expect_no_partial_file(const fs::path& folder) {
    EXPECT_FALSE(fs::exists(folder / "data/level1.dat"));
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) {
        EXPECT_LT(it->file_size(), 100'000u) << it->path();
      }
    }
  }
};

TEST_F(BombTest, TheInstallStopsAtTheExpectedSize) {
  load_master();
  ASSERT_TRUE(check_for_updates(*patcher_->lock()));
  plant_bomb();
  auto installed = install_variant(*launcher_, {"release", root_ / "games", false});
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().msg.find("decoded file is larger than the expected 9 bytes"), std::string::npos)
      << installed.error().msg;
  expect_no_partial_file(install_root("release"));
  EXPECT_TRUE(idle());
}

TEST_F(BombTest, TheRepairStopsAtTheExpectedSize) {
  store(install("release"));
  load_master();
  damage("release");
  plant_bomb();
  auto repaired = repair_variant(*launcher_, {"release"});
  ASSERT_FALSE(repaired);
  EXPECT_NE(repaired.error().msg.find("decoded file is larger than the expected 9 bytes"), std::string::npos)
      << repaired.error().msg;
  expect_no_partial_file(install_root("release"));
  EXPECT_TRUE(state_of("release"));  // still broken
}

}  // namespace
}  // namespace tessary::commands
