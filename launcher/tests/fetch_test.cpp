/*
 * Exercises file fetching against a local ContentHost that serves files from a per-test temp
 * folder: staged and streamed transfers, with or without Brotli decoding. The fixture writes a 300
 * KiB compressible payload, its Brotli form, a raw copy and an empty file, then records the
 * expected size and checksum of both forms. Each fixture fetch opens its own progress channel and
 * drains it afterwards, summing the byte updates. Tests cover expected-item mismatches that only
 * log, host faults and what they leave on disk, and parent folder failures. They also cover
 * staging file names, the split between receive_staged and finish_staged, disk-permit gating and
 * feeding the decoder in arbitrary pieces.
 */
#include "tessary/fetch.hpp"

#include "content_host.hpp"
#include "test_launcher.hpp"
#include "pursewarden/builder.hpp"
#include "log_capture.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

using namespace tessary;
using tessary::testing::ContentHost;
using tessary::testing::Fault;
using namespace std::chrono_literals;

namespace {

// Each byte is one of seven letters drawn from a seeded mt19937. The same seed always gives the
// same bytes, so tests can compare against fixed data.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Compressible but not trivially so.
  for (auto& c : s) c = static_cast<char>('a' + gen() % 7);
  return s;
}

// Sizes the output at the encoder's worst-case bound, plus slack. BrotliEncoderCompress overwrites
// size with the real output length, and the resize trims to it. Uses quality 5 with the default
// window.
std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Creates the parent folders first and writes in binary mode, so the bytes land unchanged.
void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Returns nullopt when the file cannot be opened, which keeps a missing destination distinct from
// an empty one.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks only directly inside the folder, not below it, and only at the ".tmp" extension. A missing
// folder yields an empty list.
std::vector<fs::path> staging_files(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".tmp") out.push_back(e.path());
  return out;
}

// Size comes from the file system and checksum from compute_checksum, so the item describes the
// file exactly as it is on disk.
pursewarden::VersionItem item_of(const fs::path& file, const std::string& relative) {
  auto checksum = pursewarden::compute_checksum(file);
  EXPECT_TRUE(checksum);
  pursewarden::VersionItem item;
  item.relative_path = relative;
  item.metadata.file_size = fs::file_size(file);
  item.metadata.checksum = *checksum;
  return item;
}

class FetchTest : public ::testing::Test {
 protected:
  // The base folder name combines the process id and the test name, so runs and tests never share
  // a tree. host/v1 holds the compressed data.bin, the uncompressed raw.bin and an empty file.
  // plain/data.bin exists only so its size and checksum can be read.
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("fetch_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    plain_ = random_bytes(300 * 1024, 7);
    packed_ = compress(plain_);
    write_file(base_ / "host/v1/data.bin", packed_);
    write_file(base_ / "host/v1/raw.bin", plain_);
    write_file(base_ / "plain/data.bin", plain_);
    write_file(base_ / "host/v1/empty.bin", "");
    expected_ = ExpectedItems{item_of(base_ / "plain/data.bin", "data.bin"), item_of(base_ / "host/v1/data.bin", "data.bin")};
    // The host serves base_/host, so remote paths such as "v1/data.bin" resolve under it.
    host_ = std::make_unique<ContentHost>(base_ / "host");
    auto c = HttpClient::create(tessary::testing::content_at(host_->base_url()));
    ASSERT_TRUE(c);
    client_ = std::make_unique<HttpClient>(std::move(c).value());
    dest_dir_ = base_ / "install";
  }

  // Releases the client before stopping the host, then deletes everything the test wrote.
  void TearDown() override {
    client_.reset();
    host_->stop();
    fs::remove_all(base_);
  }

  // result holds the byte count the fetch returned. bytes_reported and bytes_messages sum the
  // Bytes updates and count how many there were.
  struct Outcome {
    LResult<std::uint64_t> result;
    std::uint64_t bytes_reported = 0;
    std::size_t bytes_messages = 0;
  };

