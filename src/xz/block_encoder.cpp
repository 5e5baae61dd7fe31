// Streaming .xz Block encoder: the data goes through the raw filter chain into Compressed Data,
// followed by Block Padding and the Check field. The caller writes the Block Header.
#include "check/check.h"
#include "xz/block_coders.h"

namespace {

struct block_encoder {
    // First node of the raw filter chain; block_encode drives it and block_encoder_update passes
    // new options to it.
    coder_node next;
    // The caller's own structure, held by pointer: the final sizes and the raw check are written
    // back into it, so it must outlive the encoding.
    vuro_block *block;
    block_coder_step sequence;
    // Compressed Data written so far (padding not included) and input consumed.
    vuro_vli compressed_size;
    vuro_vli uncompressed_size;
    // Check bytes already output, kept so that a full output buffer can interrupt the field.
    size_t check_pos;
    check_state check;
};

// Runs the steps in order, falling through within one call while output space lasts; sequence and
// the counters let the next call resume where this one stopped.
vuro_ret block_encode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                      size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                      size_t out_size, vuro_action action) {
    auto *coder = static_cast<block_encoder *>(coder_ptr);
    vuro_block *block = coder->block;

    // Tests all the input on offer, not just what the chain will take, and subtracts so that the
    // comparison cannot wrap around.
    if (VURO_VLI_MAX - coder->uncompressed_size < in_size - *in_pos) return VURO_DATA_ERROR;

    switch (coder->sequence) {
    case STEP_CODE: {
        const size_t in_start = *in_pos;
        const size_t out_start = *out_pos;
        const vuro_ret ret = coder->next.code(coder->next.coder, allocator, in, in_pos, in_size,
                                              out, out_pos, out_size, action);
        const size_t in_used = *in_pos - in_start;
        const size_t out_used = *out_pos - out_start;
        if (COMPRESSED_SIZE_MAX - coder->compressed_size < out_used) return VURO_DATA_ERROR;
        coder->compressed_size += out_used;
        coder->uncompressed_size += in_used;
        // The check covers uncompressed data, and only the bytes consumed, since the rest will be
        // offered again.
        if (in_used != 0) check_update(&coder->check, block->check, in + in_start, in_used);

        // A completed sync flush keeps the Block open.
        if (action == VURO_SYNC_FLUSH || ret != VURO_STREAM_END) return ret;

        // The sizes must be published before padding, because the loop below goes on counting in
        // coder->compressed_size. With 5 compressed bytes the block reports 5, while three zero
        // bytes take the counter to 8.
        block->compressed_size = coder->compressed_size;
        block->uncompressed_size = coder->uncompressed_size;
        coder->sequence = STEP_PADDING;
    }
        [[fallthrough]];

    case STEP_PADDING:
        while ((coder->compressed_size & 3) != 0) {
            if (*out_pos >= out_size) return VURO_OK;
            out[(*out_pos)++] = 0x00;
            ++coder->compressed_size;
        }
        if (block->check == VURO_CHECK_NONE) return VURO_STREAM_END;
        check_finish(&coder->check, block->check);
        // Moving on at once keeps check_finish from running a second time when the output fills up
        // during the Check field.
        coder->sequence = STEP_CHECK;
        [[fallthrough]];

    case STEP_CHECK: {
        const size_t check_size = vuro_check_size(block->check);
        buf_copy(coder->check.buffer.u8, &coder->check_pos, check_size, out, out_pos, out_size);
        if (coder->check_pos < check_size) return VURO_OK;
        std::memcpy(block->raw_check, coder->check.buffer.u8, check_size);
        return VURO_STREAM_END;
    }
    }
    return VURO_PROG_ERROR;
}

// Accepts new filter options only while data is still being coded, and leaves their validation to
// the chain.
vuro_ret block_encoder_update(void *coder_ptr, const vuro_allocator *allocator, const vuro_filter *,
                              const vuro_filter *reversed_filters) {
    auto *coder = static_cast<block_encoder *>(coder_ptr);
    // Once the Compressed Data is complete there is nothing left to apply new options to.
    if (coder->sequence != STEP_CODE) return VURO_PROG_ERROR;
    return chain_update_next(&coder->next, allocator, reversed_filters);
}

} // namespace

vuro_ret block_encoder_init(coder_node *node, const vuro_allocator *allocator, vuro_block *block) {
    node_claim(node, allocator, coder_kind(&block_encoder_init));

    if (block == nullptr) return VURO_PROG_ERROR;
    if (block->version > 1) return VURO_OPTIONS_ERROR;
    // An ID outside the valid range is a caller error, whereas a valid ID this build lacks gets
    // VURO_UNSUPPORTED_CHECK below.
    if (static_cast<uint32_t>(block->check) > VURO_CHECK_ID_MAX) return VURO_PROG_ERROR;
    if (!vuro_check_is_supported(block->check)) return VURO_UNSUPPORTED_CHECK;

    auto *coder = static_cast<block_encoder *>(node->coder);
    // A coder already on the node is reused with its filter chain node, so only a fresh one needs
    // its callbacks and an empty next.
    if (coder == nullptr) {
        coder = static_cast<block_encoder *>(coder_alloc(sizeof(block_encoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = block_encode;
        node->end = block_coder_end<block_encoder>;
        node->update = block_encoder_update;
        coder->next = CODER_NODE_INIT;
    }

    coder->block = block;
    coder->sequence = STEP_CODE;
    coder->compressed_size = 0;
    coder->uncompressed_size = 0;
    coder->check_pos = 0;
    check_init(&coder->check, block->check);

    return raw_encoder_init(&coder->next, allocator, block->filters);
}

extern "C" VURO_API vuro_ret vuro_block_encoder(vuro_stream *strm, vuro_block *block) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = block_encoder_init(&stream_state_of(strm)->next, strm->allocator, block);
    return stream_finish_init(strm, ret, true, true, false, true, false);
}
