/*
 * Reports total and available memory by reading /proc/meminfo whole into a string and passing it
 * to parse_meminfo. parse_meminfo sits in linux_memory and works on any text. field_bytes scans
 * line by line for the exact key followed by a colon, reads the number after it and turns a kB
 * unit into bytes. A missing, garbled or overflowing field yields 0, and a file that cannot be
 * opened yields a default MemoryStatus.
 */
#include "platform/memory.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace tessary::platform {

MemoryInfo::~MemoryInfo() = default;

namespace linux_memory {

namespace {

// "Key:   123 kB" -> bytes; 0 when the line is missing or garbled.
std::uint64_t field_bytes(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // Moves past the newline; on a last line without one, at becomes size + 1 and the loop
        // ends.
        at = end + 1;
        // The key must be followed directly by ':', so "MemTotal" does not match "MemTotalX:".
        // Lines that don't match are skipped, and the first matching line alone decides the
        // result, even when that line is garbled.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
        line.remove_prefix(key.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec != std::errc()) return 0;
        std::string_view unit(ptr, static_cast<std::size_t>(line.data() + line.size() - ptr));
        while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
        // A bare number with no unit is taken as bytes already.
        if (unit.empty()) return value;
        // Example: "MemTotal:  16384 kB" gives 16384 * 1024 = 16777216. A value whose product
        // would pass UINT64_MAX, or any other unit, gives 0.
        if (unit == "kB" && value <= UINT64_MAX / 1024) return value * 1024;
        return 0;
    }
    return 0;
}

}  // namespace

MemoryStatus parse_meminfo(std::string_view text) {
    return {field_bytes(text, "MemTotal"), field_bytes(text, "MemAvailable")};
}

}  // namespace linux_memory

namespace {

class LinuxMemory final : public MemoryInfo {
public:
    MemoryStatus memory_status() const override {
        std::ifstream in("/proc/meminfo", std::ios::binary);
        if (!in) return {};
        std::ostringstream text;
        text << in.rdbuf();
        return linux_memory::parse_meminfo(text.str());
    }
};

}  // namespace

const MemoryInfo& system_memory() {
    static const LinuxMemory memory;
    return memory;
}

}  // namespace tessary::platform
