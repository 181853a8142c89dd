/*
 * Exercises the file helpers: bounded whole-file reads, atomic replacement through a temporary
 * file beside the target, size-limited readers and writers, and Brotli decoding both by pulling
 * from a file and by pushing into a sink. It also exercises Beneath, which opens, creates and
 * removes files only below one folder. The Beneath tests run once per ResolveMode and plant
 * symbolic links that point outside, loop or dangle, then check that nothing outside is read or
 * changed. StringSink collects pushed bytes for comparison, and names_in lists a folder to prove
 * no temporary files are left.
 */
#include "pursewarden/beneath.hpp"
#include "pursewarden/brotli_stream.hpp"
#include "pursewarden/file.hpp"

#include "patch_maker.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace pursewarden;
using tessary::testing::brotli_compress;
using tessary::testing::random_bytes;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Lists only direct entries, by file name, to show which files a folder holds after an operation.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Collects what is written into it.
struct StringSink final : ByteWriter {
  std::string data;
  // Appends every byte and never fails, so any error in a copy comes from the other end.
  Result<void, IoError> write(const std::uint8_t* d, std::size_t n) override {
    data.append(reinterpret_cast<const char*>(d), n);
    return {};
  }
  Result<void, IoError> flush() override { return {}; }
};

TEST(ReadWholeFile, StopsAtTheLimit) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  write_file(file, std::string(200'000, 'x'));
  struct Case {
    std::uint64_t limit;
    bool ok;
  } cases[] = {{200'000, true}, {UINT64_MAX, true}, {199'999, false}, {0, false}};
  // The limit is inclusive: a 200000-byte file passes at exactly that limit, fails with
  // FileTooLarge one byte below it, and fails at 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto r = read_whole_file(file, c.limit);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->size(), 200'000u);
    } else {
      EXPECT_EQ(r.error().kind(), IoError::Kind::FileTooLarge);
      EXPECT_EQ(r.error().text(), "file is larger than " + std::to_string(c.limit) + " bytes");
    }
  }
  write_file(dir.path() / "empty", "");
  // An empty file fits even a limit of zero.
  EXPECT_EQ(*read_whole_file(dir.path() / "empty", 0), "");
  auto missing = read_whole_file(dir.path() / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
}

TEST(ReplaceFileAtomically, ReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "record.json";
  // Replacing twice checks that the second write fully overwrites the first rather than appending
  // to it.
  ASSERT_TRUE(replace_file_atomically(target, "first"));
  ASSERT_TRUE(replace_file_atomically(target, "second"));
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record.json"});

  // A folder that is not there: the error, and nothing made.
  auto missing = replace_file_atomically(dir.path() / "no" / "record.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
}

TEST(ReplaceFileAtomically, SkipsTemporaryNamesThatAreTaken) {
  TempDir dir;
  const fs::path target = dir.path() / "record.json";
  // Leftovers of a crashed process with this pid, under the next names the counter gives.
  auto probe = create_temp_beside(target);
  ASSERT_TRUE(probe);
  const std::string name = probe->path.filename().string();
  // The probe name ends in '.<n>.tmp'. Searching back from the last digit before .tmp finds the
  // dot before n, so stem keeps everything through that dot and next is n+1.
  const std::string stem = name.substr(0, name.rfind('.', name.size() - 5) + 1);
  const std::uint64_t next = std::stoull(name.substr(stem.size())) + 1;
  // The probe's own file stays on disk as well, so it joins the names expected at the end.
  std::set<std::string> planted = {name};
  for (std::uint64_t i = next; i < next + 5; ++i) {
    planted.insert(stem + std::to_string(i) + ".tmp");
    write_file(dir.path() / (stem + std::to_string(i) + ".tmp"), "leftover");
  }
  // Five taken names in a row must be skipped, not overwritten, before a free one is used.
  ASSERT_TRUE(replace_file_atomically(target, "data"));
  EXPECT_EQ(read_file(target), "data");
  planted.insert("record.json");
  EXPECT_EQ(names_in(dir.path()), planted);
  for (std::uint64_t i = next; i < next + 5; ++i) {
    // The leftovers keep their contents, so the replacement never wrote through them.
    EXPECT_EQ(read_file(dir.path() / (stem + std::to_string(i) + ".tmp")), "leftover");
  }
}

TEST(ReplaceFileAtomically, ConcurrentWritersEachLeaveAWholeFile) {
  TempDir dir;
  const fs::path target = dir.path() / "record.json";
  const std::vector<std::string> contents = {std::string(50'000, 'a'), std::string(70'000, 'b'),
                                             std::string(10, 'c'), std::string(90'000, 'd')};
  {
    // The threads join when the vector leaves this block, so the target is read only after all
    // eighty writes have finished.
    std::vector<std::jthread> threads;
    for (const auto& c : contents) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(replace_file_atomically(target, c));
      });
    }
  }
  const std::string got = read_file(target);
  // Whichever writer renamed last, the file must hold one writer's content whole, never a mix of
  // two.
  EXPECT_NE(std::find(contents.begin(), contents.end(), got), contents.end());
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record.json"});
}

