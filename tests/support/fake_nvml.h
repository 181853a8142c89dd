/* A stand-in for the NVIDIA management library, loaded by the GPU tests through dlopen.
   The test sets the answers through fake_nvml_configure (found with dlsym on the same handle). */
#ifndef TESSARY_FAKE_NVML_H
#define TESSARY_FAKE_NVML_H

#ifdef __cplusplus
extern "C" {
#endif

struct FakeNvmlConfig {
    const char* failing_call; /* an entry point's name that answers an error, or NULL */
    const char* name;
    int brand;
    unsigned int pci_device_id;
    unsigned long long total;
    unsigned long long used;
    unsigned int utilization;
    unsigned int temperature;
};

struct FakeNvmlCounts {
    int inits;
    int shutdowns;
};

typedef void (*fake_nvml_configure_fn)(const struct FakeNvmlConfig*);
typedef struct FakeNvmlCounts (*fake_nvml_counts_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
