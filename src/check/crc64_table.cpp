// Table-driven CRC64, slicing-by-4: after aligning the pointer, each step folds 4 bytes into the
// low half of the register through four independent lookups.
#include "check/crc_impl.h"
#include "check/crc_tables.h"
#include "core/common.h"

uint64_t crc64_table_update(const uint8_t *buf, size_t size, uint64_t c) {
    if (size >= 5) {
        while (reinterpret_cast<uintptr_t>(buf) & 3) {
            c = crc64_table[0][(c ^ *buf++) & 0xFF] ^ (c >> 8);
            --size;
        }
        const uint8_t *const limit = buf + (size & ~size_t{3});
        size &= 3;
        while (buf < limit) {
            const uint32_t x = static_cast<uint32_t>(c) ^ read32le(buf);
            buf += 4;
            c = crc64_table[3][x & 0xFF] ^ crc64_table[2][(x >> 8) & 0xFF] ^ (c >> 32) ^
                crc64_table[1][(x >> 16) & 0xFF] ^ crc64_table[0][x >> 24];
        }
    }
    while (size-- != 0)
        c = crc64_table[0][(c ^ *buf++) & 0xFF] ^ (c >> 8);
    return c;
}

uint64_t crc64_generic(const uint8_t *buf, size_t size, uint64_t crc) {
    return ~crc64_table_update(buf, size, ~crc);
}
