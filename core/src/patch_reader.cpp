/*
 * Rebuilds a new file as a byte stream from a binary patch and the old file. The patch starts with
 * a little-endian 32-bit magic and a version, and then holds a sequence of records. Each record is
 * an add length, that many bytes summed byte-wise with the old file, a copy length, that many
 * literal bytes, and a signed seek applied to the old file. PatchReader walks these records as a
 * state machine driven by read, which fills the caller's buffer and returns 0 only at the end of
 * the patch. The first error is kept and returned by every later call.
 */
#include "pursewarden/patch_reader.hpp"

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

// One byte, or nullopt at the end of the stream.
Result<std::optional<std::uint8_t>, IoError> read_byte(ByteSource& source) {
  std::uint8_t b = 0;
  for (;;) {
    // An Interrupted read is retried. A read of zero bytes means the end of the stream.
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
    // The value is built from 7-bit groups, low group first. For example, bytes 0xAC 0x02 give
    // 0x2C | (0x02 << 7) = 300.
    value |= static_cast<std::uint64_t>(*byte & 0x7F) << (7 * i);
    if ((*byte & 0x80) == 0) return std::optional<std::uint64_t>{value};
  }
  // If the tenth byte still has its continuation bit set, the value is rejected.
  return fail(IoError::simple(Kind::InvalidData, "Unterminated varint"));
}

// A varint that must be there: the end of the stream is an error.
Result<std::uint64_t, IoError> require_uvarint(ByteSource& source) {
  PW_TRY_ASSIGN(auto value, read_uvarint(source));
  if (!value) return fail(IoError::simple(Kind::UnexpectedEof, "Reached EOF"));
  return *value;
}

std::int64_t zigzag_decode(std::uint64_t u) {
  // Zigzag decoding maps 0, 1, 2, 3 to 0, -1, 1, -2.
  return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
}

Result<std::uint32_t, PatchHeaderError> read_u32le(ByteSource& source) {
  std::uint8_t b[4];
  if (auto r = read_exact(source, b, sizeof b); !r) return fail(PatchHeaderError::io(std::move(r).error()));
  // Bytes 01 02 03 04 give 0x04030201.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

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
    // Magic and version are shown in upper-case hex. The Io text leaves out the inner error, which
    // only the debug form includes.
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
  // The magic is checked before the version is read, so a wrong magic never consumes the version
  // bytes.
  PW_TRY_ASSIGN(std::uint32_t magic, read_u32le(patch));
  if (magic != kPatchMagic) return fail(PatchHeaderError::wrong_magic(magic));
  PW_TRY_ASSIGN(std::uint32_t version, read_u32le(patch));
  if (version != kPatchVersion) return fail(PatchHeaderError::wrong_version(version));
  PatchReader reader(patch, old_file);
  // The buffer is sized once here and then holds the patch bytes for one add chunk at a time.
  reader.add_buffer_.resize(kAddBufferSize);
  return reader;
}

Result<void, IoError> PatchReader::start_copy() {
  // Runs as soon as an add run is used up. The copy length must be present, so the end of the
  // patch at this point is an UnexpectedEof error.
  PW_TRY_ASSIGN(left_, require_uvarint(*patch_));
  state_ = State::Copying;
  return {};
}

Result<void, IoError> PatchReader::finish_record() {
  PW_TRY_ASSIGN(std::uint64_t raw, require_uvarint(*patch_));
  // Moves the old file by the signed offset, relative to its current position, before the next
  // record starts.
  PW_TRY(old_->seek_by(zigzag_decode(raw)));
  state_ = State::ExpectRecord;
  return {};
}

Result<std::size_t, IoError> PatchReader::read(std::uint8_t* out, std::size_t room) {
  // Failure is sticky: after one error, every call returns that same error without touching either
  // source.
  if (state_ == State::Failed) return fail(error_);
  auto r = step(out, room);
  if (!r) {
    state_ = State::Failed;
    error_ = r.error();
  }
  return r;
}

Result<std::size_t, IoError> PatchReader::step(std::uint8_t* out, std::size_t room) {
  // A buffer with no room returns 0 at once and leaves the state unchanged.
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
        // The patch may end only where a record would begin, and there the end is the normal
        // finish.
        if (!add_len) {
          state_ = State::Done;
          return std::size_t{0};
        }
        left_ = *add_len;
        state_ = State::Adding;
        break;
      }
      case State::Adding: {
        // Each chunk is bounded by the bytes left in the run, by the caller's room and by the add
        // buffer size.
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>({left_, room, kAddBufferSize}));
        if (chunk > 0) {
          PW_TRY(read_exact(*old_, out, chunk));
          PW_TRY(read_exact(*patch_, add_buffer_.data(), chunk));
          // Each output byte is the old byte plus the patch byte, wrapping modulo 256.
          for (std::size_t i = 0; i < chunk; ++i) out[i] = static_cast<std::uint8_t>(out[i] + add_buffer_[i]);
          left_ -= chunk;
        }
        // The copy length is read as soon as the add run ends, even in the call that returns the
        // run's last bytes.
        if (left_ == 0) PW_TRY(start_copy());
        // An empty run produces nothing, so the loop moves on to the next state instead of
        // returning 0.
        if (chunk > 0) return chunk;
        break;
      }
      case State::Copying: {
        // Copy bytes come straight from the patch. The old file is not read or moved during a
        // copy.
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left_, room));
        if (chunk > 0) {
          PW_TRY(read_exact(*patch_, out, chunk));
          left_ -= chunk;
        }
        // The seek and the move back to ExpectRecord happen in the same call that finishes the
        // copy.
        if (left_ == 0) PW_TRY(finish_record());
        if (chunk > 0) return chunk;
        break;
      }
    }
  }
}

}  // namespace pursewarden::patch
