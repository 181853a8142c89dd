/*
 * Tests walk, a recursive folder traversal that calls a visitor in pre-order with each entry's
 * path, file name, type and depth. The fixture makes a fresh temporary root for each test, builds
 * trees of files, folders and symbolic links under it, and records each visit as "rel:type:depth".
 * Cases cover sorted and unsorted order, following links, loop and broken-link errors reported
 * through WalkError, depth limits, several forms of root, and a visitor that stops early.
 */
#include "pursewarden/walk.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using pursewarden::walk;
using pursewarden::WalkEntry;
using pursewarden::WalkError;
using pursewarden::WalkOptions;

namespace {

class WalkTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing X characters in place, so the buffer must be writable; root_
  // takes the unique folder it created.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "walk_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  // The error_code overload keeps cleanup from throwing when part of the tree is already gone.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Each file holds one byte, since contents never matter here; parent folders are created first.
  void file(const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  void dir(const std::string& rel) { fs::create_directories(root_ / rel); }
  // The target is stored as given, so a relative target resolves from the link's own folder, not
  // from root_.
  void link(const std::string& rel, const fs::path& target) { fs::create_symlink(target, root_ / rel); }

  // One letter per type keeps the expected strings short; '?' covers a value outside the enum.
  static char type_char(WalkEntry::FileType t) {
    switch (t) {
      case WalkEntry::FileType::File: return 'f';
      case WalkEntry::FileType::Directory: return 'd';
      case WalkEntry::FileType::Symlink: return 'l';
      case WalkEntry::FileType::Other: return 'o';
    }
    return '?';
  }

  // "rel:type:depth" per entry; the root shows as ".".
  std::vector<std::string> run(const WalkOptions& opt, WalkError* error = nullptr, bool expect_ok = true) {
    std::vector<std::string> out;
    // The visitor always returns true to keep going. For the root entry file_name must be the root
    // folder's own name, and elsewhere it must be the last path component. ok is true when the
    // walk ends without an error.
    bool ok = walk(root_, opt, [&](const WalkEntry& e) {
      std::string rel = e.path == root_ ? "." : e.path.lexically_relative(root_).string();
      EXPECT_EQ(e.file_name, e.path == root_ ? root_.filename() : e.path.filename()) << rel;
      out.push_back(rel + ":" + type_char(e.file_type) + ":" + std::to_string(e.depth));
      return true;
    }, error);
    EXPECT_EQ(ok, expect_ok);
    return out;
  }

  fs::path root_;
};

// SIZE_MAX as max_depth sets no practical limit; the root itself is depth 0.
WalkOptions sorted(bool follow, std::size_t max_depth = SIZE_MAX) {
  WalkOptions o;
  o.sort_by_file_name = true;
  o.follow_links = follow;
  o.max_depth = max_depth;
  return o;
}

using V = std::vector<std::string>;

// Names are compared byte by byte, so uppercase "B" comes before "a", and "a.txt" comes before
// "ab" because '.' sorts below 'b'. Each folder's contents follow right after it.
TEST_F(WalkTest, SortedPreOrderInByteOrder) {
  file("a");
  file("a.txt");
  file("ab");
  file("B/x.txt");
  file("b/c/deep.txt");
  file("d.txt");
  EXPECT_EQ(run(sorted(false)), (V{".:d:0", "B:d:1", "B/x.txt:f:2", "a:f:1", "a.txt:f:1", "ab:f:1", "b:d:1",
                                   "b/c:d:2", "b/c/deep.txt:f:3", "d.txt:f:1"}));
}

// Unsorted, only the set of entries and the parent-first rule are fixed; the seven entries include
// the root and the empty folder.
TEST_F(WalkTest, UnsortedVisitsTheSameEntriesParentsFirst) {
  file("a");
  file("b/c/deep.txt");
  file("b/e");
  dir("empty");
  auto got = run(WalkOptions{});
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], ".:d:0");
  auto sorted_got = got;
  std::sort(sorted_got.begin(), sorted_got.end());
  EXPECT_EQ(sorted_got, (V{".:d:0", "a:f:1", "b/c/deep.txt:f:3", "b/c:d:2", "b/e:f:2", "b:d:1", "empty:d:1"}));
  // A folder comes before its contents, and its whole contents before its next sibling.
  auto pos = [&](const std::string& s) { return std::find(got.begin(), got.end(), s) - got.begin(); };
  EXPECT_LT(pos("b:d:1"), pos("b/c:d:2"));
  EXPECT_LT(pos("b/c:d:2"), pos("b/c/deep.txt:f:3"));
  // The folder c and its file sit on the same side of e: either both come before it or both after
  // it.
  EXPECT_EQ(pos("b/c:d:2") < pos("b/e:f:2"), pos("b/c/deep.txt:f:3") < pos("b/e:f:2"));
}

