#pragma once

#include <cstdint>
#include <string_view>

namespace tessary::platform {

// Physical memory in bytes.
struct MemoryStatus {
    std::uint64_t total = 0;
    std::uint64_t available = 0;

    bool operator==(const MemoryStatus&) const = default;
};

class MemoryInfo {
public:
    virtual ~MemoryInfo();
    // Read afresh on each call; a figure that cannot be read is 0.
    virtual MemoryStatus memory_status() const = 0;
};

// This machine's memory (/proc/meminfo).
const MemoryInfo& system_memory();

namespace linux_memory {

// MemTotal and MemAvailable of /proc/meminfo text, in bytes; a missing line gives 0.
MemoryStatus parse_meminfo(std::string_view text);

}  // namespace linux_memory

}  // namespace tessary::platform