  // One fetch with its own progress channel; the counts are taken once every sender is gone.
  Outcome fetch(const fs::path& dest, const std::string& remote, bool stream, bool decode,
                std::optional<ExpectedItems> expected = std::nullopt, const FetchBounds& bounds = {}) {
    // stream selects Transfer::Streamed over Staged, and decode selects Decoding::Brotli over
    // None.
    auto [sender, receiver] = make_channel<ProgressUpdate>(kProgressChannelCapacity);
    Outcome out{fetch_file(std::move(expected), dest, *client_, remote, std::move(sender),
                               stream ? Transfer::Streamed : Transfer::Staged,
                               decode ? Decoding::Brotli : Decoding::None, bounds)};
    // Only Bytes updates count; other kinds of progress are drained and ignored.
    while (auto m = receiver.recv()) {
      if (m->kind == ProgressUpdate::Kind::Bytes) {
        out.bytes_reported += m->bytes;
        ++out.bytes_messages;
      }
    }
    return out;
  }

  fs::path base_;
  fs::path dest_dir_;
  std::string plain_;
  std::string packed_;
  ExpectedItems expected_;
  std::unique_ptr<ContentHost> host_;
  std::unique_ptr<HttpClient> client_;
};

// The destination's two parent folders do not exist yet, so a successful fetch shows that they are
// created.
TEST_F(FetchTest, StagedDecodedFetchWithChecks) {
  pursewarden::log::ScopedCapture capture;
  const fs::path dest = dest_dir_ / "deep/er/data.bin";
  auto out = fetch(dest, "v1/data.bin", false, true, expected_);
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(*out.result, plain_.size());
  EXPECT_EQ(read_file(dest), plain_);
  EXPECT_TRUE(staging_files(dest.parent_path()).empty());
  // Bytes count the body as it arrived, not the decoded file.
  EXPECT_EQ(out.bytes_reported, packed_.size());
  // The lines of a staged fetch, in order.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
  for (const auto& r : capture.sink().records())
    if (r.target == "tessary_launcher_lib::utility") lines.emplace_back(r.level, r.message);
  // A staged decoded fetch logs exactly five lines from this target, checked in order below.
  ASSERT_EQ(lines.size(), 5u);
  const std::string into = " into " + pursewarden::path_debug(dest);
  ASSERT_TRUE(lines[2].second.size() > into.size() &&
              lines[2].second.compare(lines[2].second.size() - into.size(), into.size(), into) == 0)
      << lines[2].second;
  // "Decompressing " is 14 characters long. What lies between it and " into <dest>" is the quoted
  // staging path, and the next line strips its two quotes.
  const std::string staged = lines[2].second.substr(14, lines[2].second.size() - 14 - into.size());
  const fs::path staged_path(staged.substr(1, staged.size() - 2));
  EXPECT_EQ(staged_path.parent_path(), dest.parent_path());
  EXPECT_EQ(staged_path.extension(), ".tmp");
  const std::vector<std::pair<spdlog::level::level_enum, std::string>> expected = {
      {spdlog::level::info, "Requesting resource at address: " + host_->url("v1/data.bin")},
      {spdlog::level::trace, "Fetching file " + pursewarden::path_debug(dest) + " from remote \"v1/data.bin\""},
      {spdlog::level::info, "Decompressing " + staged + into},
      {spdlog::level::trace, "Removing compressed file: " + staged},
      {spdlog::level::info, "Fetched file from \"v1/data.bin\" to " + pursewarden::path_debug(dest) +
                                ", size: " + std::to_string(plain_.size())},
  };
  EXPECT_EQ(lines, expected);
}

