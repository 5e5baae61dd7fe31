// Internal side of the .xz Block coders, used by the Stream coders and the threaded coders.
#pragma once

#include "core/common.h"

// Largest Compressed Size a Block may reach: VURO_VLI_MAX less the largest Block Header and the
// largest Check, rounded down to a multiple of 4, so that the Unpadded Size still fits.
constexpr vuro_vli COMPRESSED_SIZE_MAX =
    (VURO_VLI_MAX - VURO_BLOCK_HEADER_SIZE_MAX - VURO_CHECK_SIZE_MAX) & ~vuro_vli(3);

// Allowance for the Block Header and the Check field in the buffer bound.
constexpr vuro_vli HEADERS_BOUND = 92;

// Payload of one LZMA2 stored chunk; each chunk has a 3-byte header.
constexpr size_t LZMA2_STORED_CHUNK_MAX = 65536;

// Coder-node initializers. block must stay valid while the node codes: the coders read its
// check and filters and store the sizes and check value into it when the Block ends.
vuro_ret block_encoder_init(coder_node *node, const vuro_allocator *allocator, vuro_block *block);
vuro_ret block_decoder_init(coder_node *node, const vuro_allocator *allocator, vuro_block *block);

// Size of n bytes stored as LZMA2 stored chunks plus the end byte; 0 when too large.
uint64_t block_stored_size(uint64_t n);

// Largest output vuro_block_buffer_encode can need for n bytes; 0 when n is too large.
uint64_t block_buffer_bound_wide(uint64_t n);

// Identity of a coder kind whose initializer does not have the filter signature: only compared,
// never called through.
template <typename Fn> inline coder_init_fn coder_kind(Fn fn) {
    return reinterpret_cast<coder_init_fn>(reinterpret_cast<void (*)()>(fn));
}

// Ends whatever the node holds when it is not of the given kind, and records the kind.
inline void node_claim(coder_node *node, const vuro_allocator *allocator, coder_init_fn kind) {
    if (node->init != kind) node_end(node, allocator);
    node->init = kind;
}
