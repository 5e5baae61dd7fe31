// Table-driven CRC32, slicing-by-8: after aligning the pointer, each step reads 8 bytes and looks
// up each of them in its own table, so the 8 lookups are independent of each other.
#include "check/crc_impl.h"
#include "check/crc_tables.h"
#include "core/common.h"

uint32_t crc32_table_update(const uint8_t *buf, size_t size, uint32_t c) {
    if (size >= 9) {
        while (reinterpret_cast<uintptr_t>(buf) & 7) {
            c = crc32_table[0][(c ^ *buf++) & 0xFF] ^ (c >> 8);
            --size;
        }
        const uint8_t *const limit = buf + (size & ~size_t{7});
        size &= 7;
        while (buf < limit) {
            const uint32_t x = c ^ read32le(buf);
            const uint32_t y = read32le(buf + 4);
            buf += 8;
            c = crc32_table[7][x & 0xFF] ^ crc32_table[6][(x >> 8) & 0xFF] ^
                crc32_table[5][(x >> 16) & 0xFF] ^ crc32_table[4][x >> 24] ^
                crc32_table[3][y & 0xFF] ^ crc32_table[2][(y >> 8) & 0xFF] ^
                crc32_table[1][(y >> 16) & 0xFF] ^ crc32_table[0][y >> 24];
        }
    }
    while (size-- != 0)
        c = crc32_table[0][(c ^ *buf++) & 0xFF] ^ (c >> 8);
    return c;
}

uint32_t crc32_generic(const uint8_t *buf, size_t size, uint32_t crc) {
    return ~crc32_table_update(buf, size, ~crc);
}
