// One-call .xz Block encoding, Block Header included. When the compressed data would not be
// smaller than storing it, the Block is written as LZMA2 stored chunks instead, which gives a
// hard bound on the output size.
#include "check/check.h"
#include "xz/block_coders.h"

uint64_t block_stored_size(uint64_t n) {
    if (n > COMPRESSED_SIZE_MAX) return 0;
    // A header per stored chunk plus the end byte of LZMA2.
    const uint64_t overhead = 3 * ((n + LZMA2_STORED_CHUNK_MAX - 1) / LZMA2_STORED_CHUNK_MAX) + 1;
    if (n + overhead > COMPRESSED_SIZE_MAX) return 0;
    return n + overhead;
}

uint64_t block_buffer_bound_wide(uint64_t n) {
    const uint64_t stored = block_stored_size(n);
    if (stored == 0) return 0;
    return HEADERS_BOUND + ((stored + 3) & ~uint64_t(3));
}

extern "C" VURO_API size_t vuro_block_buffer_bound(size_t uncompressed_size) {
    const uint64_t bound = block_buffer_bound_wide(uncompressed_size);
    return bound > SIZE_MAX ? 0 : static_cast<size_t>(bound);
}

namespace {

// Compresses the input with the Block's own filters. The Block Header is sized for the stored
// Compressed Size already in the block, so that the real (smaller) size fits with extra Header
// Padding. Returns VURO_BUF_ERROR when the result would not be smaller than the limit.
vuro_ret block_encode_normal(vuro_block *block, const vuro_allocator *allocator, const uint8_t *in,
                             size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size) {
    vuro_ret ret = vuro_block_header_size(block);
    if (ret != VURO_OK) return ret;
    if (block->header_size >= out_size - *out_pos) return VURO_BUF_ERROR;

    const size_t out_start = *out_pos;
    const size_t data_start = out_start + block->header_size;
    size_t data_room = out_size - data_start;
    if (data_room > block->compressed_size) data_room = static_cast<size_t>(block->compressed_size);

    coder_node node = CODER_NODE_INIT;
    ret = raw_encoder_init(&node, allocator, block->filters);
    if (ret != VURO_OK) return ret;

    size_t in_pos = 0;
    size_t data_pos = data_start;
    ret = node.code(node.coder, allocator, in, &in_pos, in_size, out, &data_pos,
                    data_start + data_room, VURO_FINISH);
    node_end(&node, allocator);

    if (ret != VURO_STREAM_END) return ret == VURO_OK ? VURO_BUF_ERROR : ret;

    const vuro_vli stored_size = block->compressed_size;
    block->compressed_size = data_pos - data_start;
    if (vuro_block_header_encode(block, out + out_start) != VURO_OK) {
        block->compressed_size = stored_size;
        return VURO_PROG_ERROR;
    }
    *out_pos = data_pos;
    return VURO_OK;
}

// Writes the input as LZMA2 stored chunks behind a header that names LZMA2 with the smallest
// dictionary. block->compressed_size already holds the stored size.
vuro_ret block_encode_uncompressed(vuro_block *block, const uint8_t *in, size_t in_size,
                                   uint8_t *out, size_t *out_pos, size_t out_size) {
    vuro_options_lzma options;
    std::memset(&options, 0, sizeof(options));
    options.dict_size = VURO_DICT_SIZE_MIN;
    vuro_filter stored_chain[2] = {{VURO_FILTER_LZMA2, &options}, {VURO_VLI_UNKNOWN, nullptr}};

    vuro_filter *const caller_filters = block->filters;
    block->filters = stored_chain;

    vuro_ret ret = VURO_OK;
    if (vuro_block_header_size(block) != VURO_OK)
        ret = VURO_PROG_ERROR;
    else if (out_size - *out_pos < block->header_size + block->compressed_size)
        ret = VURO_BUF_ERROR;
    else if (vuro_block_header_encode(block, out + *out_pos) != VURO_OK)
        ret = VURO_PROG_ERROR;
    block->filters = caller_filters;
    if (ret != VURO_OK) return ret;

    size_t pos = *out_pos + block->header_size;
    size_t in_pos = 0;
    while (in_pos < in_size) {
        const size_t chunk = my_min(in_size - in_pos, LZMA2_STORED_CHUNK_MAX);
        // The first chunk resets the dictionary, the others continue it.
        out[pos] = in_pos == 0 ? 0x01 : 0x02;
        out[pos + 1] = static_cast<uint8_t>((chunk - 1) >> 8);
        out[pos + 2] = static_cast<uint8_t>(chunk - 1);
        std::memcpy(out + pos + 3, in + in_pos, chunk);
        pos += 3 + chunk;
        in_pos += chunk;
    }
    out[pos++] = 0x00;
    *out_pos = pos;
    return VURO_OK;
}

vuro_ret block_buffer_encode(vuro_block *block, const vuro_allocator *allocator, const uint8_t *in,
                             size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size,
                             bool compress) {
    if (block == nullptr || (in == nullptr && in_size != 0) || out == nullptr ||
        out_pos == nullptr || *out_pos > out_size)
        return VURO_PROG_ERROR;
    if (block->version > 1) return VURO_OPTIONS_ERROR;
    if (static_cast<uint32_t>(block->check) > VURO_CHECK_ID_MAX ||
        (compress && block->filters == nullptr))
        return VURO_PROG_ERROR;
    if (!vuro_check_is_supported(block->check)) return VURO_UNSUPPORTED_CHECK;

    // Keep the room a multiple of four so that the Block Padding always fits.
    out_size -= (out_size - *out_pos) & 3;
    const size_t check_size = vuro_check_size(block->check);
    if (check_size >= out_size - *out_pos) return VURO_BUF_ERROR;

    block->uncompressed_size = in_size;
    block->compressed_size = block_stored_size(in_size);
    if (block->compressed_size == 0) return VURO_DATA_ERROR;

    const size_t data_limit = out_size - check_size;
    vuro_ret ret = VURO_BUF_ERROR;
    if (compress) {
        ret = block_encode_normal(block, allocator, in, in_size, out, out_pos, data_limit);
        if (ret != VURO_OK && ret != VURO_BUF_ERROR) return ret;
    }
    if (ret == VURO_BUF_ERROR) {
        ret = block_encode_uncompressed(block, in, in_size, out, out_pos, data_limit);
        if (ret != VURO_OK) return ret;
    }

    for (vuro_vli size = block->compressed_size; (size & 3) != 0; ++size)
        out[(*out_pos)++] = 0x00;

    if (check_size != 0) {
        check_state check;
        check_init(&check, block->check);
        if (in_size != 0) check_update(&check, block->check, in, in_size);
        check_finish(&check, block->check);
        std::memcpy(block->raw_check, check.buffer.u8, check_size);
        std::memcpy(out + *out_pos, check.buffer.u8, check_size);
        *out_pos += check_size;
    }
    return VURO_OK;
}

} // namespace

extern "C" VURO_API vuro_ret vuro_block_buffer_encode(vuro_block *block,
                                                      const vuro_allocator *allocator,
                                                      const uint8_t *in, size_t in_size,
                                                      uint8_t *out, size_t *out_pos,
                                                      size_t out_size) {
    return block_buffer_encode(block, allocator, in, in_size, out, out_pos, out_size, true);
}

extern "C" VURO_API vuro_ret vuro_block_uncomp_encode(vuro_block *block, const uint8_t *in,
                                                      size_t in_size, uint8_t *out, size_t *out_pos,
                                                      size_t out_size) {
    return block_buffer_encode(block, nullptr, in, in_size, out, out_pos, out_size, false);
}
