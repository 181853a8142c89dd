/*
 * Records each emitted event in memory under one mutex, so callers can read back what was sent,
 * all at once or by name; names passed to refuse make emit fail instead of recording until
 * accept_all clears them.
 */
#include "tessary/app_handle.hpp"

namespace tessary {

pursewarden::Result<void, std::string> RecordingAppHandle::emit(std::string_view event, const std::string& payload) {
  std::lock_guard lock(mutex_);
  // A refused event is not stored, and the failure text carries its name.
  if (refused_.find(event) != refused_.end()) return pursewarden::fail(std::string("event refused: ") + std::string(event));
  events_.push_back({std::string(event), payload});
  return {};
}

std::vector<RecordingAppHandle::Event> RecordingAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingAppHandle::Event> RecordingAppHandle::events(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void RecordingAppHandle::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void RecordingAppHandle::refuse(std::string name) {
  std::lock_guard lock(mutex_);
  refused_.insert(std::move(name));
}

void RecordingAppHandle::accept_all() {
  std::lock_guard lock(mutex_);
  refused_.clear();
}

}  // namespace tessary
