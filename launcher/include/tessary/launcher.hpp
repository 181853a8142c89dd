#pragma once
// The launcher context: what every command needs, in one object. Commands take it with a
// small struct of their own arguments; tests build one around a loopback host and fakes.
#include "platform/disks.hpp"
#include "platform/gpu.hpp"
#include "platform/known_folders.hpp"
#include "platform/memory.hpp"
#include "platform/opener.hpp"
#include "platform/processes.hpp"
#include "tessary/app_handle.hpp"
#include "tessary/commands_in_flight.hpp"
#include "tessary/content_host.hpp"
#include "tessary/progress.hpp"
#include "tessary/state.hpp"

#include <memory>

namespace tessary {

// The machine the launcher runs on, each service replaceable.
struct PlatformServices {
  std::shared_ptr<const platform::DiskProvider> disks;
  std::shared_ptr<const platform::MemoryInfo> memory;
  std::shared_ptr<const platform::ProcessTable> processes;
  std::shared_ptr<const platform::KnownFolders> folders;
  std::shared_ptr<const platform::Opener> opener;
  platform::GpuSources gpu;  // the NVIDIA library's name and the sysfs root

  // This machine's services.
  static PlatformServices system();
};

class Launcher {
 public:
  // Defaults: the build's content host, this machine, the wall clock.
  Launcher(AppHandlePtr app, PatcherState patcher_state, ContentHostConfig content = ContentHostConfig::built_in(),
           PlatformServices platform = PlatformServices::system(), std::shared_ptr<Clock> clock = system_clock());
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  const AppHandlePtr app;
  SharedAppState app_state;
  SharedPatcherState patcher;
  // The page's commands under way; the router keeps the count.
  CommandsInFlight commands_in_flight;
  const ContentHostConfig content;
  const PlatformServices platform;
  // The application data folder (PatcherState's, fixed for the launcher's life), readable without its lock.
  const fs::path app_dir;
  const std::shared_ptr<Clock> clock;

  // The disk list source.
  const platform::DiskProvider& disks() const { return *platform.disks; }
};

using LauncherPtr = std::shared_ptr<Launcher>;

}  // namespace tessary
