/*
 * Wraps POSIX file descriptors for whole-file reads, atomic file replacement and byte streaming.
 * open_file, write_all and the descriptor readers retry calls cut short by EINTR, and other OS
 * failures come back as IoError values inside Result. replace_file_atomically runs
 * create_temp_beside, write_all, sync_fd, rename and sync_folder in that order.
 * parse_temp_beside_name reads back the names that create_temp_beside makes. ByteSource
 * implementations feed read_exact and copy, while FdWriter and LimitedWriter collect output. The
 * limited wrappers keep only a pointer to the stream they wrap, so that stream must outlive them.
 */
#include "pursewarden/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fmt/format.h>

namespace pursewarden {
namespace {

namespace fs = std::filesystem;
using Kind = IoError::Kind;

// kReadChunk is the stack buffer of read_whole_file and kCopyBuffer is the heap buffer of the
// generic copy.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kCopyBuffer = 64 * 1024;

}  // namespace

// A negative descriptor marks an empty Fd, so calling reset again does nothing; the result of
// close is ignored.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Fd, IoError> open_file(const fs::path& path, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC is added to every open so the descriptor is not inherited across exec; on EINTR
    // the whole open is retried.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return fail(IoError::last_os_error());
  }
}

Result<std::uint64_t, IoError> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(IoError::last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void, IoError> sync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return fail(IoError::last_os_error());
  }
}

Result<void, IoError> sync_folder(const fs::path& folder) {
  // parent_path of a bare file name is empty, so an empty folder means the current directory.
  PW_TRY_ASSIGN(Fd fd, open_file(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY));
  return sync_fd(fd.get());
}

Result<void, IoError> write_all(int fd, const void* data, std::size_t n) {
  auto p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    // Each write is capped at SSIZE_MAX so the count fits the signed return value; short writes
    // advance p and the loop runs until n is zero.
    const ssize_t w = ::write(fd, p, std::min<std::size_t>(n, SSIZE_MAX));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os_error());
    }
    // A zero-byte write with bytes still left would otherwise loop forever, so it is reported as
    // WriteZero.
    if (w == 0) return fail(IoError::simple(Kind::WriteZero, "failed to write whole buffer"));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Result<std::string, IoError> read_whole_file(const fs::path& path, std::uint64_t limit) {
  PW_TRY_ASSIGN(Fd fd, open_file(path, O_RDONLY));
  std::string bytes;
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os_error());
    }
    if (n == 0) return bytes;
    // The check runs on the running total before appending. With limit 100, a 100-byte file is
    // returned, but a 101st byte fails with FileTooLarge even when it arrives in the same chunk.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      return fail(IoError::simple(Kind::FileTooLarge, fmt::format("file is larger than {} bytes", limit)));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<TempFile, IoError> create_temp_beside(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path folder = target.parent_path();
  const std::string stem = "." + target.filename().native() + "." + std::to_string(::getpid()) + ".";
  for (;;) {
    fs::path temp = folder / (stem + std::to_string(counter.fetch_add(1)) + ".tmp");
    // O_EXCL fails if the name exists and O_NOFOLLOW refuses a symbolic link there. AlreadyExists
    // moves on to the next counter value, and any other error is returned.
    auto fd = open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd) return TempFile{std::move(fd).value(), std::move(temp)};
    if (fd.error().kind() != Kind::AlreadyExists) return fail(std::move(fd).error());
  }
}

// Reverses the naming of create_temp_beside: .data.json.4242.7.tmp gives name data.json and pid
// 4242. The counter part is only checked to be digits. A name left empty, as in ..4242.7.tmp, is
// rejected.
std::optional<TempBesideName> parse_temp_beside_name(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  if (!name.starts_with('.') || !name.ends_with(suffix)) return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - suffix.size());
  // The last two dot-separated parts: the pid, then the counter.
  const auto number = [&](std::string_view& part) {
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) return false;
    part = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view counter, pid_text;
  if (!number(counter) || !number(pid_text) || rest.empty()) return std::nullopt;
  pid_t pid = 0;
  // from_chars reports an error when the digits overflow pid_t, so an over-long pid is rejected
  // rather than wrapped.
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
  return TempBesideName{std::string(rest), pid};
}

