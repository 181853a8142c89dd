/*
 * Answers a few NVIDIA management library entry points from one static configuration that
 * fake_nvml_configure copies in. Each device call fails if its own name equals failing_call or if
 * it is not given the single handle, and otherwise fills its outputs from the configuration.
 * Successful init and shutdown calls are counted for fake_nvml_counts.
 */
#include "fake_nvml.h"

#include <string.h>

/* The only two results any entry point returns. */
#define OK 0
#define ERROR_UNKNOWN 999

typedef struct {
    char busIdLegacy[16];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pciDeviceId;
    unsigned int pciSubSystemId;
    char busId[32];
} PciInfo;

typedef struct {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
} Memory;

typedef struct {
    unsigned int gpu;
    unsigned int memory;
} Utilization;

/* The config points at name_copy and failing_copy, so the caller's strings need not outlive the
   configure call; longer strings are cut to 255 and 63 characters, and the last zero byte of each
   buffer is never overwritten. */
static struct FakeNvmlConfig config;
static char name_copy[256];
static char failing_copy[64];
static struct FakeNvmlCounts counts;
/* Its address is the one handle nvmlDeviceGetHandleByIndex_v2 hands out and the device calls
   accept. */
static int device_token;

void fake_nvml_configure(const struct FakeNvmlConfig* c) {
    config = *c;
    strncpy(name_copy, c->name ? c->name : "", sizeof name_copy - 1);
    config.name = name_copy;
    strncpy(failing_copy, c->failing_call ? c->failing_call : "", sizeof failing_copy - 1);
    config.failing_call = failing_copy;
}

struct FakeNvmlCounts fake_nvml_counts(void) { return counts; }

static int fails(const char* call) { return strcmp(config.failing_call, call) == 0; }

int nvmlInit_v2(void) {
    if (fails("nvmlInit_v2")) return ERROR_UNKNOWN;
    ++counts.inits;
    return OK;
}

int nvmlShutdown(void) {
    ++counts.shutdowns;
    return OK;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
    if (fails("nvmlDeviceGetHandleByIndex_v2") || index != 0) return ERROR_UNKNOWN;
    *device = &device_token;
    return OK;
}

/* The name is cut to length - 1 bytes and always terminated: with length 8 and the name "NVIDIA
   GeForce RTX 3080", the caller gets "NVIDIA ". */
int nvmlDeviceGetName(void* device, char* name, unsigned int length) {
    if (fails("nvmlDeviceGetName") || device != &device_token || length == 0) return ERROR_UNKNOWN;
    strncpy(name, config.name, length - 1);
    name[length - 1] = '\0';
    return OK;
}

int nvmlDeviceGetBrand(void* device, int* brand) {
    if (fails("nvmlDeviceGetBrand") || device != &device_token) return ERROR_UNKNOWN;
    *brand = config.brand;
    return OK;
}

int nvmlDeviceGetPciInfo_v3(void* device, PciInfo* pci) {
    if (fails("nvmlDeviceGetPciInfo_v3") || device != &device_token) return ERROR_UNKNOWN;
    memset(pci, 0, sizeof *pci);
    pci->pciDeviceId = config.pci_device_id;
    return OK;
}

int nvmlDeviceGetMemoryInfo(void* device, Memory* memory) {
    if (fails("nvmlDeviceGetMemoryInfo") || device != &device_token) return ERROR_UNKNOWN;
    memory->total = config.total;
    memory->used = config.used;
    /* Free memory is derived from the other two: total 10 GiB and used 3 GiB give 7 GiB. */
    memory->free = config.total - config.used;
    return OK;
}

int nvmlDeviceGetUtilizationRates(void* device, Utilization* u) {
    if (fails("nvmlDeviceGetUtilizationRates") || device != &device_token) return ERROR_UNKNOWN;
    u->gpu = config.utilization;
    u->memory = 0;
    return OK;
}

int nvmlDeviceGetTemperature(void* device, int sensor, unsigned int* temperature) {
    if (fails("nvmlDeviceGetTemperature") || device != &device_token || sensor != 0) return ERROR_UNKNOWN;
    *temperature = config.temperature;
    return OK;
}
