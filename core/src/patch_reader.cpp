#include "pursewarden/patch_reader.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <sys/types.h>
#include <unistd.h>

namespace pursewarden::patch {
namespace {

using Kind = IoError::Kind;

IoError unexpected_eof() { return IoError::simple(Kind::UnexpectedEof, "failed to fill whole buffer"); }

// One byte, or nullopt at the end of the stream.
Result<std::optional<std::uint8_t>, IoError> read_byte(ByteSource& source) {
  std::uint8_t b = 0;
  for (;;) {
    auto n = source.read(&b, 1);
    if (!n) {
      if (n.error().kind() == Kind::Interrupted) continue;
      return fail(std::move(n).error());
    }
    if (*n == 0) return std::optional<std::uint8_t>{};
    return std::optional<std::uint8_t>{b};
  }
}

// Unsigned LEB128 of at most 10 bytes; nullopt when the stream ends before its
// last byte (also in its middle).
Result<std::optional<std::uint64_t>, IoError> read_uvarint(ByteSource& source) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    PW_TRY_ASSIGN(auto byte, read_byte(source));
    if (!byte) return std::optional<std::uint64_t>{};
    value |= static_cast<std::uint64_t>(*byte & 0x7F) << (7 * i);
    if ((*byte & 0x80) == 0) return std::optional<std::uint64_t>{value};
  }
  return fail(IoError::simple(Kind::InvalidData, "Unterminated varint"));
}

// A varint that must be there: the end of the stream is an error.
Result<std::uint64_t, IoError> require_uvarint(ByteSource& source) {
  PW_TRY_ASSIGN(auto value, read_uvarint(source));
  if (!value) return fail(IoError::simple(Kind::UnexpectedEof, "Reached EOF"));
  return *value;
}

std::int64_t zigzag_decode(std::uint64_t u) {
  return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
}

Result<std::uint32_t, PatchHeaderError> read_u32le(ByteSource& source) {
  std::uint8_t b[4];
  if (auto r = read_exact(source, b, sizeof b); !r) return fail(PatchHeaderError::io(std::move(r).error()));
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

Result<void, IoError> read_exact(ByteSource& source, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    auto got = source.read(out, n);
    if (!got) {
      if (got.error().kind() == Kind::Interrupted) continue;
      return fail(std::move(got).error());
    }
    if (*got == 0) return fail(unexpected_eof());
    out += *got;
    n -= *got;
  }
  return {};
}

