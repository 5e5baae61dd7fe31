// The LZMA encoder: raw LZMA1 and LZMA1EXT behind the LZ layer, and the engine that the LZMA2,
// .lzma and MicroLZMA encoders drive.
#pragma once

#include "core/common.h"
#include "lz/lz_encoder.h"

struct lzma1_encoder;

// Allocates the encoder record into *coder_ptr when it is empty, configures it for the filter id
// (VURO_FILTER_LZMA1, VURO_FILTER_LZMA1EXT or VURO_FILTER_LZMA2) and fills the window options.
vuro_ret lzma1_encoder_create(void **coder_ptr, const vuro_allocator *allocator, vuro_vli id,
                              const vuro_options_lzma *options, lz_window_options *window_options);

// Resets the model, the state and the range encoder for (possibly new) lc, lp and pb.
vuro_ret lzma1_encoder_reset(lzma1_encoder *coder, const vuro_options_lzma *options);

// No chunk limit: encode until the data ends.
constexpr uint32_t LZMA_NO_LIMIT = UINT32_MAX;

// Encodes from the window. limit is the window index at which a chunk must stop, or
// LZMA_NO_LIMIT. Returns VURO_OK (call again) or VURO_STREAM_END (flushed and written).
vuro_ret lzma1_encode(lzma1_encoder *coder, match_window *mw, uint8_t *out, size_t *out_pos,
                      size_t out_size, uint32_t limit);

// Limits the compressed output (including the flush) to out_limit bytes; the number of
// uncompressed bytes coded is stored through uncomp_size at the end. No end marker is written.
vuro_ret lzma1_set_out_limit(void *coder, uint64_t *uncomp_size, uint64_t out_limit);

// The LZ-layer hook for VURO_FILTER_LZMA1 and VURO_FILTER_LZMA1EXT.
vuro_ret lzma1_encoder_init(lz_hooks *hooks, const vuro_allocator *allocator, vuro_vli id,
                            const void *options, lz_window_options *window_options);

// True when lc, lp, pb, nice_len and mode are all within range.
bool lzma_encoder_options_valid(const vuro_options_lzma *options);
