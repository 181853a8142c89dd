#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tessary::platform {

// Live readings of an adapter; each reads afresh and gives 0 when the read fails.
class GpuReadings {
public:
    virtual ~GpuReadings();
    virtual std::uint64_t total_vram() const = 0;   // bytes
    virtual std::uint64_t vram_in_use() const = 0;  // bytes
    virtual std::uint32_t utilization() const = 0;  // percent
    virtual std::uint32_t temperature() const = 0;  // degrees Celsius times 1000
};

class GpuAdapter {
public:
    virtual ~GpuAdapter();
    virtual std::string debug() const = 0;
    virtual std::string vendor() const = 0;
    virtual std::string model() const = 0;
    virtual std::string family() const = 0;
    virtual std::uint32_t device_id() const = 0;
    virtual std::unique_ptr<GpuReadings> readings() const = 0;
};

// Where detection looks: the NVIDIA management library's name for dlopen, and the sysfs root
// whose class/drm/card*/device folders are read when that library fails.
struct GpuSources {
    std::string nvml_library = "libnvidia-ml.so.1";
    std::filesystem::path sysfs_root = "/sys";
};

struct GpuDetection {
    std::unique_ptr<GpuAdapter> adapter;  // none on failure
    std::string error;                    // "No GPU found" when no adapter exists
};

// NVIDIA device 0 through the management library, else the DRM card that publishes the most
// graphics memory (mem_info_vram_total); cards without that figure are never chosen.
GpuDetection detect_gpu(const GpuSources& sources);

// The brand word of an NVIDIA brand number.
std::string nvidia_brand_word(int brand);

}  // namespace tessary::platform