// In each case one field on one side is off. The fetch must still succeed with the right file and
// log exactly one error line naming the mismatch.
TEST_F(FetchTest, MismatchesAreLoggedNotFailed) {
  struct Case {
    std::string name;
    bool compressed_side;
    bool size;  // else checksum
    std::string line;
  };
  const std::vector<Case> cases = {
      {"compressed size", true, true, "Compressed file {} has invalid size: EX:{ex},AC:{ac}"},
      {"plain size", false, true, "Uncompressed file {} has invalid size: EX:{ex},AC:{ac}"},
      {"compressed checksum", true, false, "Compressed file {} has invalid checksum: EX:{ex},AC:{ac}"},
      {"plain checksum", false, false, "Uncompressed file {} has invalid checksum: EX:{ex},AC:{ac}"},
  };
  const fs::path dest = dest_dir_ / "data.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectedItems expected = expected_;
    auto& item = c.compressed_side ? expected.compressed : expected.plain;
    // Captures the true value before tampering. For the plain size case that is 307200, the stored
    // value becomes 307201, and the line must end "EX:307201,AC:307200".
    const std::string actual = c.size ? std::to_string(item.metadata.file_size) : *item.metadata.checksum;
    if (c.size) item.metadata.file_size += 1;
    else item.metadata.checksum = std::string(64, '0');
    const std::string wanted = c.size ? std::to_string(item.metadata.file_size) : *item.metadata.checksum;

    pursewarden::log::ScopedCapture capture;
    auto out = fetch(dest, "v1/data.bin", false, true, expected);
    ASSERT_TRUE(out.result) << out.result.error().text();
    EXPECT_EQ(read_file(dest), plain_);

    std::string line = c.line;
    // The staging file is named in the compressed lines; find it by its prefix.
    const std::string prefix = line.substr(0, line.find("{}"));
    // A message matches when it starts with the text before "{}" and ends with the filled-in
    // suffix; the file name sits between them.
    const std::string suffix = line.substr(line.find("{}") + 2);
    std::string want_suffix = suffix;
    want_suffix.replace(want_suffix.find("{ex}"), 4, wanted);
    want_suffix.replace(want_suffix.find("{ac}"), 4, actual);
    int found = 0;
    for (const auto& r : capture.sink().records()) {
      // rfind with position 0 is a starts-with test.
      if (r.message.rfind(prefix, 0) != 0) continue;
      ++found;
      EXPECT_EQ(r.level, spdlog::level::err);
      EXPECT_EQ(r.target, "tessary_launcher_lib::utility");
      EXPECT_TRUE(r.message.size() > want_suffix.size() &&
                  r.message.compare(r.message.size() - want_suffix.size(), want_suffix.size(), want_suffix) == 0)
          << r.message;
      // Lines about the uncompressed side name the destination itself.
      if (!c.compressed_side) {
        EXPECT_NE(r.message.find(pursewarden::path_debug(dest)), std::string::npos);
      }
    }
    // Exactly one line per case: the three checks that still match must log nothing.
    EXPECT_EQ(found, 1);
  }
}

// Without checksums, only sizes are compared; since the sizes are correct, no line may contain
// "invalid".
TEST_F(FetchTest, ExpectedItemsWithoutChecksumCompareSizesOnly) {
  ExpectedItems expected = expected_;
  expected.plain.metadata.checksum.reset();
  expected.compressed.metadata.checksum.reset();
  pursewarden::log::ScopedCapture capture;
  auto out = fetch(dest_dir_ / "data.bin", "v1/data.bin", false, true, expected);
  ASSERT_TRUE(out.result);
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find("invalid"), std::string::npos) << m;
}

