/*
 * Implements the launcher's rotating log file on POSIX file descriptors and adds it, with standard
 * output, to the pursewarden logger; it also turns each page log call into one escaped line. The
 * sink counts the file's size itself: open() reads it once, write() adds each write's result, and
 * rotate() resets it to zero after reopening. spdlog's base_sink holds its mutex around sink_it_,
 * so writes and rotations do not interleave.
 */
#include "tessary/shell/log_file.hpp"

#include "pursewarden/log.hpp"
#include "pursewarden/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

namespace tessary::shell {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// gmtime_r fills the caller's struct, so stamps are UTC and no shared buffer is touched.
std::string utc_stamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

// The date text of a rotated file's name, "<prefix>YYYY-MM-DD_HH-MM-SS.log" as rotate() writes it;
// none for any other name.
std::optional<std::string> rotated_stamp(std::string_view file, std::string_view prefix) {
  // Each '0' in the form stands for any digit; every other character must match exactly, so the
  // name is the prefix plus 19 stamp bytes plus ".log".
  static constexpr std::string_view form = "0000-00-00_00-00-00";
  if (file.size() != prefix.size() + form.size() + 4 || !file.starts_with(prefix) || !file.ends_with(".log"))
    return std::nullopt;
  std::string_view stamp = file.substr(prefix.size(), form.size());
  for (std::size_t i = 0; i < form.size(); ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (form[i] == '0' ? !digit : stamp[i] != form[i]) return std::nullopt;
  }
  return std::string(stamp);
}

}  // namespace

RotatingLogSink::RotatingLogSink(fs::path folder, std::string name, std::uint64_t max_bytes, int keep, Clock clock)
    : folder_(std::move(folder)), name_(std::move(name)), max_bytes_(max_bytes), keep_(keep), clock_(std::move(clock)) {
  open();
  // A file left at or above the limit by an earlier run is rotated at once instead of growing
  // further.
  if (size_ >= max_bytes_) rotate();
}

RotatingLogSink::~RotatingLogSink() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingLogSink::open() {
  fs::path path = current_path();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw_errno("cannot open log file", path);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw_errno("cannot read log file size", path);
  size_ = static_cast<std::uint64_t>(st.st_size);
}

void RotatingLogSink::rotate() {
  ::close(fd_);
  fd_ = -1;
  const std::string prefix = name_ + "_";
  std::vector<std::pair<std::string, fs::path>> rotated;  // date text, path
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (auto stamp = rotated_stamp(file, prefix)) rotated.emplace_back(*stamp, it->path());
  }
  // Stamps are fixed-width and zero-padded, so sorting their text puts the oldest first.
  std::sort(rotated.begin(), rotated.end());
  // With keep 4 and 5 rotated files, i runs 0 and 1, so the two oldest go and 3 remain; with the
  // file rotated below that makes 4 besides the new current file. A keep of 0 or less deletes
  // every rotated file.
  const std::size_t remain = keep_ > 0 ? static_cast<std::size_t>(keep_ - 1) : 0;
  for (std::size_t i = 0; i + remain < rotated.size(); ++i) fs::remove(rotated[i].second, ec);

  fs::path target = folder_ / (prefix + utc_stamp(clock_()) + ".log");
  // A rotation in the same second as the last would reuse its name, so the earlier file is set
  // aside first.
  if (fs::exists(fs::symlink_status(target, ec))) fs::rename(target, fs::path(target.string() + ".bak"), ec);
  // Failures are left in ec and ignored; the reopen below still empties the current file.
  fs::rename(current_path(), target, ec);
  // A file that could not be moved is truncated, so the size limit still holds.
  fs::path path = current_path();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw_errno("cannot open log file", path);
  size_ = 0;
}

void RotatingLogSink::write(std::string_view bytes) {
  // The size_ > 0 test lets a line longer than max_bytes go into an empty file instead of rotating
  // it again: with max 100 and size 90, a 20-byte line rotates first and leaves size 20.
  if (size_ > 0 && size_ + bytes.size() > max_bytes_) rotate();
  while (!bytes.empty()) {
    // write may take fewer bytes than given; the loop sends the rest and counts only what was
    // written.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk loses lines, never the launcher
    }
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  write(std::string_view(line.data(), line.size()));
}

std::string setup_logging(const fs::path* log_folder) {
  namespace lg = pursewarden::log;
  lg::set_level("", spdlog::level::info);
  lg::set_level("tessary_shell", spdlog::level::warn);
  lg::set_level("pursewarden_core", spdlog::level::info);
  lg::set_level("webview", spdlog::level::warn);
  lg::add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (!log_folder) return {};
  try {
    fs::create_directories(*log_folder);
    // A failure in create_directories or in the sink's constructor is caught here; the
    // standard-output sink is already in place.
    lg::add_sink(std::make_shared<RotatingLogSink>(*log_folder, "Tessary Launcher"));
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

namespace {

void append_hex_escape(std::string& out, unsigned value) {
  static constexpr char digits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = digits[value % 16];
    value /= 16;
  } while (value);
  out += "\\u{";
  while (n) out += buf[--n];
  out += '}';
}

// `text` (valid UTF-8) with its control characters escaped, and "[" and "]" when `brackets`.
std::string escape_page_text(std::string_view text, bool brackets) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f || (brackets && (c == '[' || c == ']'))) {
      append_hex_escape(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      append_hex_escape(out, static_cast<unsigned char>(text[++i]));  // U+0080..U+009F
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

PageLogLine page_log_line(int level, std::string_view message, std::string_view location) {
  static constexpr spdlog::level::level_enum levels[] = {spdlog::level::trace, spdlog::level::debug,
                                                         spdlog::level::info, spdlog::level::warn,
                                                         spdlog::level::err};
  // Out-of-range levels clamp to the nearest: 0 gives trace, 9 gives err. Both texts go through
  // utf8_lossy because escaping expects valid UTF-8.
  PageLogLine line{"webview", levels[std::clamp(level, 1, 5) - 1],
                   escape_page_text(pursewarden::utf8_lossy(message), false)};
  if (location.empty()) return line;
  std::string where = pursewarden::utf8_lossy(location);
  bool cut = where.size() > max_page_location_bytes;
  if (cut) {
    // A continuation byte at the cut means a character would be split, so the cut moves back to
    // its lead byte: a 3-byte character at bytes 255..257 leaves 255 bytes. Cutting comes before
    // escaping, so the escaped target can be longer than 256.
    std::size_t end = max_page_location_bytes;
    while (end > 0 && (static_cast<unsigned char>(where[end]) & 0xc0) == 0x80) --end;
    where.resize(end);
  }
  line.target = "webview:" + escape_page_text(where, true) + (cut ? "..." : "");
  return line;
}

void write_page_line(const PageLogLine& line) { pursewarden::log::write(line.target, line.level, line.message); }

}  // namespace tessary::shell
