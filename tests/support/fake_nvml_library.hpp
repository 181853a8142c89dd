#pragma once
// Holds the stand-in NVIDIA management library open, so its settings and counts outlive each
// detection's own load and unload. FAKE_NVML_PATH is the library's path, set by the build.
#include "fake_nvml.h"

#include <dlfcn.h>

#include <stdexcept>

namespace tessary::testing {

class FakeNvmlLibrary {
public:
    FakeNvmlLibrary() : handle_(::dlopen(FAKE_NVML_PATH, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) throw std::runtime_error(::dlerror());
        configure_ = reinterpret_cast<fake_nvml_configure_fn>(::dlsym(handle_, "fake_nvml_configure"));
        counts_ = reinterpret_cast<fake_nvml_counts_fn>(::dlsym(handle_, "fake_nvml_counts"));
    }
    ~FakeNvmlLibrary() { ::dlclose(handle_); }
    FakeNvmlLibrary(const FakeNvmlLibrary&) = delete;
    FakeNvmlLibrary& operator=(const FakeNvmlLibrary&) = delete;

    static constexpr const char* path = FAKE_NVML_PATH;

    // An RTX 3080 with 10 GiB of which 3 GiB in use, 42 % busy at 65 degrees; `failing_call` errs.
    void set(const char* failing_call = nullptr) {
        const FakeNvmlConfig c{failing_call, "NVIDIA GeForce RTX 3080", 15, 0x220610DE, 10ull << 30, 3ull << 30, 42, 65};
        configure_(&c);
    }
    FakeNvmlCounts counts() const { return counts_(); }

private:
    void* handle_;
    fake_nvml_configure_fn configure_;
    fake_nvml_counts_fn counts_;
};

}  // namespace tessary::testing
