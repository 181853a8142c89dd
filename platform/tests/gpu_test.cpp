/*
 * Tests detect_gpu, which takes a path to an NVML library and a sysfs root, using a fake NVML
 * whose functions can be made to fail by name and which counts its init and shutdown calls.
 * Detection is expected to prefer the library's device 0. Any failure there falls back to the DRM
 * cards under class/drm, choosing among those that publish a positive graphics memory total.
 * Readings are expected to be fetched anew on each call and to keep the library loaded until they
 * are destroyed. A last test pins the brand-number-to-word table.
 */
#include "platform/gpu.hpp"

#include "fake_nvml_library.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string_view>
#include <vector>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tessary::platform;
using tessary::testing::TempDir;
using FakeNvml = tessary::testing::FakeNvmlLibrary;

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// card0 (AMD, with graphics memory figures), its connector, card1 and a render node.
fs::path drm_tree(const fs::path& root) {
    const fs::path drm = root / "class" / "drm";
    write_file(drm / "card0" / "device" / "vendor", "0x1002\n");
    write_file(drm / "card0" / "device" / "device", "0x73bf\n");
    write_file(drm / "card0" / "device" / "mem_info_vram_total", "17163091968\n");
    write_file(drm / "card0" / "device" / "mem_info_vram_used", "1073741824\n");
    write_file(drm / "card0" / "device" / "gpu_busy_percent", "7\n");
    // Millidegrees, which the readings pass through unchanged as 51000.
    write_file(drm / "card0" / "device" / "hwmon" / "hwmon3" / "temp1_input", "51000\n");
    fs::create_directories(drm / "card0-DP-1");
    write_file(drm / "card10" / "device" / "vendor", "0x8086\n");
    write_file(drm / "card1" / "device" / "vendor", "0x8086\n");
    write_file(drm / "renderD128" / "device" / "vendor", "0x10de\n");
    return root;
}

TEST(GpuTest, NvidiaLibraryGivesDeviceZeroAndFreshReadings) {
    FakeNvml nvml;
    nvml.set();
    const auto before = nvml.counts();
    {
        // Declared outside the adapter's scope, so the readings outlive the adapter.
        std::unique_ptr<GpuReadings> readings;
        {
            const GpuDetection d = detect_gpu({FAKE_NVML_PATH, "/nonexistent"});
            ASSERT_TRUE(d.adapter) << d.error;
            EXPECT_EQ(d.adapter->vendor(), "Nvidia");
            EXPECT_EQ(d.adapter->model(), "NVIDIA GeForce RTX 3080");
            EXPECT_EQ(d.adapter->family(), "GeForceRTX");
            EXPECT_EQ(d.adapter->device_id(), 0x220610DEu);
            EXPECT_NE(d.adapter->debug().find("\"NVIDIA GeForce RTX 3080\""), std::string::npos);
            readings = d.adapter->readings();
        }
        // The readings keep the library loaded after the adapter is gone.
        EXPECT_EQ(nvml.counts().shutdowns, before.shutdowns);
        // 10ull << 30 is 10 GiB and 3ull << 30 is 3 GiB.
        EXPECT_EQ(readings->total_vram(), 10ull << 30);
        EXPECT_EQ(readings->vram_in_use(), 3ull << 30);
        EXPECT_EQ(readings->utilization(), 42u);
        EXPECT_EQ(readings->temperature(), 65000u);

        // With only the memory call failing, the memory figure drops to 0 while utilization still
        // reads 42, so each reading calls the library afresh.
        nvml.set("nvmlDeviceGetMemoryInfo");
        EXPECT_EQ(readings->total_vram(), 0u);
        EXPECT_EQ(readings->utilization(), 42u);
        // With handle lookup failing, every reading is expected to return 0.
        nvml.set("nvmlDeviceGetHandleByIndex_v2");  // the device has gone
        EXPECT_EQ(readings->vram_in_use(), 0u);
        EXPECT_EQ(readings->temperature(), 0u);
    }
    // One init and one shutdown across the whole block; the shutdown follows the destruction of
    // the readings.
    EXPECT_EQ(nvml.counts().inits, before.inits + 1);
    EXPECT_EQ(nvml.counts().shutdowns, before.shutdowns + 1);
}

TEST(GpuTest, AnyNvidiaFailureFallsBackToTheFirstDrmCard) {
    FakeNvml nvml;
    TempDir sysfs;
    drm_tree(sysfs.path());
    // Each step of NVML detection fails in turn, and the DRM card must still be found.
    const char* failures[] = {"nvmlInit_v2", "nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetName",
                              "nvmlDeviceGetBrand", "nvmlDeviceGetPciInfo_v3"};
    for (const char* failing : failures) {
        nvml.set(failing);
        const auto before = nvml.counts();
        const GpuDetection d = detect_gpu({FAKE_NVML_PATH, sysfs.path()});
        ASSERT_TRUE(d.adapter) << failing;
        EXPECT_EQ(d.adapter->vendor(), "AMD") << failing;
        EXPECT_EQ(d.adapter->device_id(), 0x73bfu);
        // A library that initialised is shut down again when its attempt fails.
        EXPECT_EQ(nvml.counts().shutdowns - before.shutdowns, nvml.counts().inits - before.inits) << failing;
    }
    // A library that cannot be loaded also falls back, and the readings then come straight from
    // card0's sysfs files.
    const GpuDetection absent = detect_gpu({"libno-such-nvml.so.1", sysfs.path()});
    ASSERT_TRUE(absent.adapter);
    const auto r = absent.adapter->readings();
    EXPECT_EQ(r->total_vram(), 17163091968u);
    EXPECT_EQ(r->vram_in_use(), 1073741824u);
    EXPECT_EQ(r->utilization(), 7u);
    EXPECT_EQ(r->temperature(), 51000u);
}

