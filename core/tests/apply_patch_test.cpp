/*
 * Exercises apply_patch end to end on real files. Each test gets its own temporary folder holding
 * a game file and a Brotli-compressed patch written by prepare, plus a PatchItem whose sizes match
 * them. Success tests check that the old file is replaced in place by the patched bytes, that the
 * temporary file is gone and the patch file left alone, and the exact sequence of log records. A
 * table of failure cases changes a fresh setup per row, then checks the error kind and text, that
 * the old and patch files are unchanged, and what is left of the temporary file. The last test
 * checks file_debug's text for an open descriptor.
 */
#include "pursewarden/apply_patch.hpp"

#include "log_capture.hpp"
#include "patch_maker.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace pursewarden;
using namespace pursewarden::patch;
using tessary::testing::brotli_compress;
using tessary::testing::make_patch;
using tessary::testing::PatchMakerOptions;
using tessary::testing::PatchWriter;
using tessary::testing::random_bytes;
using tessary::testing::read_file;
using tessary::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Builds a byte string from int values, each cast to char.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// A Modified item with no checksums, zero modification times and content marked as different,
// pointing at the fixed patch path and data.bin.
PatchItem modified_item(std::optional<std::uint64_t> patch_size, std::uint64_t prev, std::uint64_t next) {
  PatchItem item;
  item.patch_file_path = "patches/data.bin.patch";
  item.file_size = patch_size;
  item.diff.relative_path = "data.bin";
  item.diff.diff = ItemDiffType::modified({prev, std::nullopt, 0}, {next, std::nullopt, 0}, true);
  return item;
}

// File descriptor numbers vary from run to run.
std::string without_fd(const std::string& text) {
  // Example: "File { fd: 7, path: ..." becomes "File { fd: N, path: ...", so expected texts can be
  // written without knowing descriptor numbers.
  static const std::regex fd("fd: [0-9]+");
  return std::regex_replace(text, fd, "fd: N");
}

std::string file_desc(const fs::path& path, bool read, bool write) {
  // The doubled braces are fmt escapes for literal braces. The path is given in quoted debug form,
  // as file_debug prints it.
  return fmt::format("File {{ fd: N, path: {}, read: {}, write: {} }}", path_debug(path), read, write);
}

// new = old with every 509th byte changed, cut or grown to `size`.
std::string derive(const std::string& old, std::size_t size, std::uint64_t seed) {
  // Example: a 1200-byte old file cut to size 1000 gets bytes 0 and 509 incremented, with char
  // wraparound. At size 1500, bytes 0, 509 and 1018 change and 300 seeded random bytes are
  // appended.
  std::string out = old.substr(0, std::min(size, old.size()));
  for (std::size_t i = 0; i < out.size(); i += 509) out[i] = static_cast<char>(out[i] + 1);
  if (out.size() < size) out += random_bytes(size - out.size(), seed);
  return out;
}

