// The compact encodings of vuro_options_lzma: the lc/lp/pb byte, the 5-byte LZMA1 properties and
// the 1-byte LZMA2 dictionary-size properties. The registry entry points (lzma1_props_encode,
// lzma1_props_decode, lzma2_props_encode, lzma2_props_decode, lzma2_block_size) are declared in
// core/filter_coders.h.
#pragma once

#include "core/common.h"
#include "core/filter_coders.h"

// Largest valid lc/lp/pb byte: lc 0, lp 4, pb 4.
constexpr uint8_t LCLPPB_BYTE_MAX = (4 * 5 + 4) * 9 + 0;

// True when lc, lp or pb are out of range; otherwise writes (pb * 5 + lp) * 9 + lc to *byte.
bool lclppb_encode(const vuro_options_lzma *options, uint8_t *byte);

// True when the byte is invalid. The three fields are written before the sum check, so a byte
// with lc + lp > 4 still leaves its values in the record.
bool lclppb_decode(vuro_options_lzma *options, uint8_t byte);

// True when lc, lp and pb are all within their limits (lc + lp included).
inline bool lclppb_is_valid(const vuro_options_lzma *options) {
    return options->lc <= VURO_LC_MAX && options->lp <= VURO_LP_MAX &&
           options->lc + options->lp <= VURO_LCLP_MAX && options->pb <= VURO_PB_MAX;
}

// The LZMA2 properties byte for a dictionary size: the smallest 2^n or 3 * 2^(n-1) that holds it.
uint8_t lzma2_dict_size_byte(uint32_t dict_size);

// The dictionary size that an LZMA2 properties byte (0 to 40) stands for.
uint32_t lzma2_dict_size_of_byte(uint8_t byte);
