// Small helpers shared by the tests of the .xz metadata: fixture files, the little-endian 32-bit
// fields (mostly CRC32s) that the tests read, write or rebuild after damaging a byte, and the
// Index at the end of a one-Stream file.
#pragma once

#include "test_support.h"

#include <cstdint>

namespace xz_test {

using vuro_test::bytes;
using vuro_test::read_fixture;

inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The Index field of a one-Stream file, found through the footer's Backward Size.
inline bytes index_field_of(const bytes &file) {
    vuro_stream_flags footer{};
    EXPECT_EQ(vuro_stream_footer_decode(&footer, file.data() + file.size() - 12), VURO_OK);
    const size_t start = file.size() - 12 - footer.backward_size;
    return bytes(file.begin() + start, file.end() - 12);
}

// The decoded Index of a one-Stream file (nullptr when it does not decode); end it with
// vuro_index_end.
inline vuro_index *index_of_file(const bytes &file) {
    const bytes field = index_field_of(file);
    vuro_index *index = nullptr;
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0;
    EXPECT_EQ(
        vuro_index_buffer_decode(&index, &memlimit, nullptr, field.data(), &in_pos, field.size()),
        VURO_OK);
    return index;
}

} // namespace xz_test
