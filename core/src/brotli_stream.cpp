/*
 * Wraps the Brotli streaming decoder in two ways. BrotliSource pulls compressed bytes from a file
 * descriptor and returns decoded bytes from read. BrotliSink takes compressed bytes on write and
 * pushes the decoded bytes into another ByteWriter. Both drive BrotliDecoder, a move-only owner of
 * one decoder instance whose decode step reports whether it needs input, needs output, has
 * finished or has failed. Each stores the first error it hits and returns it again on every later
 * call, and each refuses bytes found after the stream's last block.
 */
#include "pursewarden/brotli_stream.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <utility>

namespace pursewarden {
namespace {

using Kind = IoError::Kind;

}  // namespace

// The instance uses the library's default allocator. A null result is kept in state_, and callers
// test valid() before decoding.
BrotliDecoder::BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}

BrotliDecoder::~BrotliDecoder() {
  if (state_) BrotliDecoderDestroyInstance(state_);
}

// Moving hands the instance over and leaves the source null, so only one object destroys it. The
// destructor's null check covers the moved-from side.
BrotliDecoder::BrotliDecoder(BrotliDecoder&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}

BrotliDecoder& BrotliDecoder::operator=(BrotliDecoder&& o) noexcept {
  if (this != &o) {
    if (state_) BrotliDecoderDestroyInstance(state_);
    state_ = std::exchange(o.state_, nullptr);
  }
  return *this;
}

// The library advances the pointers and counts in place. On return, in/in_left describe the unread
// input and out/out_left the unused output space, and callers derive consumed and produced sizes
// from them.
BrotliDecoder::Step BrotliDecoder::decode(const std::uint8_t*& in, std::size_t& in_left, std::uint8_t*& out,
                                          std::size_t& out_left) {
  switch (BrotliDecoderDecompressStream(state_, &in_left, &in, &out_left, &out, nullptr)) {
    case BROTLI_DECODER_RESULT_ERROR: return Step::Error;
    case BROTLI_DECODER_RESULT_SUCCESS: return Step::Done;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return Step::NeedsInput;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: return Step::NeedsOutput;
  }
  // Reached only for a result value outside the four the library defines, which is treated as a
  // failure.
  return Step::Error;
}

// A requested size of zero is raised to one byte, so a file read always has room and a zero-byte
// read can only mean end of file.
BrotliSource::BrotliSource(int fd, std::size_t input_buffer)
    : file_(fd), input_(std::max<std::size_t>(input_buffer, 1)) {}

// Storing the error makes every later read return it without touching the decoder or the file.
Result<std::size_t, IoError> BrotliSource::fail_with(IoError e) {
  error_ = e;
  return fail(std::move(e));
}

// Loops until it can return decoded bytes, the clean end, or an error. Example: n = 4096 with
// buffered input that decodes to 10000 bytes returns 4096 on NeedsOutput and keeps the unread
// input for the next call.
Result<std::size_t, IoError> BrotliSource::read(std::uint8_t* out, std::size_t n) {
  if (error_) return fail(*error_);
  if (n == 0 || finished_) return std::size_t{0};
  if (!decoder_.valid()) return fail_with(IoError::simple(Kind::OutOfMemory, "cannot create Brotli decoder"));
  for (;;) {
    std::size_t avail_in = input_len_ - input_pos_;
    const std::uint8_t* next_in = input_.data() + input_pos_;
    std::size_t avail_out = n;
    std::uint8_t* next_out = out;
    const BrotliDecoder::Step step = decoder_.decode(next_in, avail_in, next_out, avail_out);
    // Input the decoder did not consume stays buffered across calls.
    input_pos_ = input_len_ - avail_in;
    const std::size_t produced = n - avail_out;
    switch (step) {
      case BrotliDecoder::Step::Error:
        return fail_with(IoError::simple(Kind::InvalidData, "Invalid Data"));
      case BrotliDecoder::Step::Done: {
        finished_ = true;
        // Nothing may follow the last block.
        bool trailing = avail_in > 0;
        if (!trailing) {
          // With the buffer drained, one more file read probes for bytes past the stream. Finding
          // any of them is an error.
          auto more = file_.read(input_.data(), input_.size());
          if (!more) return fail_with(std::move(more).error());
          trailing = *more > 0;
        }
        if (trailing) return fail_with(IoError::simple(Kind::InvalidData, "Trailing data after end of Brotli stream"));
        return produced;
      }
      case BrotliDecoder::Step::NeedsOutput:
        return produced;
      case BrotliDecoder::Step::NeedsInput: {
        // Decoded bytes are handed back before any refill, so a read never waits on the file while
        // it has output.
        if (produced > 0) return produced;
        auto got = file_.read(input_.data(), input_.size());
        if (!got) return fail_with(std::move(got).error());
        // End of file before the decoder reports Done means a truncated stream.
        if (*got == 0)
          return fail_with(IoError::simple(Kind::UnexpectedEof, "Brotli stream ends before its last block"));
        input_pos_ = 0;
        input_len_ = *got;
        break;
      }
    }
  }
}

// A failed decoder creation becomes the stored error, so every write, flush and finish reports it.
BrotliSink::BrotliSink(ByteWriter& inner) : inner_(&inner), out_(kBrotliSinkBuffer) {
  if (!decoder_.valid()) error_ = IoError::custom(Kind::OutOfMemory, "cannot create Brotli decoder");
}

Result<void, IoError> BrotliSink::failed(IoError e) {
  error_ = e;
  return fail(std::move(e));
}

// Decodes all of data, draining the fixed output buffer into inner_ each time it fills. Returns
// once the decoder wants more input or reaches the end.
Result<void, IoError> BrotliSink::write(const std::uint8_t* data, std::size_t n) {
  if (error_) return fail(*error_);
  // An empty write neither marks the stream as started nor trips the after-end check.
  if (n == 0) return {};
  started_ = true;
  if (finished_) return failed(IoError::custom(Kind::InvalidData, "Write after end of stream"));
  std::size_t avail_in = n;
  const std::uint8_t* next_in = data;
  for (;;) {
    std::size_t avail_out = out_.size();
    std::uint8_t* next_out = out_.data();
    const BrotliDecoder::Step step = decoder_.decode(next_in, avail_in, next_out, avail_out);
    const std::size_t produced = out_.size() - avail_out;
    if (produced > 0) {
      auto w = inner_->write(out_.data(), produced);
      if (!w) return failed(std::move(w).error());
    }
    switch (step) {
      case BrotliDecoder::Step::Error: return failed(IoError::custom(Kind::InvalidData, "brotli error"));
      case BrotliDecoder::Step::Done:
        finished_ = true;
        if (avail_in > 0) return failed(IoError::custom(Kind::InvalidData, "Write after end of stream"));
        return {};
      case BrotliDecoder::Step::NeedsInput: return {};
      // The full buffer was just written out, so the loop decodes more into it.
      case BrotliDecoder::Step::NeedsOutput: break;
    }
  }
}

Result<void, IoError> BrotliSink::flush() {
  if (error_) return fail(*error_);
  auto f = inner_->flush();
  if (!f) return failed(std::move(f).error());
  return {};
}

// A sink that received bytes but never reached the last block fails. One that received nothing
// succeeds. Nothing is flushed here.
Result<void, IoError> BrotliSink::finish() {
  if (error_) return fail(*error_);
  if (started_ && !finished_) {
    return failed(IoError::custom(Kind::UnexpectedEof, "Brotli stream ends before its last block"));
  }
  return {};
}

}  // namespace pursewarden
