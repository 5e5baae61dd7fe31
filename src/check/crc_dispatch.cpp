// Chooses the CRC variants once at load time and exports the CRC functions.
#include "check/cpu_features.h"
#include "check/crc_impl.h"
#include "core/common.h"

crc32_fn crc32_impl = crc32_generic;
crc64_fn crc64_impl = crc64_generic;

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
