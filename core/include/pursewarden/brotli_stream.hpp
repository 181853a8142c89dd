#pragma once
// Brotli (RFC 7932) decoding in both directions: a source that pulls compressed bytes from
// a file descriptor, and a sink that takes compressed bytes pushed into it.
#include "pursewarden/file.hpp"
#include "pursewarden/result.hpp"
#include "pursewarden/text.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct BrotliDecoderStateStruct;

namespace pursewarden {

// Input buffer of the decoder over a file.
inline constexpr std::size_t kBrotliInputBuffer = 4000;
// Output buffer of the sink.
inline constexpr std::size_t kBrotliSinkBuffer = 8192;

// Owns one decoder state.
class BrotliDecoder {
 public:
  BrotliDecoder();
  ~BrotliDecoder();
  BrotliDecoder(BrotliDecoder&&) noexcept;
  BrotliDecoder& operator=(BrotliDecoder&&) noexcept;
  BrotliDecoder(const BrotliDecoder&) = delete;
  BrotliDecoder& operator=(const BrotliDecoder&) = delete;

  enum class Step { Error, Done, NeedsInput, NeedsOutput };
  bool valid() const { return state_ != nullptr; }
  // Decodes what fits; moves the pointers and counts past what was used and made.
  Step decode(const std::uint8_t*& in, std::size_t& in_left, std::uint8_t*& out, std::size_t& out_left);

 private:
  BrotliDecoderStateStruct* state_ = nullptr;
};

// Decodes a Brotli stream read from a borrowed file descriptor through an input buffer of
// `input_buffer` bytes. Corrupt data is InvalidData "Invalid Data"; a stream that ends before
// its last block is UnexpectedEof; bytes after the last block are InvalidData. Errors are sticky.
class BrotliSource final : public ByteSource {
 public:
  explicit BrotliSource(int fd, std::size_t input_buffer = kBrotliInputBuffer);

  Result<std::size_t, IoError> read(std::uint8_t* out, std::size_t n) override;

 private:
  Result<std::size_t, IoError> fail_with(IoError e);

  FdSource file_;
  BrotliDecoder decoder_;
  std::vector<std::uint8_t> input_;
  std::size_t input_pos_ = 0;
  std::size_t input_len_ = 0;
  bool finished_ = false;
  std::optional<IoError> error_;
};

// Decodes a Brotli stream written into it and passes the decoded bytes on to `inner`
// through an output buffer of 8,192 bytes. Corrupt data fails with "brotli error", bytes
// after the end of the stream with "Write after end of stream". Errors are sticky.
class BrotliSink final : public ByteWriter {
 public:
  explicit BrotliSink(ByteWriter& inner);
  BrotliSink(const BrotliSink&) = delete;
  BrotliSink& operator=(const BrotliSink&) = delete;

  Result<void, IoError> write(const std::uint8_t* data, std::size_t n) override;
  // Flushes `inner`; the decoder holds no output back.
  Result<void, IoError> flush() override;
  // The end of the input: a stream that stopped before its last block is an error.
  // Nothing written at all counts as an empty file.
  Result<void, IoError> finish();
  bool finished() const { return finished_; }

 private:
  Result<void, IoError> failed(IoError e);

  ByteWriter* inner_;
  BrotliDecoder decoder_;
  std::vector<std::uint8_t> out_;
  bool started_ = false;
  bool finished_ = false;
  std::optional<IoError> error_;
};

}  // namespace pursewarden
