// Internal side of the .xz Stream coders, used by the automatic format decoder and shared by the
// decoders that enter Streams (single-threaded, threaded, random access).
#pragma once

#include "core/common.h"

// Coder-node initializer of the Stream decoder (flags: the VURO_TELL_*, VURO_CONCATENATED,
// VURO_IGNORE_CHECK and VURO_FAIL_FAST bits). Re-initialising reuses the state.
vuro_ret stream_decoder_init(coder_node *node, const vuro_allocator *allocator, uint64_t memlimit,
                             uint32_t flags);

// Coder-node initializer of the Stream encoder; the encoder keeps its own copy of the chain.
vuro_ret stream_encoder_init(coder_node *node, const vuro_allocator *allocator,
                             const vuro_filter *filters, vuro_check check);

// The notice a decoder owes its caller as a Stream with this check begins, as its VURO_TELL_*
// flags ask: VURO_NO_CHECK, VURO_UNSUPPORTED_CHECK or VURO_GET_CHECK; VURO_OK for none.
inline vuro_ret stream_check_notice(vuro_check check, bool tell_no_check,
                                    bool tell_unsupported_check, bool tell_any_check) {
    if (tell_no_check && check == VURO_CHECK_NONE) return VURO_NO_CHECK;
    if (tell_unsupported_check && !vuro_check_is_supported(check)) return VURO_UNSUPPORTED_CHECK;
    if (tell_any_check) return VURO_GET_CHECK;
    return VURO_OK;
}
