#pragma once
// The seam to the page: named events with a compact JSON payload.
#include "pursewarden/result.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tessary {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends the event; the error is the shell's text. Safe from any thread.
  virtual pursewarden::Result<void, std::string> emit(std::string_view event, const std::string& payload) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace tessary
