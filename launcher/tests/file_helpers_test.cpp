#include "tessary/file_helpers.hpp"

#include "child_processes.hpp"
#include "log_capture.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

using namespace tessary;

namespace {

using tessary::testing::TempDir;

void touch(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

constexpr const char* utility_target = "tessary_launcher_lib::utility";

}  // namespace

TEST(SmallHelpers, GameFolderAndInstallRoot) {
  EXPECT_EQ(*game_folder("/games"), fs::path("/games/TessaryStudios/Morrowgale"));

  std::vector<pursewarden::GameVariantManifest> installed(2);
  installed[0].variant = "release";
  installed[0].install_root = "/a";
  installed[1].variant = "release";
  installed[1].install_root = "/b";
  EXPECT_EQ(*install_root_of_variant(installed, "release"), fs::path("/a"));
  auto missing = install_root_of_variant(installed, "Release");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "could not find variant 'Release' in master manifest");
}

TEST(SmallHelpers, FileNameRegexSearchesFromTheStart) {
  auto re = file_name_regex("variant_manifest", "json");
  struct Case {
    const char* name;
    bool match;
  } cases[] = {
      {"variant_manifest_release.json", true},   {"variant_manifest_release.json.bak", true},
      {"variant_manifest_release.jsonx", true},  {"variant_manifest.json", false},
      {"variant_manifest_a.b.json", false},      {"x_variant_manifest_release.json", false},
      {".variant_manifest_release.json.1.0.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(std::regex_search(c.name, re), c.match) << c.name;
}

TEST(SmallHelpers, ReadDirectory) {
  TempDir dir;
  touch(dir.path() / "a");
  touch(dir.path() / "sub" / "b");
  auto entries = read_directory(dir.path());
  ASSERT_TRUE(entries.has_value());
  std::sort(entries->begin(), entries->end());
  EXPECT_EQ(*entries, (std::vector<fs::path>{dir.path() / "a", dir.path() / "sub"}));

  auto missing = read_directory(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), LauncherError::Kind::IOError);
  EXPECT_EQ(missing.error().io_error().kind(), IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().context(),
            "Could not read entries of directory: " + pursewarden::path_debug(dir.path() / "missing"));
}

TEST(RemoveFileAndPrune, Cases) {
  struct Case {
    const char* name;
    std::vector<const char*> files;    // created below the root before the call
    std::vector<const char*> folders;  // created below the root before the call
    const char* target;
    bool ok;
    std::vector<const char*> gone;     // must not exist afterwards
    std::vector<const char*> present;  // must exist afterwards
    bool pruned;                       // "Removing empty directory" logged
  } cases[] = {
      {"missing file, folder with other files", {"g/d/other"}, {}, "g/d/missing", true, {}, {"g/d", "g/d/other"}, false},
      {"missing file, empty folder", {}, {"g/d"}, "g/d/missing", true, {"g/d"}, {"g"}, true},
      {"last file prunes parent only", {"g/d/last"}, {}, "g/d/last", true, {"g/d/last", "g/d"}, {"g"}, true},
      {"parent keeps other files", {"g/d/a", "g/d/b"}, {}, "g/d/a", true, {"g/d/a"}, {"g/d/b", "g/d"}, false},
      {"parent keeps a sub-folder", {"g/d/a"}, {"g/d/sub"}, "g/d/a", true, {"g/d/a"}, {"g/d/sub"}, false},
      // Another removal pruned the folder first.
      {"folder missing", {}, {"g"}, "g/d/missing", true, {}, {"g"}, false},
      {"target is a folder", {"g/d/x"}, {}, "g/d", false, {}, {"g/d/x"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (auto f : c.files) touch(dir.path() / f);
    for (auto f : c.folders) fs::create_directories(dir.path() / f);
    pursewarden::log::ScopedCapture log;
    fs::path target = dir.path() / c.target;

    auto r = remove_file_and_prune(target);

    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    for (auto g : c.gone) EXPECT_FALSE(fs::exists(dir.path() / g)) << g;
    for (auto p : c.present) EXPECT_TRUE(fs::exists(dir.path() / p)) << p;
    auto lines = log.messages(utility_target);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Removing file at path: " + pursewarden::path_debug(target));
    EXPECT_EQ(log.contains("Removing empty directory: " + pursewarden::path_debug(target.parent_path())), c.pruned);
  }
}

TEST(RemoveFileAndPrune, ErrorTexts) {
  TempDir dir;
  touch(dir.path() / "d" / "x");
  pursewarden::log::ScopedCapture log;

  auto folder = remove_file_and_prune(dir.path() / "d");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().context(), pursewarden::path_text(dir.path() / "d"));
  EXPECT_TRUE(log.contains("Failed to remove file: " + pursewarden::path_debug(dir.path() / "d") + " | " +
                           folder.error().debug()));

  // A path below a file is no missing file: its removal fails.
  touch(dir.path() / "file");
  auto below_file = remove_file_and_prune(dir.path() / "file" / "f");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error().io_error().kind(), pursewarden::IoError::Kind::NotADirectory);
}

TEST(RemoveFileAndPrune, ParallelRemovalsInOneFolderAllSucceed) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    constexpr int n = 8;
    for (int i = 0; i < n; ++i) touch(dir.path() / "d" / std::to_string(i));
    std::atomic<int> failed{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
          if (!remove_file_and_prune(dir.path() / "d" / std::to_string(i))) ++failed;
        });
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "d"));
  }
}

