/*
 * Runs table tests for the folder chooser: which folder it opens for a wanted path, and where its
 * dialog lands relative to its parent window and the work area.
 */
#include "tessary/shell/chooser.hpp"

#include "patch_maker.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tessary::shell;
namespace fs = std::filesystem;

namespace tessary::shell {
// Lets gtest print a Rect as WIDTHxHEIGHT+X+Y in failure messages.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}
}  // namespace tessary::shell

TEST(Chooser, StartsAtTheFolderOrItsNearestExistingParentElseHome) {
  tessary::testing::TempDir dir("chooser_test");
  const fs::path games = dir.path() / "games";
  fs::create_directories(games / "sub");
  tessary::testing::write_file(games / "notes.txt", "a file");
  const fs::path home = "/home/ada";
  struct Row {
    std::string wanted;
    fs::path start;
  };
  // An existing folder opens as itself, a missing path or a file opens at its nearest existing
  // parent, and empty, "~"-prefixed or relative input opens at home.
  for (const auto& [wanted, start] : std::vector<Row>{
           {games.string(), games},
           {(games / "sub").string() + "/", games / "sub"},
           {(games / "not" / "yet").string(), games},
           {(games / "not" / "yet").string() + "/", games},
           {(games / "notes.txt").string(), games},
           {(games / "notes.txt" / "below").string(), games},
           {(games / "sub" / ".." / "gone").string(), games},
           {"/", "/"},
           {"", home},
           {"~/Documents", home},
           {"games/sub", home},
       })
    EXPECT_EQ(chooser_start_folder(wanted, home), start) << wanted;
}

TEST(Chooser, DialogCentredOnItsWindowSmallerThanTheWorkArea) {
  struct Row {
    const char* what;
    Rect parent;
    Rect area;
    Rect dialog;
  };
  // Rect is {x, y, width, height}. The size is capped to the area less 40 on each side, centred on
  // the parent, then pushed inside the area. On the low screen the height is 600-80=520 and y is
  // (720-520)/2=100, clamped to 600-520=80. With no room the size floors at 1.
  for (const auto& [what, parent, area, dialog] : std::vector<Row>{
           {"the launcher on a screen of its size", {0, 0, 1280, 720}, {0, 0, 1280, 720}, {200, 80, 880, 560}},
           {"on a large screen", {320, 180, 1280, 720}, {0, 0, 1920, 1080}, {520, 260, 880, 560}},
           {"a low screen", {0, 0, 1280, 720}, {0, 0, 1024, 600}, {144, 80, 880, 520}},
           {"a small screen with a panel", {0, 0, 1280, 720}, {0, 30, 800, 470}, {80, 110, 720, 390}},
           {"a window half off the screen", {-900, 500, 1280, 720}, {0, 0, 1920, 1080}, {0, 520, 880, 560}},
           {"no room at all", {0, 0, 1280, 720}, {0, 0, 60, 60}, {59, 59, 1, 1}},
       })
    EXPECT_EQ(dialog_rect(parent, 880, 560, area, 40), dialog) << what;
}
