/*
 * Tests PatchReader, which rebuilds a new file from a decoded patch stream and an old file. After
 * a fixed header, each record holds an add run summed byte by byte with old bytes, a copy run
 * passed through as is, and a signed seek on the old file. Two helpers drive it. apply feeds patch
 * bytes from memory through a source that can give short reads, with small output reads.
 * apply_files runs the full path from a Brotli file through BrotliFileReader, PatchReader and copy
 * into a BufferedFdWriter. Further tests cover header errors, cut and damaged patches, varint
 * limits, Brotli decoding alone, the buffered writer, and BufferedFdSource against a plain
 * FdSource.
 */
#include "pursewarden/patch_reader.hpp"

#include "patch_maker.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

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

// Owns a descriptor and closes it on scope exit, so early returns after failed assertions do not
// leak it. Copying is deleted so that one descriptor is never closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Builds a byte string from int values, each cut down to a char.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// The valid header; PatchWriter().header() must produce exactly these bytes, and the header cases
// alter them.
const std::string kHeader = bytes({0xDF, 0xB1, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00});

// What applying a patch gave.
struct Outcome {
  // Set when PatchReader::open refuses the header; no output is read in that case.
  std::optional<PatchHeaderError> header;
  // Set when a read or the copy fails. In apply, out keeps the bytes read before the failure.
  std::optional<IoError> error;
  std::string out;
};

class PatchReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus a counter gives each test its own directory, even when several test
    // processes run at once.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("patch_reader_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // A failed open is recorded as a non-fatal failure and the negative descriptor is still
  // returned; Fd skips closing it.
  int open_read(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << p;
    return fd;
  }

  // Applies decoded patch bytes held in memory to an old file on disk, reading
  // `room` bytes at a time from a patch source that yields at most `max_read` per read.
  Outcome apply(const std::string& patch, const std::string& old, std::size_t room = 512000,
                std::size_t max_read = SIZE_MAX) {
    write_file(path("old"), old);
    Fd old_fd(open_read(path("old")));
    // max_read caps each read from the in-memory patch, so a value of 1 makes every header byte,
    // varint and run arrive one byte at a time.
    MemorySource source(patch, max_read);
    FdSource old_file(old_fd.fd);
    Outcome o;
    auto reader = PatchReader::open(source, old_file);
    if (!reader) {
      o.header = reader.error();
      return o;
    }
    std::string buf(room, '\0');
    for (;;) {
      auto n = reader->read(reinterpret_cast<std::uint8_t*>(buf.data()), room);
      if (!n) {
        o.error = n.error();
        // Errors stay: a later read must not look like a clean end.
        auto again = reader->read(reinterpret_cast<std::uint8_t*>(buf.data()), room);
        EXPECT_FALSE(again.has_value());
        return o;
      }
      // A zero-length read is the clean end, and done() must agree with it.
      if (*n == 0) break;
      o.out.append(buf.data(), *n);
    }
    EXPECT_TRUE(reader->done());
    return o;
  }

  // Brotli-compressed patch file and old file on disk, applied into a new file
  // as the update does: decoder, reader, copy into a buffered writer, flush.
  Outcome apply_files(const std::string& compressed_patch, const std::string& old,
                      std::size_t writer_capacity = kPatchedWriterBuffer) {
    write_file(path("patch.bin"), compressed_patch);
    write_file(path("old"), old);
    Fd patch_fd(open_read(path("patch.bin")));
    Fd old_fd(open_read(path("old")));
    Fd new_fd(::open(path("new.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_GE(new_fd.fd, 0);
    BrotliFileReader decoder(patch_fd.fd);
    FdSource old_file(old_fd.fd);
    Outcome o;
    auto reader = PatchReader::open(decoder, old_file);
    if (!reader) {
      o.header = reader.error();
      return o;
    }
    BufferedFdWriter writer(new_fd.fd, writer_capacity);
    // copy drains the reader into the writer and returns the byte count, which is checked against
    // the size of the written file.
    auto copied = copy(*reader, writer);
    if (!copied) {
      o.error = copied.error();
      return o;
    }
    // The writer holds buffered bytes until flush, so the file is read only after flushing.
    auto flushed = writer.flush();
    EXPECT_TRUE(flushed.has_value());
    o.out = read_file(path("new.tmp"));
    EXPECT_EQ(*copied, o.out.size());
    return o;
  }

  // Decodes a Brotli file to its end.
  Outcome decode_file(const std::string& compressed, std::size_t room = 8192,
                      std::size_t input_buffer = kBrotliInputBuffer) {
    write_file(path("data.br"), compressed);
    Fd fd(open_read(path("data.br")));
    // input_buffer sets how many compressed bytes the decoder takes from the file at a time.
    BrotliFileReader decoder(fd.fd, input_buffer);
    Outcome o;
    std::string buf(room, '\0');
    for (;;) {
      auto n = decoder.read(reinterpret_cast<std::uint8_t*>(buf.data()), room);
      if (!n) {
        o.error = n.error();
        // As in apply, a failed decoder must keep failing rather than report a clean end.
        EXPECT_FALSE(decoder.read(reinterpret_cast<std::uint8_t*>(buf.data()), room).has_value());
        return o;
      }
      if (*n == 0) return o;
      o.out.append(buf.data(), *n);
    }
  }

  fs::path dir_;
};

// Old 10 20 30 with add 01 01 01, copy 41 42, seek 0 gives 11 21 31 41 42,
// whatever the sizes of the reads.
TEST_F(PatchReaderTest, ExampleByteForByte) {
  // After the header come 0x03 as the add length, three add bytes, 0x02 as the copy length, two
  // copy bytes, and 0x00 as the seek.
  const std::string patch = kHeader + bytes({0x03, 0x01, 0x01, 0x01, 0x02, 0x41, 0x42, 0x00});
  const std::string expected = bytes({0x11, 0x21, 0x31, 0x41, 0x42});
  // Rooms of 1 to 5 split the output at every point inside the add and copy runs, and max_read 1
  // splits the patch into single bytes.
  for (std::size_t room : {1, 2, 3, 4, 5, 4096}) {
    for (std::size_t max_read : {std::size_t{1}, SIZE_MAX}) {
      auto o = apply(patch, bytes({0x10, 0x20, 0x30}), room, max_read);
      ASSERT_FALSE(o.header) << o.header->text();
      ASSERT_FALSE(o.error) << o.error->text();
      EXPECT_EQ(o.out, expected) << "room " << room << " max_read " << max_read;
    }
  }
  // The same through a Brotli file.
  auto o = apply_files(brotli_compress(patch), bytes({0x10, 0x20, 0x30}));
  ASSERT_FALSE(o.header || o.error);
  EXPECT_EQ(o.out, expected);
}

TEST_F(PatchReaderTest, HeaderErrors) {
  struct Case {
    std::string patch;
    PatchHeaderError::Kind kind;
    std::string text;
  };
  // An empty or short patch fails as an I/O error while the header is being filled. The
  // wrong-magic text prints the first four bytes as a little-endian number in hex without leading
  // zeros, so 01 02 03 04 shows as 4030201 and 00 00 DF B1 as B1DF0000.
  const Case cases[] = {
      {"", PatchHeaderError::Kind::Io, "I/O error"},
      {bytes({0xDF, 0xB1, 0x00}), PatchHeaderError::Kind::Io, "I/O error"},
      {bytes({0xDF, 0xB1, 0x00, 0x00}), PatchHeaderError::Kind::Io, "I/O error"},
      {kHeader.substr(0, 7), PatchHeaderError::Kind::Io, "I/O error"},
      // The magic is checked before the version is read.
      {bytes({0x01, 0x02, 0x03, 0x04}), PatchHeaderError::Kind::WrongMagic,
       "wrong magic: expected `B1DF`, got `4030201`"},
      {bytes({0xEF, 0xBE, 0xAD, 0xDE, 0x00, 0x10, 0x00, 0x00}), PatchHeaderError::Kind::WrongMagic,
       "wrong magic: expected `B1DF`, got `DEADBEEF`"},
      {bytes({0x00, 0x00, 0xDF, 0xB1, 0x00, 0x10, 0x00, 0x00}), PatchHeaderError::Kind::WrongMagic,
       "wrong magic: expected `B1DF`, got `B1DF0000`"},
      {bytes({0xDF, 0xB1, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00}), PatchHeaderError::Kind::WrongVersion,
       "wrong version: expected `1000`, got `2000`"},
      {bytes({0xDF, 0xB1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), PatchHeaderError::Kind::WrongVersion,
       "wrong version: expected `1000`, got `0`"},
  };
  for (const auto& c : cases) {
    auto o = apply(c.patch, "old");
    ASSERT_TRUE(o.header) << c.text;
    EXPECT_EQ(o.header->kind(), c.kind) << c.text;
    EXPECT_EQ(o.header->text(), c.text);
    if (c.kind == PatchHeaderError::Kind::Io) {
      // Every short header reports the same kind and text, whichever field was cut.
      EXPECT_EQ(o.header->io_error().kind(), IoError::Kind::UnexpectedEof);
      EXPECT_EQ(o.header->io_error().text(), "failed to fill whole buffer");
    }
  }
  // debug prints the expected value first and uses decimal: hex 1000 is 4096, 2000 is 8192, and
  // B1DF is 45535.
  EXPECT_EQ(PatchHeaderError::wrong_version(0x2000).debug(), "WrongVersion(4096, 8192)");
  EXPECT_EQ(PatchHeaderError::wrong_magic(1).debug(), "WrongMagic(45535, 1)");
  EXPECT_EQ(PatchHeaderError::io(IoError::simple(IoError::Kind::UnexpectedEof, "failed to fill whole buffer")).debug(),
            "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })");
}

// A header with no records, and records with nothing in them, both end cleanly with empty output.
// This holds through memory and through a Brotli file with an empty old file.
TEST_F(PatchReaderTest, HeaderOnlyAndEmptyRecordsGiveEmptyFile) {
  EXPECT_EQ(apply(kHeader, "old").out, "");
  auto o = apply(PatchWriter().header().record({}, {}, 0).record({}, {}, 0).take(), "old");
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.out, "");
  o = apply_files(brotli_compress(kHeader), "");
  ASSERT_FALSE(o.header || o.error);
  EXPECT_EQ(o.out, "");
}

// Every cut of a two-record patch: only cuts at a record boundary, or inside
// the add length that would start the next record, end cleanly.
TEST_F(PatchReaderTest, CutPatches) {
  const std::string old = random_bytes(300, 1);
  const std::string add1 = random_bytes(200, 2), copy1 = random_bytes(130, 3), add2 = random_bytes(5, 4);
  PatchWriter w;
  w.header();
  w.uvarint(add1.size());  // 2 bytes
  // With the 8-byte header, the add bytes start at 10, the copy length at 210, the copy bytes at
  // 212, and the seek at 342. The second record starts at 344, its copy length is at 350, and the
  // patch ends at 352.
  const std::size_t add_bytes1 = w.size();
  w.bytes(add1);
  const std::size_t copy_len1 = w.size();
  w.uvarint(copy1.size());  // 2 bytes
  const std::size_t copy_bytes1 = w.size();
  w.bytes(copy1);
  const std::size_t seek1 = w.size();
  w.svarint(-100);  // 2 bytes
  const std::size_t rec2 = w.size();
  w.uvarint(add2.size()).bytes(add2);
  const std::size_t copy_len2 = w.size();
  w.uvarint(0).svarint(0);
  const std::string patch = w.take();

  std::string first;
  for (std::size_t i = 0; i < add1.size(); ++i) first.push_back(static_cast<char>(old[i] + add1[i]));
  first += copy1;
  std::string full = first;
  // After the first add the old position is 200, and the seek of -100 moves it to 100. Copy bytes
  // do not move it, so the second add uses old[100] to old[104].
  for (std::size_t i = 0; i < add2.size(); ++i) full.push_back(static_cast<char>(old[100 + i] + add2[i]));

  for (std::size_t cut = kHeader.size(); cut <= patch.size(); ++cut) {
    auto o = apply(patch.substr(0, cut), old);
    ASSERT_FALSE(o.header);
    std::optional<std::string> clean;  // output of a clean end
    const char* message = nullptr;      // or the error's text
    // Cuts 8 and 9 fall before or inside the first add length and end cleanly. A cut inside add or
    // copy bytes reports "failed to fill whole buffer", and one inside a copy length or seek
    // reports "Reached EOF". Cut 344 ends cleanly with only the first record applied.
    if (cut < add_bytes1) clean = "";
    else if (cut < copy_len1) message = "failed to fill whole buffer";
    else if (cut < copy_bytes1) message = "Reached EOF";
    else if (cut < seek1) message = "failed to fill whole buffer";
    else if (cut < rec2) message = "Reached EOF";
    else if (cut == rec2) clean = first;
    else if (cut < copy_len2) message = "failed to fill whole buffer";
    else if (cut < patch.size()) message = "Reached EOF";
    else clean = full;
    if (clean) {
      ASSERT_FALSE(o.error) << "cut " << cut << ": " << o.error->text();
      EXPECT_EQ(o.out, *clean) << "cut " << cut;
    } else {
      ASSERT_TRUE(o.error) << "cut " << cut;
      EXPECT_EQ(o.error->kind(), IoError::Kind::UnexpectedEof) << "cut " << cut;
      EXPECT_EQ(o.error->text(), message) << "cut " << cut;
    }
  }
}

TEST_F(PatchReaderTest, OldFilePositionAndSeeks) {
  const std::string old = "0123456789ABCDEFGHIJ";
  const std::string zeros(20, '\0');
  // Seek -3 after 10 bytes: the next add starts at offset 7.
  auto o = apply(PatchWriter().header().record(zeros.substr(0, 10), "", -3).record(zeros.substr(0, 4), "", 0).take(),
                 old);
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.out, "0123456789789A");
  // Forward seek skips old bytes; copy bytes do not move the old file.
  o = apply(PatchWriter().header().record(zeros.substr(0, 2), "xy", 5).record(zeros.substr(0, 2), "", 0).take(), old);
  ASSERT_FALSE(o.error);
  // Zero adds give old bytes 0 and 1, then xy is copied. The seek of 5 moves from position 2 to 7,
  // so the next add gives 7 and 8.
  EXPECT_EQ(o.out, "01xy78");
  // Back to the very start is fine, one byte further is not.
  o = apply(PatchWriter().header().record(zeros.substr(0, 4), "", -4).record(zeros.substr(0, 1), "", 0).take(), old);
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.out, "01230");
  // After 4 bytes, a seek of -5 would reach position -1 and is refused as invalid input.
  o = apply(PatchWriter().header().record(zeros.substr(0, 4), "", -5).take(), old);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind(), IoError::Kind::InvalidInput);
  // Most negative seek.
  o = apply(PatchWriter().header().record("", "", INT64_MIN).take(), old);
  // Only an error is required here, not its kind.
  ASSERT_TRUE(o.error);
}

