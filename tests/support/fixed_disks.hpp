#pragma once
// A disk list that is returned as given.
#include "platform/disks.hpp"

#include <utility>
#include <vector>

namespace tessary::testing {

class FixedDiskProvider final : public platform::DiskProvider {
 public:
  explicit FixedDiskProvider(std::vector<platform::Disk> disks) : disks_(std::move(disks)) {}
  std::vector<platform::Disk> list_disks() const override { return disks_; }

 private:
  std::vector<platform::Disk> disks_;
};

}  // namespace tessary::testing
