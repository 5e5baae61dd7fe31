// Entry points that each filter's coder provides to the encoder and decoder registries.
// Every filter file implements exactly these signatures.
#pragma once

#include "common.h"

// LZMA1 and LZMA1EXT
vuro_ret lzma1_raw_encoder_init(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries);
// This initializer is registered under both LZMA1 and LZMA1EXT, so the id in the chain entry shows
// which of the two was asked for.
vuro_ret lzma1_raw_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries);
// As for every memusage callback, a result of UINT64_MAX makes the whole chain's estimate
// UINT64_MAX, while other values are added up.
uint64_t lzma1_encoder_memusage(const void *options);
uint64_t lzma1_decoder_memusage(const void *options);
// No size is passed with out, so the caller has to provide the 5 bytes that the encoder registry
// lists for this filter.
vuro_ret lzma1_props_encode(const void *options, uint8_t *out);
vuro_ret lzma1_props_decode(void **options, const vuro_allocator *allocator, const uint8_t *props,
                            size_t props_size);

// LZMA2
vuro_ret lzma2_raw_encoder_init(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries);
vuro_ret lzma2_raw_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries);
uint64_t lzma2_encoder_memusage(const void *options);
uint64_t lzma2_decoder_memusage(const void *options);
// This is the only block_size callback in the encoder registry, so vuro_mt_block_size gets its
// result from LZMA2 alone.
uint64_t lzma2_block_size(const void *options);
vuro_ret lzma2_props_encode(const void *options, uint8_t *out);
vuro_ret lzma2_props_decode(void **options, const vuro_allocator *allocator, const uint8_t *props,
                            size_t props_size);

// Delta
vuro_ret delta_encoder_init(coder_node *node, const vuro_allocator *allocator,
                            const chain_entry *entries);
vuro_ret delta_decoder_init(coder_node *node, const vuro_allocator *allocator,
                            const chain_entry *entries);
// One estimate serves both directions: the encoder and the decoder registry point to this same
// function.
uint64_t delta_coder_memusage(const void *options);
vuro_ret delta_props_encode(const void *options, uint8_t *out);
vuro_ret delta_props_decode(void **options, const vuro_allocator *allocator, const uint8_t *props,
                            size_t props_size);

// Branch converters
#define VURO_DECLARE_BCJ(arch)                                                                     \
    vuro_ret arch##_encoder_init(coder_node *node, const vuro_allocator *allocator,                \
                                 const chain_entry *entries);                                      \
    vuro_ret arch##_decoder_init(coder_node *node, const vuro_allocator *allocator,                \
                                 const chain_entry *entries);
// Each use declares a pair, here x86_encoder_init and x86_decoder_init. The registry macros paste
// the same names together, so the word given here must match the one used there.
VURO_DECLARE_BCJ(x86)
VURO_DECLARE_BCJ(powerpc)
VURO_DECLARE_BCJ(ia64)
VURO_DECLARE_BCJ(arm)
VURO_DECLARE_BCJ(armthumb)
VURO_DECLARE_BCJ(arm64)
VURO_DECLARE_BCJ(sparc)
VURO_DECLARE_BCJ(riscv)
#undef VURO_DECLARE_BCJ

vuro_ret bcj_props_size(uint32_t *size, const void *options);
// All eight branch converters share these property functions. Their property size is asked for
// through bcj_props_size with the options at hand, where the other filters have a fixed size in
// their registry row.
vuro_ret bcj_props_encode(const void *options, uint8_t *out);
vuro_ret bcj_props_decode(void **options, const vuro_allocator *allocator, const uint8_t *props,
                          size_t props_size);