TEST(LimitedStreams, StopAtTheLimitAndPassNothingBeyond) {
  const std::string data = random_bytes(10'000, 4);
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{9'999}, std::uint64_t{10'000}}) {
    SCOPED_TRACE(limit);
    // Only the limit equal to the data size fits; 0 and 9999 both overflow.
    const bool fits = limit >= data.size();
    StringSink sink;
    LimitedWriter writer(sink, limit, "decoded file");
    MemorySource source(data, 777);
    auto copied = copy(source, writer);
    ASSERT_EQ(copied.has_value(), fits);
    // Even on failure, nothing beyond the limit reaches the sink.
    EXPECT_LE(sink.data.size(), limit);
    if (!fits) {
      EXPECT_EQ(copied.error().kind(), IoError::Kind::FileTooLarge);
      EXPECT_EQ(copied.error().text(), "decoded file is larger than the expected " + std::to_string(limit) + " bytes");
      EXPECT_FALSE(writer.flush());  // the error stays
    }

    MemorySource again(data, 777);
    // The same bound is applied on the reading side, with its own label in the message.
    LimitedSource limited(again, limit, "patched file");
    StringSink out;
    auto read = copy(limited, out);
    ASSERT_EQ(read.has_value(), fits);
    EXPECT_LE(out.data.size(), limit);
    if (!fits) {
      EXPECT_EQ(read.error().text(), "patched file is larger than the expected " + std::to_string(limit) + " bytes");
    }
  }
}

