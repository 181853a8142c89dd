#pragma once
// A disk list of one disk mounted at "/", so transfer permits do not depend on the machine.
#include "platform/disks.hpp"

#include <string>

namespace tessary::testing {

inline platform::Disk root_disk(platform::MediaKind kind = platform::MediaKind::SolidState,
                                std::string device = "/dev/test0") {
  platform::Disk d;
  d.mount_point = "/";
  d.kind = kind;
  d.unknown_code = kind == platform::MediaKind::Unknown ? -1 : 0;
  d.device = std::move(device);
  return d;
}

}  // namespace tessary::testing
