// Internal side of the single-threaded .xz Stream coders, used by the automatic format decoder.
#pragma once

#include "core/common.h"

// Coder-node initializer of the Stream decoder (flags: the VURO_TELL_*, VURO_CONCATENATED,
// VURO_IGNORE_CHECK and VURO_FAIL_FAST bits). Re-initialising reuses the state.
vuro_ret stream_decoder_init(coder_node *node, const vuro_allocator *allocator, uint64_t memlimit,
                             uint32_t flags);

// Coder-node initializer of the Stream encoder; the encoder keeps its own copy of the chain.
vuro_ret stream_encoder_init(coder_node *node, const vuro_allocator *allocator,
                             const vuro_filter *filters, vuro_check check);