TEST(GpuTest, DrmCardsWithoutFiguresOrNoCardsAtAll) {
    TempDir sysfs;
    const fs::path drm = sysfs.path() / "class" / "drm";
    fs::create_directories(drm / "card0-HDMI-A-1");
    // A connector directory alone, or a sysfs root that doesn't exist, yields no adapter and the
    // message "No GPU found".
    EXPECT_EQ(detect_gpu({"libno-such-nvml.so.1", sysfs.path()}).error, "No GPU found");
    EXPECT_EQ(detect_gpu({"libno-such-nvml.so.1", sysfs.path() / "missing"}).error, "No GPU found");

    // A card that publishes no graphics memory (or none of it) is no answer: the fallback holds.
    write_file(drm / "card2" / "device" / "vendor", "0x8086\n");
    write_file(drm / "card2" / "device" / "device", "0x9a49\n");
    // A zero total and an unparsable total both count as no figure.
    write_file(drm / "card3" / "device" / "vendor", "0x1002\n");
    write_file(drm / "card3" / "device" / "mem_info_vram_total", "0\n");
    write_file(drm / "card4" / "device" / "vendor", "0x1002\n");
    write_file(drm / "card4" / "device" / "mem_info_vram_total", "lots\n");
    const GpuDetection d = detect_gpu({"libno-such-nvml.so.1", sysfs.path()});
    EXPECT_FALSE(d.adapter);
    EXPECT_EQ(d.error, "No GPU found");
}

// A hybrid machine: the card that publishes graphics memory counts, the largest where several do.
TEST(GpuTest, DrmCardWithTheMostGraphicsMemoryCounts) {
    struct Card {
        const char* name;
        const char* vendor;
        std::optional<std::uint64_t> vram;
    };
    // A card without a vendor file is passed over even when it has the most memory. Ties go to the
    // lower card number, so card3 beats card10, though "card10" sorts first as text.
    const struct {
        const char* machine;
        std::vector<Card> cards;
        const char* chosen;
    } cases[] = {
        {"integrated first", {{"card0", "0x8086", std::nullopt}, {"card1", "0x1002", 8ull << 30}}, "card1"},
        {"integrated last", {{"card0", "0x1002", 8ull << 30}, {"card1", "0x8086", std::nullopt}}, "card0"},
        {"the largest", {{"card0", "0x1002", 512ull << 20}, {"card1", "0x1002", 16ull << 30}, {"card2", "0x1002", 4ull << 30}},
         "card1"},
        {"equal figures, the lower number", {{"card3", "0x1002", 4ull << 30}, {"card10", "0x1002", 4ull << 30}}, "card3"},
        {"figures without a vendor", {{"card0", nullptr, 16ull << 30}, {"card1", "0x1002", 2ull << 30}}, "card1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine);
        TempDir sysfs;
        std::uint64_t expected = 0;
        for (const auto& card : c.cards) {
            const fs::path device = sysfs.path() / "class" / "drm" / card.name / "device";
            fs::create_directories(device);
            if (card.vendor) write_file(device / "vendor", std::string(card.vendor) + "\n");
            if (card.vram) write_file(device / "mem_info_vram_total", std::to_string(*card.vram) + "\n");
            // A chosen card without a memory file would expect 0; every chosen card here has one.
            if (std::string_view(card.name) == c.chosen) expected = card.vram.value_or(0);
        }
        const GpuDetection d = detect_gpu({"libno-such-nvml.so.1", sysfs.path()});
        ASSERT_TRUE(d.adapter) << d.error;
        EXPECT_EQ(d.adapter->family(), c.chosen);
        EXPECT_EQ(d.adapter->readings()->total_vram(), expected);
    }
}

TEST(GpuTest, BrandWords) {
    // Brand numbers 0 to 16 map to fixed words; 17 and -1, outside the table, give "Unknown".
    const std::pair<int, const char*> cases[] = {
        {0, "Unknown"}, {1, "Quadro"},      {2, "Tesla"},      {3, "NVS"},        {4, "GRID"},
        {5, "GeForce"}, {6, "Titan"},       {7, "VApps"},      {8, "VPC"},        {9, "VCS"},
        {10, "VWS"},    {11, "CloudGaming"}, {12, "QuadroRTX"}, {13, "NvidiaRTX"}, {14, "Nvidia"},
        {15, "GeForceRTX"}, {16, "TitanRTX"}, {17, "Unknown"},  {-1, "Unknown"},
    };
    for (const auto& [brand, word] : cases) EXPECT_EQ(nvidia_brand_word(brand), word) << brand;
}

}  // namespace