TEST_F(PatchReaderTest, OldFileTooShort) {
  struct Case {
    std::string patch;
    std::string old;
  };
  // Each add needs as many old bytes as it is long: 5 against 3, 5000 against 4999, one byte after
  // seeking to the end of abc, and one against an empty file. All of them fail with the same EOF.
  const Case cases[] = {
      {PatchWriter().header().record(std::string(5, '\1'), "", 0).take(), "abc"},
      {PatchWriter().header().record(std::string(5000, '\1'), "", 0).take(), std::string(4999, 'a')},
      {PatchWriter().header().record("", "", 3).record(std::string(1, '\1'), "", 0).take(), "abc"},
      {PatchWriter().header().record("\1", "", 0).take(), ""},
  };
  for (const auto& c : cases) {
    auto o = apply(c.patch, c.old);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind(), IoError::Kind::UnexpectedEof);
    EXPECT_EQ(o.error->text(), "failed to fill whole buffer");
  }
}

TEST(PatchWriter, VarintEncoding) {
  // svarint maps signed values in zigzag order, so 0, -1, 1, -2, 2 become 0 to 4. uvarint writes
  // seven bits per byte, low bits first, with the high bit set on every byte but the last. So 300
  // is 0xAC then 0x02, and 128 is 0x80 0x01.
  EXPECT_EQ(PatchWriter().svarint(0).svarint(-1).svarint(1).svarint(-2).svarint(2).take(),
            bytes({0x00, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(PatchWriter().uvarint(300).uvarint(127).uvarint(128).take(), bytes({0xAC, 0x02, 0x7F, 0x80, 0x01}));
  // INT64_MIN zigzags to the largest 64-bit value, which at seven bits per byte takes ten bytes.
  EXPECT_EQ(PatchWriter().svarint(INT64_MIN).size(), 10u);
  EXPECT_EQ(PatchWriter().header().take(), kHeader);
}

TEST_F(PatchReaderTest, Varints) {
  const std::string unterminated = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  // 10 bytes are accepted (a non-canonical 3).
  const std::string ten = bytes({0x83, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  // The record has add length 0, a copy length of 3 read from the ten-byte varint, the copy bytes
  // abc, then a seek of 0.
  auto o = apply(kHeader + bytes({0x00}) + ten + "abc" + bytes({0x00}), "");
  ASSERT_FALSE(o.error) << o.error->text();
  EXPECT_EQ(o.out, "abc");
  // An 11th byte is invalid wherever the varint stands; at the add length it is
  // not taken for the end of the patch.
  for (const std::string& patch : {kHeader + unterminated, kHeader + bytes({0x00}) + unterminated,
                                   kHeader + bytes({0x00, 0x00}) + unterminated}) {
    // The three patches place the unterminated varint after zero, one and two earlier varints, so
    // it stands as the add length, the copy length and the seek in turn.
    o = apply(patch, "");
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind(), IoError::Kind::InvalidData);
    EXPECT_EQ(o.error->text(), "Unterminated varint");
  }
}

TEST_F(PatchReaderTest, RoundTripThroughBrotliFiles) {
  struct Case {
    std::size_t old_size;
    std::size_t new_size;
    PatchMakerOptions opts;
    std::size_t writer_capacity = kPatchedWriterBuffer;
  };
  const std::size_t mib3 = 3u << 20;
  // The cases include empty and one-byte files, sizes just around 4096, and a 3 MiB pair. Their
  // options split adds, set copy runs, seek back or forward and insert empty records, and two
  // cases give writer capacities of 1000 and 7.
  const Case cases[] = {
      {0, 0, {}},
      {0, 1, {}},
      {1, 0, {}},
      {1, 1, {}},
      {4095, 4095, {}},
      {4096, 4096, {}},
      {4097, 4097, {}},
      {4097, 10000, {.copy_len = 100}},
      {10000, 4097, {.max_add = 1000, .seek_back = 3}},
      {10000, 10000, {.max_add = 4096}},
      {10000, 10000, {.max_add = 4097, .copy_len = 1, .seek_back = 4096}},
      {10000, 12345, {.max_add = 300, .copy_len = 7, .seek_forward = 50, .empty_records = true}, 1000},
      {4097, 4097, {.max_add = 1, .empty_records = true}, 7},
      {mib3, mib3 + 777, {}},
      {mib3, mib3, {.max_add = 100000, .copy_len = 3, .seek_back = 50000}},
  };
  std::uint64_t seed = 10;
  for (const auto& c : cases) {
    const std::string old = random_bytes(c.old_size, seed++);
    // Mostly the old bytes with some changed, so the patch compresses.
    std::string next = old.substr(0, std::min(c.old_size, c.new_size));
    // Every 97th byte is flipped, so the patch holds many small differences against the old file.
    for (std::size_t i = 0; i < next.size(); i += 97) next[i] = static_cast<char>(next[i] ^ 0x5A);
    // When the new file is longer than the old one, the extra bytes are random; otherwise nothing
    // is added.
    next += random_bytes(c.new_size - next.size(), seed++);
    const std::string patch = make_patch(old, next, c.opts);
    auto o = apply_files(brotli_compress(patch, c.old_size > 100000 ? 5 : 9), old, c.writer_capacity);
    ASSERT_FALSE(o.header) << o.header->text();
    ASSERT_FALSE(o.error) << o.error->text() << " old " << c.old_size << " new " << c.new_size;
    EXPECT_TRUE(o.out == next) << "old " << c.old_size << " new " << c.new_size << " got " << o.out.size();
    // The unbuffered path, with room 3 and reads of at most 2 bytes, is run only for the smaller
    // cases.
    if (c.new_size < 20000) {
      // Small reads from a patch source with short reads give the same bytes.
      auto small = apply(patch, old, 3, 2);
      ASSERT_FALSE(small.error) << small.error->text();
      EXPECT_TRUE(small.out == next);
    }
  }
}

// Splitting an add run into records of any size, and empty records anywhere, change nothing.
TEST_F(PatchReaderTest, EquivalentPatchForms) {
  const std::string old = random_bytes(9000, 77);
  const std::string next = random_bytes(9500, 78);
  const std::string one = make_patch(old, next);
  // The default patch form is checked against next first, so any later mismatch lies in the split
  // forms.
  const std::string expected = apply(one, old).out;
  ASSERT_EQ(expected, next);
  for (std::size_t max_add : {1, 4095, 4096, 4097}) {
    EXPECT_TRUE(apply(make_patch(old, next, {.max_add = max_add}), old).out == next) << max_add;
    // With empty records the output is also read 4096 bytes at a time instead of the default room.
    EXPECT_TRUE(apply(make_patch(old, next, {.max_add = max_add, .empty_records = true}), old, 4096).out == next);
  }
}

TEST_F(PatchReaderTest, BrotliDecoding) {
  std::string text;
  // Repeating lines make the text compress well, so it decodes into many output reads.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 517) + " of a compressible text\n";
  const std::string compressed = brotli_compress(text);
  for (std::size_t room : {1, 4000, 65536}) {
    for (std::size_t input : {std::size_t{1}, kBrotliInputBuffer}) {
      // The pairing of single-byte room with single-byte input is skipped; every other pair has at
      // least one side that is small or large.
      if (room == 1 && input == 1) continue;
      auto o = decode_file(compressed, room, input);
      ASSERT_FALSE(o.error) << o.error->text();
      EXPECT_TRUE(o.out == text) << room << " " << input;
    }
  }
  // Empty input and every cut of a stream end too early, never cleanly.
  auto o = decode_file("");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind(), IoError::Kind::UnexpectedEof);
  const std::string small = brotli_compress("a small text, a small text, a small text");
  for (std::size_t cut = 0; cut < small.size(); ++cut) {
    o = decode_file(small.substr(0, cut));
    ASSERT_TRUE(o.error) << cut;
    EXPECT_EQ(o.error->kind(), IoError::Kind::UnexpectedEof) << cut;
  }
  // Cutting the larger stream at half its size, or one byte short, also fails as an early EOF.
  for (std::size_t cut : {compressed.size() / 2, compressed.size() - 1}) {
    o = decode_file(compressed.substr(0, cut));
    ASSERT_TRUE(o.error) << cut;
    EXPECT_EQ(o.error->kind(), IoError::Kind::UnexpectedEof);
  }
  // Bytes after the last block.
  for (const std::string& extra : {std::string("x"), small}) {
    // A stray byte, or a whole second stream, after the end is refused as invalid data.
    o = decode_file(small + extra);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind(), IoError::Kind::InvalidData);
  }
  // Corrupt data.
  o = decode_file(std::string(64, '\xFF'));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind(), IoError::Kind::InvalidData);
  // The decoder's own message comes back as the error text.
  EXPECT_EQ(o.error->text(), "Invalid Data");
}

TEST_F(PatchReaderTest, DamagedBrotliPatchFiles) {
  // Not Brotli at all: the header cannot be read.
  auto o = apply_files("this is not a Brotli stream at all", "old");
  ASSERT_TRUE(o.header);
  EXPECT_EQ(o.header->text(), "I/O error");
  // The decoder's InvalidData is wrapped as the header's I/O error.
  EXPECT_EQ(o.header->io_error().kind(), IoError::Kind::InvalidData);

  const std::string old = random_bytes(50000, 5);
  std::string next = old;
  for (std::size_t i = 0; i < next.size(); i += 13) next[i] = 'z';
  const std::string compressed = brotli_compress(make_patch(old, next, {.max_add = 1000, .copy_len = 10}));
  ASSERT_GT(compressed.size(), 1000u);
  // Cut after the header: a read error, even where the cut would fall on a record boundary.
  o = apply_files(compressed.substr(0, compressed.size() - 1), old);
  ASSERT_FALSE(o.header);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind(), IoError::Kind::UnexpectedEof);
  // Trailing garbage.
  o = apply_files(compressed + "garbage", old);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind(), IoError::Kind::InvalidData);
}

