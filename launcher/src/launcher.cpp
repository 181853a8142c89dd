/*
 * Assembles the launcher's dependencies. The real platform services are wrapped as non-owning
 * shared handles. A Launcher holds the app handle, patcher state, content host, platform services
 * and clock.
 */
#include "tessary/launcher.hpp"

#include <utility>

namespace tessary {

namespace {

// A shared handle to a service that lives as long as the process.
template <class T>
std::shared_ptr<const T> unowned(const T& service) {
  // The no-op deleter never frees the service, so the service must outlive every copy of the
  // handle.
  return std::shared_ptr<const T>(&service, [](const T*) {});
}

}  // namespace

PlatformServices PlatformServices::system() {
  return {unowned(platform::system_disks()), unowned(platform::system_memory()),
          unowned(platform::system_processes()), unowned(platform::system_known_folders()),
          unowned(platform::system_opener()), platform::GpuSources{}};
}

// app_dir reads the patcher member, so patcher must be declared before app_dir; members initialize
// in declaration order.
Launcher::Launcher(AppHandlePtr app, PatcherState patcher_state, ContentHostConfig content, PlatformServices platform,
                   std::shared_ptr<Clock> clock)
    : app(std::move(app)),
      patcher(std::move(patcher_state)),
      content(std::move(content)),
      platform(std::move(platform)),
      app_dir(patcher.lock()->app_dir),
      clock(std::move(clock)) {}

}  // namespace tessary
