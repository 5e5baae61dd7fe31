// Lookup tables of the two reflected CRCs used by the .xz format: eight 256-entry tables for
// CRC32 (slicing-by-8) and four for CRC64 (slicing-by-4). Table 0 is the plain byte table, so
// other code may also use crc32_table[0] as a cheap, well-mixed byte hash.
#pragma once

#include <cstdint>

// Reflected CRC32 polynomial (IEEE 802.3) and reflected CRC64 polynomial (ECMA-182).
inline constexpr uint32_t crc32_poly = 0xEDB88320;
inline constexpr uint64_t crc64_poly = 0xC96C5795D7870F42;

extern const uint32_t crc32_table[8][256] __attribute__((visibility("hidden")));
extern const uint64_t crc64_table[4][256] __attribute__((visibility("hidden")));
