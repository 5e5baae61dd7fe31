// One-call .xz compression into a buffer: a Stream with at most one Block.
#include "xz/block_coders.h"
#include "xz/index.h"

// Stream Header, Stream Footer and the largest Index field of one record.
static constexpr uint64_t STREAM_OVERHEAD_ONE_BLOCK = 12 + 12 + 24;

// Adds the fixed 48 bytes of Stream overhead to the Block bound in 64-bit arithmetic; 0 means that
// no bound can be given. The cut-off is 2^63 - 48, so the sum stays below 2^63, and where size_t
// has 32 bits a sum above SIZE_MAX gives 0 as well.
extern "C" VURO_API size_t vuro_stream_buffer_bound(size_t uncompressed_size) {
    const uint64_t block_bound = block_buffer_bound_wide(uncompressed_size);
    if (block_bound == 0 || block_bound >= UINT64_C(0x7FFFFFFFFFFFFFD0)) return 0;
    const uint64_t bound = block_bound + STREAM_OVERHEAD_ONE_BLOCK;
    return bound > SIZE_MAX ? 0 : static_cast<size_t>(bound);
}

// Works on a local out_pos and writes *out_pos_ptr back on success alone, so after an error the
// caller's position is unchanged even though bytes past it may have been overwritten.
extern "C" VURO_API vuro_ret vuro_stream_buffer_encode(const vuro_filter *filters, vuro_check check,
                                                       const vuro_allocator *allocator,
                                                       const uint8_t *in, size_t in_size,
                                                       uint8_t *out, size_t *out_pos_ptr,
                                                       size_t out_size) {
    if (filters == nullptr || static_cast<uint32_t>(check) > VURO_CHECK_ID_MAX ||
        (in == nullptr && in_size != 0) || out == nullptr || out_pos_ptr == nullptr ||
        *out_pos_ptr > out_size)
        return VURO_PROG_ERROR;
    if (!vuro_check_is_supported(check)) return VURO_UNSUPPORTED_CHECK;
    // Header, footer and the smallest Index field must fit with room to spare.
    if (out_size - *out_pos_ptr <= 2 * VURO_STREAM_HEADER_SIZE) return VURO_BUF_ERROR;

    // The Stream Footer goes after everything else; keep its room free.
    const size_t body_limit = out_size - VURO_STREAM_HEADER_SIZE;

    vuro_stream_flags stream_flags;
    std::memset(&stream_flags, 0, sizeof(stream_flags));
    stream_flags.version = 0;
    stream_flags.check = check;
    if (vuro_stream_header_encode(&stream_flags, out + *out_pos_ptr) != VURO_OK)
        return VURO_PROG_ERROR;
    size_t out_pos = *out_pos_ptr + VURO_STREAM_HEADER_SIZE;

    vuro_block block;
    std::memset(&block, 0, sizeof(block));
    block.version = 0;
    block.check = check;
    block.filters = const_cast<vuro_filter *>(filters);
    // Empty input gets no Block and no Index record: the result is then 12 bytes of header, an
    // 8-byte Index and 12 bytes of footer, 32 in all.
    if (in_size > 0) {
        const vuro_ret ret =
            vuro_block_buffer_encode(&block, allocator, in, in_size, out, &out_pos, body_limit);
        if (ret != VURO_OK) return ret;
    }

    vuro_index *index = vuro_index_init(allocator);
    if (index == nullptr) return VURO_MEM_ERROR;
    if (in_size > 0) {
        const vuro_ret ret = vuro_index_append(index, allocator, vuro_block_unpadded_size(&block),
                                               block.uncompressed_size);
        if (ret != VURO_OK) {
            vuro_index_end(index, allocator);
            return ret;
        }
    }
    const vuro_ret index_ret = vuro_index_buffer_encode(index, out, &out_pos, body_limit);
    // The footer stores the size of the Index field, so it is taken before the Index is freed;
    // index_ret is looked at afterwards so that the error path frees the Index too.
    stream_flags.backward_size = vuro_index_size(index);
    vuro_index_end(index, allocator);
    if (index_ret != VURO_OK) return index_ret;

    // Needs no space check: body_limit kept these 12 bytes free.
    if (vuro_stream_footer_encode(&stream_flags, out + out_pos) != VURO_OK) return VURO_PROG_ERROR;
    *out_pos_ptr = out_pos + VURO_STREAM_HEADER_SIZE;
    return VURO_OK;
}
