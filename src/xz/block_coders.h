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

// Where a Block coder resumes: Compressed Data, Block Padding, then the Check field.
enum block_coder_step : uint32_t {
    STEP_CODE = 0,
    STEP_PADDING = 1,
    STEP_CHECK = 2,
};

// End operation of both Block coders: ends the filter chain held in the record's `next` node,
// then frees the record.
template <typename Coder> void block_coder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<Coder *>(coder_ptr);
    node_end(&coder->next, allocator);
    coder_free(coder, allocator);
}

// Coder-node initializers. block must stay valid while the node codes: the coders read its
// check and filters and store the sizes and check value into it when the Block ends.
vuro_ret block_encoder_init(coder_node *node, const vuro_allocator *allocator, vuro_block *block);
vuro_ret block_decoder_init(coder_node *node, const vuro_allocator *allocator, vuro_block *block);

// block_decoder_init for a Block decoded straight into the caller's buffer, with no window of
// its own: `window` holds LZ_LINEAR_FRONT bytes of front room followed by room for exactly the
// Block's Uncompressed Size, which must be known (window_size = LZ_LINEAR_FRONT + that size).
// The LZ decoder at the end of the chain uses the buffer as its dictionary window (see
// lz_decoder.h): the bytes decoded there are the history, and Delta or a branch converter
// before it in the chain converts them in place. The node's code is then to be given
// window + LZ_LINEAR_FRONT as its output buffer, filled in order from position 0 (any output
// size per call); output elsewhere gets the bytes copied, and output that overlaps the buffer
// anywhere else gives VURO_PROG_ERROR. The front room's last bytes are overwritten; nothing is
// written past the end. An intact Block gives the bytes and result of block_decoder_init's
// decoder. With Delta or a branch converter in the chain, the bytes are handed out once no match
// can read them any more (see lz_decoder.h), so a damaged or cut Block may hand out a different
// amount before it fails or stalls, and data overrunning the Block fails where the other may
// stall.
// VURO_PROG_ERROR: no window, an unknown size, or a window of another size;
// VURO_OPTIONS_ERROR: the chain does not end with LZMA1 or LZMA2 (or has a preset dictionary).
vuro_ret block_decoder_init_linear(coder_node *node, const vuro_allocator *allocator,
                                   vuro_block *block, uint8_t *window, size_t window_size);

// Size of n bytes stored as LZMA2 stored chunks plus the end byte; 0 when too large.
uint64_t block_stored_size(uint64_t n);

// Largest output vuro_block_buffer_encode can need for n bytes; 0 when n is too large.
uint64_t block_buffer_bound_wide(uint64_t n);

// Argument rule shared by the one-call decoders: both positions given and within their sizes,
// and a buffer may be null only when nothing is to be read from or written to it.
inline bool one_call_buffers_valid(const uint8_t *in, const size_t *in_pos, size_t in_size,
                                   const uint8_t *out, const size_t *out_pos, size_t out_size) {
    return in_pos != nullptr && (in != nullptr || *in_pos == in_size) && *in_pos <= in_size &&
           out_pos != nullptr && (out != nullptr || *out_pos == out_size) && *out_pos <= out_size;
}

// The single coding call of a one-call decoder, on a node its initializer has set up. The end
// of the data gives VURO_OK with both positions advanced. Stopping short gives VURO_DATA_ERROR
// when all input was used (the data is cut short, even if the output is full as well) and
// VURO_BUF_ERROR otherwise (the output is too small); on that and on any other failure both
// positions are put back. The node is left for the caller to end.
inline vuro_ret one_call_decode(coder_node *node, const vuro_allocator *allocator,
                                const uint8_t *in, size_t *in_pos, size_t in_size, uint8_t *out,
                                size_t *out_pos, size_t out_size) {
    const size_t in_start = *in_pos;
    const size_t out_start = *out_pos;
    vuro_ret ret = node->code(node->coder, allocator, in, in_pos, in_size, out, out_pos, out_size,
                              VURO_FINISH);
    if (ret == VURO_STREAM_END) return VURO_OK;
    if (ret == VURO_OK) ret = *in_pos == in_size ? VURO_DATA_ERROR : VURO_BUF_ERROR;
    *in_pos = in_start;
    *out_pos = out_start;
    return ret;
}
