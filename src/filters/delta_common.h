// State and coding loop shared by the Delta encoder and decoder.
#pragma once

#include "core/common.h"

struct delta_coder {
    coder_node next;
    size_t distance;
    // history[pos] receives the current unfiltered byte; history[(distance + pos) & 0xFF] holds
    // the one distance bytes earlier (0 before that many bytes were seen). pos counts down.
    uint8_t pos;
    uint8_t history[256];
};

// Allocates or reuses the node's state, applies the options and initialises the rest of the
// chain. The caller has already installed its code and update operations.
vuro_ret delta_coder_init(coder_node *node, const vuro_allocator *allocator,
                          const chain_entry *entries);

// Filters size bytes from in to out in one direction; in and out may be the same buffer.
using delta_bytes_fn = void (*)(delta_coder *coder, const uint8_t *in, uint8_t *out, size_t size);

// The code operation of either direction. Without a successor (Delta first in an encoder
// chain) it reads the caller's input itself and ends with it under any action but VURO_RUN;
// otherwise it filters in place whatever the successor wrote, also when the successor fails,
// and returns the successor's result unchanged.
template <delta_bytes_fn filter_bytes>
vuro_ret delta_code(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                    size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size,
                    vuro_action action) {
    auto *coder = static_cast<delta_coder *>(coder_ptr);

    if (coder->next.code == nullptr) {
        const size_t n = my_min(in_size - *in_pos, out_size - *out_pos);
        filter_bytes(coder, in + *in_pos, out + *out_pos, n);
        *in_pos += n;
        *out_pos += n;
        return action != VURO_RUN && *in_pos == in_size ? VURO_STREAM_END : VURO_OK;
    }

    const size_t out_start = *out_pos;
    const vuro_ret ret = coder->next.code(coder->next.coder, allocator, in, in_pos, in_size, out,
                                          out_pos, out_size, action);
    filter_bytes(coder, out + out_start, out + out_start, *out_pos - out_start);
    return ret;
}

static_assert(sizeof(void *) != 8 || sizeof(delta_coder) == 352,
              "the Delta coder's memory usage is reported as its record size");
static_assert(sizeof(void *) != 8 || sizeof(vuro_options_delta) == 40,
              "the Delta options record has a fixed size on 64-bit targets");
