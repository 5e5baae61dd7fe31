// Bit prices for the LZMA encoder, in 1/16 bit, from a constant table.
#pragma once

#include "lzma/lzma_common.h"

#include <array>

constexpr uint32_t PRICE_SHIFT_BITS = 4;
constexpr uint32_t PRICE_TABLE_SIZE = RC_BIT_MODEL_TOTAL >> PRICE_SHIFT_BITS; // 128

// Entry k is the cost of a bit whose probability is about (16k + 8) / 2048: -log2 of it, in
// 1/16 bit, found by repeated squaring so that the table is exact integer arithmetic.
constexpr std::array<uint8_t, PRICE_TABLE_SIZE> make_price_table() {
    std::array<uint8_t, PRICE_TABLE_SIZE> table{};
    for (uint32_t k = 0; k < PRICE_TABLE_SIZE; ++k) {
        uint32_t w = (k << PRICE_SHIFT_BITS) + (1u << (PRICE_SHIFT_BITS - 1));
        uint32_t bits = 0;
        for (uint32_t j = 0; j < PRICE_SHIFT_BITS; ++j) {
            w *= w;
            bits <<= 1;
            while (w >= (uint32_t(1) << 16)) {
                w >>= 1;
                ++bits;
            }
        }
        table[k] = uint8_t((RC_BIT_MODEL_TOTAL_BITS << PRICE_SHIFT_BITS) - 15 - bits);
    }
    return table;
}

inline constexpr std::array<uint8_t, PRICE_TABLE_SIZE> price_table = make_price_table();

VURO_ALWAYS_INLINE uint32_t bit_price(uint32_t p, uint32_t bit) {
    return price_table[(p ^ ((0u - bit) & (RC_BIT_MODEL_TOTAL - 1))) >> PRICE_SHIFT_BITS];
}

VURO_ALWAYS_INLINE uint32_t bit_price_0(uint32_t p) {
    return price_table[p >> PRICE_SHIFT_BITS];
}

VURO_ALWAYS_INLINE uint32_t bit_price_1(uint32_t p) {
    return price_table[(p ^ (RC_BIT_MODEL_TOTAL - 1)) >> PRICE_SHIFT_BITS];
}

// Sum of the bit prices along the rce_tree walk of the n-bit symbol, from the leaf upwards.
VURO_ALWAYS_INLINE uint32_t tree_price(const probability *cells, uint32_t n, uint32_t symbol) {
    uint32_t price = 0;
    symbol += uint32_t(1) << n;
    do {
        const uint32_t bit = symbol & 1;
        symbol >>= 1;
        price += bit_price(cells[symbol], bit);
    } while (symbol != 1);
    return price;
}

// Sum of the bit prices along the rce_tree_reverse walk of the n-bit symbol.
VURO_ALWAYS_INLINE uint32_t tree_reverse_price(const probability *cells, uint32_t n,
                                               uint32_t symbol) {
    uint32_t price = 0;
    uint32_t index = 1;
    do {
        const uint32_t bit = symbol & 1;
        symbol >>= 1;
        price += bit_price(cells[index], bit);
        index = (index << 1) + bit;
    } while (--n != 0);
    return price;
}

VURO_ALWAYS_INLINE constexpr uint32_t direct_price(uint32_t n) {
    return n << PRICE_SHIFT_BITS;
}