TEST_F(FetchTest, HostFaultsAndWhatStaysOnDisk) {
  // Old means the destination was never opened. Partial means it holds a strict prefix of the full
  // output. Empty means it was opened and truncated but received nothing. Decoded means the whole
  // plain payload was written before the error.
  enum class Left { Old, Partial, Empty, Decoded };
  struct Case {
    std::string name;
    Fault fault;
    bool stream;
    bool decode;
    LauncherError::Kind kind;
    std::string io_text;       // for IOError: the io error's text
    Left dest;                 // what the destination holds afterwards
    bool staging_left;         // staged mode: a staging file stays
  };
  const std::string cut_note;
  // A 404 or a closed connection fails before the destination is touched. A cut after 50,000 bytes
  // keeps the staging file when staged, and leaves a raw prefix in the destination when streamed.
  // Corrupt bytes decode to nothing. Half a body decodes to a prefix. Trailing bytes fail after
  // the full decode.
  const std::vector<Case> cases = {
      {"404 staged", Fault::with_status(404), false, true, LauncherError::Kind::RequestError, "", Left::Old, false},
      {"404 streamed", Fault::with_status(404), true, false, LauncherError::Kind::RequestError, "", Left::Old, false},
      {"closed staged", Fault::close_connection(), false, true, LauncherError::Kind::RequestError, "", Left::Old, false},
      {"cut staged", Fault::cut(50'000), false, true, LauncherError::Kind::RequestError, "", Left::Old, true},
      {"cut streamed", Fault::cut(50'000), true, false, LauncherError::Kind::RequestError, "", Left::Partial, false},
      {"corrupt staged", Fault::replace_body(std::string(4000, '\xff')), false, true, LauncherError::Kind::IOError,
       "brotli error", Left::Empty, true},
      {"corrupt streamed", Fault::replace_body(std::string(4000, '\xff')), true, true, LauncherError::Kind::IOError,
       "brotli error", Left::Empty, false},
      {"truncated staged", {}, false, true, LauncherError::Kind::IOError, "Brotli stream ends before its last block",
       Left::Partial, true},
      {"truncated streamed", {}, true, true, LauncherError::Kind::IOError, "Brotli stream ends before its last block",
       Left::Partial, false},
      {"trailing staged", Fault::append_body("extra"), false, true, LauncherError::Kind::IOError,
       "Write after end of stream", Left::Decoded, true},
      {"trailing streamed", Fault::append_body("extra"), true, true, LauncherError::Kind::IOError,
       "Write after end of stream", Left::Decoded, false},
  };
  const std::string old = "old content";
  // Staged with disk permits, a short file is decoded in memory before it is written: it
  // leaves the same.
  const auto writes = std::make_shared<const DiskWrites>(std::make_shared<Permits>(1));
  // The permit pass reruns only the staged cases, each with bounds built from its own folder, the
  // plain size and the shared writes.
  for (const bool permits : {false, true}) {
    for (const auto& c : cases) {
      if (permits && c.stream) continue;
      SCOPED_TRACE(c.name + (permits ? " with disk permits" : ""));
      Fault fault = c.fault;
      // Truncated cases serve the first half of the compressed body, so a body of N bytes arrives
      // as its first N/2.
      if (c.name.rfind("truncated", 0) == 0) fault = Fault::replace_body(packed_.substr(0, packed_.size() / 2));
      host_->set_fault("v1/data.bin", fault);
      const fs::path folder = dest_dir_ / (c.name + (permits ? " with permits" : ""));
      const fs::path dest = folder / "data.bin";
      // The old content lets Left::Old tell an untouched destination from one that was rewritten.
      write_file(dest, old);

      const FetchBounds bounds = permits ? FetchBounds{folder, plain_.size(), {}, writes} : FetchBounds{};
      auto out = fetch(dest, "v1/data.bin", c.stream, c.decode, expected_, bounds);
      ASSERT_FALSE(out.result);
      const auto& e = out.result.error();
      EXPECT_EQ(e.kind(), c.kind) << e.text();
      // Decoding failures report the destination as the io error's context.
      if (c.kind == LauncherError::Kind::IOError) {
        EXPECT_EQ(e.io_error().text(), c.io_text);
        EXPECT_EQ(e.context(), pursewarden::path_text(dest));
      }
      // A cut is a request error whose context is the remote path and whose HTTP error kind is
      // Body.
      if (c.name.rfind("cut", 0) == 0) {
        EXPECT_EQ(e.context(), "v1/data.bin");
        EXPECT_EQ(e.http_error().kind, HttpError::Kind::Body);
      }

      auto now = read_file(dest);
      ASSERT_TRUE(now);
      switch (c.dest) {
        case Left::Old: EXPECT_EQ(*now, old); break;
        case Left::Empty: EXPECT_TRUE(now->empty()); break;
        case Left::Partial:
          EXPECT_NE(*now, old);
          // Decoded output is compared with the plain payload, undecoded output with the
          // compressed one. Either way it must be shorter and equal to its start.
          EXPECT_LT(now->size(), c.decode ? plain_.size() : packed_.size());
          EXPECT_EQ(*now, (c.decode ? plain_ : packed_).substr(0, now->size()));
          break;
        case Left::Decoded: EXPECT_EQ(*now, plain_); break;
      }
      const auto staged = staging_files(folder);
      // Staged failures that got as far as receiving a body keep their staging file. Streamed
      // fetches never make one.
      ASSERT_EQ(staged.size(), c.staging_left ? 1u : 0u);
      if (c.name == "cut staged") {
        // The staging file holds exactly the bytes sent before the cut.
        EXPECT_EQ(fs::file_size(staged[0]), 50'000u);
      }
    }
  }
}

// A streamed fetch without decoding performs no size or checksum checks. A wrong plain size and an
// all-zero compressed checksum produce no "invalid" line, and the result is the compressed size.
TEST_F(FetchTest, StreamedPatchDownloadIgnoresExpectedItems) {
  pursewarden::log::ScopedCapture capture;
  ExpectedItems wrong = expected_;
  wrong.plain.metadata.file_size = 1;
  wrong.compressed.metadata.checksum = std::string(64, '0');
  const fs::path dest = dest_dir_ / "patch.bin";
  write_file(dest, std::string(1'000'000, 'o'));  // longer than the body: truncated first
  auto out = fetch(dest, "v1/data.bin", true, false, wrong);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(*out.result, packed_.size());
  // Equality with the body proves the old tail of 'o' bytes is gone.
  EXPECT_EQ(read_file(dest), packed_);
  EXPECT_EQ(out.bytes_reported, packed_.size());
  EXPECT_TRUE(staging_files(dest_dir_).empty());
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find("invalid"), std::string::npos) << m;
  EXPECT_FALSE(capture.contains("Decompressing"));
}

// A streamed decode yields the plain payload, and a staged fetch without decoding copies it as
// served. An empty body succeeds in every mode, sends no Bytes update and still logs "size: 0".
TEST_F(FetchTest, OtherModes) {
  struct Case {
    std::string remote;
    bool stream, decode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"v1/data.bin", true, true, plain_},
      {"v1/raw.bin", false, false, plain_},
      {"v1/empty.bin", true, false, ""},
      {"v1/empty.bin", false, false, ""},
      {"v1/empty.bin", false, true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + (c.stream ? " streamed" : " staged") + (c.decode ? " decoded" : ""));
    pursewarden::log::ScopedCapture capture;
    // The counter gives each case its own folder, so the staging check sees only that case's
    // files.
    const fs::path dest = dest_dir_ / std::to_string(n++) / "file";
    auto out = fetch(dest, c.remote, c.stream, c.decode);
    ASSERT_TRUE(out.result) << out.result.error().text();
    EXPECT_EQ(read_file(dest), c.expected);
    EXPECT_EQ(*out.result, c.expected.size());
    if (c.expected.empty()) {
      EXPECT_EQ(out.bytes_messages, 0u);
      EXPECT_TRUE(capture.contains("Fetched file from \"" + c.remote + "\" to " + pursewarden::path_debug(dest) +
                                   ", size: 0"));
    }
    EXPECT_TRUE(staging_files(dest.parent_path()).empty());
  }
}

TEST_F(FetchTest, ParentFolderProblems) {
  // A missing parent below a file cannot be created: nothing is requested. A parent that
  // exists as a file is left alone: the request goes out and opening the file fails.
  write_file(dest_dir_ / "blocker", "x");
  // context is what the io error must name. It is left empty where that is the staging file, whose
  // name cannot be known in advance.
  struct Case {
    std::string name;
    fs::path dest;
    bool stream;
    std::uint64_t requests;
    fs::path context;  // empty: the staging file
  };
  const std::vector<Case> cases = {
      {"missing below a file", dest_dir_ / "blocker/sub/data.bin", false, 0, dest_dir_ / "blocker/sub"},
      {"file as parent, staged", dest_dir_ / "blocker/data.bin", false, 1, {}},
      {"file as parent, streamed", dest_dir_ / "blocker/data.bin", true, 1, dest_dir_ / "blocker/data.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the counters makes total_requests count this case alone.
    host_->reset_counters();
    // Staged cases decode and streamed ones do not.
    auto out = fetch(c.dest, "v1/data.bin", c.stream, !c.stream);
    ASSERT_FALSE(out.result);
    const auto& e = out.result.error();
    EXPECT_EQ(e.kind(), LauncherError::Kind::IOError) << e.text();
    if (c.context.empty()) {
      // The staging path sits beside the destination, ends in ".tmp", and starts with the
      // destination path followed by a dot.
      const fs::path staged(e.context());
      EXPECT_EQ(staged.parent_path(), c.dest.parent_path());
      EXPECT_EQ(staged.extension(), ".tmp");
      EXPECT_EQ(e.context().rfind(pursewarden::path_text(c.dest) + ".", 0), 0u) << e.context();
    } else {
      EXPECT_EQ(e.context(), pursewarden::path_text(c.context));
    }
    EXPECT_EQ(host_->total_requests(), c.requests);
    // None of the cases may overwrite or remove the file that blocks the path.
    EXPECT_EQ(read_file(dest_dir_ / "blocker"), "x");
  }
}

// The destination is a folder, so it cannot be opened. The error names the destination, no
// decoding starts, and the staging file keeps the whole compressed body.
TEST_F(FetchTest, DestinationThatCannotBeOpenedKeepsTheWholeStagingFile) {
  pursewarden::log::ScopedCapture capture;
  const fs::path dest = dest_dir_ / "data.bin";
  fs::create_directories(dest);  // a folder where the file should go
  auto out = fetch(dest, "v1/data.bin", false, true, expected_);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind(), LauncherError::Kind::IOError);
  EXPECT_EQ(out.result.error().context(), pursewarden::path_text(dest));
  const auto staged = staging_files(dest_dir_);
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(read_file(staged[0]), packed_);
  EXPECT_FALSE(capture.contains("Decompressing"));
}

// A .pdb destination is decoded and written in full, then rejected with a CorePatcher error of
// kind InvalidFileTypeError; the staging file stays behind.
TEST_F(FetchTest, PdbDestinationFailsAfterDecoding) {
  const fs::path dest = dest_dir_ / "symbols.pdb";
  auto out = fetch(dest, "v1/data.bin", false, true, expected_);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind(), LauncherError::Kind::CorePatcher);
  EXPECT_EQ(out.result.error().core_error()->kind(), pursewarden::CoreError::Kind::InvalidFileTypeError);
  EXPECT_EQ(read_file(dest), plain_);
  EXPECT_EQ(staging_files(dest_dir_).size(), 1u);
}

TEST_F(FetchTest, StagingNamesNeverCollide) {
  const fs::path a = dest_dir_ / "data.json";
  const fs::path b = dest_dir_ / "data.txt";
  const fs::path t = dest_dir_ / "data.tmp";
  // Seven distinct entries mean two calls for the same destination give different names. No
  // staging name equals any destination, not even data.tmp, which already ends in ".tmp".
  std::set<fs::path> names = {staging_path(a), staging_path(b), staging_path(a), staging_path(t), t, a, b};
  EXPECT_EQ(names.size(), 7u);
  for (const auto& n : names) EXPECT_EQ(n.parent_path(), dest_dir_);
  EXPECT_EQ(staging_path(t).extension(), ".tmp");
  const std::string long_name(250, 'n');
  // A 250-character name still gives a staging file name within 255 characters.
  EXPECT_LE(staging_path(dest_dir_ / long_name).filename().string().size(), 255u);

  // Slow bodies make the fetches overlap; each lands whole in its own file.
  host_->set_fault("v1/data.bin", Fault::slow(1024 * 1024));
  std::vector<std::thread> threads;
  std::vector<Outcome> outcomes(4);
  const std::vector<fs::path> dests = {a, b, t, a};
  for (std::size_t i = 0; i < dests.size(); ++i) {
    threads.emplace_back([&, i] {
      // The fourth fetch goes to another folder with the same file name as the first, so its
      // staging file must not clash with the first one's.
      fs::path d = i == 3 ? dest_dir_ / "again" / "data.json" : dests[i];
      outcomes[i] = fetch(d, "v1/data.bin", false, true);
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& o : outcomes) ASSERT_TRUE(o.result) << o.result.error().text();
  for (const auto& d : {a, b, t}) EXPECT_EQ(read_file(d), plain_);
  // data.tmp is a finished destination; no real staging file remains.
  EXPECT_EQ(staging_files(dest_dir_), std::vector<fs::path>{t});  // the destination itself
  EXPECT_TRUE(staging_files(dest_dir_ / "again").empty());
}

// A staged fetch in its two halves: once a body has arrived the connection serves the next
// request, and the decoding into place can come later, in any order. A short body waits in
// memory and is decoded from there; a long one is in its staging file already.
TEST_F(FetchTest, AReceivedBodyWaitsForItsDecodingWhileTheConnectionServesTheNext) {
  // The compressed body must be below 256 KiB and the raw body above it, so the two halves take
  // the in-memory path and the staging-file path.
  ASSERT_LT(packed_.size(), 256u * 1024);
  ASSERT_GT(plain_.size(), 256u * 1024);
  pursewarden::log::ScopedCapture capture;
  auto [sender, receiver] = make_channel<ProgressUpdate>(kProgressChannelCapacity);
  const fs::path short_body = dest_dir_ / "a/data.bin";
  const fs::path long_body = dest_dir_ / "b/raw.bin";
  const fs::path dropped = dest_dir_ / "c/data.bin";
  // The first and third fetches use the default decoding; the second asks for none.
  auto a = receive_staged(expected_, short_body, *client_, "v1/data.bin", sender);
  ASSERT_TRUE(a) << a.error().text();
  auto b = receive_staged(std::nullopt, long_body, *client_, "v1/raw.bin", sender, Decoding::None);
  ASSERT_TRUE(b) << b.error().text();
  {
    auto c = receive_staged(std::nullopt, dropped, *client_, "v1/data.bin", sender);
    ASSERT_TRUE(c) << c.error().text();
  }
  // After this, the channel stays open only through what the received halves still hold.
  sender.reset();
  // All three requests were served over one connection.
  EXPECT_EQ(host_->connections(), 1u);
  for (const auto& dest : {short_body, long_body, dropped}) EXPECT_FALSE(fs::exists(dest)) << dest;
  EXPECT_TRUE(staging_files(short_body.parent_path()).empty());
  EXPECT_TRUE(staging_files(dropped.parent_path()).empty());
  const auto staged = staging_files(long_body.parent_path());
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(read_file(staged[0]), plain_);
  for (const auto& m : capture.messages()) EXPECT_FALSE(m.starts_with("Decompressing ")) << m;

  // Finishes the halves out of arrival order, the long one first.
  auto finished_b = finish_staged(std::move(b).value());
  ASSERT_TRUE(finished_b) << finished_b.error().text();
  auto finished_a = finish_staged(std::move(a).value());
  ASSERT_TRUE(finished_a) << finished_a.error().text();
  EXPECT_EQ(read_file(short_body), plain_);
  EXPECT_EQ(read_file(long_body), plain_);
  for (const auto& dest : {short_body, long_body}) EXPECT_TRUE(staging_files(dest.parent_path()).empty()) << dest;
  EXPECT_EQ(*finished_a, plain_.size());
  const auto messages = capture.messages();
  const auto decompressing = [](const std::string& m) { return m.starts_with("Decompressing "); };
  // Two lines appear, one per finished half; the dropped half is never decoded.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), decompressing), 2);
  // Every body was reported as it arrived; the channel closed with the last half.
  std::uint64_t bytes = 0;
  while (auto m = receiver.recv()) bytes += m->bytes;
  // Two compressed bodies (the first and the dropped one) plus the 307200-byte raw body.
  EXPECT_EQ(bytes, 2 * packed_.size() + plain_.size());
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find("invalid"), std::string::npos) << m;
}

// With disk permits, a staged fetch writes nothing without one: a short body waits in memory
// for its decoding, a body known to be long waits for its permits before it is asked for, and
// one that turns out long waits once it outgrows memory. A staging file keeps a staging permit
// until it is gone, and a failed fetch gives back what it took.
TEST_F(FetchTest, WithDiskPermitsEveryWriteWaitsForOne) {
  // One disk permit. The staging checks below show that it backs two staging permits.
  const auto writes = std::make_shared<const DiskWrites>(std::make_shared<Permits>(1));
  const FetchBounds bounds{dest_dir_, std::nullopt, {}, writes};
  const ExpectedItems raw{item_of(base_ / "plain/data.bin", "raw.bin"), item_of(base_ / "host/v1/raw.bin", "raw.bin")};
  // Treats a future still pending after 200 ms as blocked.
  const auto still_waiting = [](const auto& future) { return future.wait_for(200ms) == std::future_status::timeout; };
  const auto receive = [&](std::optional<ExpectedItems> expected, const fs::path& dest, const std::string& remote,
                           Decoding decoding) {
    // The request's arguments are copied into the task; bounds and the client are shared by
    // reference.
    return std::async(std::launch::async, [&, expected, dest, remote, decoding] {
      return receive_staged(expected, dest, *client_, remote, ProgressSender{}, decoding, bounds);
    });
  };
  // The test holds the only disk permit, so every write must wait until it is released.
  std::optional<Permits::Permit> disk = writes->disk->acquire();

  // Short: received while the disk is taken, decoded only once it is free.
  auto short_body = receive_staged(expected_, dest_dir_ / "short.bin", *client_, "v1/data.bin", {}, Decoding::Brotli,
                                   bounds);
  ASSERT_TRUE(short_body) << short_body.error().text();
  auto finished = std::async(std::launch::async, [&] { return finish_staged(std::move(short_body).value()); });
  EXPECT_TRUE(still_waiting(finished));
  // Nothing may reach the folder while the finish is blocked.
  EXPECT_TRUE(fs::is_empty(dest_dir_));
  disk.reset();
  ASSERT_TRUE(finished.get());
  EXPECT_EQ(read_file(dest_dir_ / "short.bin"), plain_);

  // Known to be long: not even asked for while the disk is taken.
  disk = writes->disk->acquire();
  auto known = receive(raw, dest_dir_ / "known.bin", "v1/raw.bin", Decoding::None);
  EXPECT_TRUE(still_waiting(known));
  // The body is not even requested while the disk permit is held.
  EXPECT_EQ(host_->requests("v1/raw.bin"), 0u);
  disk.reset();
  auto known_body = known.get();
  ASSERT_TRUE(known_body) << known_body.error().text();
  EXPECT_EQ(staging_files(dest_dir_).size(), 1u);
  // Receiving the body gave its disk permit back.
  EXPECT_TRUE(writes->disk->try_acquire());
  // Two staging permits per disk permit: the staging file holds one until it is gone.
  std::optional<Permits::Permit> other = writes->staging->try_acquire();
  ASSERT_TRUE(other);
  EXPECT_FALSE(writes->staging->try_acquire());

  // Turns out long: waits for a staging permit before its staging file is made.
  auto unknown = receive(std::nullopt, dest_dir_ / "unknown.bin", "v1/raw.bin", Decoding::None);
  EXPECT_TRUE(still_waiting(unknown));
  // Two requests mean the unknown-length fetch has already been asked for; it is now blocked on a
  // staging permit after outgrowing memory.
  EXPECT_EQ(host_->requests("v1/raw.bin"), 2u);
  EXPECT_EQ(staging_files(dest_dir_).size(), 1u);
  // Finishing the known body removes its staging file and frees its staging permit, which lets the
  // unknown fetch go on.
  ASSERT_TRUE(finish_staged(std::move(known_body).value()));
  EXPECT_EQ(read_file(dest_dir_ / "known.bin"), plain_);
  auto unknown_body = unknown.get();
  ASSERT_TRUE(unknown_body) << unknown_body.error().text();
  ASSERT_TRUE(finish_staged(std::move(unknown_body).value()));
  EXPECT_EQ(read_file(dest_dir_ / "unknown.bin"), plain_);
  EXPECT_TRUE(staging_files(dest_dir_).empty());

  // A body cut short leaves what arrived and gives back both permits.
  host_->set_fault("v1/raw.bin", Fault::cut(100'000));
  auto cut = receive(raw, dest_dir_ / "cut.bin", "v1/raw.bin", Decoding::None).get();
  ASSERT_FALSE(cut);
  // The partial staging file stays behind.
  EXPECT_EQ(staging_files(dest_dir_).size(), 1u);
  other.reset();
  EXPECT_TRUE(writes->disk->try_acquire());
  // Once the test's own staging permit is released, both staging permits can be taken again: the
  // failed fetch returned everything it held.
  EXPECT_EQ(writes->staging->try_acquire().has_value() + writes->staging->try_acquire().has_value(), 2);
}

TEST(BrotliDecodingWriter, FeedsInAnyPieces) {
  const std::string plain = random_bytes(100'000, 3);
  const std::string packed = compress(plain);
  // Appends every decoded byte, so the output can be compared with the original.
  struct Sink final : ByteWriter {
    std::string data;
    Result<void, IoError> write(const std::uint8_t* d, std::size_t n) override {
      data.append(reinterpret_cast<const char*>(d), n);
      return {};
    }
    Result<void, IoError> flush() override { return {}; }
  };
  // Piece sizes run from single bytes up to 1 MiB, which exceeds the whole compressed body and so
  // arrives as one write.
  for (std::size_t piece : {1u, 7u, 8192u, 1u << 20}) {
    SCOPED_TRACE(piece);
    Sink sink;
    BrotliDecodingWriter decoder(sink);
    for (std::size_t at = 0; at < packed.size(); at += piece) {
      const std::size_t n = std::min(piece, packed.size() - at);
      ASSERT_TRUE(decoder.write(reinterpret_cast<const std::uint8_t*>(packed.data() + at), n));
    }
    // The decoder reports the stream complete as soon as its last byte arrives, before finish is
    // called.
    EXPECT_TRUE(decoder.finished());
    EXPECT_TRUE(decoder.finish());
    EXPECT_EQ(sink.data, plain);
    // Nothing may follow the stream, and the error stays.
    const std::uint8_t extra = 0;
    EXPECT_FALSE(decoder.write(&extra, 1));
    EXPECT_FALSE(decoder.flush());
  }
}

}  // namespace
