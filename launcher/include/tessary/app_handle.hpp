#pragma once
// The seam to the page: named events with a compact JSON payload.
#include "pursewarden/result.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends the event; the error is the shell's text. Safe from any thread.
  virtual pursewarden::Result<void, std::string> emit(std::string_view event, const std::string& payload) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// Keeps every event; for tests. Events named in `refuse` are refused.
class RecordingAppHandle final : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  pursewarden::Result<void, std::string> emit(std::string_view event, const std::string& payload) override;

  std::vector<Event> events() const;
  std::vector<Event> events(std::string_view name) const;
  void clear();
  void refuse(std::string name);
  void accept_all();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::set<std::string, std::less<>> refused_;
};

}  // namespace tessary