// link_dir has the relative target "sub" and link_file an absolute target. Followed, link_dir is
// reported as a folder and entered, so f.txt is visited once through each path.
TEST_F(WalkTest, LinksFollowedOrNot) {
  file("sub/f.txt");
  file("z.txt");
  link("link_dir", "sub");
  link("link_file", root_ / "z.txt");
  // Not followed: links are reported as links and not entered.
  EXPECT_EQ(run(sorted(false)), (V{".:d:0", "link_dir:l:1", "link_file:l:1", "sub:d:1", "sub/f.txt:f:2", "z.txt:f:1"}));
  // Followed: the target's type under the link's own path; a second way into a folder is no loop.
  EXPECT_EQ(run(sorted(true)), (V{".:d:0", "link_dir:d:1", "link_dir/f.txt:f:2", "link_file:f:1", "sub:d:1",
                                  "sub/f.txt:f:2", "z.txt:f:1"}));
}

// "../.." from sub/inner resolves to the root, an ancestor of the link, so following it is a loop.
// err.path holds the link, err.loop_ancestor holds the root, and no I/O error is set; z.txt sorts
// after sub and is never visited.
TEST_F(WalkTest, LinkToAncestorIsALoop) {
  file("a.txt");
  file("sub/inner/f.txt");
  link("sub/inner/back", "../..");
  file("z.txt");
  WalkError err;
  auto got = run(sorted(true), &err, false);
  // Entries before the link in walk order are visited, none after it.
  EXPECT_EQ(got, (V{".:d:0", "a.txt:f:1", "sub:d:1", "sub/inner:d:2"}));
  EXPECT_TRUE(err.loop);
  EXPECT_FALSE(err.io);
  EXPECT_EQ(err.path, root_ / "sub/inner/back");
  EXPECT_EQ(err.loop_ancestor, root_);
  EXPECT_EQ(err.text(), "File system loop found: " + (root_ / "sub/inner/back").string() + " points to an ancestor " +
                            root_.string());
  EXPECT_EQ(err.debug(), "Loop { ancestor: \"" + root_.string() + "\", child: \"" +
                             (root_ / "sub/inner/back").string() + "\" }");
  // Not following links, the same tree walks fine.
  EXPECT_EQ(run(sorted(false)).size(), 7u);
}

// "." inside sub points at sub itself, so the ancestor reported is sub rather than the root.
TEST_F(WalkTest, LinkToParentFolderIsALoop) {
  file("sub/f.txt");
  link("sub/up", ".");
  WalkError err;
  run(sorted(true), &err, false);
  EXPECT_TRUE(err.loop);
  EXPECT_EQ(err.loop_ancestor, root_ / "sub");
}