std::uint64_t stat_size(const fs::path& p) {
  struct stat st {};
  // Returns 0 when the path cannot be stat'ed; for a folder it gives the folder's own st_size.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

class ApplyPatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a process-wide counter give each fixture instance a folder no other test
    // or concurrent run shares.
    static std::atomic<int> counter{0};
    // canonical resolves any link in the temp path, so every path built from dir_ is absolute and
    // link-free, as the expected texts spell them out.
    dir_ = fs::canonical(fs::temp_directory_path()) /
           ("apply_patch_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(dir_ / "patches");
    fs::create_directories(dir_ / "game");
    patch_ = dir_ / "patches" / "data.bin.patch";
    old_ = dir_ / "game" / "data.bin";
    temp_ = dir_ / "game" / "data.bin.tmp";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // Writes the old file and the compressed patch; returns the item with sizes that fit.
  PatchItem prepare(const std::string& old_bytes, const std::string& decoded_patch, std::uint64_t next_size,
                    int quality = 9) {
    write_file(old_, old_bytes);
    std::string compressed = brotli_compress(decoded_patch, quality);
    write_file(patch_, compressed);
    // The patch size is the compressed file's size and the previous size is the old file's, so
    // both pre-checks pass unless a test changes them.
    return modified_item(compressed.size(), old_bytes.size(), next_size);
  }

  fs::path dir_, patch_, old_, temp_;
};

TEST_F(ApplyPatchTest, AppliesExamplePatchAndLogs) {
  // A hand-made decoded patch; the test checks only its result on the three-byte old file.
  const std::string decoded =
      bytes({0xDF, 0xB1, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x03, 0x01, 0x01, 0x01, 0x02, 0x41, 0x42, 0x00});
  PatchItem item = prepare(bytes({0x10, 0x20, 0x30}), decoded, 5);
  const std::string compressed = read_file(patch_);
  // A stale temporary file from an earlier run is truncated, not appended to.
  write_file(temp_, std::string(100, 'x'));

  // The capture stays active until the end of the test, so it collects every record apply_patch
  // emits.
  log::ScopedCapture capture;
  auto r = apply_patch(item, patch_, old_, temp_);
  ASSERT_TRUE(r) << r.error().text();

  // The old file now holds the patched bytes and has the new length.
  EXPECT_EQ(read_file(old_), bytes({0x11, 0x21, 0x31, 0x41, 0x42}));
  EXPECT_EQ(fs::file_size(old_), 5u);
  EXPECT_FALSE(fs::exists(temp_));
  EXPECT_EQ(read_file(patch_), compressed);  // deleting it is the caller's job

  std::vector<log::Record> lines;
  // The prefix test also keeps records of the pursewarden_core::patch::item target.
  for (auto& rec : capture.sink().records())
    if (rec.target.starts_with("pursewarden_core::patch")) lines.push_back(rec);
  // The patch is opened read-only and the temporary file write-only, as the expected descriptions
  // state.
  const std::string patch_desc = file_desc(patch_, true, false);
  const std::string temp_desc = file_desc(temp_, false, true);
  // Each row gives target, level and message, in the order the records must appear.
  const std::vector<std::tuple<std::string, spdlog::level::level_enum, std::string>> want = {
      {"pursewarden_core::patch", spdlog::level::trace, "Creating temp patched file"},
      {"pursewarden_core::patch", spdlog::level::trace,
       "Opened old " + path_debug(old_) + " and patch " + path_debug(patch_) +
           " files for \"patches/data.bin.patch\""},
      {"pursewarden_core::patch::item", spdlog::level::trace,
       "Filling patch reader with " + patch_desc + " for " + temp_desc},
      {"pursewarden_core::patch::item", spdlog::level::info,
       "Reading from patch " + patch_desc + " into patched file " + temp_desc},
      {"pursewarden_core::patch::item", spdlog::level::trace, "Copied 5 bytes of patched file"},
      {"pursewarden_core::patch", spdlog::level::trace,
       "Overwriting old file " + path_debug(old_) + " with patched file " + path_debug(temp_)},
  };
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i].target, std::get<0>(want[i])) << i;
    EXPECT_EQ(lines[i].level, std::get<1>(want[i])) << i;
    // Descriptor numbers are masked before comparing, since they vary between runs.
    EXPECT_EQ(without_fd(lines[i].message), std::get<2>(want[i])) << i;
  }
}

