#pragma once
// Makes binary patches for tests: decoded patch bytes (header and records),
// Brotli compression and small file helpers.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::testing {

// Writes patch bytes piece by piece, for hand-made (also broken) patches.
class PatchWriter {
 public:
  // Magic and version, each u32 little-endian.
  PatchWriter& header(std::uint32_t magic = 0xB1DF, std::uint32_t version = 0x1000);
  PatchWriter& u32le(std::uint32_t value);
  // Unsigned LEB128.
  PatchWriter& uvarint(std::uint64_t value);
  // Zig-zag, then unsigned LEB128.
  PatchWriter& svarint(std::int64_t value);
  PatchWriter& bytes(std::string_view raw);
  // A complete record.
  PatchWriter& record(std::string_view add, std::string_view copy, std::int64_t seek);

  const std::string& data() const { return data_; }
  std::size_t size() const { return data_.size(); }
  std::string take() { return std::move(data_); }

 private:
  std::string data_;
};

struct PatchMakerOptions {
  // Most add bytes per record; 0: no limit.
  std::size_t max_add = 0;
  // Literal bytes copied after each add run (the new file's tail past the old
  // file is always copied).
  std::size_t copy_len = 0;
  // After each record, move the old file back by this many bytes (never before its start).
  std::size_t seek_back = 0;
  // After each record, skip this many old bytes forward (not past its end); used when seek_back is 0.
  std::size_t seek_forward = 0;
  // Empty records (0, 0, seek 0) at the start, between records and at the end.
  bool empty_records = false;
};

// The decoded patch that turns `old_bytes` into `new_bytes` (not optimal).
std::string make_patch(std::string_view old_bytes, std::string_view new_bytes, PatchMakerOptions opts = {});

// A complete Brotli stream of `data`.
std::string brotli_compress(std::string_view data, int quality = 9);

// Creates or truncates the file and writes the bytes; throws on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file; throws on failure.
std::string read_file(const std::filesystem::path& path);

// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, std::uint64_t seed);

// Deterministic text-like bytes (words) with an incompressible share (a run of 64 random bytes in
// place of one word in `random_one_in`), so that Brotli has real work in both directions.
std::string text_like_bytes(std::size_t n, std::uint64_t seed, unsigned random_one_in = 4);

}  // namespace tessary::testing