// Readers of target see either the old or the new contents. The bytes go to a temp file in the
// same folder and are fsynced, then renamed over target, since rename within one file system is
// atomic. The folder is synced last so the rename itself reaches the disk. Any failure up to the
// rename unlinks the temp file and returns the error; a failed folder sync comes after target is
// already replaced.
Result<void, IoError> replace_file_atomically(const fs::path& target, std::string_view bytes) {
  PW_TRY_ASSIGN(TempFile temp, create_temp_beside(target));
  auto written = write_all(temp.fd.get(), bytes.data(), bytes.size());
  if (written) written = sync_fd(temp.fd.get());
  // release hands the descriptor to this close so the Fd does not close it again, and a close
  // error counts as a failed write.
  if (written && ::close(temp.fd.release()) != 0) written = fail(IoError::last_os_error());
  if (written && ::rename(temp.path.c_str(), target.c_str()) != 0) written = fail(IoError::last_os_error());
  if (!written) {
    ::unlink(temp.path.c_str());
    return written;
  }
  return sync_folder(target.parent_path());
}

// ---- byte streams ----

Result<void, IoError> read_exact(ByteSource& source, std::uint8_t* out, std::size_t n) {
  // Interrupted reads are retried, and a zero-byte read before n reaches zero is UnexpectedEof. On
  // any error, bytes from earlier reads stay in out, so the source has been consumed by some
  // unknown amount.
  while (n > 0) {
    auto got = source.read(out, n);
    if (!got) {
      if (got.error().kind() == Kind::Interrupted) continue;
      return fail(std::move(got).error());
    }
    if (*got == 0) return fail(IoError::simple(Kind::UnexpectedEof, "failed to fill whole buffer"));
    out += *got;
    n -= *got;
  }
  return {};
}

