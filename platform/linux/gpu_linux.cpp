/*
 * Finds one graphics adapter and gives live readings for it. detect_gpu first loads the NVIDIA
 * management library with dlopen, binds the functions it needs and describes device 0; if any of
 * that fails, it scans the sysfs DRM cards and picks the one publishing the most graphics memory.
 * Each adapter hands out reading objects. The NVIDIA ones share the loaded library through a
 * shared_ptr, so it stays initialised until the adapter and all its readings are gone, while the
 * DRM ones keep only the device folder and read its files on every call.
 */
#include "platform/gpu.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tessary::platform {

namespace fs = std::filesystem;

GpuReadings::~GpuReadings() = default;
GpuAdapter::~GpuAdapter() = default;

// Negative numbers and numbers past the end of the table give "Unknown".
std::string nvidia_brand_word(int brand) {
    // The management library's brand numbers; 11 is both cloud gaming and its older name vGaming.
    static constexpr std::array<std::string_view, 17> words = {
        "Unknown", "Quadro", "Tesla",       "NVS",         "GRID",      "GeForce",   "Titan",      "VApps",   "VPC",
        "VCS",     "VWS",    "CloudGaming", "QuadroRTX",   "NvidiaRTX", "Nvidia",    "GeForceRTX", "TitanRTX",
    };
    if (brand < 0 || static_cast<std::size_t>(brand) >= words.size()) return "Unknown";
    return std::string(words[static_cast<std::size_t>(brand)]);
}

namespace {

// Wraps text in double quotes and backslash-escapes only quotes and backslashes: a"b becomes
// "a\"b".
std::string debug_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The management library's ABI, as far as it is used here.
namespace nvml {
using Return = int;
constexpr Return success = 0;
using Device = struct DeviceOpaque*;
// The library fills this through a pointer, so the order and size of its fields decide where each
// value lands.
struct PciInfo {
    char bus_id_legacy[16];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pci_device_id;
    unsigned int pci_sub_system_id;
    char bus_id[32];
};
struct Memory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};
struct Utilization {
    unsigned int gpu;
    unsigned int memory;
};
constexpr unsigned int name_buffer_size = 96;
constexpr int temperature_sensor_gpu = 0;
}  // namespace nvml

// The loaded and initialised library; shut down and unloaded with its last holder.
class NvmlLibrary {
public:
    static std::shared_ptr<NvmlLibrary> load(const std::string& name) {
        // RTLD_NOW resolves the library's symbols at load, so a broken library fails here rather
        // than on a later call; RTLD_LOCAL keeps its symbols from serving objects loaded later.
        void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return nullptr;
        // Owned by the shared_ptr at once, so the early return below runs the destructor, which
        // closes the handle and, with initialised_ still false, calls no shutdown.
        std::shared_ptr<NvmlLibrary> lib(new NvmlLibrary(handle));
        if (!lib->resolve() || lib->init_() != nvml::success) return nullptr;
        lib->initialised_ = true;
        return lib;
    }

    ~NvmlLibrary() {
        if (initialised_) shutdown_();
        ::dlclose(handle_);
    }
    NvmlLibrary(const NvmlLibrary&) = delete;
    NvmlLibrary& operator=(const NvmlLibrary&) = delete;

    // Device 0, asked for anew before every query.
    std::optional<nvml::Device> device() const {
        nvml::Device d = nullptr;
        if (get_handle_by_index_(0, &d) != nvml::success) return std::nullopt;
        return d;
    }

