/*
 * Tests the /proc/meminfo parser on fixed texts, then reads the real system memory once as a
 * sanity check.
 */
#include "platform/memory.hpp"

#include <gtest/gtest.h>

namespace {

using tessary::platform::MemoryStatus;
using tessary::platform::linux_memory::parse_meminfo;

// Sizes in kB are multiplied by 1024: 16777216 kB gives 17179869184 and 8789062 kB gives
// 8999999488. A look-alike key such as "MemTotalX" is skipped. A field that is missing, not a
// number or in another unit gives 0. A number with no unit is taken as bytes.
TEST(MemoryTest, ReadsTotalAndAvailableOfMeminfo) {
    const struct {
        const char* text;
        MemoryStatus expected;
    } cases[] = {
        {"MemTotal:       16777216 kB\nMemFree:  100 kB\nMemAvailable:    8789062 kB\n", {17179869184, 8999999488}},
        {"MemTotal: 1024 kB\n", {1048576, 0}},                       // no MemAvailable
        {"MemTotalX: 5 kB\nMemTotal: 2 kB\nMemAvailable: x kB\n", {2048, 0}},
        {"MemTotal: 7\nMemAvailable: 3 MB\n", {7, 0}},                // no unit; unknown unit
        {"", {0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_meminfo(c.text), c.expected) << c.text;
}

TEST(MemoryTest, SystemMemoryIsRead) {
    // Only bounds are checked, because the real values depend on the machine.
    const MemoryStatus m = tessary::platform::system_memory().memory_status();
    EXPECT_GT(m.total, 0u);
    EXPECT_LE(m.available, m.total);
}

}  // namespace