TEST(BrotliStreams, SourceAndSinkDecodeTheSame) {
  TempDir dir;
  const std::string plain = random_bytes(300'000, 8);
  const fs::path packed = dir.path() / "packed.br";
  write_file(packed, brotli_compress(plain));

  auto fd = open_file(packed, O_RDONLY);
  ASSERT_TRUE(fd);
  // Pull decoding: compressed bytes are read from the descriptor and decoded as copy asks for
  // output.
  BrotliSource source(fd->get(), 333);
  StringSink pulled;
  ASSERT_TRUE(copy(source, pulled));
  EXPECT_EQ(pulled.data, plain);

  auto again = open_file(packed, O_RDONLY);
  ASSERT_TRUE(again);
  FdSource raw(again->get());
  StringSink pushed;
  // Push decoding: raw compressed bytes are fed in and decoded output goes to pushed. finish must
  // succeed before that output counts as complete.
  BrotliSink sink(pushed);
  ASSERT_TRUE(copy(raw, sink));
  ASSERT_TRUE(sink.finish());
  EXPECT_EQ(pushed.data, plain);
}

// ---- operations below a folder ----

class BeneathTest : public ::testing::TestWithParam<ResolveMode> {
 protected:
  // Each test gets a fresh install folder and a sibling outside folder whose keep.txt must never
  // change.
  void SetUp() override {
    root_ = dir_.path() / "install";
    outside_ = dir_.path() / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    write_file(outside_ / "keep.txt", "outside");
  }
  // Records a failed open together with its message before taking the value.
  Beneath open_root() {
    auto b = Beneath::open(root_, GetParam());
    EXPECT_TRUE(b) << b.error().text();
    return std::move(b).value();
  }

  TempDir dir_;
  fs::path root_;
  fs::path outside_;
};

TEST_P(BeneathTest, ResolvesTheModeAsked) {
  Beneath b = open_root();
  // Auto takes openat2 where the kernel has it; the walk is what older kernels get.
  if (GetParam() == ResolveMode::Walk) {
    // Walk must never use openat2. Under Auto the outcome depends on the kernel, so it is only
    // recorded as a test property.
    EXPECT_FALSE(b.uses_openat2());
  } else {
    RecordProperty("openat2", b.uses_openat2() ? "yes" : "no");
  }
}

TEST_P(BeneathTest, CreateReplacesLinksInsteadOfWritingThroughThem) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& root, const fs::path& outside);
    const char* file;
  } cases[] = {
      {"link to an outside file", [](const fs::path& r, const fs::path& o) { fs::create_symlink(o / "keep.txt", r / "a.txt"); },
       "a.txt"},
      {"link to an outside folder",
       [](const fs::path& r, const fs::path& o) { fs::create_directory_symlink(o, r / "data"); }, "data/keep.txt"},
      {"deeper link to an outside folder",
       [](const fs::path& r, const fs::path& o) {
         fs::create_directories(r / "a");
         fs::create_directory_symlink(o, r / "a" / "b");
       },
       "a/b/keep.txt"},
      {"dangling link", [](const fs::path& r, const fs::path& o) { fs::create_symlink(o / "new.txt", r / "new.txt"); },
       "new.txt"},
      {"link loop",
       [](const fs::path& r, const fs::path&) {
         fs::create_symlink(r / "y", r / "x");
         fs::create_symlink(r / "x", r / "y");
       },
       "x/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt for each case, so one case's links cannot affect the next.
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.plant(root_, outside_);
    Beneath b = open_root();
    // create must replace a planted link with a real file or folder inside root, whether the link
    // is the file itself or a folder on the way. This holds for dangling and looping links too.
    auto fd = b.create(root_ / c.file);
    ASSERT_TRUE(fd) << fd.error().text();
    ASSERT_TRUE(write_all(fd->get(), "inside", 6));
    EXPECT_EQ(read_file(root_ / c.file), "inside");
    // Neither the created file nor its parent may still be a link, and outside must hold only its
    // original, untouched file.
    EXPECT_FALSE(fs::is_symlink(root_ / c.file));
    EXPECT_FALSE(fs::is_symlink(fs::path(root_ / c.file).parent_path()));
    EXPECT_EQ(names_in(outside_), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(read_file(outside_ / "keep.txt"), "outside");
  }
}

TEST_P(BeneathTest, ReadsAndParentsNeverGoThroughLinks) {
  fs::create_directory_symlink(outside_, root_ / "data");
  fs::create_symlink(outside_ / "keep.txt", root_ / "file");
  // alias points back at root itself, so even a link that stays inside must be refused for reads.
  fs::create_directory_symlink(root_, root_ / "alias");
  fs::create_directories(root_ / "real");
  write_file(root_ / "real" / "f.txt", "f");
  Beneath b = open_root();

  for (const char* through : {"data/keep.txt", "file", "alias/real/f.txt"}) {
    SCOPED_TRACE(through);
    auto r = b.open_read(root_ / through);
    ASSERT_FALSE(r);
    // Following any link is reported as FilesystemLoop, even when its target is inside.
    EXPECT_EQ(r.error().kind(), IoError::Kind::FilesystemLoop);
  }
  auto parent = b.open_parent(root_ / "data" / "keep.txt");
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().kind(), IoError::Kind::FilesystemLoop);
  EXPECT_TRUE(b.open_read(root_ / "real" / "f.txt"));

  // The last name is removed as it stands: the link, not its target.
  auto link_parent = b.open_parent(root_ / "file");
  // open_parent resolves only the folders above the last name, so remove_name deletes the link
  // itself and the outside keep.txt survives.
  ASSERT_TRUE(link_parent);
  ASSERT_TRUE(remove_name(*link_parent));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "file")));
  EXPECT_EQ(read_file(outside_ / "keep.txt"), "outside");

  // Paths not below the folder are refused.
  for (const fs::path& p : {fs::path(outside_ / "keep.txt"), root_, root_ / ".." / "outside" / "keep.txt"}) {
    // The root itself does not count as below it, and a .. that climbs out is refused as
    // InvalidInput rather than resolved.
    auto r = b.open_read(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), IoError::Kind::InvalidInput);
  }
}

TEST_P(BeneathTest, ARootThatIsALinkIsRefused) {
  fs::create_directory_symlink(outside_, dir_.path() / "linked");
  // With a trailing slash the path would name the link's target folder, so both spellings must be
  // refused.
  for (const fs::path& p : {dir_.path() / "linked", fs::path((dir_.path() / "linked").string() + "/")}) {
    auto b = Beneath::open(p, GetParam());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind(), IoError::Kind::FilesystemLoop);
  }
}

// Runs every BeneathTest once per mode and names the instances Openat2 and Walk.
INSTANTIATE_TEST_SUITE_P(Modes, BeneathTest, ::testing::Values(ResolveMode::Auto, ResolveMode::Walk),
                         [](const auto& info) { return info.param == ResolveMode::Auto ? "Openat2" : "Walk"; });

}  // namespace
