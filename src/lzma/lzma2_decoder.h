// The LZMA2 decoder: parses chunk headers, copies stored chunks into the window and hands each
// compressed chunk to the LZMA decoder with its exact sizes.
#pragma once

#include "lz/lz_decoder.h"

// Fixed part of the memory usage: the LZMA decoder's figure plus this decoder's own state.
constexpr uint64_t LZMA2_DECODER_MEMUSAGE_BASE = 33400;

vuro_ret lzma2_decoder_init(lz_decoder_ops *lz, const vuro_allocator *allocator, vuro_vli id,
                            const void *options, lz_options *lz_options);

// The LZMA2 decoder over a linear, caller-owned window: the chain entry's options are an
// lz_linear_entry whose options are the filter's vuro_options_lzma.
vuro_ret lzma2_linear_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                   const chain_entry *entries);