    // load returns an object only when resolve() has set every one of these, so callers use them
    // without null checks.
    nvml::Return (*init_)() = nullptr;
    nvml::Return (*shutdown_)() = nullptr;
    nvml::Return (*get_handle_by_index_)(unsigned int, nvml::Device*) = nullptr;
    nvml::Return (*get_name_)(nvml::Device, char*, unsigned int) = nullptr;
    nvml::Return (*get_brand_)(nvml::Device, int*) = nullptr;
    nvml::Return (*get_pci_info_)(nvml::Device, nvml::PciInfo*) = nullptr;
    nvml::Return (*get_memory_info_)(nvml::Device, nvml::Memory*) = nullptr;
    nvml::Return (*get_utilization_)(nvml::Device, nvml::Utilization*) = nullptr;
    nvml::Return (*get_temperature_)(nvml::Device, int, unsigned int*) = nullptr;

private:
    explicit NvmlLibrary(void* handle) : handle_(handle) {}

    template <typename F>
    bool bind(F& fn, const char* symbol) {
        fn = reinterpret_cast<F>(::dlsym(handle_, symbol));
        return fn != nullptr;
    }

    bool resolve() {
        // && stops at the first missing symbol, and load then gives up on the library.
        return bind(init_, "nvmlInit_v2") && bind(shutdown_, "nvmlShutdown") &&
               bind(get_handle_by_index_, "nvmlDeviceGetHandleByIndex_v2") && bind(get_name_, "nvmlDeviceGetName") &&
               bind(get_brand_, "nvmlDeviceGetBrand") && bind(get_pci_info_, "nvmlDeviceGetPciInfo_v3") &&
               bind(get_memory_info_, "nvmlDeviceGetMemoryInfo") &&
               bind(get_utilization_, "nvmlDeviceGetUtilizationRates") &&
               bind(get_temperature_, "nvmlDeviceGetTemperature");
    }

    void* handle_;
    bool initialised_ = false;
};

class NvidiaReadings final : public GpuReadings {
public:
    // Holds its own reference to the library, so readings stay usable after their adapter is
    // destroyed.
    explicit NvidiaReadings(std::shared_ptr<NvmlLibrary> nvml) : nvml_(std::move(nvml)) {}

    std::uint64_t total_vram() const override {
        // Each call makes a fresh memory query; a failed query gives 0.
        const auto m = memory();
        return m ? m->total : 0;
    }
    std::uint64_t vram_in_use() const override {
        const auto m = memory();
        return m ? m->used : 0;
    }
    std::uint32_t utilization() const override {
        const auto d = nvml_->device();
        nvml::Utilization u{};
        if (!d || nvml_->get_utilization_(*d, &u) != nvml::success) return 0;
        // Only the GPU share is returned; the memory share in u.memory is not used.
        return u.gpu;
    }
    std::uint32_t temperature() const override {
        const auto d = nvml_->device();
        unsigned int t = 0;
        // Degrees from the GPU sensor become thousandths: 65 gives 65000.
        if (!d || nvml_->get_temperature_(*d, nvml::temperature_sensor_gpu, &t) != nvml::success) return 0;
        return static_cast<std::uint32_t>(t) * 1000u;  // wraps as 32-bit arithmetic does
    }

private:
    std::optional<nvml::Memory> memory() const {
        const auto d = nvml_->device();
        nvml::Memory m{};
        if (!d || nvml_->get_memory_info_(*d, &m) != nvml::success) return std::nullopt;
        return m;
    }

    std::shared_ptr<NvmlLibrary> nvml_;
};

class NvidiaGpu final : public GpuAdapter {
public:
    NvidiaGpu(std::shared_ptr<NvmlLibrary> nvml, std::string model, std::string family, std::uint32_t device_id)
        : nvml_(std::move(nvml)), model_(std::move(model)), family_(std::move(family)), device_id_(device_id) {}

    std::string debug() const override {
        return "NvidiaGpu { nvml: Nvml, vendor: " + debug_text(vendor()) + ", model: " + debug_text(model_) +
               ", family: " + debug_text(family_) + ", device_id: " + std::to_string(device_id_) + " }";
    }
    std::string vendor() const override { return "Nvidia"; }
    std::string model() const override { return model_; }
    std::string family() const override { return family_; }
    std::uint32_t device_id() const override { return device_id_; }
    std::unique_ptr<GpuReadings> readings() const override { return std::make_unique<NvidiaReadings>(nvml_); }

private:
    std::shared_ptr<NvmlLibrary> nvml_;
    std::string model_;
    std::string family_;
    std::uint32_t device_id_;
};