// Temporary files of the naming create_temp_beside gives go only for the wanted target and only
// when the process named in them has ended (gone, not yet reaped, or this very process).
TEST(RemoveLeftoverTemporaries, OnlyTheWantedNamingOfEndedProcesses) {
  tessary::testing::ChildProcesses children;
  const pid_t live = children.spawn("tessary-test-writer");
  const pid_t zombie = children.spawn("tessary-test-writer");
  const pid_t gone = children.spawn("tessary-test-writer");
  ASSERT_TRUE(live && zombie && gone);
  ::kill(gone, SIGKILL);
  for (int i = 0; i < 10000 && !children.ended(gone); ++i) ::usleep(1000);
  ::kill(zombie, SIGKILL);
  const auto state = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
  };
  for (int i = 0; i < 10000 && state(zombie) != 'Z'; ++i) ::usleep(1000);
  ASSERT_EQ(state(zombie), 'Z');

  const auto temp = [](const std::string& target, pid_t pid, int n) {
    return "." + target + "." + std::to_string(pid) + "." + std::to_string(n) + ".tmp";
  };
  const std::string g = std::to_string(gone);
  const std::set<std::string> removed = {temp("game.json", gone, 0), temp("game.json", zombie, 1),
                                         temp("game.json", ::getpid(), 2), temp("a.b.game.json", gone, 3)};
  const std::set<std::string> kept = {
      temp("game.json", live, 0), temp("other.json", gone, 0), temp("game.json", 1, 0),
      ".game.json.0.0.tmp",       ".game.json.99999999999999.0.tmp", ".game.json." + g + "..tmp",
      ".game.json." + g + ".0.tmp~", "game.json." + g + ".0.tmp", ".." + g + ".0.tmp",
      temp("game.json", gone, 4),  // a link
      temp("game.json", gone, 5),  // a folder
  };
  TempDir dir;
  touch(dir.path() / "target", "the link's target");
  for (const auto& name : removed) touch(dir.path() / "app" / name, "half written");
  for (const auto& name : kept) {
    if (name == temp("game.json", gone, 4)) fs::create_symlink(dir.path() / "target", dir.path() / "app" / name);
    else if (name == temp("game.json", gone, 5)) fs::create_directory(dir.path() / "app" / name);
    else touch(dir.path() / "app" / name, "not a leftover");
  }

  const auto is_game = [](std::string_view target) { return target.ends_with("game.json"); };
  std::set<std::string> gone_names;
  for (const auto& path : remove_leftover_temporaries(dir.path() / "app", is_game)) {
    EXPECT_EQ(path.parent_path(), dir.path() / "app");
    gone_names.insert(path.filename().string());
  }
  EXPECT_EQ(gone_names, removed);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path() / "app")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, kept);
  std::ifstream target(dir.path() / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "the link's target");

  EXPECT_TRUE(remove_leftover_temporaries(dir.path() / "missing", is_game).empty());
}
