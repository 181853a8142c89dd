// Feeds one input to the patch reader as an old file and a decoded patch, and
// checks the reader against a plain model of the patch layout: both must agree
// on success and, when they succeed, on every byte of the new file. The raw
// input is also drained through the Brotli decoder, which must not crash.
#include "pursewarden/patch_reader.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

using namespace pursewarden;
using namespace pursewarden::patch;

namespace {

// An old file in memory: reads past the end give 0, seeks before the start fail.
class MemoryFile final : public SeekableSource {
 public:
  MemoryFile(std::string bytes, std::size_t max_read) : bytes_(std::move(bytes)), max_read_(max_read) {}

  Result<std::size_t, IoError> read(std::uint8_t* out, std::size_t n) override {
    if (pos_ >= bytes_.size()) return std::size_t{0};
    std::size_t k = std::min<std::size_t>({n, max_read_, bytes_.size() - static_cast<std::size_t>(pos_)});
    std::memcpy(out, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  Result<std::uint64_t, IoError> seek_by(std::int64_t delta) override {
    std::int64_t pos = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(pos_), delta, &pos) || pos < 0) {
      return fail(IoError::from_errno(EINVAL));
    }
    pos_ = static_cast<std::uint64_t>(pos);
    return pos_;
  }

 private:
  std::string bytes_;
  std::uint64_t pos_ = 0;
  std::size_t max_read_;
};

// The patch applied in one go, straight from the layout's description.
std::optional<std::string> model(std::string_view old_file, std::string_view patch) {
  if (patch.size() < 8 || patch.substr(0, 8) != std::string_view("\xDF\xB1\x00\x00\x00\x10\x00\x00", 8)) {
    return std::nullopt;
  }
  std::size_t p = 8;
  std::int64_t old_pos = 0;
  std::string out;
  // -1: the stream ended inside the number; -2: more than 10 bytes.
  auto varint = [&](std::uint64_t& value) -> int {
    value = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (p >= patch.size()) return -1;
      auto b = static_cast<std::uint8_t>(patch[p++]);
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return 0;
    }
    return -2;
  };
  for (;;) {
    std::uint64_t add = 0;
    int r = varint(add);
    if (r == -1) return out;  // the end of the patch
    if (r != 0) return std::nullopt;
    if (add > patch.size() - p) return std::nullopt;
    if (add > 0 && (static_cast<std::uint64_t>(old_pos) > old_file.size() || add > old_file.size() - old_pos)) {
      return std::nullopt;
    }
    for (std::uint64_t i = 0; i < add; ++i) {
      out += static_cast<char>(static_cast<std::uint8_t>(old_file[old_pos + i]) + static_cast<std::uint8_t>(patch[p + i]));
    }
    old_pos += static_cast<std::int64_t>(add);
    p += add;
    std::uint64_t copy = 0;
    if (varint(copy) != 0) return std::nullopt;
    if (copy > patch.size() - p) return std::nullopt;
    out.append(patch.substr(p, copy));
    p += copy;
    std::uint64_t raw = 0;
    if (varint(raw) != 0) return std::nullopt;
    auto delta = static_cast<std::int64_t>((raw >> 1) ^ (0 - (raw & 1)));
    if (__builtin_add_overflow(old_pos, delta, &old_pos) || old_pos < 0) return std::nullopt;
  }
}

[[noreturn]] void disagree(const char* what) {
  std::fprintf(stderr, "patch reader and model disagree: %s\n", what);
  std::abort();
}

void check_reader(std::string_view data) {
  if (data.size() < 4) return;
  // Byte 0: how many bytes each read may yield; bytes 1-2: the old file's length;
  // byte 3, bit 0: put a valid header in front of the patch.
  const std::size_t max_read = static_cast<std::uint8_t>(data[0]) == 0 ? SIZE_MAX : static_cast<std::uint8_t>(data[0]);
  std::size_t old_len = static_cast<std::uint8_t>(data[1]) | static_cast<std::size_t>(static_cast<std::uint8_t>(data[2])) << 8;
  const bool header = (data[3] & 1) != 0;
  data.remove_prefix(4);
  old_len = std::min(old_len, data.size());
  std::string old_file(data.substr(0, old_len));
  std::string patch = header ? std::string("\xDF\xB1\x00\x00\x00\x10\x00\x00", 8) : std::string();
  patch.append(data.substr(old_len));

  const auto expected = model(old_file, patch);

  MemorySource patch_source(patch, max_read);
  MemoryFile old_source(old_file, max_read);
  auto reader = PatchReader::open(patch_source, old_source);
  if (!reader) {
    if (expected) disagree("header refused");
    return;
  }
  std::string out;
  std::uint8_t buf[700];
  std::size_t room = 1;
  for (;;) {
    // Vary the room the caller offers.
    room = room % sizeof buf + 1;
    auto n = reader->read(buf, room);
    if (!n) {
      if (expected) disagree("read failed");
      // Errors are sticky.
      if (reader->read(buf, sizeof buf)) disagree("read after an error succeeded");
      return;
    }
    if (*n == 0) break;
    if (*n > room) disagree("read more than the room");
    out.append(reinterpret_cast<const char*>(buf), *n);
    room += 97;
  }
  if (!expected) disagree("read succeeded");
  if (out != *expected) disagree("new file differs");
  if (!reader->done()) disagree("not done at the end");
}

void drain_brotli(std::string_view data) {
  int fd = ::memfd_create("patch", MFD_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::lseek(fd, 0, SEEK_SET) == 0) {
    BrotliFileReader decoder(fd, 7);
    std::uint8_t buf[4096];
    std::size_t total = 0;
    // Bounded: a small stream can expand without limit.
    while (total < (std::size_t{1} << 24)) {
      auto n = decoder.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_reader(text);
  drain_brotli(text);
  return 0;
}
