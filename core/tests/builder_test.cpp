/*
 * Checks the version builder's scan, the checksum helpers and the path utilities against real
 * trees made in a TempDir. Most tests create files, call VersionBuilder::create, then
 * build_manifest in Shallow or Full mode, and compare the manifest's ordered items, links, sizes,
 * times and checksums. Full-mode and checksum results are compared with the output of the b3sum
 * tool, so that tool must be runnable from the shell. The remaining tests call compute_checksum,
 * FileHasher, Checksum, is_text_file, relative_path_string, describe_written_item and
 * with_checksum directly, checking both error kinds and the exact message text.
 */
#include "pursewarden/builder.hpp"

#include "log_capture.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace pursewarden;

namespace {

using tessary::testing::TempDir;

// Produces deterministic content: the same size and seed always give the same bytes, because each
// char is the low byte of one mt19937 output. This keeps failures reproducible.
std::string pattern_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Creates missing parent folders first, so callers can pass nested names such as "b/e/g/h"
// directly. Binary mode writes the bytes unchanged.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Sets both access and modification time to whole seconds. The ASSERT only returns from this
// helper, so the calling test keeps running.
void set_mtime(const fs::path& path, long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Flattens the items into strings so a whole manifest compares in one EXPECT_EQ with a readable
// diff. Links are not included.
std::vector<std::string> relative_paths(const VersionManifest& m) {
  std::vector<std::string> out;
  for (const auto& item : m.items) out.push_back(item.relative_path.string());
  return out;
}

// Uses the scanned root as the version root as well. Any create or build error is reported with
// its text.
VersionManifest scan(const fs::path& root, BuildMode mode) {
  auto builder = VersionBuilder::create(root, root);
  EXPECT_TRUE(builder) << builder.error().text();
  auto manifest = builder->build_manifest(mode);
  EXPECT_TRUE(manifest) << manifest.error().text();
  return std::move(manifest).value();
}

// The checksum the b3sum tool prints for a file.
std::string b3sum(const fs::path& path) {
  // --no-names makes b3sum print only the hex digest. The path is single-quoted for the shell.
  std::string cmd = "b3sum --no-names '" + path.string() + "'";
  // If popen fails, the result is an empty string, which fails any comparison with a real
  // checksum.
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return {};
  // 128 bytes holds the 64 hex digits plus the newline. Trailing newline and spaces are trimmed
  // below, so the result equals a bare digest.
  char line[128] = {};
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

// Names are compared bytewise within each folder, and a folder's contents come right after the
// folder itself. At the root the order is "B" < "a.txt" < "b" < "b.txt" < "d.txt", since uppercase
// sorts first and "b" is a prefix of "b.txt". This is why everything under b/ comes before b.txt,
// even though '.' sorts below '/' in whole-path order.
TEST(VersionBuilder, WalkOrderIsByteSortedPreOrder) {
  TempDir dir;
  const fs::path& r = dir.path();
  for (const char* name : {"d.txt", "a.txt", "b/c.txt", "b/e/f.bin", "b/a", "b.txt", "B/x", "b/e/g/h"}) {
    write_file(r / name, name);
  }
  auto m = scan(r, BuildMode::Shallow);
  EXPECT_EQ(relative_paths(m),
            (std::vector<std::string>{"B/x", "a.txt", "b/a", "b/c.txt", "b/e/f.bin", "b/e/g/h", "b.txt", "d.txt"}));
}

// Only files become items; the folder "sub" shows up only through sub/empty. Shallow and Full
// agree on every field except the checksums.
TEST(VersionBuilder, ManifestFieldsByMode) {
  TempDir dir;
  const fs::path& r = dir.path();
  write_file(r / "game" / "a.bin", std::string(1000, 'a'));
  write_file(r / "game" / "sub" / "empty", "");
  fs::create_directories(r / "versions");
  // A fixed mtime lets last_modified be compared with an exact number.
  set_mtime(r / "game" / "a.bin", 1'700'000'000);

  // The game and version roots differ here, which shows that manifest_path is placed under the
  // version root.
  auto builder = VersionBuilder::create(r / "game", r / "versions");
  ASSERT_TRUE(builder);
  for (BuildMode mode : {BuildMode::Shallow, BuildMode::Full}) {
    SCOPED_TRACE(std::string(build_mode_name(mode)));
    auto m = builder->build_manifest(mode);
    ASSERT_TRUE(m) << m.error().text();
    // A newly built manifest has a default Version and is not compressed.
    EXPECT_EQ(m->version, Version{});
    EXPECT_FALSE(m->is_compressed);
    // total_size is the sum of file sizes: 1000 + 0 = 1000.
    EXPECT_EQ(m->total_size, 1000u);
    EXPECT_EQ(m->game_root, r / "game");
    EXPECT_EQ(m->manifest_path, r / "versions" / "version_manifest.json");
    ASSERT_EQ(m->items.size(), 2u);
    EXPECT_EQ(m->items[0].relative_path, "a.bin");
    EXPECT_EQ(m->items[0].last_modified, 1'700'000'000u);
    EXPECT_EQ(m->items[0].metadata.file_size, 1000u);
    EXPECT_EQ(m->items[1].relative_path, "sub/empty");
    if (mode == BuildMode::Shallow) {
      // Shallow mode leaves the checksum optionals empty.
      EXPECT_FALSE(m->items[0].metadata.checksum);
      EXPECT_FALSE(m->items[1].metadata.checksum);
    } else {
      EXPECT_EQ(m->items[0].metadata.checksum, b3sum(r / "game" / "a.bin"));
      // BLAKE3 of no input.
      EXPECT_EQ(m->items[1].metadata.checksum, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    }
  }
}

// Only the exact lowercase name version_manifest.json is skipped, and at any depth. Case variants
// and names with an added suffix stay in the manifest.
TEST(VersionBuilder, ManifestFileLeftOutInEveryFolder) {
  TempDir dir;
  const fs::path& r = dir.path();
  for (const char* name : {"version_manifest.json", "sub/version_manifest.json", "sub/deeper/version_manifest.json",
                           "VERSION_MANIFEST.JSON", "sub/Version_Manifest.json", "sub/version_manifest.json.bak"}) {
    write_file(r / name, "{}");
  }
  EXPECT_EQ(relative_paths(scan(r, BuildMode::Shallow)),
            (std::vector<std::string>{"VERSION_MANIFEST.JSON", "sub/Version_Manifest.json",
                                      "sub/version_manifest.json.bak"}));
}

// An empty folder gives no items and a total of 0. A root that is a single file gives one item
// with an empty relative path, because the file is the root itself.
TEST(VersionBuilder, EmptyRootAndFileRoot) {
  TempDir dir;
  fs::create_directories(dir.path() / "empty");
  auto empty = scan(dir.path() / "empty", BuildMode::Full);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.total_size, 0u);

  write_file(dir.path() / "single.bin", "12345");
  auto single = scan(dir.path() / "single.bin", BuildMode::Shallow);
  ASSERT_EQ(single.items.size(), 1u);
  EXPECT_EQ(single.items[0].relative_path, "");
  EXPECT_EQ(single.items[0].metadata.file_size, 5u);
}

// Sets up links to a file and a folder outside the tree, a second way into data, a link back to
// the game root that forms a cycle, and a dangling link. None of them is followed, so the walk
// ends and data/real.txt is the only file.
TEST(VersionBuilder, LinksAreListedNeverEntered) {
  TempDir dir;
  const fs::path& r = dir.path();
  write_file(r / "outside" / "target.bin", "0123456789");
  write_file(r / "outside" / "folder" / "inner.txt", "abc");
  write_file(r / "game" / "data" / "real.txt", "real");
  fs::create_symlink(r / "outside" / "target.bin", r / "game" / "file_link");
  fs::create_directory_symlink(r / "outside" / "folder", r / "game" / "dir_link");
  fs::create_directory_symlink(r / "game" / "data", r / "game" / "alias");  // a second way in
  fs::create_directory_symlink(r / "game", r / "game" / "data" / "back");  // a loop
  fs::create_symlink(r / "game" / "nowhere", r / "game" / "dangling");

  for (BuildMode mode : {BuildMode::Shallow, BuildMode::Full}) {
    SCOPED_TRACE(build_mode_name(mode));
    auto builder = VersionBuilder::create(r / "game", r / "game");
    ASSERT_TRUE(builder) << builder.error().text();
    auto m = builder->build_manifest(mode);
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_EQ(relative_paths(*m), (std::vector<std::string>{"data/real.txt"}));
    // Only the 4 bytes of real.txt count; link targets add nothing to total_size.
    EXPECT_EQ(m->total_size, 4u);
    std::vector<std::string> links;
    for (const auto& l : m->links) {
      links.push_back(l.relative_path.string());
      EXPECT_FALSE(l.metadata.checksum);  // a link is never read through
    }
    // Links follow the same walk order as items: data/back appears while walking data, between
    // dangling and dir_link.
    EXPECT_EQ(links, (std::vector<std::string>{"alias", "dangling", "data/back", "dir_link", "file_link"}));
    // The size is the link's own: the length of its target text.
    EXPECT_EQ(m->links[4].metadata.file_size, (r / "outside" / "target.bin").native().size());
  }
}

// Each root must exist. create fails with text that is specific to the root kind and names the bad
// path.
TEST(VersionBuilder, MissingRoots) {
  TempDir dir;
  auto no_game = VersionBuilder::create(dir.path() / "nope", dir.path());
  ASSERT_FALSE(no_game);
  EXPECT_EQ(no_game.error().text(), "given game root path is not valid: " + (dir.path() / "nope").string());

  auto no_version = VersionBuilder::create(dir.path(), dir.path() / "gone");
  ASSERT_FALSE(no_version);
  EXPECT_EQ(no_version.error().text(), "given version root is not valid: " + (dir.path() / "gone").string());

  // Both missing: the game root is reported.
  auto both = VersionBuilder::create(dir.path() / "nope", dir.path() / "gone");
  ASSERT_FALSE(both);
  // The game root is checked first, so its kind is the one reported.
  EXPECT_EQ(both.error().kind(), CoreError::Kind::GameRootInvalid);
}

// The first .pdb met in walk order fails the whole build. Folder b is visited before c.pdb, so
// b/x.pdb is the path named in the error.
TEST(VersionBuilder, PdbFilesFailTheScanFirstInWalkOrder) {
  TempDir dir;
  const fs::path& r = dir.path();
  write_file(r / "b" / "x.pdb", "b");
  write_file(r / "a.txt", "a");
  write_file(r / "c.pdb", "c");
  auto builder = VersionBuilder::create(r, r);
  ASSERT_TRUE(builder);
  auto m = builder->build_manifest(BuildMode::Shallow);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), CoreError::Kind::InvalidFileTypeError);
  EXPECT_EQ(m.error().text(),
            "invalid file type: Files with .pdb extension are not allowed: \"" + (r / "b" / "x.pdb").string() + "\"");

  // The extension check is case-sensitive: .PDB and .Pdb pass, even in Full mode.
  TempDir upper;
  write_file(upper.path() / "x.PDB", "x");
  write_file(upper.path() / "y.Pdb", "y");
  EXPECT_EQ(relative_paths(scan(upper.path(), BuildMode::Full)), (std::vector<std::string>{"x.PDB", "y.Pdb"}));
}

// Times before 1970 become 0 instead of wrapping to a huge unsigned value, while a time of 1
// second is kept exactly. The items sort as "epoch.bin" before "old.bin".
TEST(VersionBuilder, TimeBefore1970IsZero) {
  TempDir dir;
  write_file(dir.path() / "old.bin", "x");
  write_file(dir.path() / "epoch.bin", "x");
  set_mtime(dir.path() / "old.bin", -315'619'200);  // 1960-01-01
  set_mtime(dir.path() / "epoch.bin", 1);
  auto m = scan(dir.path(), BuildMode::Shallow);
  ASSERT_EQ(m.items.size(), 2u);
  EXPECT_EQ(m.items[0].relative_path, "epoch.bin");
  EXPECT_EQ(m.items[0].last_modified, 1u);
  EXPECT_EQ(m.items[1].last_modified, 0u);
}

// The file is removed after create but before build_manifest. This shows that create records the
// listing and build reads each item later: a file missing by then fails with PatchItemReadError
// naming its full path.
TEST(VersionBuilder, FileGoneAfterWalk) {
  TempDir dir;
  write_file(dir.path() / "a.bin", "a");
  auto builder = VersionBuilder::create(dir.path(), dir.path());
  ASSERT_TRUE(builder);
  fs::remove(dir.path() / "a.bin");
  auto m = builder->build_manifest(BuildMode::Shallow);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), CoreError::Kind::PatchItemReadError);
  EXPECT_EQ(m.error().text(), "could not read patch item: " + (dir.path() / "a.bin").string());
}

TEST(VersionBuilder, TraceLines) {
  TempDir dir;
  write_file(dir.path() / "a.txt", "hello");
  auto builder = VersionBuilder::create(dir.path(), dir.path());
  ASSERT_TRUE(builder);
  // Capture starts after create, so only build_manifest's lines are recorded.
  log::ScopedCapture capture;
  ASSERT_TRUE(builder->build_manifest(BuildMode::Full));
  const std::string q = "\"" + (dir.path() / "a.txt").string() + "\"";
  // For one Full-mode item the lines come in a fixed order: permit request and acquire,
  // processing, opening (a.txt counts as text), checksum, processed, and permit drop.
  EXPECT_EQ(capture.messages("pursewarden_core::version::builder"),
            (std::vector<std::string>{
                "Requesting permit 1 of 1 for '" + q + "'",
                "Permit acquired 0 of 1 for '" + q + "'!",
                "Processing item with 'Full' at " + q,
                "Opening file (is text: true): Some(\"a.txt\")",
                "Checksum generated for Some(\"a.txt\")",
                "Processed item with 'Full' at " + q + "'",
                "Permit dropped 1 of 1 for '" + q + "'!",
            }));
  // Every captured record, from any logger, must be at trace level.
  for (const auto& record : capture.sink().records()) EXPECT_EQ(record.level, spdlog::level::trace);
}

TEST(ComputeChecksum, MatchesB3sumAroundChunkAndBufferBoundaries) {
  TempDir dir;
  // Each size is at or one byte away from a boundary, plus 0 and a multi-megabyte file. Seeding
  // with the size gives every file different content.
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 511'999u, 512'000u, 512'001u, 1'048'577u, 3'000'000u}) {
    SCOPED_TRACE(size);
    fs::path file = dir.path() / ("f" + std::to_string(size) + ".bin");
    write_file(file, pattern_bytes(size, static_cast<unsigned>(size)));
    auto sum = compute_checksum(file);
    ASSERT_TRUE(sum) << sum.error().text();
    // The hex string is always 64 characters, one pair for each of the 32 digest bytes.
    EXPECT_EQ(sum->size(), 64u);
    EXPECT_EQ(*sum, b3sum(file));
  }
}

