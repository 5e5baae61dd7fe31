// One-call .xz compression with a single LZMA2 filter chosen by a preset.
#include "lzma/lzma_presets.h"

// Expands the preset into a local filter chain that lives just for this call. A true result from
// preset_to_chain means failure, and it is reported before any output is written or *out_pos
// moves.
extern "C" VURO_API vuro_ret vuro_easy_buffer_encode(uint32_t preset, vuro_check check,
                                                     const vuro_allocator *allocator,
                                                     const uint8_t *in, size_t in_size,
                                                     uint8_t *out, size_t *out_pos,
                                                     size_t out_size) {
    preset_chain chain;
    if (preset_to_chain(&chain, preset)) return VURO_OPTIONS_ERROR;
    return vuro_stream_buffer_encode(chain.filters, check, allocator, in, in_size, out, out_pos,
                                     out_size);
}
