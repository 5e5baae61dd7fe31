// Streaming .xz Block decoder: Compressed Data through the raw filter chain, then Block Padding
// and the Check field. The Block Header has been read by the caller.
#include "check/check.h"
#include "core/filter_coders.h"
#include "lz/lz_decoder.h"
#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"
#include "xz/block_coders.h"

namespace {

struct block_decoder {
    block_coder_step sequence;
    coder_node next;
    vuro_block *block;
    // Counted so far; the padding bytes are counted into compressed_size too.
    vuro_vli compressed_size;
    vuro_vli uncompressed_size;
    // How far the counts may go: the header's sizes when known, else the format's limits.
    vuro_vli compressed_limit;
    vuro_vli uncompressed_limit;
    size_t check_pos;
    check_state check;
    bool ignore_check;
};

// Bytes left between pos and size, capped at limit.
inline size_t capped_stop(size_t pos, size_t size, vuro_vli limit) {
    return size - pos > limit ? pos + static_cast<size_t>(limit) : size;
}

vuro_ret block_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                      size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                      size_t out_size, vuro_action action) {
    auto *coder = static_cast<block_decoder *>(coder_ptr);
    vuro_block *block = coder->block;

    switch (coder->sequence) {
    case STEP_CODE: {
        const size_t in_start = *in_pos;
        const size_t out_start = *out_pos;
        const size_t in_stop =
            capped_stop(in_start, in_size, coder->compressed_limit - coder->compressed_size);
        const size_t out_stop =
            capped_stop(out_start, out_size, coder->uncompressed_limit - coder->uncompressed_size);

        const vuro_ret ret = coder->next.code(coder->next.coder, allocator, in, in_pos, in_stop,
                                              out, out_pos, out_stop, action);
        const size_t in_used = *in_pos - in_start;
        const size_t out_used = *out_pos - out_start;
        coder->compressed_size += in_used;
        coder->uncompressed_size += out_used;

        if (ret == VURO_OK) {
            // The chain has everything the header promised on one side but neither ends nor
            // can use what is left on the other: the Block is corrupt.
            const bool comp_done = coder->compressed_size == block->compressed_size;
            const bool uncomp_done = coder->uncompressed_size == block->uncompressed_size;
            if (comp_done && uncomp_done) return VURO_DATA_ERROR;
            if (comp_done && *out_pos < out_size) return VURO_DATA_ERROR;
            if (uncomp_done && *in_pos < in_size) return VURO_DATA_ERROR;
        }

        if (!coder->ignore_check && out_used != 0)
            check_update(&coder->check, block->check, out + out_start, out_used);

        if (ret != VURO_STREAM_END) return ret;

        if ((block->compressed_size != VURO_VLI_UNKNOWN &&
             block->compressed_size != coder->compressed_size) ||
            (block->uncompressed_size != VURO_VLI_UNKNOWN &&
             block->uncompressed_size != coder->uncompressed_size))
            return VURO_DATA_ERROR;

        block->compressed_size = coder->compressed_size;
        block->uncompressed_size = coder->uncompressed_size;
        coder->sequence = STEP_PADDING;
    }
        [[fallthrough]];

    case STEP_PADDING:
        while ((coder->compressed_size & 3) != 0) {
            if (*in_pos >= in_size) return VURO_OK;
            ++coder->compressed_size;
            if (in[(*in_pos)++] != 0x00) return VURO_DATA_ERROR;
        }
        if (block->check == VURO_CHECK_NONE) return VURO_STREAM_END;
        if (!coder->ignore_check) check_finish(&coder->check, block->check);
        coder->sequence = STEP_CHECK;
        [[fallthrough]];

    case STEP_CHECK: {
        const size_t check_size = vuro_check_size(block->check);
        buf_copy(in, in_pos, in_size, block->raw_check, &coder->check_pos, check_size);
        if (coder->check_pos < check_size) return VURO_OK;
        // A check this library cannot compute is read and skipped without comparison.
        if (!coder->ignore_check && vuro_check_is_supported(block->check) &&
            std::memcmp(block->raw_check, coder->check.buffer.u8, check_size) != 0)
            return VURO_DATA_ERROR;
        return VURO_STREAM_END;
    }
    }
    return VURO_PROG_ERROR;
}