// Every query must succeed; on any failure the last reference to the library is dropped here, so
// it is shut down and unloaded before the DRM scan runs.
std::unique_ptr<GpuAdapter> detect_nvidia(const std::string& library) {
    auto nvml = NvmlLibrary::load(library);
    if (!nvml) return nullptr;
    const auto d = nvml->device();
    if (!d) return nullptr;
    std::array<char, nvml::name_buffer_size> name{};
    int brand = 0;
    nvml::PciInfo pci{};
    if (nvml->get_name_(*d, name.data(), name.size()) != nvml::success) return nullptr;
    if (nvml->get_brand_(*d, &brand) != nvml::success) return nullptr;
    if (nvml->get_pci_info_(*d, &pci) != nvml::success) return nullptr;
    // Puts a terminator in the last byte, so the string built below ends within the buffer even
    // when the library filled all of it.
    name.back() = '\0';
    return std::make_unique<NvidiaGpu>(std::move(nvml), std::string(name.data()), nvidia_brand_word(brand),
                                       pci.pci_device_id);
}

// DRM cards under sysfs.

std::optional<std::string> read_line(const fs::path& file) {
    // Only the first line counts, with trailing spaces, tabs and carriage returns removed; a
    // missing or empty file gives none.
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    return line;
}

template <typename T>
std::optional<T> read_number(const fs::path& file, int base = 10) {
    const auto line = read_line(file);
    if (!line) return std::nullopt;
    std::string_view text = *line;
    // In base 16 a leading 0x or 0X is dropped: "0x10de" parses to 4318.
    if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole remaining text must be digits, so empty text, a sign or a trailing unit makes the
    // read fail.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Three vendor ids have names; any other is written in lowercase hex after "0x", so 0x1af4 gives
// "0x1af4".
std::string vendor_name(std::uint32_t id) {
    switch (id) {
        case 0x10de: return "Nvidia";
        case 0x1002: return "AMD";
        case 0x8086: return "Intel";
        default: {
            std::array<char, 16> hex{};
            const auto end = std::to_chars(hex.data(), hex.data() + hex.size(), id, 16).ptr;
            return "0x" + std::string(hex.data(), end);
        }
    }
}

class DrmReadings final : public GpuReadings {
public:
    explicit DrmReadings(fs::path device) : device_(std::move(device)) {}

    // Each reading opens its sysfs file again on every call; a missing or unparsable file gives 0.
    std::uint64_t total_vram() const override {
        return read_number<std::uint64_t>(device_ / "mem_info_vram_total").value_or(0);
    }
    std::uint64_t vram_in_use() const override {
        return read_number<std::uint64_t>(device_ / "mem_info_vram_used").value_or(0);
    }
    std::uint32_t utilization() const override {
        return read_number<std::uint32_t>(device_ / "gpu_busy_percent").value_or(0);
    }
    // The first hwmon sensor, already in thousandths of a degree.
    std::uint32_t temperature() const override {
        std::error_code ec;
        std::vector<fs::path> sensors;
        // A missing hwmon folder sets ec, ends the loop with no sensors and so gives 0.
        for (fs::directory_iterator it(device_ / "hwmon", ec), end; !ec && it != end; it.increment(ec))
            sensors.push_back(it->path());
        // Directory order is unspecified; sorting by path makes the same sensor come first on
        // every call.
        std::sort(sensors.begin(), sensors.end());
        for (const auto& s : sensors)
            if (const auto t = read_number<std::uint32_t>(s / "temp1_input")) return *t;
        return 0;
    }

private:
    fs::path device_;
};

class DrmGpu final : public GpuAdapter {
public:
    // Model is the driver's name and family the card's folder name, such as card1; the vendor id
    // is turned into a name once here.
    DrmGpu(fs::path device, std::string card, std::string driver, std::uint32_t vendor_id, std::uint32_t device_id)
        : device_(std::move(device)), card_(std::move(card)), driver_(std::move(driver)),
          vendor_(vendor_name(vendor_id)), device_id_(device_id) {}

    std::string debug() const override {
        return "DrmGpu { device: " + debug_text(device_.native()) + ", vendor: " + debug_text(vendor_) +
               ", model: " + debug_text(driver_) + ", family: " + debug_text(card_) +
               ", device_id: " + std::to_string(device_id_) + " }";
    }
    std::string vendor() const override { return vendor_; }
    std::string model() const override { return driver_; }
    std::string family() const override { return card_; }
    std::uint32_t device_id() const override { return device_id_; }
    std::unique_ptr<GpuReadings> readings() const override { return std::make_unique<DrmReadings>(device_); }

private:
    fs::path device_;
    std::string card_;
    std::string driver_;
    std::string vendor_;
    std::uint32_t device_id_;
};

// "card<N>" -> N; connectors such as "card0-DP-1" are no cards.
std::optional<unsigned> card_number(std::string_view name) {
    // Exactly "card" has no number, and from_chars must consume the rest, so "card0-DP-1" fails at
    // the dash while "card12" gives 12.
    if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(name.data() + 4, name.data() + name.size(), n);
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return n;
}

std::unique_ptr<GpuAdapter> detect_drm(const fs::path& sysfs_root) {
    std::vector<std::pair<unsigned, fs::path>> cards;
    std::error_code ec;
    for (fs::directory_iterator it(sysfs_root / "class" / "drm", ec), end; !ec && it != end; it.increment(ec))
        if (const auto n = card_number(it->path().filename().native())) cards.emplace_back(*n, it->path());
    // Pairs sort by card number first, so card2 comes before card10 whatever order the folder
    // lists them in.
    std::sort(cards.begin(), cards.end());
    // On a hybrid machine the integrated card often publishes no graphics memory figures: the
    // card with the most graphics memory counts, the lowest number among equals.
    const fs::path* chosen = nullptr;
    std::uint32_t chosen_vendor = 0;
    std::uint64_t most = 0;
    for (const auto& [n, card] : cards) {
        const auto vendor = read_number<std::uint32_t>(card / "device" / "vendor", 16);
        const auto total = read_number<std::uint64_t>(card / "device" / "mem_info_vram_total");
        // A total must be strictly above the best so far, so a total of 0 never wins and among
        // equals the lower-numbered card stays. Example: card0 with no total, card1 and card2 with
        // 4 GiB each gives card1.
        if (!vendor || !total || *total <= most) continue;
        chosen = &card;
        chosen_vendor = *vendor;
        most = *total;
    }
    if (!chosen) return nullptr;
    const fs::path device = *chosen / "device";
    const auto device_id = read_number<std::uint32_t>(device / "device", 16).value_or(0);
    std::error_code link_ec;
    // The file name of the driver link's target becomes the model; a link that cannot be read
    // gives an empty path and so an empty name.
    const std::string driver = fs::read_symlink(device / "driver", link_ec).filename().native();
    return std::make_unique<DrmGpu>(device, chosen->filename().native(), driver, chosen_vendor, device_id);
}

}  // namespace

GpuDetection detect_gpu(const GpuSources& sources) {
    // The DRM scan runs only when NVIDIA detection has failed; a success leaves error empty.
    if (auto nvidia = detect_nvidia(sources.nvml_library)) return {std::move(nvidia), {}};
    if (auto drm = detect_drm(sources.sysfs_root)) return {std::move(drm), {}};
    return {nullptr, "No GPU found"};
}

}  // namespace tessary::platform
