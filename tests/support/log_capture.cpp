/*
 * Collects log records in memory. spdlog's base_sink holds its mutex while calling sink_it_, and
 * the readers here lock that same mutex, so they can run while other threads log. ScopedCapture
 * attaches a sink and lowers the levels; its destructor puts both loggers back at info, whatever
 * they were before.
 */
#include "log_capture.hpp"

namespace pursewarden::log {

std::vector<Record> CaptureSink::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::messages(std::string_view target) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // An empty target returns the messages of every logger.
  for (const auto& r : records_)
    if (target.empty() || r.target == target) out.push_back(r.message);
  return out;
}

bool CaptureSink::contains(std::string_view message) {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.message == message) return true;
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size())});
}

ScopedCapture::ScopedCapture(spdlog::level::level_enum level) : sink_(std::make_shared<CaptureSink>()) {
  add_sink(sink_);
  set_level("", level);
  set_level("pursewarden_core", level);
}

ScopedCapture::~ScopedCapture() {
  remove_sink(sink_);
  set_level("", spdlog::level::info);
  set_level("pursewarden_core", spdlog::level::info);
}

}  // namespace pursewarden::log