Result<std::size_t, IoError> MemorySource::read(std::uint8_t* out, std::size_t n) {
  std::size_t k = std::min({n, max_read_, bytes_.size() - pos_});
  if (k > 0) std::memcpy(out, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::size_t, IoError> FdSource::read(std::uint8_t* out, std::size_t n) {
  n = std::min<std::size_t>(n, SSIZE_MAX);
  for (;;) {
    ssize_t got = ::read(fd_, out, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(IoError::last_os_error());
  }
}

Result<std::uint64_t, IoError> FdSource::seek_by(std::int64_t delta) {
  off_t pos = ::lseek(fd_, static_cast<off_t>(delta), SEEK_CUR);
  if (pos < 0) return fail(IoError::last_os_error());
  return static_cast<std::uint64_t>(pos);
}

BufferedFdSource::BufferedFdSource(int fd, std::size_t capacity) : fd_(fd), buffer_(std::max<std::size_t>(capacity, 1)) {}

Result<std::size_t, IoError> BufferedFdSource::read(std::uint8_t* out, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (pos_ == end_) {
    // Large reads bypass the buffer.
    if (n >= buffer_.size()) {
      FdSource direct(fd_);
      auto got = direct.read(out, n);
      pos_ = end_ = 0;
      if (got && file_pos_ >= 0) file_pos_ += static_cast<std::int64_t>(*got);
      return got;
    }
    FdSource direct(fd_);
    PW_TRY_ASSIGN(std::size_t got, direct.read(buffer_.data(), buffer_.size()));
    pos_ = 0;
    end_ = got;
    if (file_pos_ >= 0) file_pos_ += static_cast<std::int64_t>(got);
    if (got == 0) return std::size_t{0};
  }
  std::size_t take = std::min(n, end_ - pos_);
  std::memcpy(out, buffer_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<std::uint64_t, IoError> BufferedFdSource::seek_by(std::int64_t delta) {
  if (file_pos_ < 0) {
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return fail(IoError::last_os_error());
    file_pos_ = at;
  }
  const std::int64_t buffer_start = file_pos_ - static_cast<std::int64_t>(end_);
  const std::int64_t here = buffer_start + static_cast<std::int64_t>(pos_);
  // Inside the buffer: move there without touching the file.
  if (delta >= -static_cast<std::int64_t>(pos_) && delta <= static_cast<std::int64_t>(end_ - pos_)) {
    pos_ = static_cast<std::size_t>(static_cast<std::int64_t>(pos_) + delta);
    return static_cast<std::uint64_t>(here + delta);
  }
  if ((delta > 0 && here > INT64_MAX - delta) || (delta < 0 && here < INT64_MIN - delta)) {
    return fail(IoError::from_errno(EINVAL));
  }
  off_t at = ::lseek(fd_, static_cast<off_t>(here + delta), SEEK_SET);
  if (at < 0) return fail(IoError::last_os_error());
  pos_ = end_ = 0;
  file_pos_ = at;
  return static_cast<std::uint64_t>(at);
}

void BrotliFileReader::DecoderDeleter::operator()(BrotliDecoderStateStruct* s) const {
  BrotliDecoderDestroyInstance(s);
}

BrotliFileReader::BrotliFileReader(int fd, std::size_t input_buffer)
    : file_(fd),
      decoder_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)),
      input_(std::max<std::size_t>(input_buffer, 1)) {}

BrotliFileReader::~BrotliFileReader() = default;
BrotliFileReader::BrotliFileReader(BrotliFileReader&&) noexcept = default;
BrotliFileReader& BrotliFileReader::operator=(BrotliFileReader&&) noexcept = default;

Result<std::size_t, IoError> BrotliFileReader::fail_with(IoError e) {
  error_ = e;
  return fail(std::move(e));
}

Result<std::size_t, IoError> BrotliFileReader::read(std::uint8_t* out, std::size_t n) {
  if (error_) return fail(*error_);
  if (n == 0 || finished_) return std::size_t{0};
  if (!decoder_) return fail_with(IoError::simple(Kind::OutOfMemory, "cannot create Brotli decoder"));
  for (;;) {
    std::size_t avail_in = input_len_ - input_pos_;
    const std::uint8_t* next_in = input_.data() + input_pos_;
    std::size_t avail_out = n;
    std::uint8_t* next_out = out;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder_.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    input_pos_ = input_len_ - avail_in;
    std::size_t produced = n - avail_out;
    switch (r) {
      case BROTLI_DECODER_RESULT_ERROR:
        return fail_with(IoError::simple(Kind::InvalidData, "Invalid Data"));
      case BROTLI_DECODER_RESULT_SUCCESS: {
        finished_ = true;
        // Nothing may follow the last block.
        bool trailing = avail_in > 0;
        if (!trailing) {
          auto more = file_.read(input_.data(), input_.size());
          if (!more) return fail_with(std::move(more).error());
          trailing = *more > 0;
        }
        if (trailing) return fail_with(IoError::simple(Kind::InvalidData, "Trailing data after end of Brotli stream"));
        return produced;
      }
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        return produced;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: {
        if (produced > 0) return produced;
        auto got = file_.read(input_.data(), input_.size());
        if (!got) return fail_with(std::move(got).error());
        if (*got == 0)
          return fail_with(IoError::simple(Kind::UnexpectedEof, "Brotli stream ends before its last block"));
        input_pos_ = 0;
        input_len_ = *got;
        break;
      }
    }
  }
}

PatchHeaderError PatchHeaderError::io(IoError error) {
  PatchHeaderError e;
  e.kind_ = Kind::Io;
  e.io_ = std::move(error);
  return e;
}

PatchHeaderError PatchHeaderError::wrong_magic(std::uint32_t got) {
  PatchHeaderError e;
  e.kind_ = Kind::WrongMagic;
  e.expected_ = kPatchMagic;
  e.got_ = got;
  return e;
}

PatchHeaderError PatchHeaderError::wrong_version(std::uint32_t got) {
  PatchHeaderError e;
  e.kind_ = Kind::WrongVersion;
  e.expected_ = kPatchVersion;
  e.got_ = got;
  return e;
}

std::string PatchHeaderError::text() const {
  switch (kind_) {
    case Kind::Io: return "I/O error";
    case Kind::WrongMagic: return fmt::format("wrong magic: expected `{:X}`, got `{:X}`", expected_, got_);
    case Kind::WrongVersion: return fmt::format("wrong version: expected `{:X}`, got `{:X}`", expected_, got_);
  }
  return {};
}

DebugNode PatchHeaderError::debug_node() const {
  switch (kind_) {
    case Kind::Io: return DebugNode::tuple("Io").item(io_.debug_node());
    case Kind::WrongMagic:
    case Kind::WrongVersion:
      return DebugNode::tuple(kind_ == Kind::WrongMagic ? "WrongMagic" : "WrongVersion")
          .item(DebugNode::number(expected_))
          .item(DebugNode::number(got_));
  }
  return DebugNode::atom("");
}

std::string PatchHeaderError::debug() const { return debug_node().render(); }

PatchReader::PatchReader(ByteSource& patch, SeekableSource& old_file) : patch_(&patch), old_(&old_file) {}

Result<PatchReader, PatchHeaderError> PatchReader::open(ByteSource& patch, SeekableSource& old_file) {
  PW_TRY_ASSIGN(std::uint32_t magic, read_u32le(patch));
  if (magic != kPatchMagic) return fail(PatchHeaderError::wrong_magic(magic));
  PW_TRY_ASSIGN(std::uint32_t version, read_u32le(patch));
  if (version != kPatchVersion) return fail(PatchHeaderError::wrong_version(version));
  PatchReader reader(patch, old_file);
  reader.add_buffer_.resize(kAddBufferSize);
  return reader;
}

Result<void, IoError> PatchReader::start_copy() {
  PW_TRY_ASSIGN(left_, require_uvarint(*patch_));
  state_ = State::Copying;
  return {};
}

Result<void, IoError> PatchReader::finish_record() {
  PW_TRY_ASSIGN(std::uint64_t raw, require_uvarint(*patch_));
  PW_TRY(old_->seek_by(zigzag_decode(raw)));
  state_ = State::ExpectRecord;
  return {};
}

Result<std::size_t, IoError> PatchReader::read(std::uint8_t* out, std::size_t room) {
  if (state_ == State::Failed) return fail(error_);
  auto r = step(out, room);
  if (!r) {
    state_ = State::Failed;
    error_ = r.error();
  }
  return r;
}

Result<std::size_t, IoError> PatchReader::step(std::uint8_t* out, std::size_t room) {
  if (room == 0) return std::size_t{0};
  // Records without bytes produce nothing; go on until bytes come or the patch ends,
  // since returning 0 would mean the end.
  for (;;) {
    switch (state_) {
      case State::Done:
      case State::Failed:
        return std::size_t{0};
      case State::ExpectRecord: {
        PW_TRY_ASSIGN(auto add_len, read_uvarint(*patch_));
        if (!add_len) {
          state_ = State::Done;
          return std::size_t{0};
        }
        left_ = *add_len;
        state_ = State::Adding;
        break;
      }
      case State::Adding: {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>({left_, room, kAddBufferSize}));
        if (chunk > 0) {
          PW_TRY(read_exact(*old_, out, chunk));
          PW_TRY(read_exact(*patch_, add_buffer_.data(), chunk));
          for (std::size_t i = 0; i < chunk; ++i) out[i] = static_cast<std::uint8_t>(out[i] + add_buffer_[i]);
          left_ -= chunk;
        }
        if (left_ == 0) PW_TRY(start_copy());
        if (chunk > 0) return chunk;
        break;
      }
      case State::Copying: {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left_, room));
        if (chunk > 0) {
          PW_TRY(read_exact(*patch_, out, chunk));
          left_ -= chunk;
        }
        if (left_ == 0) PW_TRY(finish_record());
        if (chunk > 0) return chunk;
        break;
      }
    }
  }
}

