#pragma once
// A launcher context for tests: a content host (usually the loopback one) and a fixed disk list.
#include "fake_platform.hpp"
#include "fixed_disks.hpp"
#include "root_disk.hpp"
#include "tessary/launcher.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessary::testing {

// The build's client settings with another base URL.
inline ContentHostConfig content_at(std::string base_url) {
  return {std::move(base_url), ContentHostConfig::built_in().client};
}

// A fixed disk list and an otherwise empty machine: no memory, no processes, no known folders,
// no graphics adapter, an opener that records what it is asked to open.
inline PlatformServices fixed_platform(std::vector<platform::Disk> disks = {root_disk()}) {
  return {std::make_shared<FixedDiskProvider>(std::move(disks)), std::make_shared<FakeMemory>(),
          std::make_shared<FakeProcessTable>(1000, 1), std::make_shared<FakeKnownFolders>(),
          std::make_shared<FakeOpener>(), platform::GpuSources{"libtessary-no-nvml.so", "/nonexistent-sysfs"}};
}

inline std::shared_ptr<Launcher> make_launcher(AppHandlePtr app, PatcherState state, std::string base_url,
                                               std::vector<platform::Disk> disks = {root_disk()}) {
  return std::make_shared<Launcher>(std::move(app), std::move(state), content_at(std::move(base_url)),
                                    fixed_platform(std::move(disks)));
}

}  // namespace tessary::testing