// Starts the Block's filter chain, over the caller's linear window when one is given. A Block
// never produces more than a known Uncompressed Size, so no distance reaches further back than
// that (plus a preset dictionary): the LZ decoder at the end of the chain is given a copy of its
// options whose dictionary is no larger, and a Block smaller than its dictionary never
// allocates more window than it can fill.
vuro_ret block_chain_init(coder_node *next, const vuro_allocator *allocator,
                          const vuro_block *block, uint8_t *window, size_t window_size) {
    const vuro_filter *filters = block->filters;
    const vuro_filter *last = nullptr;
    if (filters != nullptr) {
        size_t count = 0;
        while (count <= VURO_FILTERS_MAX && filters[count].id != VURO_VLI_UNKNOWN)
            ++count;
        if (count != 0 && count <= VURO_FILTERS_MAX) last = &filters[count - 1];
    }
    // An invalid chain is left to raw_decoder_init to report.
    if (last == nullptr) return raw_decoder_init(next, allocator, filters);
    const bool lz_last = (last->id == VURO_FILTER_LZMA2 || last->id == VURO_FILTER_LZMA1 ||
                          last->id == VURO_FILTER_LZMA1EXT) &&
                         last->options != nullptr;
    if (window != nullptr && !lz_last) return VURO_OPTIONS_ERROR;
    if (!lz_last || block->uncompressed_size == VURO_VLI_UNKNOWN)
        return raw_decoder_init(next, allocator, filters);

    vuro_options_lzma options = *static_cast<const vuro_options_lzma *>(last->options);
    const uint64_t reach =
        block->uncompressed_size + (options.preset_dict != nullptr ? options.preset_dict_size : 0);
    const bool capped = reach < options.dict_size;
    if (capped) options.dict_size = uint32_t(reach);

    const bool is_lzma2 = last->id == VURO_FILTER_LZMA2;
    if (window != nullptr) {
        lz_linear_entry entry = {&options, window, window_size, last != filters};
        return raw_decoder_init_last(
            next, allocator, filters,
            is_lzma2 ? lzma2_linear_decoder_init : lzma1_linear_decoder_init, &entry);
    }
    if (!capped) return raw_decoder_init(next, allocator, filters);
    return raw_decoder_init_last(next, allocator, filters,
                                 is_lzma2 ? lzma2_raw_decoder_init : lzma1_raw_decoder_init,
                                 &options);
}

// Both Block decoder initializers; window is null or the caller's linear window.
vuro_ret block_decoder_setup(coder_node *node, const vuro_allocator *allocator, vuro_block *block,
                             uint8_t *window, size_t window_size) {
    node_claim(node, allocator, coder_kind(&block_decoder_init));

    // vuro_block_unpadded_size also validates the header size, the check id and a known
    // Compressed Size.
    if (vuro_block_unpadded_size(block) == 0 || !vuro_vli_is_valid(block->uncompressed_size))
        return VURO_PROG_ERROR;
    if (window != nullptr && (block->uncompressed_size == VURO_VLI_UNKNOWN ||
                              block->uncompressed_size > SIZE_MAX - LZ_LINEAR_FRONT ||
                              window_size != LZ_LINEAR_FRONT + block->uncompressed_size))
        return VURO_PROG_ERROR;

    auto *coder = static_cast<block_decoder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<block_decoder *>(coder_alloc(sizeof(block_decoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = block_decode;
        node->end = block_coder_end<block_decoder>;
        coder->next = CODER_NODE_INIT;
    }

    const uint32_t check_size = vuro_check_size(block->check);
    coder->sequence = STEP_CODE;
    coder->block = block;
    coder->compressed_size = 0;
    coder->uncompressed_size = 0;
    coder->compressed_limit = block->compressed_size != VURO_VLI_UNKNOWN
                                  ? block->compressed_size
                                  : VURO_UNPADDED_SIZE_MAX - block->header_size - check_size;
    coder->uncompressed_limit =
        block->uncompressed_size != VURO_VLI_UNKNOWN ? block->uncompressed_size : VURO_VLI_MAX;
    coder->check_pos = 0;
    check_init(&coder->check, block->check);
    coder->ignore_check = block->version >= 1 && block->ignore_check;

    return block_chain_init(&coder->next, allocator, block, window, window_size);
}

} // namespace

vuro_ret block_decoder_init(coder_node *node, const vuro_allocator *allocator, vuro_block *block) {
    return block_decoder_setup(node, allocator, block, nullptr, 0);
}

vuro_ret block_decoder_init_linear(coder_node *node, const vuro_allocator *allocator,
                                   vuro_block *block, uint8_t *window, size_t window_size) {
    if (window == nullptr) return VURO_PROG_ERROR;
    return block_decoder_setup(node, allocator, block, window, window_size);
}

extern "C" VURO_API vuro_ret vuro_block_decoder(vuro_stream *strm, vuro_block *block) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = block_decoder_init(&stream_state_of(strm)->next, strm->allocator, block);
    return stream_finish_init(strm, ret, true, false, false, true, false);
}