// Unfollowed, a dangling link is listed as a link. Followed, resolving it fails with ENOENT, the
// walk stops before c.txt, and the error text and debug form carry OS code 2.
TEST_F(WalkTest, BrokenLinkFailsOnlyWhenFollowed) {
  file("a.txt");
  link("b_broken", "does-not-exist");
  file("c.txt");
  EXPECT_EQ(run(sorted(false)), (V{".:d:0", "a.txt:f:1", "b_broken:l:1", "c.txt:f:1"}));
  WalkError err;
  EXPECT_EQ(run(sorted(true), &err, false), (V{".:d:0", "a.txt:f:1"}));
  EXPECT_FALSE(err.loop);
  ASSERT_TRUE(err.io);
  EXPECT_EQ(*err.io, std::errc::no_such_file_or_directory);
  EXPECT_EQ(err.path, root_ / "b_broken");
  EXPECT_EQ(err.text(), "IO error for operation on " + (root_ / "b_broken").string() +
                            ": No such file or directory (os error 2)");
  EXPECT_NE(err.debug().find("code: 2"), std::string::npos) << err.debug();
}

// max_depth counts levels below the root: 0 keeps only the root, 1 adds direct children, and 2
// adds a/b but not a/b/c.txt, which is at depth 3.
TEST_F(WalkTest, DepthLimit) {
  file("a/b/c.txt");
  file("top.txt");
  EXPECT_EQ(run(sorted(false, 0)), (V{".:d:0"}));
  EXPECT_EQ(run(sorted(false, 1)), (V{".:d:0", "a:d:1", "top.txt:f:1"}));
  EXPECT_EQ(run(sorted(false, 2)), (V{".:d:0", "a:d:1", "a/b:d:2", "top.txt:f:1"}));
  // A loop at the deepest reported level is still found.
  link("a/loop", "..");
  WalkError err;
  run(sorted(true, 2), &err, false);
  EXPECT_TRUE(err.loop);
}

// The root may be a file, a path with a trailing slash, or a link. A linked root folder is entered
// whether or not links are followed; its own type depends on follow_links, and the children keep
// the alias in their paths.
TEST_F(WalkTest, RootForms) {
  file("only.txt");
  // A root that is a file is the single entry.
  std::vector<WalkEntry> got;
  ASSERT_TRUE(walk(root_ / "only.txt", sorted(true), [&](const WalkEntry& e) { got.push_back(e); return true; }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].file_type, WalkEntry::FileType::File);
  EXPECT_EQ(got[0].file_name, "only.txt");
  EXPECT_EQ(got[0].depth, 0u);

  // A root given with a trailing slash keeps its name.
  got.clear();
  ASSERT_TRUE(walk(root_.string() + "/", sorted(true), [&](const WalkEntry& e) { got.push_back(e); return true; }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].file_name, root_.filename());
  EXPECT_EQ(got[1].path, root_ / "only.txt");

  // A root that is a link to a folder is entered either way.
  fs::path alias = root_.string() + "_alias";
  fs::create_symlink(root_, alias);
  for (bool follow : {false, true}) {
    got.clear();
    ASSERT_TRUE(walk(alias, sorted(follow), [&](const WalkEntry& e) { got.push_back(e); return true; }));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].file_type, follow ? WalkEntry::FileType::Directory : WalkEntry::FileType::Symlink);
    EXPECT_EQ(got[1].path, alias / "only.txt");
  }
  fs::remove(alias);

  // A missing root is an error for the root itself.
  WalkError err;
  // A missing root makes walk return false, with err.path set to that root and ENOENT as the I/O
  // error.
  EXPECT_FALSE(walk(root_ / "missing", sorted(false), [](const WalkEntry&) { return true; }, &err));
  EXPECT_EQ(err.path, root_ / "missing");
  ASSERT_TRUE(err.io);
  EXPECT_EQ(*err.io, std::errc::no_such_file_or_directory);
}

// Returning false from the visitor stops the walk after that entry, so c is never visited; walk
// still returns true because stopping is not an error.
TEST_F(WalkTest, VisitorStopsTheWalk) {
  file("a");
  file("b");
  file("c");
  std::vector<std::string> names;
  bool ok = walk(root_, sorted(false), [&](const WalkEntry& e) {
    names.push_back(e.file_name.string());
    return e.file_name != "b";
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(names, (V{root_.filename().string(), "a", "b"}));
}

}  // namespace
