// Chooses the CRC variants once at load time and exports the CRC functions.
#include "check/crc_impl.h"
#include "core/common.h"

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#endif

crc32_fn crc32_impl = crc32_generic;
crc64_fn crc64_impl = crc64_generic;

#if defined(__aarch64__)
// Bits of the AT_HWCAP word (16) in the auxiliary vector.
bool cpu_has_arm_crc32() {
    return (getauxval(AT_HWCAP) & (1UL << 7)) != 0;
}
bool cpu_has_pmull() {
    return (getauxval(AT_HWCAP) & (1UL << 4)) != 0;
}
#endif

#if defined(__x86_64__)
bool cpu_has_clmul() {
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
}

bool cpu_has_vpclmul() {
    unsigned eax, ebx, ecx, edx;
    if (!cpu_has_clmul() || __get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0)
        return false;
    // The operating system must save the SSE and AVX register state on context switches.
    unsigned xcr0_lo, xcr0_hi;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6) != 6) return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX2) != 0 && (ecx & bit_VPCLMULQDQ) != 0;
}
#endif

namespace {

// Runs before any exported function can be called; the pointers are not written anywhere else.
__attribute__((constructor)) void crc_select() {
#if defined(__aarch64__)
    if (cpu_has_arm_crc32()) crc32_impl = crc32_arm64;
    if (cpu_has_pmull()) crc64_impl = crc64_pmull;
#elif defined(__x86_64__)
    if (cpu_has_vpclmul()) {
        crc32_impl = crc32_vpclmul;
        crc64_impl = crc64_vpclmul;
    } else if (cpu_has_clmul()) {
        crc32_impl = crc32_clmul;
        crc64_impl = crc64_clmul;
    }
#endif
}

} // namespace

extern "C" VURO_API uint32_t vuro_crc32(const uint8_t *buf, size_t size, uint32_t crc) {
    return crc32_impl(buf, size, crc);
}

extern "C" VURO_API uint64_t vuro_crc64(const uint8_t *buf, size_t size, uint64_t crc) {
    return crc64_impl(buf, size, crc);
}
