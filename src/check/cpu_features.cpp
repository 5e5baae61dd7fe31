// Queries of the processor features used by the CRC and SHA-256 variants.
#include "check/cpu_features.h"

#if defined(__aarch64__)
#include <sys/auxv.h>

bool cpu_has_arm_crc32() {
    return (getauxval(AT_HWCAP) & (1UL << 7)) != 0;
}
bool cpu_has_pmull() {
    return (getauxval(AT_HWCAP) & (1UL << 4)) != 0;
}
bool cpu_has_arm_sha2() {
    return (getauxval(AT_HWCAP) & (1UL << 6)) != 0;
}
#endif

#if defined(__x86_64__)
#include <cpuid.h>

namespace {

struct cpuid_regs {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

cpuid_regs cpuid(unsigned leaf) {
    cpuid_regs r;
    if (__get_cpuid_count(leaf, 0, &r.eax, &r.ebx, &r.ecx, &r.edx) == 0) r = cpuid_regs{};
    return r;
}

} // namespace

bool cpu_has_clmul() {
    const cpuid_regs r = cpuid(1);
    return (r.ecx & bit_PCLMUL) != 0 && (r.ecx & bit_SSE4_1) != 0;
}

bool cpu_has_vpclmul() {
    if (!cpu_has_clmul() || (cpuid(1).ecx & bit_OSXSAVE) == 0) return false;
    // The operating system must save the SSE and AVX register state on context switches.
    unsigned xcr0_lo, xcr0_hi;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6) != 6) return false;
    const cpuid_regs r = cpuid(7);
    return (r.ebx & bit_AVX2) != 0 && (r.ecx & bit_VPCLMULQDQ) != 0;
}

bool cpu_has_sha_ni() {
    const cpuid_regs r1 = cpuid(1);
    return (cpuid(7).ebx & bit_SHA) != 0 && (r1.ecx & bit_SSSE3) != 0 && (r1.ecx & bit_SSE4_1) != 0;
}
#endif
