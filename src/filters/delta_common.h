// State shared by the Delta encoder and decoder.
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

static_assert(sizeof(void *) != 8 || sizeof(delta_coder) == 352,
              "the Delta coder's memory usage is reported as its record size");
static_assert(sizeof(void *) != 8 || sizeof(vuro_options_delta) == 40,
              "the Delta options record has a fixed size on 64-bit targets");