// The process's first checksums, started together on several threads (run alone, as ctest
// does, this is where ThreadSanitizer saw the hashing library's CPU-feature detection race).
TEST(ComputeChecksum, FirstChecksumsOnManyThreadsAtOnce) {
  TempDir dir;
  const fs::path file = dir.path() / "f.bin";
  write_file(file, pattern_bytes(5000, 3));
  constexpr std::ptrdiff_t kThreads = 8;
  std::vector<std::string> sums(kThreads);
  {
    // The latch releases all eight threads at the same moment, so the process's first hashes
    // overlap. Each thread writes only its own slot, and the jthreads join when this block ends,
    // before the results are read.
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (std::ptrdiff_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto sum = compute_checksum(file);
        // On failure the error text is stored, so a mismatch prints the error.
        sums[static_cast<std::size_t>(i)] = sum ? *sum : sum.error().text();
      });
    }
  }
  for (const auto& sum : sums) EXPECT_EQ(sum, b3sum(file));
}

// The same FileHasher handles a 700000-byte file and then a 10-byte one. The second digest must
// not include bytes left over in the buffer from the first.
TEST(ComputeChecksum, HasherBufferIsReusedAcrossFiles) {
  TempDir dir;
  write_file(dir.path() / "big", pattern_bytes(700'000, 1));
  write_file(dir.path() / "small", pattern_bytes(10, 2));
  FileHasher hasher;
  auto big = hasher.checksum(dir.path() / "big");
  auto small = hasher.checksum(dir.path() / "small");
  ASSERT_TRUE(big && small);
  EXPECT_EQ(*big, b3sum(dir.path() / "big"));
  EXPECT_EQ(*small, b3sum(dir.path() / "small"));
}

// The hash of bytes given in pieces, and of an open file from its position on, agree with
// the file's checksum; a file described from its written bytes gets the checks of a scan.
TEST(Checksum, PiecesOpenFilesAndWrittenItems) {
  TempDir dir;
  const std::string bytes = pattern_bytes(1'048'577, 5);
  const fs::path file = dir.path() / "f.bin";
  write_file(file, bytes);
  const std::string expected = b3sum(file);

  Checksum pieces;
  // Piece sizes grow as 1, 4, 13, 40, … (step*3+1), so the data is fed in uneven pieces; min trims
  // the last piece to what remains.
  for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 + 1) {
    pieces.update(bytes.data() + at, std::min(step, bytes.size() - at));
  }
  EXPECT_EQ(pieces.hex(), expected);
  EXPECT_EQ(pieces.length(), bytes.size());
  write_file(dir.path() / "empty", "");
  // A default Checksum has hashed nothing and matches b3sum of an empty file.
  EXPECT_EQ(Checksum().hex(), b3sum(dir.path() / "empty"));

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Uses an explicit 64 KiB buffer. checksum(fd, path) returns the hex digest together with the
  // number of bytes read.
  FileHasher hasher(64 * 1024);
  auto whole = hasher.checksum(fd, file);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, std::pair(expected, std::uint64_t{bytes.size()}));
  // After seeking to 1000, hashing starts from the current position. Both the digest and the count
  // cover only the remaining bytes.
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  auto rest = hasher.checksum(fd, file);
  Checksum tail;
  tail.update(bytes.data() + 1000, bytes.size() - 1000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, std::pair(tail.hex(), std::uint64_t{bytes.size() - 1000}));
  ::close(fd);

  // The path is stored exactly as given, and the size and checksum are taken from the arguments.
  // sub/f.bin was never written, so the file does not need to exist.
  auto item = describe_written_item(dir.path() / "sub" / "f.bin", 7, expected);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->relative_path, dir.path() / "sub" / "f.bin");
  EXPECT_EQ(item->metadata, (VersionItemMetadata{7, expected}));
  // The same .pdb rule as a scan applies here.
  auto pdb = describe_written_item(dir.path() / "symbols.pdb", 7, expected);
  ASSERT_FALSE(pdb);
  EXPECT_EQ(pdb.error().kind(), CoreError::Kind::InvalidFileTypeError);
}

