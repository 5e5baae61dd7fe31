// Small helpers shared by the tests of the .xz metadata: fixture files and the little-endian
// 32-bit fields (mostly CRC32s) that the tests read, write or rebuild after damaging a byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace xz_test {

using bytes = std::vector<uint8_t>;

inline bytes read_fixture(const std::string &name) {
    std::ifstream f(std::string(VURO_FIXTURES_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace xz_test
