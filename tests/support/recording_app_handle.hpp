/*
 * Records every emitted event under a mutex so tests can read the list from any thread. Per-name
 * sets let a test make emit fail with an error result or throw instead of recording. The refusal
 * set is checked before the throwing set.
 */
#pragma once
// An application handle that keeps every event; events named in `refuse` are refused.
#include "tessary/app_handle.hpp"

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

class RecordingAppHandle final : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  pursewarden::Result<void, std::string> emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    // The refusal check comes before the throw check, so a name that is both refused and throwing
    // returns a failure. Neither kind of event is recorded.
    if (refused_.find(event) != refused_.end()) {
      return pursewarden::fail(std::string("event refused: ") + std::string(event));
    }
    if (throwing_.find(event) != throwing_.end()) throw std::runtime_error("emit threw: " + std::string(event));
    events_.push_back({std::string(event), payload});
    return {};
  }

  // Returns a copy taken under the lock, so a test can inspect it while other threads keep
  // emitting.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> events(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // emit throws for this event instead of answering.
  void throw_on(std::string name) {
    std::lock_guard lock(mutex_);
    throwing_.insert(std::move(name));
  }
  void refuse(std::string name) {
    std::lock_guard lock(mutex_);
    refused_.insert(std::move(name));
  }
  // Clears only the refusals; names registered with throw_on keep throwing.
  void accept_all() {
    std::lock_guard lock(mutex_);
    refused_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  // std::less<> lets find look up a string_view without building a std::string.
  std::set<std::string, std::less<>> refused_;
  std::set<std::string, std::less<>> throwing_;
};

}  // namespace tessary
