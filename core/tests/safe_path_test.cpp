/*
 * Tests safe_join, which joins a relative path from outside input onto an install folder and
 * refuses any path that could point outside it. A refusal carries a reason and the original text
 * unchanged, and can be turned into a CoreError. The cases treat both slash kinds as separators
 * and refuse drive prefixes and NUL bytes. They also check that accepted results are normalised.
 * The last test writes files through every accepted path into a real temporary folder and walks it
 * to confirm nothing landed outside.
 */
#include "pursewarden/safe_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using pursewarden::safe_join;
using pursewarden::SafePathError;
using Reason = SafePathError::Reason;

namespace {

TEST(SafeJoin, RefusesHostilePaths) {
  // Paths made only of dots and slashes reduce to nothing and count as Empty. Any ".." component
  // is refused, even in "a/.." which stays inside. A NUL byte outranks other reasons: "../\0"
  // gives NulByte.
  const std::pair<std::string, Reason> cases[] = {
      {"", Reason::Empty},
      {".", Reason::Empty},
      {"./", Reason::Empty},
      {".//./", Reason::Empty},
      {"..", Reason::ParentComponent},
      {"../a", Reason::ParentComponent},
      {"a/..", Reason::ParentComponent},
      {"a/../b", Reason::ParentComponent},
      {"a/../../b", Reason::ParentComponent},
      {"a/b/../../../etc/passwd", Reason::ParentComponent},
      {"a\\..\\..\\b", Reason::ParentComponent},
      {"a\\../b", Reason::ParentComponent},
      {"..\\", Reason::ParentComponent},
      {"/etc/passwd", Reason::Absolute},
      {"//etc", Reason::Absolute},
      {"\\etc\\passwd", Reason::Absolute},
      {"\\\\server\\share\\a", Reason::Absolute},
      {"C:\\Windows\\a.dll", Reason::RootName},
      {"c:a.dll", Reason::RootName},
      {"Z:/a", Reason::RootName},
      {std::string("a/\0b", 4), Reason::NulByte},
      {std::string("\0", 1), Reason::NulByte},
      {std::string("../\0", 4), Reason::NulByte},
  };
  for (const auto& [relative, reason] : cases) {
    auto r = safe_join("/games/install", relative);
    // If the join wrongly succeeds, r->native() shows where it would have landed.
    ASSERT_FALSE(r) << pursewarden::quote(relative) << " -> " << r->native();
    EXPECT_EQ(r.error().reason, reason) << pursewarden::quote(relative);
    EXPECT_EQ(r.error().path, relative);
  }
}

TEST(SafeJoin, JoinsOrdinaryPathsBelowTheFolder) {
  const std::string long_name(1000, 'n');
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "d/";
  deep += "f";
  // "..." and "..a" are ordinary names, not parent components. "ab:c" and "1:" are accepted while
  // "c:" and "Z:" were refused, so only a single letter and a colon counts as a drive. UTF-8
  // names, a 1000-character name and 100 levels of folders all pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"a", "/games/install/a"},
      {"a/b.dat", "/games/install/a/b.dat"},
      {"a/./b", "/games/install/a/b"},
      {"./a", "/games/install/a"},
      {"a//b", "/games/install/a/b"},
      {"a/", "/games/install/a"},
      {"a\\b\\c.dat", "/games/install/a/b/c.dat"},
      {"...", "/games/install/..."},
      {"..a/a..", "/games/install/..a/a.."},
      {".hidden", "/games/install/.hidden"},
      {"ab:c", "/games/install/ab:c"},
      {"1:", "/games/install/1:"},
      {"a b/Gr\xC3\xBC\xC3\x9F" "e/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80.dat",
       "/games/install/a b/Gr\xC3\xBC\xC3\x9F" "e/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80.dat"},
      {long_name, "/games/install/" + long_name},
      {deep, "/games/install/" + deep},
  };
  for (const auto& [relative, expected] : cases) {
    auto r = safe_join("/games/install", relative);
    ASSERT_TRUE(r) << relative << ": " << r.error().text();
    EXPECT_EQ(r->native(), expected);
  }
}

