// .lzma encoder: the 13-byte header (properties byte, dictionary size, unknown uncompressed
// size), then raw LZMA1 data that ends with the end-of-payload marker.
#include "formats/format_common.h"
#include "lzma/lzma_options.h"

namespace {

constexpr size_t ALONE_HEADER_SIZE = 13;

enum alone_encoder_step : uint32_t {
    STEP_HEADER = 0,
    STEP_CODE = 1,
};

struct alone_encoder {
    coder_node next;
    alone_encoder_step sequence;
    size_t header_pos;
    uint8_t header[ALONE_HEADER_SIZE];
};

vuro_ret alone_encode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                      size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                      size_t out_size, vuro_action action) {
    auto *coder = static_cast<alone_encoder *>(coder_ptr);
    if (*out_pos >= out_size) return VURO_OK;
    if (coder->sequence == STEP_HEADER) {
        buf_copy(coder->header, &coder->header_pos, ALONE_HEADER_SIZE, out, out_pos, out_size);
        if (coder->header_pos < ALONE_HEADER_SIZE) return VURO_OK;
        coder->sequence = STEP_CODE;
    }
    return coder->next.code(coder->next.coder, allocator, in, in_pos, in_size, out, out_pos,
                            out_size, action);
}

void alone_encoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<alone_encoder *>(coder_ptr);
    node_end(&coder->next, allocator);
    coder_free(coder, allocator);
}

vuro_ret alone_encoder_init(coder_node *node, const vuro_allocator *allocator,
                            const vuro_options_lzma *options) {
    node_claim(node, allocator, coder_kind(&alone_encoder_init));
    auto *coder = static_cast<alone_encoder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<alone_encoder *>(coder_alloc(sizeof(alone_encoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = alone_encode;
        node->end = alone_encoder_end;
        coder->next = CODER_NODE_INIT;
    }
    coder->sequence = STEP_HEADER;
    coder->header_pos = 0;

    if (options == nullptr) return VURO_PROG_ERROR;
    if (lclppb_encode(options, &coder->header[0])) return VURO_OPTIONS_ERROR;
    if (options->dict_size < VURO_DICT_SIZE_MIN) return VURO_OPTIONS_ERROR;

    // Strict decoders, ours included, accept only the sizes 2^n and 3 * 2^(n-1); the encoder
    // uses the size asked for, the header tells the decoder a size at least as large.
    const uint32_t rounded = dict_size_round_up(options->dict_size);
    write32le(&coder->header[1], rounded == 0 ? UINT32_MAX : rounded);
    // The size is not known in advance, so the data ends with an end-of-payload marker, which a
    // plain LZMA1 encoder always writes.
    write64le(&coder->header[5], UINT64_MAX);

    return lzma_payload_init(&coder->next, allocator, VURO_FILTER_LZMA1, lzma1_raw_encoder_init,
                             options);
}

} // namespace

extern "C" VURO_API vuro_ret vuro_alone_encoder(vuro_stream *strm,
                                                const vuro_options_lzma *options) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = alone_encoder_init(&stream_state_of(strm)->next, strm->allocator, options);
    return stream_finish_init(strm, ret, true, false, false, true, false);
}
