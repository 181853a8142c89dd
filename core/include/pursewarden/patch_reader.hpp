#pragma once
// Streaming reader of binary patches: decodes the Brotli-compressed patch file
// and rebuilds the new file from the old file and the patch records.
//
// Decoded layout: magic 0xB1DF and version 0x1000 (both u32, little-endian),
// then records until the end of the stream. A record is
//   add length (uvarint), add bytes, copy length (uvarint), copy bytes, seek (svarint).
// Each add byte is added (mod 256) to the next old-file byte; copy bytes go out
// unchanged; the seek moves the old file's position relative to where it is.
#include "pursewarden/result.hpp"
#include "pursewarden/text.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct BrotliDecoderStateStruct;

namespace pursewarden::patch {

inline constexpr std::string_view kItemLogTarget = "pursewarden_core::patch::item";

inline constexpr std::uint32_t kPatchMagic = 0xB1DF;
inline constexpr std::uint32_t kPatchVersion = 0x1000;
// Input buffer of the Brotli decoder over the patch file.
inline constexpr std::size_t kBrotliInputBuffer = 4000;
// Largest chunk of add bytes processed at once.
inline constexpr std::size_t kAddBufferSize = 4096;
// Buffer of the writer that receives the new file.
inline constexpr std::size_t kPatchedWriterBuffer = 512000;

// A readable stream of bytes. read() returns 0 only at the end of the stream
// (or when n is 0); a short read is not the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t, IoError> read(std::uint8_t* out, std::size_t n) = 0;
};

// A readable stream whose position can be moved.
class SeekableSource : public ByteSource {
 public:
  // Moves the position by delta bytes; returns the new position. A position
  // before the start is an error.
  virtual Result<std::uint64_t, IoError> seek_by(std::int64_t delta) = 0;
};

// Reads exactly n bytes, repeating short and interrupted reads. The end of the
// stream before n bytes is UnexpectedEof "failed to fill whole buffer".
Result<void, IoError> read_exact(ByteSource& source, std::uint8_t* out, std::size_t n);

// Bytes held in memory; `max_read` limits every read (to exercise short reads).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::size_t max_read = SIZE_MAX)
      : bytes_(std::move(bytes)), max_read_(max_read == 0 ? 1 : max_read) {}
  Result<std::size_t, IoError> read(std::uint8_t* out, std::size_t n) override;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  std::size_t max_read_;
};

// An open file descriptor, borrowed: it is neither closed nor buffered, so its
// position is exactly where the reads and seeks left it.
class FdSource final : public SeekableSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t, IoError> read(std::uint8_t* out, std::size_t n) override;
  Result<std::uint64_t, IoError> seek_by(std::int64_t delta) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads a borrowed file descriptor through a buffer; a seek that lands inside the
// buffer moves within it, any other seek goes to the file.
class BufferedFdSource final : public SeekableSource {
 public:
  explicit BufferedFdSource(int fd, std::size_t capacity = 256 * 1024);
  Result<std::size_t, IoError> read(std::uint8_t* out, std::size_t n) override;
  Result<std::uint64_t, IoError> seek_by(std::int64_t delta) override;

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;  // next byte in the buffer
  std::size_t end_ = 0;  // bytes held
  std::int64_t file_pos_ = -1;  // file offset of the buffer's end; -1 until known
};

// Decodes a Brotli stream (RFC 7932) read from a borrowed file descriptor
// through an input buffer of `input_buffer` bytes. Corrupt data is InvalidData
// "Invalid Data"; a stream that ends before its last block is UnexpectedEof;
// bytes after the last block are InvalidData. Errors are sticky.
class BrotliFileReader final : public ByteSource {
 public:
  explicit BrotliFileReader(int fd, std::size_t input_buffer = kBrotliInputBuffer);
  ~BrotliFileReader() override;
  BrotliFileReader(BrotliFileReader&&) noexcept;
  BrotliFileReader& operator=(BrotliFileReader&&) noexcept;
  BrotliFileReader(const BrotliFileReader&) = delete;
  BrotliFileReader& operator=(const BrotliFileReader&) = delete;

  Result<std::size_t, IoError> read(std::uint8_t* out, std::size_t n) override;

 private:
  struct DecoderDeleter {
    void operator()(BrotliDecoderStateStruct* s) const;
  };
  Result<std::size_t, IoError> fail_with(IoError e);

  FdSource file_;
  std::unique_ptr<BrotliDecoderStateStruct, DecoderDeleter> decoder_;
  std::vector<std::uint8_t> input_;
  std::size_t input_pos_ = 0;
  std::size_t input_len_ = 0;
  bool finished_ = false;
  std::optional<IoError> error_;
};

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

// Writes to a borrowed file descriptor through a buffer of `capacity` bytes.
// Nothing is written on destruction: call flush().
class BufferedFdWriter {
 public:
  explicit BufferedFdWriter(int fd, std::size_t capacity = kPatchedWriterBuffer);

  Result<void, IoError> write(const std::uint8_t* data, std::size_t n);
  // Writes out the buffered bytes.
  Result<void, IoError> flush();

  // Free room at the end of the buffer, for filling in place.
  std::uint8_t* spare() { return buffer_.data() + len_; }
  std::size_t spare_room() const { return buffer_.size() - len_; }
  // Marks n bytes of the spare room as filled.
  void commit(std::size_t n) { len_ += n; }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t len_ = 0;
};

// Writes all of a file descriptor's bytes, repeating short and interrupted writes.
Result<void, IoError> write_all(int fd, const std::uint8_t* data, std::size_t n);

// Copies `from` to its end into `to` (without the final flush); returns the
// number of bytes copied.
Result<std::uint64_t, IoError> copy(ByteSource& from, BufferedFdWriter& to);

}  // namespace pursewarden::patch
