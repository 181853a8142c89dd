#include "tessary/launcher.hpp"

#include <utility>

namespace tessary {

PlatformServices PlatformServices::system() {
  return {std::shared_ptr<const platform::DiskProvider>(&platform::system_disks(), [](const auto*) {})};
}

Launcher::Launcher(AppHandlePtr app, PatcherState patcher_state, ContentHostConfig content, PlatformServices platform,
                   std::shared_ptr<Clock> clock)
    : app(std::move(app)),
      patcher(std::move(patcher_state)),
      content(std::move(content)),
      platform(std::move(platform)),
      clock(std::move(clock)) {}

}  // namespace tessary