TEST(SafeJoin, FolderFormsAndPathOverload) {
  // The folder is normalised as well: a trailing slash is dropped, "x/.." is resolved, and a "."
  // or empty folder yields just the relative path.
  const std::tuple<fs::path, const char*, const char*> cases[] = {
      {"/games/install/", "a", "/games/install/a"},
      {"/games/x/../install", "a", "/games/install/a"},
      {"install", "a/b", "install/a/b"},
      {".", "a", "a"},
      {"", "a", "a"},
      {"/", "a", "/a"},
  };
  for (const auto& [folder, relative, expected] : cases) {
    auto r = safe_join(folder, relative);
    ASSERT_TRUE(r) << folder << " + " << relative << ": " << r.error().text();
    EXPECT_EQ(r->native(), expected) << folder;
  }
  // The fs::path and std::string overloads apply the same checks.
  EXPECT_TRUE(safe_join("/g", fs::path("a/b")));
  EXPECT_FALSE(safe_join("/g", fs::path("../b")));
  EXPECT_FALSE(safe_join("/g", std::string("a\\..\\..\\b")));
}

TEST(SafeJoin, ErrorTexts) {
  auto r = safe_join("/g", "../x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(refused path outside the install folder: "../x" (parent component))");
  EXPECT_EQ(r.error().debug(), R"(SafePathError { reason: ParentComponent, path: "../x" })");
  auto core = r.error().core_error();
  // core_error wraps the refusal as kind Any, with "generic error: " before the same text.
  EXPECT_EQ(core.kind(), pursewarden::CoreError::Kind::Any);
  EXPECT_EQ(core.text(), R"(generic error: refused path outside the install folder: "../x" (parent component))");

  auto nul = safe_join("/g", std::string("a/\0b", 4));
  ASSERT_FALSE(nul);
  // The NUL byte is shown as \0 in the text.
  EXPECT_EQ(nul.error().text(), R"(refused path outside the install folder: "a/\0b" (NUL byte))");
  auto windows = safe_join("/g", "a\\..\\..\\b");
  EXPECT_EQ(windows.error().text(), R"(refused path outside the install folder: "a\\..\\..\\b" (parent component))");

  // safe_join_core returns the CoreError form directly, and on success the plain joined path.
  auto via_core = pursewarden::safe_join_core("/g", "/etc/passwd");
  ASSERT_FALSE(via_core);
  EXPECT_EQ(via_core.error().text(),
            R"(generic error: refused path outside the install folder: "/etc/passwd" (absolute path))");
  EXPECT_EQ(*pursewarden::safe_join_core("/g", "a"), fs::path("/g/a"));
}

// Writing through every accepted path leaves nothing outside a real folder.
TEST(SafeJoin, FilesWrittenThroughJoinedPathsStayInside) {
  auto root = fs::path(::testing::TempDir()) / "safe_join_test";
  // Clears anything left over from an earlier run before the folder is recreated.
  fs::remove_all(root);
  auto folder = root / "install";
  fs::create_directories(folder);
  // Four inputs try to escape and are refused. The other six, including "..." and a UTF-8 name,
  // are written.
  const char* inputs[] = {"a/b.dat", "a\\c.dat", "./d.dat", "e//f.dat", "../escape.dat", "a/../../escape2.dat",
                          "a\\..\\..\\escape3.dat", "/tmp/escape4.dat", "...", "\xC3\xBC.dat"};
  int written = 0;
  for (const char* input : inputs) {
    auto target = safe_join(folder, input);
    if (!target) continue;
    fs::create_directories(target->parent_path());
    std::ofstream(*target) << "x";
    ++written;
  }
  EXPECT_EQ(written, 6);
  int inside = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    auto rel = entry.path().lexically_relative(folder);
    // lexically_relative gives a path starting with ".." for anything outside the folder.
    EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << entry.path();
    if (entry.is_regular_file()) ++inside;
  }
  // Six regular files show that each accepted path produced its own file, with a/b.dat and a\c.dat
  // both ending up under a.
  EXPECT_EQ(inside, 6);
  fs::remove_all(root);
}

}  // namespace
