// The .xz Block Header: sizing, writing and reading it, Filter Flags included.
#include "xz/index.h"

namespace {

// Releases the options decoded so far and leaves only terminators behind, so that the caller
// can always free the array.
void free_filters(vuro_filter *filters, const vuro_allocator *allocator) {
    for (size_t i = 0; i <= VURO_FILTERS_MAX; ++i) {
        coder_free(filters[i].options, allocator);
        filters[i].id = VURO_VLI_UNKNOWN;
        filters[i].options = nullptr;
    }
}

constexpr uint8_t BLOCK_FLAG_FILTER_COUNT = 0x03;
constexpr uint8_t BLOCK_FLAG_RESERVED = 0x3C;
constexpr uint8_t BLOCK_FLAG_COMPRESSED_SIZE = 0x40;
constexpr uint8_t BLOCK_FLAG_UNCOMPRESSED_SIZE = 0x80;

// Size byte, flags byte and CRC32: the part of every header that does not depend on the Block.
constexpr uint32_t BLOCK_HEADER_FIXED_SIZE = 1 + 1 + 4;

} // namespace

extern "C" VURO_API vuro_ret vuro_block_header_size(vuro_block *block) {
    if (block == nullptr) return VURO_PROG_ERROR;
    if (block->version > 1) return VURO_OPTIONS_ERROR;

    uint32_t size = BLOCK_HEADER_FIXED_SIZE;

    if (block->compressed_size != VURO_VLI_UNKNOWN) {
        const uint32_t add = vuro_vli_size(block->compressed_size);
        if (add == 0 || block->compressed_size == 0) return VURO_PROG_ERROR;
        size += add;
    }

    if (block->uncompressed_size != VURO_VLI_UNKNOWN) {
        const uint32_t add = vuro_vli_size(block->uncompressed_size);
        if (add == 0) return VURO_PROG_ERROR;
        size += add;
    }

    if (block->filters == nullptr || block->filters[0].id == VURO_VLI_UNKNOWN)
        return VURO_PROG_ERROR;

    for (size_t i = 0; block->filters[i].id != VURO_VLI_UNKNOWN; ++i) {
        if (i == VURO_FILTERS_MAX) return VURO_PROG_ERROR;
        uint32_t add = 0;
        const vuro_ret ret = vuro_filter_flags_size(&add, block->filters + i);
        if (ret != VURO_OK) return ret;
        size += add;
    }

    block->header_size = (size + 3) & ~uint32_t(3);
    return VURO_OK;
}

extern "C" VURO_API vuro_ret vuro_block_header_encode(const vuro_block *block, uint8_t *out) {
    if (out == nullptr || vuro_block_unpadded_size(block) == 0 ||
        !vuro_vli_is_valid(block->uncompressed_size))
        return VURO_PROG_ERROR;

    // Everything but the CRC32 at the end.
    const size_t out_size = block->header_size - 4;
    out[0] = static_cast<uint8_t>(out_size / 4);
    out[1] = 0x00;
    size_t out_pos = 2;

    if (block->compressed_size != VURO_VLI_UNKNOWN) {
        const vuro_ret ret =
            vuro_vli_encode(block->compressed_size, nullptr, out, &out_pos, out_size);
        if (ret != VURO_OK) return ret;
        out[1] |= BLOCK_FLAG_COMPRESSED_SIZE;
    }

    if (block->uncompressed_size != VURO_VLI_UNKNOWN) {
        const vuro_ret ret =
            vuro_vli_encode(block->uncompressed_size, nullptr, out, &out_pos, out_size);
        if (ret != VURO_OK) return ret;
        out[1] |= BLOCK_FLAG_UNCOMPRESSED_SIZE;
    }

    if (block->filters == nullptr || block->filters[0].id == VURO_VLI_UNKNOWN)
        return VURO_PROG_ERROR;

    size_t count = 0;
    for (; block->filters[count].id != VURO_VLI_UNKNOWN; ++count) {
        if (count == VURO_FILTERS_MAX) return VURO_PROG_ERROR;
        const vuro_ret ret =
            vuro_filter_flags_encode(block->filters + count, out, &out_pos, out_size);
        if (ret != VURO_OK) return ret;
    }
    out[1] |= static_cast<uint8_t>(count - 1);

    // header_size may have been computed for a larger Compressed Size than the final one;
    // the extra room simply becomes Header Padding.
    std::memset(out + out_pos, 0x00, out_size - out_pos);
    write32le(out + out_size, vuro_crc32(out, out_size, 0));
    return VURO_OK;
}

extern "C" VURO_API vuro_ret vuro_block_header_decode(vuro_block *block,
                                                      const vuro_allocator *allocator,
                                                      const uint8_t *in) {
    if (block == nullptr || in == nullptr || block->filters == nullptr) return VURO_PROG_ERROR;

    vuro_filter *filters = block->filters;
    for (size_t i = 0; i <= VURO_FILTERS_MAX; ++i) {
        filters[i].id = VURO_VLI_UNKNOWN;
        filters[i].options = nullptr;
    }

    // Newer record versions than this library knows are treated as the newest one it knows.
    if (block->version > 1) block->version = 1;
    block->ignore_check = false;

    // A first byte of 0x00 announces the Index, not a Block Header; the caller must not ask.
    if (vuro_block_header_size_decode(in[0]) != block->header_size ||
        block->header_size < VURO_BLOCK_HEADER_SIZE_MIN ||
        static_cast<uint32_t>(block->check) > VURO_CHECK_ID_MAX)
        return VURO_PROG_ERROR;

    const size_t in_size = block->header_size - 4;
    if (vuro_crc32(in, in_size, 0) != read32le(in + in_size)) return VURO_DATA_ERROR;

    const uint8_t flags = in[1];
    if ((flags & BLOCK_FLAG_RESERVED) != 0) return VURO_OPTIONS_ERROR;

    size_t in_pos = 2;

    if ((flags & BLOCK_FLAG_COMPRESSED_SIZE) != 0) {
        const vuro_ret ret =
            vuro_vli_decode(&block->compressed_size, nullptr, in, &in_pos, in_size);
        if (ret != VURO_OK) return ret;
        // Rejects a Compressed Size of 0 and one that makes the Block too large.
        if (vuro_block_unpadded_size(block) == 0) return VURO_DATA_ERROR;
    } else {
        block->compressed_size = VURO_VLI_UNKNOWN;
    }

    if ((flags & BLOCK_FLAG_UNCOMPRESSED_SIZE) != 0) {
        const vuro_ret ret =
            vuro_vli_decode(&block->uncompressed_size, nullptr, in, &in_pos, in_size);
        if (ret != VURO_OK) return ret;
    } else {
        block->uncompressed_size = VURO_VLI_UNKNOWN;
    }

    const size_t filter_count = (flags & BLOCK_FLAG_FILTER_COUNT) + 1u;
    for (size_t i = 0; i < filter_count; ++i) {
        const vuro_ret ret = vuro_filter_flags_decode(filters + i, allocator, in, &in_pos, in_size);
        if (ret != VURO_OK) {
            free_filters(filters, allocator);
            return ret;
        }
    }

    // Header Padding must be zero; a later format version could give these bytes a meaning.
    for (; in_pos < in_size; ++in_pos) {
        if (in[in_pos] != 0x00) {
            free_filters(filters, allocator);
            return VURO_OPTIONS_ERROR;
        }
    }
    return VURO_OK;
}
