// The shared coder that runs any branch converter as a filter in a chain, and the converter
// functions of the eight processor families.
#pragma once

#include "core/common.h"

// A converter rewrites the branch targets in buf[0, size) in place. now_pos is the address of
// buf[0]; is_encoder selects relative-to-absolute (true) or back. It returns how many bytes from
// the start are final; the rest (fewer than the converter's unfiltered_max) must be presented
// again, followed by more data, in the next call.
using bcj_convert_fn = size_t (*)(void *simple, uint32_t now_pos, bool is_encoder, uint8_t *buf,
                                  size_t size);

// Sets up node as a converter of the given kind and initialises the rest of the chain.
// simple_size is the size of the converter's private state (0 for none), unfiltered_max the
// longest instruction it can leave unconverted at the end of a buffer, alignment what
// start_offset must be a multiple of.
vuro_ret bcj_coder_init(coder_node *node, const vuro_allocator *allocator,
                        const chain_entry *entries, bcj_convert_fn filter, size_t simple_size,
                        size_t unfiltered_max, uint32_t alignment, bool is_encoder);

// The private state of a converter initialised by bcj_coder_init (null for stateless ones).
void *bcj_coder_simple(coder_node *node);

// Defines arch_encoder_init and arch_decoder_init for a converter without private state, from
// its encoding and decoding functions, the longest instruction it can leave unconverted at the
// end of a buffer, and the alignment of its start offset.
#define BCJ_DEFINE_STATELESS_INITS(arch, encode_fn, decode_fn, unfiltered_max, alignment)          \
    vuro_ret arch##_encoder_init(coder_node *node, const vuro_allocator *allocator,                \
                                 const chain_entry *entries) {                                     \
        return bcj_coder_init(node, allocator, entries, encode_fn, 0, unfiltered_max, alignment,   \
                              true);                                                               \
    }                                                                                              \
    vuro_ret arch##_decoder_init(coder_node *node, const vuro_allocator *allocator,                \
                                 const chain_entry *entries) {                                     \
        return bcj_coder_init(node, allocator, entries, decode_fn, 0, unfiltered_max, alignment,   \
                              false);                                                              \
    }

// ---- Converters ----------------------------------------------------------------------------

// The x86 converter remembers recent E8/E9 bytes that it did not convert.
struct x86_state {
    uint32_t prev_mask;
    uint32_t prev_pos;
};

// The state every x86 conversion starts from.
inline void x86_state_reset(x86_state *state) {
    state->prev_mask = 0;
    state->prev_pos = 0xFFFFFFFBu; // 0 - 5: no branch seen before position 0
}

size_t x86_convert(void *simple, uint32_t now_pos, bool is_encoder, uint8_t *buf, size_t size);
size_t powerpc_convert(void *simple, uint32_t now_pos, bool is_encoder, uint8_t *buf, size_t size);
size_t ia64_convert(void *simple, uint32_t now_pos, bool is_encoder, uint8_t *buf, size_t size);
size_t arm_convert(void *simple, uint32_t now_pos, bool is_encoder, uint8_t *buf, size_t size);
size_t armthumb_convert(void *simple, uint32_t now_pos, bool is_encoder, uint8_t *buf, size_t size);
size_t arm64_convert(void *simple, uint32_t now_pos, bool is_encoder, uint8_t *buf, size_t size);
size_t sparc_convert(void *simple, uint32_t now_pos, bool is_encoder, uint8_t *buf, size_t size);
// RISC-V encodes and decodes with different scans; both ignore is_encoder.
size_t riscv_encode(void *simple, uint32_t now_pos, bool is_encoder, uint8_t *buf, size_t size);
size_t riscv_decode(void *simple, uint32_t now_pos, bool is_encoder, uint8_t *buf, size_t size);
