// Single-threaded .xz Stream encoder: Stream Header, one Block per run of input between full
// flushes, then the Index field of the Blocks written and the Stream Footer.
#include "xz/block_coders.h"
#include "xz/index.h"
#include "xz/stream_coders.h"

namespace {

enum stream_encoder_step : uint32_t {
    STEP_STREAM_HEADER = 0,
    STEP_BLOCK_INIT = 1,
    STEP_BLOCK_HEADER = 2,
    STEP_BLOCK = 3,
    STEP_INDEX = 4,
    STEP_STREAM_FOOTER = 5,
};

struct stream_encoder {
    stream_encoder_step sequence;
    // The Block encoder already holds the chain for the next Block (set up by an update).
    bool block_encoder_ready;
    coder_node block_encoder;
    vuro_block block;
    // Our own copy of the chain; block.filters points here.
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    coder_node index_encoder;
    vuro_index *index;
    size_t buffer_pos;
    size_t buffer_size;
    // Stream Header, Block Header or Stream Footer on its way out.
    uint8_t buffer[VURO_BLOCK_HEADER_SIZE_MAX];
};

// Prepares the Block encoder for a Block whose sizes are not known in advance, so that its
// header carries none.
vuro_ret block_encoder_setup(stream_encoder *coder, const vuro_allocator *allocator) {
    coder->block.compressed_size = VURO_VLI_UNKNOWN;
    coder->block.uncompressed_size = VURO_VLI_UNKNOWN;
    // The Block is ours, so a header that cannot be sized means the caller's chain cannot go
    // into a Block Header (an LZMA1 chain, say): an unsupported chain, not a misuse.
    const vuro_ret ret = vuro_block_header_size(&coder->block);
    if (ret != VURO_OK) return ret == VURO_PROG_ERROR ? VURO_OPTIONS_ERROR : ret;
    return block_encoder_init(&coder->block_encoder, allocator, &coder->block);
}

// Every flush that ends the Block ends it with a finish; a sync flush keeps it open.
inline vuro_action block_action_of(vuro_action action) {
    return action == VURO_RUN || action == VURO_SYNC_FLUSH ? action : VURO_FINISH;
}

vuro_ret stream_encode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                       size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                       size_t out_size, vuro_action action) {
    auto *coder = static_cast<stream_encoder *>(coder_ptr);

    while (*out_pos < out_size) {
        switch (coder->sequence) {
        case STEP_STREAM_HEADER:
        case STEP_BLOCK_HEADER:
        case STEP_STREAM_FOOTER:
            buf_copy(coder->buffer, &coder->buffer_pos, coder->buffer_size, out, out_pos, out_size);
            if (coder->buffer_pos < coder->buffer_size) return VURO_OK;
            if (coder->sequence == STEP_STREAM_FOOTER) return VURO_STREAM_END;
            coder->buffer_pos = 0;
            coder->sequence = static_cast<stream_encoder_step>(coder->sequence + 1);
            break;

        case STEP_BLOCK_INIT: {
            if (*in_pos == in_size) {
                // No data since the last Block: a flush has nothing to do, and no empty Block
                // is ever written.
                if (action == VURO_RUN) return VURO_OK;
                if (action != VURO_FINISH) return VURO_STREAM_END;
                const vuro_ret ret =
                    index_encoder_init(&coder->index_encoder, allocator, coder->index);
                if (ret != VURO_OK) return ret;
                coder->sequence = STEP_INDEX;
                break;
            }
            if (!coder->block_encoder_ready) {
                const vuro_ret ret = block_encoder_setup(coder, allocator);
                if (ret != VURO_OK) return ret;
            }
            coder->block_encoder_ready = false;
            if (vuro_block_header_encode(&coder->block, coder->buffer) != VURO_OK)
                return VURO_PROG_ERROR;
            coder->buffer_size = coder->block.header_size;
            coder->sequence = STEP_BLOCK_HEADER;
            break;
        }

        case STEP_BLOCK: {
            vuro_ret ret =
                coder->block_encoder.code(coder->block_encoder.coder, allocator, in, in_pos,
                                          in_size, out, out_pos, out_size, block_action_of(action));
            if (ret != VURO_STREAM_END || action == VURO_SYNC_FLUSH) return ret;
            ret =
                vuro_index_append(coder->index, allocator, vuro_block_unpadded_size(&coder->block),
                                  coder->block.uncompressed_size);
            if (ret != VURO_OK) return ret;
            coder->sequence = STEP_BLOCK_INIT;
            break;
        }

        case STEP_INDEX: {
            const vuro_ret ret =
                coder->index_encoder.code(coder->index_encoder.coder, allocator, in, in_pos,
                                          in_size, out, out_pos, out_size, VURO_RUN);
            if (ret != VURO_STREAM_END) return ret;
            vuro_stream_flags footer;
            std::memset(&footer, 0, sizeof(footer));
            footer.version = 0;
            footer.backward_size = vuro_index_size(coder->index);
            footer.check = coder->block.check;
            if (vuro_stream_footer_encode(&footer, coder->buffer) != VURO_OK)
                return VURO_PROG_ERROR;
            coder->buffer_size = VURO_STREAM_HEADER_SIZE;
            coder->sequence = STEP_STREAM_FOOTER;
            break;
        }

        default:
            return VURO_PROG_ERROR;
        }
    }
    return VURO_OK;
}