TEST_F(ApplyPatchTest, HeaderOnlyPatchReplacesOldFileWithEmptyFile) {
  // A patch of only a header must still produce a regular, empty new file.
  PatchItem item = prepare("old content", PatchWriter().header().take(), 0);
  auto r = apply_patch(item, patch_, old_, temp_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(fs::is_regular_file(old_));
  EXPECT_EQ(fs::file_size(old_), 0u);
  EXPECT_FALSE(fs::exists(temp_));
}

TEST_F(ApplyPatchTest, NullPatchSizeSkipsPatchLengthCheck) {
  PatchItem item = prepare("abc", make_patch("abc", "abcd"), 4);
  // With no recorded patch size, the patch length check is skipped and application still succeeds.
  item.file_size = std::nullopt;
  auto r = apply_patch(item, patch_, old_, temp_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file(old_), "abcd");
}

TEST_F(ApplyPatchTest, RoundTripsFilesAroundBufferSizes) {
  // Sizes sit around 4096 and above 5 MiB, to test data crossing buffer edges.
  const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, 5 * 1024 * 1024 + 3};
  // Three patch shapes: defaults, small adds with short copies, backward seeks and empty records,
  // and large adds with forward seeks.
  const PatchMakerOptions options[] = {
      {},
      {.max_add = 1000, .copy_len = 3, .seek_back = 2, .empty_records = true},
      {.max_add = 4097, .copy_len = 0, .seek_forward = 5},
  };
  std::uint64_t seed = 1;
  for (std::size_t n : sizes) {
    // The large size runs only one shape with one option set, and is compressed at quality 1.
    const bool big = n > 1000000;
    // Old file longer than, and shorter than, the new one.
    const std::pair<std::size_t, std::size_t> shapes[] = {{n + 37, n}, {n, n + 4096}, {n / 2, n}};
    // Shapes: old longer than new by 37 bytes, new longer by 4096, and old half the new size.
    for (auto [old_size, new_size] : shapes) {
      for (const auto& opt : options) {
        if (big && (&opt != &options[1] || old_size != n + 37)) continue;
        // The option index comes from pointer arithmetic against the options array, giving 0 to 2.
        SCOPED_TRACE(fmt::format("old {} new {} option {}", old_size, new_size, &opt - options));
        // The seed rises for every buffer, so no two generated files are the same.
        const std::string old_bytes = random_bytes(old_size, seed++);
        const std::string new_bytes = derive(old_bytes, new_size, seed++);
        PatchItem item = prepare(old_bytes, make_patch(old_bytes, new_bytes, opt), new_size, big ? 1 : 9);
        auto r = apply_patch(item, patch_, old_, temp_);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(fs::file_size(old_), new_size);
        ASSERT_TRUE(read_file(old_) == new_bytes);
        ASSERT_FALSE(fs::exists(temp_));
      }
    }
  }
}

// What a failing application leaves of the temporary file.
enum class Temp { Absent, Empty, Partial, Complete, NotChecked };

// Copies of the fixture paths that a case's setup may change, e.g. pointing temp elsewhere.
struct Env {
  fs::path dir, patch, old, temp;
  PatchItem item;
  std::string new_bytes;  // what a complete temporary file holds
};

// One row: setup changes the Env, then kind, expected text and temporary-file state are checked.
struct FailureCase {
  const char* name;
  std::function<void(Env&)> setup;
  CoreError::Kind kind;
  std::function<std::string(const Env&)> text;
  Temp temp;
};

// Expected text of an I/O error raised while reading patch data.
std::string buffer_error(const std::string& io_text) {
  return "io error: " + io_text + ", \"Failed to read patch buffer for patch!\"";
}

// Expected text of a size mismatch; the message appears quoted inside brackets.
std::string mismatch(const std::string& message) {
  return "mismatch between patch item and local state: [" + quote(message) + "]";
}

// Expected text of a header decode failure, naming the patch file's read-only descriptor.
std::string decode_error(const Env& e, const std::string& header_error) {
  return "could not decode patch 'Failed to decode file: " + file_desc(e.patch, true, false) + "': " + header_error;
}

// Replaces the patch file by a compressed hand-made patch and fits the item's patch size.
void set_patch(Env& e, const std::string& decoded) {
  // Also updates the item's patch size, so the size check passes and the case reaches decoding.
  std::string compressed = brotli_compress(decoded);
  write_file(e.patch, compressed);
  e.item.file_size = compressed.size();
}

// Keeps the item's previous size equal to the new old file, so that pre-check passes.
void set_old(Env& e, const std::string& old_bytes) {
  write_file(e.old, old_bytes);
  e.item.diff.diff.prev.file_size = old_bytes.size();
}

