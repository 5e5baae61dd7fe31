// Constants of CRC folding by carry-less multiplication, shared by the x86-64 (PCLMULQDQ) and
// 64-bit ARM (PMULL) variants.
//
// A 16-byte block loaded little-endian holds the message bits in the order the reflected CRC
// reads them: bit i of the 128-bit register is the coefficient of x^(127-i). Its low 64-bit half
// H carries the high-degree terms, so the block is H*x^64 + L. Moving the block N bits further
// along the message (multiplying by x^N) keeps the CRC when it is replaced by
//     H * (x^(N+64) mod P)  +  L * (x^N mod P),
// which fits in 128 bits again. The constants are stored bit-reflected in the low W bits of a
// 64-bit operand, and the carry-less product of two reflected operands comes out shifted by
// 65-W positions; the exponents below absorb that shift. The folded register stays congruent to
// the data seen so far, so its 16 bytes, run through the table CRC from a zero register, give
// the CRC of all that data.
#pragma once

#include "check/crc_tables.h"

#include <cstddef>
#include <cstdint>

template <typename T> constexpr T crc_poly_of();
template <> constexpr uint32_t crc_poly_of<uint32_t>() {
    return crc32_poly;
}
template <> constexpr uint64_t crc_poly_of<uint64_t>() {
    return crc64_poly;
}

// x^n mod P, bit-reflected in W bits (bit j is the coefficient of x^(W-1-j)).
template <typename T> constexpr uint64_t crc_xpow(unsigned n) {
    constexpr unsigned width = sizeof(T) * 8;
    T r = T{1} << (width - 1);
    while (n-- != 0)
        r = (r & 1) ? static_cast<T>((r >> 1) ^ crc_poly_of<T>()) : static_cast<T>(r >> 1);
    return r;
}

// Multipliers for the low (high-degree) and high halves of a block moved `distance` bits on.
template <typename T> struct crc_fold_constants {
    static constexpr unsigned width = sizeof(T) * 8;
    static constexpr uint64_t lo_half(unsigned distance) {
        return crc_xpow<T>(distance + width - 1);
    }
    static constexpr uint64_t hi_half(unsigned distance) {
        return crc_xpow<T>(distance + width - 65);
    }
};

// Size below which the table variant is faster than setting up the folds; the folding loops
// also need at least four blocks to start.
inline constexpr size_t crc_fold_min_size = 64;
