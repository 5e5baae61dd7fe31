// The LZMA decoder: raw LZMA1 and LZMA1EXT data into the dictionary window, as the inner decoder
// of the LZ decoder framework. The LZMA2 decoder and the .lzma, lzip and MicroLZMA containers
// drive the same engine.
#pragma once

#include "lz/lz_decoder.h"
#include "lzma/lzma_common.h"

// Fixed part of the memory usage: the window framework (4864) and the decoder state (28352).
constexpr uint64_t LZMA1_DECODER_MEMUSAGE_BASE = 33216;

// Inner set-up of the LZMA1 and LZMA1EXT filters: checks the options, creates and resets the
// decoder and sets its uncompressed size and end-marker permission.
vuro_ret lzma1_decoder_init(lz_decoder_ops *lz, const vuro_allocator *allocator, vuro_vli id,
                            const void *options, lz_options *lz_options);

// Allocates the decoder state if there is none, installs lzma1_decode, lzma1_decoder_reset and
// lzma1_decoder_uncompressed, and fills lz_options from the options. Does not reset the state.
vuro_ret lzma1_decoder_create(lz_decoder_ops *lz, const vuro_allocator *allocator,
                              const vuro_options_lzma *options, lz_options *lz_options);

// Resets the model, state, distances and range decoder for lc/lp/pb of a vuro_options_lzma.
// Keeps the uncompressed size and the end-marker permission.
void lzma1_decoder_reset(void *coder, const void *options);

// Sets the bytes still to be produced (VURO_VLI_UNKNOWN when unknown) and whether an end marker
// may end the data even though the size is known.
void lzma1_decoder_uncompressed(void *coder, vuro_vli uncompressed_size, bool allow_eopm);

// Decodes into the window. VURO_OK: more input or window space is needed; VURO_STREAM_END: the
// data is complete (the range decoder is re-armed for a next chunk); VURO_DATA_ERROR.
vuro_ret lzma1_decode(void *coder, dict_window *dict, const uint8_t *in, size_t *in_pos,
                      size_t in_size);

// The LZMA1 and LZMA1EXT decoder over a linear, caller-owned window: the chain entry's options
// are an lz_linear_entry whose options are the filter's vuro_options_lzma.
vuro_ret lzma1_linear_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                   const chain_entry *entries);
