#pragma once
// Levelled logging by target (the module path of the code that logs).
// Every logger writes through one shared fan-out sink; the shell adds the
// console and file sinks, tests add a capturing sink.
#include <spdlog/spdlog.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pursewarden::log {

// The logger for a target such as "pursewarden_core::version::builder".
// Its level follows the longest configured prefix of the target.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Level for every target that starts with `prefix` ("" is the global level).
void set_level(std::string_view prefix, spdlog::level::level_enum level);

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The line form "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", in UTC.
std::unique_ptr<spdlog::formatter> make_formatter();

// One captured line.
struct Record {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

// Keeps every line it receives; for tests.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records();
  std::vector<std::string> messages(std::string_view target = {});
  bool contains(std::string_view message);
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

// Adds a CaptureSink for its lifetime and lowers the levels it is given.
class ScopedCapture {
 public:
  explicit ScopedCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  std::vector<std::string> messages(std::string_view target = {}) { return sink_->messages(target); }
  bool contains(std::string_view message) { return sink_->contains(message); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace pursewarden::log
