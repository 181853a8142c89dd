#pragma once
// The launcher's log outputs: standard output and a size-rotated file in the log folder.
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tessary::shell {

// Writes lines to "<folder>/<name>.log". Before a write that would take a non-empty file past
// `max_bytes` (and at open, when the file is already at or above it) the file is rotated: the
// oldest rotated files are deleted until `keep - 1` remain, the current file becomes
// "<name>_YYYY-MM-DD_HH-MM-SS.log" (UTC; a file already of that name is first moved to that name +
// ".bak"), and a new empty file is opened. Rotated files are the names of exactly that form; no
// other file in the folder is counted or deleted.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::uint64_t default_max_bytes = 5'000'000;
  static constexpr int default_keep = 4;

  // Throws std::filesystem::filesystem_error when the file cannot be opened.
  RotatingLogSink(std::filesystem::path folder, std::string name, std::uint64_t max_bytes = default_max_bytes,
                  int keep = default_keep, Clock clock = std::chrono::system_clock::now);
  ~RotatingLogSink() override;

  std::filesystem::path current_path() const { return folder_ / (name_ + ".log"); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void open();
  void rotate();
  void write(std::string_view bytes);

  std::filesystem::path folder_;
  std::string name_;
  std::uint64_t max_bytes_;
  int keep_;
  Clock clock_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The launcher's levels (global Info; the shell's own targets and "webview" Warn; "pursewarden_core"
// Info), a standard-output sink and, when `log_folder` is given, the rotating file "Tessary Launcher.log"
// in it (created with its parents). Returns the error text when the file cannot be opened; the
// standard-output sink is added anyway.
std::string setup_logging(const std::filesystem::path* log_folder);

// One line of the page's log operation.
struct PageLogLine {
  std::string target;  // "webview", or "webview:" + the source location
  spdlog::level::level_enum level;
  std::string message;
};

// The longest location kept, in bytes; a longer one is cut at a character and ends in "...".
inline constexpr std::size_t max_page_location_bytes = 256;

// The line of one page log call: level 1 Trace .. 5 Error (others as the nearest), control characters
// of the message and the location escaped (\n, \r, \t, \0, else \u{hex}) and, in the location, "[" and
// "]" too (\u{5b}, \u{5d}): one call is one line, and the location stays inside the target's brackets.
PageLogLine page_log_line(int level, std::string_view message, std::string_view location);

// Writes a page line. Page lines make no logger of their own, whatever their location.
void write_page_line(const PageLogLine& line);

}  // namespace tessary::shell