BufferedFdWriter::BufferedFdWriter(int fd, std::size_t capacity) : fd_(fd), buffer_(std::max<std::size_t>(capacity, 1)) {}

Result<void, IoError> write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, std::min<std::size_t>(n, SSIZE_MAX));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os_error());
    }
    if (w == 0) return fail(IoError::simple(Kind::WriteZero, "failed to write whole buffer"));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Result<void, IoError> BufferedFdWriter::flush() {
  std::size_t n = len_;
  len_ = 0;
  return write_all(fd_, buffer_.data(), n);
}

Result<void, IoError> BufferedFdWriter::write(const std::uint8_t* data, std::size_t n) {
  if (n > spare_room()) PW_TRY(flush());
  if (n >= buffer_.size()) return write_all(fd_, data, n);
  std::memcpy(spare(), data, n);
  len_ += n;
  return {};
}

Result<std::uint64_t, IoError> copy(ByteSource& from, BufferedFdWriter& to) {
  std::uint64_t total = 0;
  for (;;) {
    if (to.spare_room() == 0) PW_TRY(to.flush());
    auto got = from.read(to.spare(), to.spare_room());
    if (!got) {
      if (got.error().kind() == Kind::Interrupted) continue;
      return fail(std::move(got).error());
    }
    if (*got == 0) return total;
    to.commit(*got);
    total += *got;
  }
}

}  // namespace pursewarden::patch
