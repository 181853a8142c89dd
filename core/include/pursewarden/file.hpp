#pragma once
// The file layer: an owned file descriptor, whole-file reads with a limit, complete
// writes, atomic replacement, and the byte streams the patcher and the fetcher share.
#include "pursewarden/result.hpp"
#include "pursewarden/text.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pursewarden {

// An owned file descriptor; closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC, repeated when interrupted.
Result<Fd, IoError> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The length of an open file.
Result<std::uint64_t, IoError> file_length(int fd);

// fsync(2), repeated when interrupted.
Result<void, IoError> sync_fd(int fd);

// Makes the folder's entries (a rename or a new name in it) durable.
Result<void, IoError> sync_folder(const std::filesystem::path& folder);

// Writes all bytes, repeating short and interrupted writes; a write of nothing is WriteZero
// "failed to write whole buffer".
Result<void, IoError> write_all(int fd, const void* data, std::size_t n);

// The whole file; a file longer than `limit` bytes is FileTooLarge
// "file is larger than {limit} bytes" and is not read further.
Result<std::string, IoError> read_whole_file(const std::filesystem::path& path, std::uint64_t limit);

// A new file beside `target`, created exclusively: "." + the target's name + "." + pid +
// "." + a counter + ".tmp". A name that is taken (a leftover of a crashed process with the
// same pid) is skipped for the next.
struct TempFile {
  Fd fd;
  std::filesystem::path path;
};
Result<TempFile, IoError> create_temp_beside(const std::filesystem::path& target);

// The parts of a name that create_temp_beside gives: the target's name and the process id.
// None for any other name.
struct TempBesideName {
  std::string target;
  pid_t pid = 0;
};
std::optional<TempBesideName> parse_temp_beside_name(std::string_view name);

// Replaces the target's content with `bytes` atomically: a temporary file beside it is
// written, made durable and renamed over the target, then the folder is made durable. On a
// failure before the rename the old file stays and the temporary file is removed.
Result<void, IoError> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// ---- byte streams ----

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

// A sink for bytes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<void, IoError> write(const std::uint8_t* data, std::size_t n) = 0;
  virtual Result<void, IoError> flush() = 0;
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

// Writes to a borrowed file descriptor through a buffer of `capacity` bytes (0: none).
// What is still buffered when it goes is written out then (errors ignored), so a failed
// transfer leaves every byte it received; call flush() to see errors.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd, std::size_t capacity);
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  Result<void, IoError> write(const std::uint8_t* data, std::size_t n) override;
  // Writes out the buffered bytes.
  Result<void, IoError> flush() override;
  // Drops the buffered bytes unwritten.
  void discard() { len_ = 0; }

  std::size_t capacity() const { return buffer_.size(); }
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

// Passes bytes on to `inner` until more than `limit` bytes came in total; the write that
// passes it fails with FileTooLarge "{what} is larger than the expected {limit} bytes" and
// nothing of it is passed on. Errors are sticky.
class LimitedWriter final : public ByteWriter {
 public:
  LimitedWriter(ByteWriter& inner, std::uint64_t limit, std::string what);
  Result<void, IoError> write(const std::uint8_t* data, std::size_t n) override;
  Result<void, IoError> flush() override;
  std::uint64_t written() const { return written_; }

 private:
  ByteWriter* inner_;
  std::uint64_t limit_;
  std::string what_;
  std::uint64_t written_ = 0;
  bool failed_ = false;
};

// Yields the bytes of `inner` until more than `limit` came in total; the read that passes
// it fails as LimitedWriter's write does. Errors are sticky.
class LimitedSource final : public ByteSource {
 public:
  LimitedSource(ByteSource& inner, std::uint64_t limit, std::string what);
  Result<std::size_t, IoError> read(std::uint8_t* out, std::size_t n) override;

 private:
  ByteSource* inner_;
  std::uint64_t limit_;
  std::string what_;
  std::uint64_t read_ = 0;
  bool failed_ = false;
};

// The error of a stream that passed the size it was expected to have.
IoError too_large_error(std::string_view what, std::uint64_t limit);

// Copies `from` to its end into `to` (without the final flush); returns the number of
// bytes copied.
Result<std::uint64_t, IoError> copy(ByteSource& from, FdWriter& to);
Result<std::uint64_t, IoError> copy(ByteSource& from, ByteWriter& to);

}  // namespace pursewarden
