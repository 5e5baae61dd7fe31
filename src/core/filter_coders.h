// Entry points that each filter's coder provides to the encoder and decoder registries.
// Every filter file implements exactly these signatures.
#pragma once

#include "common.h"

// While a filter is still missing from the build its rows stay absent from the registries;
// the registry translation unit declares these references weak so that it links either way.
#ifndef FILTER_ENTRY
#define FILTER_ENTRY
#endif

// LZMA1 and LZMA1EXT
FILTER_ENTRY vuro_ret lzma1_raw_encoder_init(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries);
FILTER_ENTRY vuro_ret lzma1_raw_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries);
FILTER_ENTRY uint64_t lzma1_encoder_memusage(const void *options);
FILTER_ENTRY uint64_t lzma1_decoder_memusage(const void *options);
FILTER_ENTRY vuro_ret lzma1_props_encode(const void *options, uint8_t *out);
FILTER_ENTRY vuro_ret lzma1_props_decode(void **options, const vuro_allocator *allocator, const uint8_t *props,
                            size_t props_size);

// LZMA2
FILTER_ENTRY vuro_ret lzma2_raw_encoder_init(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries);
FILTER_ENTRY vuro_ret lzma2_raw_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries);
FILTER_ENTRY uint64_t lzma2_encoder_memusage(const void *options);
FILTER_ENTRY uint64_t lzma2_decoder_memusage(const void *options);
FILTER_ENTRY uint64_t lzma2_block_size(const void *options);
FILTER_ENTRY vuro_ret lzma2_props_encode(const void *options, uint8_t *out);
FILTER_ENTRY vuro_ret lzma2_props_decode(void **options, const vuro_allocator *allocator, const uint8_t *props,
                            size_t props_size);

// Delta
FILTER_ENTRY vuro_ret delta_encoder_init(coder_node *node, const vuro_allocator *allocator,
                            const chain_entry *entries);
FILTER_ENTRY vuro_ret delta_decoder_init(coder_node *node, const vuro_allocator *allocator,
                            const chain_entry *entries);
FILTER_ENTRY uint64_t delta_coder_memusage(const void *options);
FILTER_ENTRY vuro_ret delta_props_encode(const void *options, uint8_t *out);
FILTER_ENTRY vuro_ret delta_props_decode(void **options, const vuro_allocator *allocator, const uint8_t *props,
                            size_t props_size);

// Branch converters
#define VURO_DECLARE_BCJ(arch)                                                                     \
    FILTER_ENTRY vuro_ret arch##_encoder_init(coder_node *node, const vuro_allocator *allocator,                \
                                 const chain_entry *entries);                                      \
    FILTER_ENTRY vuro_ret arch##_decoder_init(coder_node *node, const vuro_allocator *allocator,                \
                                 const chain_entry *entries);
VURO_DECLARE_BCJ(x86)
VURO_DECLARE_BCJ(powerpc)
VURO_DECLARE_BCJ(ia64)
VURO_DECLARE_BCJ(arm)
VURO_DECLARE_BCJ(armthumb)
VURO_DECLARE_BCJ(arm64)
VURO_DECLARE_BCJ(sparc)
VURO_DECLARE_BCJ(riscv)
#undef VURO_DECLARE_BCJ

FILTER_ENTRY vuro_ret bcj_props_size(uint32_t *size, const void *options);
FILTER_ENTRY vuro_ret bcj_props_encode(const void *options, uint8_t *out);
FILTER_ENTRY vuro_ret bcj_props_decode(void **options, const vuro_allocator *allocator, const uint8_t *props,
                          size_t props_size);
