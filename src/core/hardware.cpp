// Physical memory and usable processors of the calling process.
#include "common.h"

#include <sched.h>
#include <unistd.h>

extern "C" VURO_API uint64_t vuro_physmem(void) {
    const long page_size = sysconf(_SC_PAGESIZE);
    const long pages = sysconf(_SC_PHYS_PAGES);
    if (page_size == -1 || pages == -1) return 0;
    return static_cast<uint64_t>(page_size) * static_cast<uint64_t>(pages);
}

extern "C" VURO_API uint32_t vuro_cputhreads(void) {
    // 128 bytes of CPU set: room for 1024 processors.
    unsigned char set_bytes[128];
    std::memset(set_bytes, 0, sizeof(set_bytes));
    auto *set = reinterpret_cast<cpu_set_t *>(set_bytes);
    if (sched_getaffinity(0, sizeof(set_bytes), set) != 0) return 0;
    return static_cast<uint32_t>(CPU_COUNT_S(sizeof(set_bytes), set));
}
