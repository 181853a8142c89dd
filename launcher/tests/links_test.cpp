// Links planted in an install folder: no operation writes, truncates or deletes anything
// outside the folder, a link in the way of a needed file or folder is replaced by it, and
// verification and repair agree so that a repair settles.
#include "tessary/commands/install.hpp"
#include "tessary/commands/manage.hpp"
#include "tessary/verify.hpp"

#include "operations_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tessary::commands {
namespace {

using namespace tessary::commands::test;
using testing::read_files;

class LinksTest : public OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    outside_ = root_ / "documents";
    fs::create_directories(outside_ / "data" / "sub");
    // What a player keeps elsewhere, under names the game uses too.
    write_file(outside_ / "letter.txt", "keep me");
    write_file(outside_ / "data" / "level1.dat", "mine, not the game's");
    write_file(outside_ / "data" / "sub" / "level2.dat", "also mine");
    write_file(outside_ / "Morrowgale.exe", "my own program");
    before_ = read_files(outside_);
  }

  // Every game file in place as a real file, nothing else, no link anywhere.
  void expect_clean_install(const fs::path& folder) {
    for (const auto& [path, bytes] : game_files()) {
      EXPECT_FALSE(fs::is_symlink(folder / path)) << path;
      EXPECT_EQ(read_file(folder / path), bytes) << path;
    }
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      EXPECT_FALSE(it->is_symlink()) << it->path();
      if (it->is_regular_file()) found.push_back(fs::relative(it->path(), folder).string());
    }
    EXPECT_EQ(found.size(), game_files().size());
  }
  void expect_outside_untouched() {
    EXPECT_EQ(read_files(outside_), before_);
    EXPECT_FALSE(fs::is_symlink(outside_ / "data"));
  }

  fs::path outside_;
  Files before_;
};

struct Plant {
  const char* name;
  std::function<void(const fs::path& folder, const fs::path& outside)> make;
};

const std::vector<Plant>& plants() {
  static const std::vector<Plant> list = {
      {"extra link to an outside folder",
       [](const fs::path& f, const fs::path& o) { fs::create_directory_symlink(o, f / "linked"); }},
      {"game folder replaced by a link",
       [](const fs::path& f, const fs::path& o) {
         fs::remove_all(f / "data");
         fs::create_directory_symlink(o / "data", f / "data");
       }},
      {"game file replaced by a link",
       [](const fs::path& f, const fs::path& o) {
         fs::remove(f / "Morrowgale.exe");
         fs::create_symlink(o / "Morrowgale.exe", f / "Morrowgale.exe");
       }},
      {"alias link to a folder inside",
       [](const fs::path& f, const fs::path&) { fs::create_directory_symlink(f / "data", f / "alias"); }},
      {"link loop", [](const fs::path& f, const fs::path&) { fs::create_directory_symlink(f, f / "data" / "loop"); }},
      {"dangling link", [](const fs::path& f, const fs::path& o) { fs::create_symlink(o / "gone", f / "gone"); }},
  };
  return list;
}

TEST_F(LinksTest, RepairRemovesLinksNeverTheirTargetsAndSettles) {
  for (const Plant& p : plants()) {
    SCOPED_TRACE(p.name);
    const fs::path folder = install_root("release");
    fs::remove_all(folder);
    store(install("release"));
    load_master();
    p.make(folder, outside_);

    // The refresh's verification sees the link: it does not fail, and the variant is broken.
    {
      auto locked = patcher_->lock();
      auto verified = verify_variant_files(locked->installed_variants.front(), VerifyMode::Full);
      ASSERT_TRUE(verified) << verified.error().text();
      EXPECT_TRUE(locked->installed_variants.front().state);
    }

    auto repaired = repair_variant(*launcher_, {"release"});
    ASSERT_TRUE(repaired) << repaired.error().msg;
    EXPECT_FALSE(state_of("release"));
    expect_clean_install(folder);
    expect_outside_untouched();

    // Settled: a second repair and a full verification find nothing.
    ASSERT_TRUE(repair_variant(*launcher_, {"release"}));
    EXPECT_FALSE(state_of("release"));
    expect_outside_untouched();
  }
}

TEST_F(LinksTest, UninstallRemovesLinksAsLinks) {
  for (const Plant& p : plants()) {
    SCOPED_TRACE(p.name);
    store(install("release"));
    load_master();
    p.make(install_root("release"), outside_);
    auto removed = uninstall_variant(*launcher_, {"release"});
    ASSERT_TRUE(removed) << removed.error().msg;
    EXPECT_FALSE(fs::exists(fs::symlink_status(install_root("release"))));
    expect_outside_untouched();
  }
}

// Links planted before a fresh install: the install writes through none of them.
TEST_F(LinksTest, AFreshInstallReplacesPlantedLinks) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& outside)> make;
  };
  const Case cases[] = {
      {"a game file", [](const fs::path& f, const fs::path& o) {
         fs::create_directories(f);
         fs::create_symlink(o / "Morrowgale.exe", f / "Morrowgale.exe");
       }},
      {"a game folder", [](const fs::path& f, const fs::path& o) {
         fs::create_directories(f);
         fs::create_directory_symlink(o / "data", f / "data");
       }},
      {"the whole variant folder", [](const fs::path& f, const fs::path& o) {
         fs::create_directories(f.parent_path());
         fs::create_directory_symlink(o, f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = install_root("release");
    fs::remove_all(root_ / "games");
    fs::remove_all(app_dir_);
    fs::create_directories(app_dir_);
    reload();
    {
      auto locked = patcher_->lock();
      locked->master_manifest = tree_->master();
      ASSERT_TRUE(check_for_updates(*locked));
    }
    c.make(folder, outside_);
    auto installed = install_variant(*launcher_, {"release", root_ / "games", false});
    ASSERT_TRUE(installed) << installed.error().msg;
    EXPECT_FALSE(fs::is_symlink(folder));
    expect_clean_install(folder);
    expect_outside_untouched();
    EXPECT_FALSE(state_of("release"));
  }
}

// A name that the content paths cannot express ('\' and ':' are parts of a Linux name): the
// repair deletes exactly the file the scan found, and the repair settles.
TEST_F(LinksTest, ExtraFilesAreDeletedByThePathTheScanFound) {
  const fs::path folder = install_root("release");
  store(install("release"));
  load_master();
  // "data\\level1.dat" read as a content path would name a game file.
  for (const char* name : {"a\\b.txt", "C:x", "data\\level1.dat"}) write_file(folder / name, "extra");

  auto repaired = repair_variant(*launcher_, {"release"});
  ASSERT_TRUE(repaired) << repaired.error().msg;
  for (const char* name : {"a\\b.txt", "C:x", "data\\level1.dat"}) EXPECT_FALSE(fs::exists(folder / name)) << name;
  EXPECT_FALSE(state_of("release"));
  for (const auto& [path, bytes] : game_files()) EXPECT_EQ(read_file(folder / path), bytes) << path;
}

}  // namespace
}  // namespace tessary::commands