TEST_F(ApplyPatchTest, FailuresReportErrorAndLeaveOldAndPatchFiles) {
  // The two write-failure rows run only where /dev/full exists.
  const bool have_dev_full = fs::exists("/dev/full");
  const std::vector<FailureCase> cases = {
      {"item not modified", [](Env& e) { e.item.diff.diff = ItemDiffType::added({3, std::nullopt}); },
       CoreError::Kind::Any,
       [](const Env&) {
         return std::string("generic error: Patch item is not set to modified: Added(VersionItemMetadata { "
                            "file_size: 3, checksum: None })! Cannot apply patch to local file!");
       },
       Temp::Absent},
      {"patch file missing", [](Env& e) { fs::remove(e.patch); }, CoreError::Kind::IOPathError,
       [](const Env& e) {
         return "could not read item at: " + path_debug(e.patch) +
                " | Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";
       },
       Temp::Absent},
      {"old file missing", [](Env& e) { fs::remove(e.old); }, CoreError::Kind::IOPathError,
       [](const Env& e) {
         return "could not read item at: " + path_debug(e.old) +
                " | Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";
       },
       Temp::Absent},
      {"temporary file cannot be created", [](Env& e) { e.temp = e.dir / "missing" / "data.bin.tmp"; },
       CoreError::Kind::PatchItemReadError,
       [](const Env& e) { return "could not read patch item: " + e.temp.string(); }, Temp::Absent},
      {"patch file longer than its size",
       [](Env& e) { e.item.file_size = *e.item.file_size - 1; }, CoreError::Kind::ValidationPatchItemMismatch,
       [](const Env& e) {
         // The item now expects one byte less than the patch file really has, so the actual size
         // is the expected size plus 1.
         return mismatch(fmt::format("Patch file has wrong size! ex:{} != act:{}", *e.item.file_size,
                                     *e.item.file_size + 1));
       },
       Temp::Empty},
      {"old file size differs", [](Env& e) { e.item.diff.diff.prev.file_size += 1; },
       CoreError::Kind::ValidationPatchItemMismatch,
       [](const Env& e) {
         // After the increment, the actual size is the expected size minus 1.
         return mismatch(fmt::format("Old item has wrong file size! file:{} ex:{} != act:{}", path_debug(e.old),
                                     e.item.diff.diff.prev.file_size, e.item.diff.diff.prev.file_size - 1));
       },
       Temp::Empty},
      {"new file size differs", [](Env& e) { e.item.diff.diff.next.file_size += 1; },
       CoreError::Kind::ValidationPatchItemMismatch,
       [](const Env& e) {
         // The temporary file is complete here, since the new size can only be compared after the
         // whole file is written.
         return mismatch(fmt::format("Updated item has wrong file size! file:{} ex:{} != act:{}",
                                     path_debug(e.temp), e.item.diff.diff.next.file_size,
                                     e.item.diff.diff.next.file_size - 1));
       },
       Temp::Complete},
      // A small patch that makes far more than the item says: the copy stops at the expected
      // size and the partial file goes.
      {"patch makes more than the new file's size",
       [](Env& e) {
         // An 8 MiB record of z bytes against an expected new size of 10.
         set_patch(e, PatchWriter().header().record("", std::string(8 << 20, 'z'), 0).take());
         e.item.diff.diff.next.file_size = 10;
       },
       CoreError::Kind::ValidationPatchItemMismatch,
       [](const Env& e) {
         return mismatch(fmt::format("Updated item is larger than expected! file:{} ex:10", path_debug(e.temp)));
       },
       Temp::Absent},
      {"wrong version", [](Env& e) { set_patch(e, PatchWriter().header(0xB1DF, 0x2000).record("", "x", 0).take()); },
       CoreError::Kind::DecodeError,
       [](const Env& e) { return decode_error(e, "wrong version: expected `1000`, got `2000`"); }, Temp::Empty},
      {"wrong magic", [](Env& e) { set_patch(e, PatchWriter().header(0x1234).take()); },
       CoreError::Kind::DecodeError,
       [](const Env& e) { return decode_error(e, "wrong magic: expected `B1DF`, got `1234`"); }, Temp::Empty},
      {"empty patch file",
       [](Env& e) {
         write_file(e.patch, "");
         e.item.file_size = 0;
       },
       CoreError::Kind::DecodeError, [](const Env& e) { return decode_error(e, "I/O error"); }, Temp::Empty},
      {"not a Brotli stream",
       [](Env& e) {
         write_file(e.patch, "this is plain text, not a Brotli stream");
         e.item.file_size = std::nullopt;
       },
       CoreError::Kind::DecodeError, [](const Env& e) { return decode_error(e, "I/O error"); }, Temp::Empty},
      {"compressed stream cut in half",
       [](Env& e) {
         std::string c = read_file(e.patch);
         write_file(e.patch, c.substr(0, c.size() / 2));
         e.item.file_size = std::nullopt;
       },
       CoreError::Kind::IOError, [](const Env&) { return buffer_error("Brotli stream ends before its last block"); },
       Temp::Partial},
      {"bytes after the compressed stream",
       [](Env& e) {
         write_file(e.patch, read_file(e.patch) + "junk");
         e.item.file_size = std::nullopt;
       },
       CoreError::Kind::IOError,
       [](const Env&) { return buffer_error("Trailing data after end of Brotli stream"); }, Temp::Partial},
      {"patch ends inside a copy part",
       [](Env& e) {
         set_old(e, "abc");
         // A hand-built patch whose bytes end partway through a record.
         set_patch(e, PatchWriter().header().uvarint(3).bytes(bytes({1, 1, 1})).uvarint(5).bytes("ab").take());
       },
       CoreError::Kind::IOError, [](const Env&) { return buffer_error("failed to fill whole buffer"); },
       Temp::Empty},
      {"patch ends before a seek",
       [](Env& e) {
         set_old(e, "abc");
         set_patch(e, PatchWriter().header().uvarint(3).bytes(bytes({1, 1, 1})).uvarint(1).bytes("z").take());
       },
       CoreError::Kind::IOError, [](const Env&) { return buffer_error("Reached EOF"); }, Temp::Empty},
      {"old file shorter than the add runs",
       [](Env& e) {
         set_old(e, "abc");
         set_patch(e, PatchWriter().header().record(std::string(5, '\1'), "", 0).take());
       },
       CoreError::Kind::IOError, [](const Env&) { return buffer_error("failed to fill whole buffer"); },
       Temp::Empty},
      {"seek before the start of the old file",
       [](Env& e) {
         set_old(e, "abc");
         // A record whose seek moves back past the start of the old file; the expected error is
         // the OS's invalid-argument text.
         set_patch(e, PatchWriter().header().record(std::string(2, '\1'), "", -3).take());
       },
       CoreError::Kind::IOError, [](const Env&) { return buffer_error("Invalid argument (os error 22)"); },
       Temp::Empty},
      {"old path is a folder, rename fails",
       [](Env& e) {
         fs::remove(e.old);
         fs::create_directories(e.old);
         write_file(e.old / "keep", "keep");
         // The recorded previous size is the folder's own stat size, so the old-size check passes
         // and application reaches the final rename.
         e.item.diff.diff.prev.file_size = stat_size(e.old);
         e.new_bytes = "hello";
         e.item.diff.diff.next.file_size = 5;
         set_patch(e, PatchWriter().header().record("", "hello", 0).take());
       },
       CoreError::Kind::IOPathError,
       [](const Env& e) {
         // Error 21 comes from renaming the finished temporary file onto a non-empty folder; the
         // temporary file stays behind complete.
         return "could not read item at: " + path_debug(e.old) +
                " | Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }";
       },
       Temp::Complete},
  };
  std::vector<FailureCase> device_cases = {
      // The new file fits into the writer's buffer: the final flush fails.
      {"flush of the new file fails",
       [](Env& e) {
         // Every write to /dev/full fails with code 28, as the expected texts show.
         e.temp = "/dev/full";
         e.item.diff.diff.next.file_size = 5;
         set_patch(e, PatchWriter().header().record("", "hello", 0).take());
       },
       CoreError::Kind::IOError,
       [](const Env& e) {
         // In this row the quoted patch file description is given as the error's context.
         return "io error: No space left on device (os error 28), " +
                quote(file_desc(e.patch, true, false));
       },
       Temp::NotChecked},
      // The new file overflows the writer's buffer: a write during the copy fails.
      {"write during the copy fails", [](Env& e) { e.temp = "/dev/full"; }, CoreError::Kind::IOError,
       [](const Env&) { return buffer_error("No space left on device (os error 28)"); }, Temp::NotChecked},
  };

  // The rows are copied so the device rows can be appended without changing cases.
  auto all = cases;
  if (have_dev_full) all.insert(all.end(), device_cases.begin(), device_cases.end());
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty folder, since earlier rows leave files behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "patches");
    fs::create_directories(dir_ / "game");

    // Large enough that the new file outgrows the writer's buffer.
    const std::string old_bytes = random_bytes(20000, 7);
    // The new file is 600000 bytes derived from 20000 random old bytes, more than the writer's
    // buffer holds, as the earlier comment says.
    Env env{dir_, patch_, old_, temp_, {}, derive(old_bytes, 600000, 8)};
    // The quality-1 patch uses adds of at most 3000 bytes and copies of length 2.
    env.item = prepare(old_bytes, make_patch(old_bytes, env.new_bytes, {.max_add = 3000, .copy_len = 2}),
                       env.new_bytes.size(), 1);
    // Setup runs after the default item is prepared, so a row only states what it changes.
    c.setup(env);

    // Old and patch contents are saved after setup, so the check covers exactly what the failure
    // must leave untouched.
    const bool old_is_file = fs::is_regular_file(env.old);
    const std::string old_before = old_is_file ? read_file(env.old) : std::string();
    const bool patch_was_there = fs::exists(env.patch);
    const std::string patch_before = patch_was_there ? read_file(env.patch) : std::string();

    auto r = apply_patch(env.item, env.patch, env.old, env.temp);
    ASSERT_FALSE(r);
    EXPECT_EQ(CoreError::kind_name(r.error().kind()), CoreError::kind_name(c.kind));
    // Descriptor numbers are masked before comparing the error text.
    EXPECT_EQ(without_fd(r.error().text()), c.text(env));

    if (old_is_file) {
      EXPECT_TRUE(read_file(env.old) == old_before);
    } else if (fs::exists(env.old)) {
      EXPECT_TRUE(fs::is_directory(env.old));
      EXPECT_EQ(read_file(env.old / "keep"), "keep");
    }
    if (patch_was_there) {
      EXPECT_TRUE(read_file(env.patch) == patch_before);
    }

    switch (c.temp) {
      case Temp::Absent: EXPECT_FALSE(fs::exists(env.temp)); break;
      case Temp::Empty:
        ASSERT_TRUE(fs::is_regular_file(env.temp));
        EXPECT_EQ(fs::file_size(env.temp), 0u);
        break;
      case Temp::Partial: {
        ASSERT_TRUE(fs::is_regular_file(env.temp));
        std::string got = read_file(env.temp);
        // A partial file must be a strict prefix of the complete new file.
        EXPECT_LT(got.size(), env.new_bytes.size());
        EXPECT_TRUE(env.new_bytes.starts_with(got));
        break;
      }
      case Temp::Complete:
        ASSERT_TRUE(fs::is_regular_file(env.temp));
        EXPECT_TRUE(read_file(env.temp) == env.new_bytes);
        break;
      // /dev/full is not a regular file, so nothing is checked about it.
      case Temp::NotChecked: break;
    }
  }
  // The skip comes after every other row has run, and marks the test as skipped.
  if (!have_dev_full) GTEST_SKIP() << "/dev/full is missing: the write failure rows did not run";
}

TEST(FileDebug, DescribesPathAndAccessMode) {
  const fs::path dir = fs::canonical(fs::temp_directory_path());
  // The name contains double quotes, so the expected text also checks that path_debug escapes
  // them.
  const fs::path path = dir / ("apply_patch_file_debug_" + std::to_string(::getpid()) + "\"q\".bin");
  write_file(path, "x");
  // Each open mode maps to the read and write flags file_debug is expected to print.
  const std::pair<int, std::string> modes[] = {
      {O_RDONLY, "read: true, write: false"},
      {O_WRONLY, "read: false, write: true"},
      {O_RDWR, "read: true, write: true"},
  };
  for (const auto& [flags, access] : modes) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The real descriptor number is expected here, unmasked.
    EXPECT_EQ(file_debug(fd), fmt::format("File {{ fd: {}, path: {}, {} }}", fd, path_debug(path), access));
    ::close(fd);
  }
  fs::remove(path);
}

}  // namespace