// A missing file fails at open with IOError, whose text carries the OS message and the quoted
// path.
TEST(ComputeChecksum, Failures) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing.bin";
  auto open_failure = compute_checksum(missing);
  ASSERT_FALSE(open_failure);
  EXPECT_EQ(open_failure.error().kind(), CoreError::Kind::IOError);
  EXPECT_EQ(open_failure.error().text(), "io error: No such file or directory (os error 2), \"Failed to read file for "
                                         "checksum: \\\"" + missing.string() + "\\\"\"");

  // A folder opens but cannot be read.
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(folder);
  // A folder opens but its read fails, which is reported as ItemHashingError wrapping the IO
  // error. It is treated as text because "folder" has no extension.
  auto read_failure = compute_checksum(folder);
  ASSERT_FALSE(read_failure);
  EXPECT_EQ(read_failure.error().kind(), CoreError::Kind::ItemHashingError);
  EXPECT_EQ(read_failure.error().text(),
            "could not create hash for file: Error for file (treat as text: true): \"" + folder.string() +
                "\": \"io error: Is a directory (os error 21), \\\"Failed to read bytes from file\\\"\"");
}

TEST(IsTextFile, ByExtension) {
  // Having no extension, or exactly .txt, .dat or .json, means text; the match is case-sensitive
  // and looks only at the last extension. ".profile" counts as having no extension. A trailing
  // slash leaves an empty final name, which also counts as having no extension.
  const std::pair<const char*, bool> cases[] = {
      {"README", true},     {"a.txt", true},        {"a.dat", true},  {"dir/a.json", true}, {"a.TXT", false},
      {"a.bin", false},     {".profile", true},     {"a.", false},    {"a.tar.txt", true},  {"a.txt.gz", false},
      {"dir.txt/b", true},  {"dir/b.json/", true},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(is_text_file(path), text) << path;
}

TEST(RelativePathString, Cases) {
  struct Case {
    const char* root;
    const char* path;
    const char* expected;  // nullptr: fails
  };
  // An absolute path must start with the root by whole components ("/GX" does not match "/G"), and
  // the rest is normalised. A relative root matches only relative paths. A path that does not
  // start with the root at all comes back with only doubled slashes and inner "." removed.
  const Case cases[] = {
      {"/G", "/G/sub/f.txt", "sub/f.txt"},
      {"/G", "/G/sub/", "sub"},
      {"/G/", "/G//a/./b", "a/b"},
      {"/G", "/G", ""},
      {"G", "G/a/b", "a/b"},
      {"/G", "x/../y", "x/../y"},
      {"/G", "x/y/", "x/y/"},
      {"/G", "./x", "./x"},
      {"/G", "x//y/./z", "x/y/z"},
      {"/G", "/D/x", nullptr},
      {"/G", "/GX/a", nullptr},
      {"G", "/G/a", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.path);
    auto r = relative_path_string(c.root, c.path);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.expected);
    } else {
      // Every failure has kind Generic, text naming both inputs, and no cause.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Generic);
      EXPECT_EQ(r.error().text(),
                "generic error: root:\"" + std::string(c.root) + "\", path: \"" + c.path + "\", prefix not found");
      EXPECT_FALSE(r.error().cause());
    }
  }

  // A name that is not valid UTF-8 fails with Generic, even under a matching root.
  auto invalid = relative_path_string("/G", "/G/\xff.bin");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), CoreError::Kind::Generic);
}

// At scan level, one bad name fails the whole build, even though ok.txt is fine.
TEST(VersionBuilder, NonUnicodeNameFailsTheScan) {
  TempDir dir;
  write_file(dir.path() / "ok.txt", "x");
  write_file(dir.path() / "bad\xfe.bin", "x");
  auto builder = VersionBuilder::create(dir.path(), dir.path());
  ASSERT_TRUE(builder);
  auto m = builder->build_manifest(BuildMode::Shallow);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), CoreError::Kind::Generic);
}

// The size is kept and the checksum is set, whether or not one was present before.
TEST(WithChecksum, ReplacesOnlyTheChecksum) {
  EXPECT_EQ(with_checksum({7, std::nullopt}, "ab"), (VersionItemMetadata{7, "ab"}));
  EXPECT_EQ(with_checksum({7, "cd"}, "ab"), (VersionItemMetadata{7, "ab"}));
}