TEST_F(PatchReaderTest, BufferedWriterWritesEverything) {
  const std::string data = random_bytes(100000, 9);
  // The capacities are smaller than, inside and larger than the writes. The write sizes, including
  // a zero-length one, add up to the 100000 data bytes.
  for (std::size_t capacity : {1, 999, 512000}) {
    Fd fd(::open(path("w").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    BufferedFdWriter w(fd.fd, capacity);
    auto p = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t at = 0;
    for (std::size_t n : {10, 1000, 0, 50000, 48990}) {
      ASSERT_TRUE(w.write(p + at, n).has_value());
      at += n;
    }
    ASSERT_TRUE(w.flush().has_value());
    EXPECT_TRUE(read_file(path("w")) == data) << capacity;
  }
  // A failing write reports the system error.
  BufferedFdWriter bad(-1, 4);
  std::uint8_t b[8] = {};
  // With capacity 4, the 2-byte write only fills the buffer, so it succeeds even on descriptor -1.
  // The 8-byte write has to reach the descriptor, and the EBADF comes back.
  ASSERT_TRUE(bad.write(b, 2).has_value());
  auto r = bad.write(b, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code(), EBADF);
}

}  // namespace

TEST(BufferedFdSource, ReadsAndSeeksLikeTheFileItself) {
  // The file is named by process id only and is removed at the end.
  const auto path = fs::temp_directory_path() / ("buffered_source_" + std::to_string(::getpid()));
  const std::string data = random_bytes(100'000, 3);
  write_file(path, data);
  int plain_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int buffered_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain_fd, 0);
  ASSERT_GE(buffered_fd, 0);
  FdSource plain(plain_fd);
  // The buffer is 4096 bytes while reads go up to 8999 bytes and seeks up to 10000 either way. So
  // reads both fit in and overrun the buffer, and seeks land both inside and outside it.
  BufferedFdSource buffered(buffered_fd, 4096);
  std::uint64_t state = 12345;
  // A fixed-seed pseudo-random sequence, so any failure repeats exactly.
  auto next = [&] { return state = state * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (int i = 0; i < 2000; ++i) {
    if (next() % 3 == 0) {
      // The delta ranges from -10000 to 9999. Seeks before the start must fail, or succeed to the
      // same position, on both sources.
      std::int64_t delta = static_cast<std::int64_t>(next() % 20'000) - 10'000;
      auto a = plain.seek_by(delta);
      auto b = buffered.seek_by(delta);
      ASSERT_EQ(a.has_value(), b.has_value()) << i;
      if (a) {
        ASSERT_EQ(*a, *b) << i;
      }
    } else {
      std::size_t n = next() % 9000;
      std::string x(n, '\0'), y(n, '\0');
      auto a = read_exact(plain, reinterpret_cast<std::uint8_t*>(x.data()), n);
      auto b = read_exact(buffered, reinterpret_cast<std::uint8_t*>(y.data()), n);
      ASSERT_EQ(a.has_value(), b.has_value()) << i;
      if (a) {
        ASSERT_EQ(x, y) << i;
      }
      else {
        // Both ran out; start over at the beginning.
        ASSERT_TRUE(plain.seek_by(-static_cast<std::int64_t>(*plain.seek_by(0))));
        ASSERT_TRUE(buffered.seek_by(-static_cast<std::int64_t>(*buffered.seek_by(0))));
      }
    }
  }
  ::close(plain_fd);
  ::close(buffered_fd);
  fs::remove(path);
}
