// Hashes of the match finders. Two, three and four bytes are mixed through the CRC32 byte table,
// whose entries are well spread; the layout of the heads array is fixed: the 2-byte region,
// then (for four-byte finders) the 3-byte region, then the main hash.
#pragma once

#include "check/crc_tables.h"

#include <cstdint>

constexpr uint32_t HASH_2_SIZE = uint32_t(1) << 10;
constexpr uint32_t HASH_3_SIZE = uint32_t(1) << 16;
constexpr uint32_t HASH_2_MASK = HASH_2_SIZE - 1;
constexpr uint32_t HASH_3_MASK = HASH_3_SIZE - 1;

// Offsets of the 3-byte region and of the main hash inside heads.
constexpr uint32_t HASH_3_OFFSET = HASH_2_SIZE;
constexpr uint32_t HASH_MAIN_OFFSET_3 = HASH_2_SIZE;               // hc3, bt3
constexpr uint32_t HASH_MAIN_OFFSET_4 = HASH_2_SIZE + HASH_3_SIZE; // hc4, bt4

// The main hash of bt2 is the two bytes themselves.
constexpr uint32_t HASH_BT2_SIZE = uint32_t(1) << 16;

struct hash_values {
    uint32_t h2;    // 2-byte hash
    uint32_t h3;    // 3-byte hash (four-byte finders only)
    uint32_t hmain; // main hash, already masked
};

// Three-byte finders: the 2-byte hash and the main hash of three bytes.
inline hash_values hash_3(const uint8_t *cur, uint32_t head_mask) {
    const uint32_t t = crc32_table[0][cur[0]] ^ cur[1];
    hash_values h;
    h.h2 = t & HASH_2_MASK;
    h.h3 = 0;
    h.hmain = (t ^ (uint32_t(cur[2]) << 8)) & head_mask;
    return h;
}

// Four-byte finders: 2-byte, 3-byte and main hash of four bytes.
inline hash_values hash_4(const uint8_t *cur, uint32_t head_mask) {
    const uint32_t t = crc32_table[0][cur[0]] ^ cur[1];
    const uint32_t t3 = t ^ (uint32_t(cur[2]) << 8);
    hash_values h;
    h.h2 = t & HASH_2_MASK;
    h.h3 = t3 & HASH_3_MASK;
    h.hmain = (t3 ^ (crc32_table[0][cur[3]] << 5)) & head_mask;
    return h;
}

inline uint32_t hash_bt2(const uint8_t *cur) {
    return cur[0] | (uint32_t(cur[1]) << 8);
}
