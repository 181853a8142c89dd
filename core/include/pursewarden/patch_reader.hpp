#pragma once
// Streaming reader of binary patches: decodes the Brotli-compressed patch file
// and rebuilds the new file from the old file and the patch records.
//
// Decoded layout: magic 0xB1DF and version 0x1000 (both u32, little-endian),
// then records until the end of the stream. A record is
//   add length (uvarint), add bytes, copy length (uvarint), copy bytes, seek (svarint).
// Each add byte is added (mod 256) to the next old-file byte; copy bytes go out
// unchanged; the seek moves the old file's position relative to where it is.
#include "pursewarden/brotli_stream.hpp"
#include "pursewarden/file.hpp"
#include "pursewarden/result.hpp"
#include "pursewarden/text.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pursewarden::patch {

inline constexpr std::string_view kItemLogTarget = "pursewarden_core::patch::item";

inline constexpr std::uint32_t kPatchMagic = 0xB1DF;
inline constexpr std::uint32_t kPatchVersion = 0x1000;
using pursewarden::kBrotliInputBuffer;
// Largest chunk of add bytes processed at once.
inline constexpr std::size_t kAddBufferSize = 4096;
// Buffer of the writer that receives the new file.
inline constexpr std::size_t kPatchedWriterBuffer = 512000;

// The streams of the file layer, under the names the patcher has used.
using pursewarden::ByteSource;
using pursewarden::BufferedFdSource;
using pursewarden::copy;
using pursewarden::FdSource;
using pursewarden::MemorySource;
using pursewarden::read_exact;
using pursewarden::SeekableSource;
using pursewarden::write_all;
using BrotliFileReader = pursewarden::BrotliSource;
using BufferedFdWriter = pursewarden::FdWriter;

// Failure to read or accept the patch header.
class PatchHeaderError {
 public:
  enum class Kind { Io, WrongMagic, WrongVersion };

  PatchHeaderError() = default;
  static PatchHeaderError io(IoError error);
  static PatchHeaderError wrong_magic(std::uint32_t got);
  static PatchHeaderError wrong_version(std::uint32_t got);

  Kind kind() const { return kind_; }
  // The read error (Kind::Io only).
  const IoError& io_error() const { return io_; }
  std::uint32_t expected() const { return expected_; }
  std::uint32_t got() const { return got_; }

  // "I/O error", "wrong magic: expected `B1DF`, got `{X}`", "wrong version: expected `1000`, got `{X}`".
  std::string text() const;
  // Io(<io error>), WrongMagic(45535, <got>), WrongVersion(4096, <got>).
  std::string debug() const;
  DebugNode debug_node() const;

 private:
  Kind kind_ = Kind::Io;
  IoError io_;
  std::uint32_t expected_ = 0;
  std::uint32_t got_ = 0;
};

// Yields the new file's bytes from the decoded patch and the old file. Both
// sources are borrowed and must outlive the reader. After an error every
// further read returns that error again.
class PatchReader final : public ByteSource {
 public:
  // Reads and checks the 8 header bytes.
  static Result<PatchReader, PatchHeaderError> open(ByteSource& patch, SeekableSource& old_file);

  // Up to `room` bytes of the new file; 0 at the end of the patch.
  Result<std::size_t, IoError> read(std::uint8_t* out, std::size_t room) override;

  bool done() const { return state_ == State::Done; }

 private:
  enum class State { ExpectRecord, Adding, Copying, Done, Failed };

  PatchReader(ByteSource& patch, SeekableSource& old_file);
  Result<std::size_t, IoError> step(std::uint8_t* out, std::size_t room);
  Result<void, IoError> start_copy();
  Result<void, IoError> finish_record();

  ByteSource* patch_;
  SeekableSource* old_;
  std::vector<std::uint8_t> add_buffer_;
  State state_ = State::ExpectRecord;
  std::uint64_t left_ = 0;
  IoError error_;
};

}  // namespace pursewarden::patch
