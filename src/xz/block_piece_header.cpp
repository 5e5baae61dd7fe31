/*
 * Decodes a Block Header into the caller's block and filters, checks its sizes against those of
 * the Index, and fills in the ones the header omitted.
 */
#include "xz/block_piece_header.h"

vuro_ret block_piece_header_read(vuro_block *block, vuro_filter *filters, const uint8_t *header,
                                 vuro_check check, vuro_vli unpadded_size,
                                 vuro_vli uncompressed_size, const vuro_allocator *allocator) {
    block->version = 1;
    block->check = check;
    block->header_size = vuro_block_header_size_decode(header[0]);
    block->filters = filters;
    vuro_ret ret = vuro_block_header_decode(block, allocator, header);
    block->filters = nullptr;
    if (ret != VURO_OK) return ret;
    ret = vuro_block_compressed_size(block, unpadded_size);
    if (ret == VURO_OK && block->uncompressed_size != VURO_VLI_UNKNOWN &&
        block->uncompressed_size != uncompressed_size)
        ret = VURO_DATA_ERROR;
    // Decoding succeeded, so the filter options exist and must be released here before reporting a
    // size mismatch.
    if (ret != VURO_OK) {
        vuro_filters_free(filters, allocator);
        return ret;
    }
    block->uncompressed_size = uncompressed_size;
    return VURO_OK;
}
