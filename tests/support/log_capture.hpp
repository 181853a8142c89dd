#pragma once
// Log lines captured in memory, for tests.
#include "pursewarden/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pursewarden::log {

// One captured line.
struct Record {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

// Keeps every line it receives.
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
