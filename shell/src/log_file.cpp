#include "tessary/shell/log_file.hpp"

#include "pursewarden/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

namespace tessary::shell {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

std::string utc_stamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

}  // namespace

RotatingLogSink::RotatingLogSink(fs::path folder, std::string name, std::uint64_t max_bytes, int keep, Clock clock)
    : folder_(std::move(folder)), name_(std::move(name)), max_bytes_(max_bytes), keep_(keep), clock_(std::move(clock)) {
  open();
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
    if (file.size() > prefix.size() + 4 && file.starts_with(prefix) && file.ends_with(".log"))
      rotated.emplace_back(file.substr(prefix.size(), file.size() - prefix.size() - 4), it->path());
  }
  std::sort(rotated.begin(), rotated.end());
  const std::size_t remain = keep_ > 0 ? static_cast<std::size_t>(keep_ - 1) : 0;
  for (std::size_t i = 0; i + remain < rotated.size(); ++i) fs::remove(rotated[i].second, ec);

  fs::path target = folder_ / (prefix + utc_stamp(clock_()) + ".log");
  if (fs::exists(fs::symlink_status(target, ec))) fs::rename(target, fs::path(target.string() + ".bak"), ec);
  fs::rename(current_path(), target, ec);
  // A file that could not be moved is truncated, so the size limit still holds.
  fs::path path = current_path();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw_errno("cannot open log file", path);
  size_ = 0;
}

void RotatingLogSink::write(std::string_view bytes) {
  if (size_ > 0 && size_ + bytes.size() > max_bytes_) rotate();
  while (!bytes.empty()) {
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
    lg::add_sink(std::make_shared<RotatingLogSink>(*log_folder, "Tessary Launcher"));
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

std::string page_log_target(std::string_view location) {
  if (location.empty()) return "webview";
  return "webview:" + std::string(location);
}

}  // namespace tessary::shell
