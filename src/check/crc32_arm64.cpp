// CRC32 with the ARMv8 CRC32 instructions, which use the same reflected polynomial as the
// tables: align the pointer to 8 bytes, then one doubleword instruction per 8 bytes. Only called
// after AT_HWCAP has reported the instructions.
#if defined(__aarch64__)

#include "check/crc_impl.h"
#include "core/common.h"

#include <arm_acle.h>

uint32_t __attribute__((target("+crc")))
crc32_arm64(const uint8_t *buf, size_t size, uint32_t crc) {
    crc = ~crc;
    if (size < 8) {
        while (size-- != 0)
            crc = __crc32b(crc, *buf++);
        return ~crc;
    }

    const uintptr_t align = -reinterpret_cast<uintptr_t>(buf);
    if (align & 1) crc = __crc32b(crc, *buf++);
    if (align & 2) {
        uint16_t half;
        std::memcpy(&half, buf, 2);
        crc = __crc32h(crc, half);
        buf += 2;
    }
    if (align & 4) {
        crc = __crc32w(crc, read32le(buf));
        buf += 4;
    }
    size -= align & 7;

    const uint8_t *const limit = buf + (size & ~size_t{7});
    while (buf < limit) {
        crc = __crc32d(crc, read64le(buf));
        buf += 8;
    }

    if (size & 4) {
        crc = __crc32w(crc, read32le(buf));
        buf += 4;
    }
    if (size & 2) {
        uint16_t half;
        std::memcpy(&half, buf, 2);
        crc = __crc32h(crc, half);
        buf += 2;
    }
    if (size & 1) crc = __crc32b(crc, *buf);
    return ~crc;
}

#endif