vuro_ret stream_encoder_update(void *coder_ptr, const vuro_allocator *allocator,
                               const vuro_filter *filters, const vuro_filter *reversed_filters) {
    auto *coder = static_cast<stream_encoder *>(coder_ptr);

    vuro_filter copy[VURO_FILTERS_MAX + 1];
    vuro_ret ret = vuro_filters_copy(filters, copy, allocator);
    if (ret != VURO_OK) return ret;

    switch (coder->sequence) {
    case STEP_STREAM_HEADER:
    case STEP_BLOCK_INIT:
        // Between Blocks: the new chain applies to the next Block.
        coder->block_encoder_ready = false;
        coder->block.filters = copy;
        ret = block_encoder_setup(coder, allocator);
        coder->block_encoder_ready = ret == VURO_OK;
        break;
    case STEP_BLOCK_HEADER:
    case STEP_BLOCK:
        // Inside a Block: what may change is up to the filters themselves.
        ret = coder->block_encoder.update != nullptr
                  ? coder->block_encoder.update(coder->block_encoder.coder, allocator, filters,
                                                reversed_filters)
                  : VURO_PROG_ERROR;
        break;
    default:
        ret = VURO_PROG_ERROR;
        break;
    }

    if (ret != VURO_OK) {
        vuro_filters_free(copy, allocator);
        coder->block.filters = coder->filters;
        return ret;
    }
    vuro_filters_free(coder->filters, allocator);
    std::memcpy(coder->filters, copy, sizeof(copy));
    coder->block.filters = coder->filters;
    return VURO_OK;
}

void stream_encoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<stream_encoder *>(coder_ptr);
    node_end(&coder->block_encoder, allocator);
    node_end(&coder->index_encoder, allocator);
    vuro_index_end(coder->index, allocator);
    vuro_filters_free(coder->filters, allocator);
    coder_free(coder, allocator);
}

} // namespace

vuro_ret stream_encoder_init(coder_node *node, const vuro_allocator *allocator,
                             const vuro_filter *filters, vuro_check check) {
    node_claim(node, allocator, coder_kind(&stream_encoder_init));
    if (filters == nullptr) return VURO_PROG_ERROR;

    auto *coder = static_cast<stream_encoder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<stream_encoder *>(coder_alloc(sizeof(stream_encoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = stream_encode;
        node->end = stream_encoder_end;
        node->update = stream_encoder_update;
        coder->block_encoder = CODER_NODE_INIT;
        coder->index_encoder = CODER_NODE_INIT;
        coder->filters[0].id = VURO_VLI_UNKNOWN;
        coder->filters[0].options = nullptr;
        coder->index = nullptr;
    }

    coder->sequence = STEP_STREAM_HEADER;
    coder->block_encoder_ready = false;
    std::memset(&coder->block, 0, sizeof(coder->block));
    coder->block.version = 0;
    coder->block.check = check;
    coder->block.filters = coder->filters;

    vuro_index_end(coder->index, allocator);
    coder->index = vuro_index_init(allocator);
    if (coder->index == nullptr) return VURO_MEM_ERROR;

    vuro_stream_flags stream_flags;
    std::memset(&stream_flags, 0, sizeof(stream_flags));
    stream_flags.version = 0;
    stream_flags.check = check;
    const vuro_ret ret = vuro_stream_header_encode(&stream_flags, coder->buffer);
    if (ret != VURO_OK) return ret;
    coder->buffer_pos = 0;
    coder->buffer_size = VURO_STREAM_HEADER_SIZE;

    // Going through the update path makes a chain that the Block encoder refuses fail here.
    return stream_encoder_update(coder, allocator, filters, nullptr);
}

extern "C" VURO_API vuro_ret vuro_stream_encoder(vuro_stream *strm, const vuro_filter *filters,
                                                 vuro_check check) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = stream_encoder_init(&stream_state_of(strm)->next, strm->allocator, filters, check);
    return stream_finish_init(strm, ret, true, true, true, true, true);
}