Result<std::size_t, IoError> MemorySource::read(std::uint8_t* out, std::size_t n) {
  // max_read_ caps every call, so a small cap makes this source hand out short reads. pos_ never
  // passes the end, so at the end k is 0, which signals end of data.
  std::size_t k = std::min({n, max_read_, bytes_.size() - pos_});
  if (k > 0) std::memcpy(out, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::size_t, IoError> FdSource::read(std::uint8_t* out, std::size_t n) {
  // Clamped to SSIZE_MAX as in write_all; one read may return fewer bytes than asked, and 0 means
  // end of file.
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

// A capacity of 0 is raised to 1 so the buffered path always has room.
BufferedFdSource::BufferedFdSource(int fd, std::size_t capacity) : fd_(fd), buffer_(std::max<std::size_t>(capacity, 1)) {}

// buffer_[pos_, end_) holds bytes read from the descriptor but not yet handed out. file_pos_ is
// the descriptor offset matching end_, or negative while unknown. Buffered bytes are served first,
// so a call can return fewer than n bytes before end of file.
Result<std::size_t, IoError> BufferedFdSource::read(std::uint8_t* out, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (pos_ == end_) {
    // Large reads bypass the buffer.
    if (n >= buffer_.size()) {
      FdSource direct(fd_);
      auto got = direct.read(out, n);
      // The buffer is emptied so the offset arithmetic in seek_by still holds; a failed read
      // leaves file_pos_ unchanged.
      pos_ = end_ = 0;
      if (got && file_pos_ >= 0) file_pos_ += static_cast<std::int64_t>(*got);
      return got;
    }
    FdSource direct(fd_);
    PW_TRY_ASSIGN(std::size_t got, direct.read(buffer_.data(), buffer_.size()));
    pos_ = 0;
    end_ = got;
    if (file_pos_ >= 0) file_pos_ += static_cast<std::int64_t>(got);
    // At end of file the buffer stays empty and 0 is returned.
    if (got == 0) return std::size_t{0};
  }
  std::size_t take = std::min(n, end_ - pos_);
  std::memcpy(out, buffer_.data() + pos_, take);
  pos_ += take;
  return take;
}

// Seeks from the logical position, which trails the descriptor offset by the unread buffered
// bytes. With file_pos_ 100, end_ 40 and pos_ 10, buffer_start is 60 and here is 70. A delta of
// -10 or +30 only moves pos_ and returns 60 or 100. A delta of +31 calls lseek to 101 and drops
// the buffer.
Result<std::uint64_t, IoError> BufferedFdSource::seek_by(std::int64_t delta) {
  if (file_pos_ < 0) {
    // At this point lseek returns the offset after all buffered reads, which is exactly what
    // file_pos_ tracks.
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
  // here + delta must fit int64_t, and the test is written so that it never forms the overflowing
  // sum.
  if ((delta > 0 && here > INT64_MAX - delta) || (delta < 0 && here < INT64_MIN - delta)) {
    return fail(IoError::from_errno(EINVAL));
  }
  off_t at = ::lseek(fd_, static_cast<off_t>(here + delta), SEEK_SET);
  if (at < 0) return fail(IoError::last_os_error());
  pos_ = end_ = 0;
  file_pos_ = at;
  return static_cast<std::uint64_t>(at);
}

FdWriter::FdWriter(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {}

// Pending bytes are flushed on destruction and any error is dropped; call flush first to see write
// failures.
FdWriter::~FdWriter() { (void)flush(); }

// Flushing before a write that does not fit keeps bytes in order. Writes at least as large as the
// buffer go straight to the descriptor and smaller ones are copied in. With capacity 0, every
// write goes direct.
Result<void, IoError> FdWriter::write(const std::uint8_t* data, std::size_t n) {
  if (n > spare_room()) PW_TRY(flush());
  if (n >= buffer_.size()) return write_all(fd_, data, n);
  std::memcpy(spare(), data, n);
  len_ += n;
  return {};
}

Result<void, IoError> FdWriter::flush() {
  const std::size_t n = len_;
  // len_ is cleared before writing, so after a failed flush the buffered bytes are dropped, not
  // sent again.
  len_ = 0;
  if (n == 0) return {};
  return write_all(fd_, buffer_.data(), n);
}

IoError too_large_error(std::string_view what, std::uint64_t limit) {
  return IoError::simple(Kind::FileTooLarge, fmt::format("{} is larger than the expected {} bytes", what, limit));
}

LimitedWriter::LimitedWriter(ByteWriter& inner, std::uint64_t limit, std::string what)
    : inner_(&inner), limit_(limit), what_(std::move(what)) {}

Result<void, IoError> LimitedWriter::write(const std::uint8_t* data, std::size_t n) {
  // written_ never exceeds limit_, so the subtraction cannot wrap, and it avoids overflowing
  // written_ + n. With limit 10, written 8 and n 3, the write fails since 3 > 2. The failure is
  // sticky, and the rejected bytes never reach the inner writer.
  if (failed_ || n > limit_ - written_) {
    failed_ = true;
    return fail(too_large_error(what_, limit_));
  }
  written_ += n;
  return inner_->write(data, n);
}

Result<void, IoError> LimitedWriter::flush() {
  if (failed_) return fail(too_large_error(what_, limit_));
  return inner_->flush();
}

LimitedSource::LimitedSource(ByteSource& inner, std::uint64_t limit, std::string what)
    : inner_(&inner), limit_(limit), what_(std::move(what)) {}

Result<std::size_t, IoError> LimitedSource::read(std::uint8_t* out, std::size_t n) {
  if (failed_) return fail(too_large_error(what_, limit_));
  // The inner read happens before the check, so on overflow the bytes are already in out but not
  // counted; later calls fail at once.
  PW_TRY_ASSIGN(std::size_t got, inner_->read(out, n));
  if (got > limit_ - read_) {
    failed_ = true;
    return fail(too_large_error(what_, limit_));
  }
  read_ += got;
  return got;
}

Result<std::uint64_t, IoError> copy(ByteSource& from, FdWriter& to) {
  // A zero-capacity writer never has spare room, so reading into it would ask for 0 bytes and look
  // like end of data; the generic copy handles it.
  if (to.capacity() == 0) return copy(from, static_cast<ByteWriter&>(to));
  std::uint64_t total = 0;
  for (;;) {
    if (to.spare_room() == 0) PW_TRY(to.flush());
    // Data is read straight into the writer's free buffer space and committed, with no extra copy.
    // A full buffer is flushed first.
    auto got = from.read(to.spare(), to.spare_room());
    if (!got) {
      if (got.error().kind() == Kind::Interrupted) continue;
      return fail(std::move(got).error());
    }
    // The last partial buffer stays in the writer for the caller to flush.
    if (*got == 0) return total;
    to.commit(*got);
    total += *got;
  }
}

// Moves data through a heap buffer until a read returns 0, retrying Interrupted reads. It returns
// the bytes written and does not flush the writer.
Result<std::uint64_t, IoError> copy(ByteSource& from, ByteWriter& to) {
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  std::uint64_t total = 0;
  for (;;) {
    auto got = from.read(buffer.data(), buffer.size());
    if (!got) {
      if (got.error().kind() == Kind::Interrupted) continue;
      return fail(std::move(got).error());
    }
    if (*got == 0) return total;
    PW_TRY(to.write(buffer.data(), *got));
    total += *got;
  }
}

}  // namespace pursewarden
