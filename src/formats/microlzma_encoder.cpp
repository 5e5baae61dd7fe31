// MicroLZMA encoder: in one call, as much of the input as fits into the caller's output slot,
// as raw LZMA1 data without end marker whose first byte (always 0x00, the range encoder's start)
// carries the negated lc/lp/pb byte instead. The caller learns the compressed size from the
// output position and the uncompressed size from the input position.
#include "formats/format_common.h"
#include "lzma/lzma_options.h"

namespace {

struct micro_encoder {
    coder_node payload_encoder;
    uint8_t props;
};

vuro_ret micro_encode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                      size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                      size_t out_size, vuro_action action) {
    auto *coder = static_cast<micro_encoder *>(coder_ptr);
    const size_t out_start = *out_pos;
    const size_t in_start = *in_pos;
    uint64_t encoded = 0;

    // Too small a slot, or a second call, is the caller's mistake.
    coder_node *payload = &coder->payload_encoder;
    if (payload->set_out_limit == nullptr ||
        payload->set_out_limit(payload->coder, &encoded, out_size - out_start) != VURO_OK)
        return VURO_PROG_ERROR;

    const vuro_ret ret = payload->code(payload->coder, allocator, in, in_pos, in_size, out, out_pos,
                                       out_size, action);
    if (ret == VURO_OK) return VURO_PROG_ERROR; // the whole slot is written in one call
    if (ret != VURO_STREAM_END) return ret;

    out[out_start] = uint8_t(~coder->props);
    // The encoder's window may have read further ahead than what it encoded.
    *in_pos = in_start + size_t(encoded);
    return VURO_STREAM_END;
}

void micro_encoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<micro_encoder *>(coder_ptr);
    node_end(&coder->payload_encoder, allocator);
    coder_free(coder, allocator);
}

vuro_ret micro_encoder_init(coder_node *node, const vuro_allocator *allocator,
                            const vuro_options_lzma *options) {
    node_claim(node, allocator, coder_kind(&micro_encoder_init));
    auto *coder = static_cast<micro_encoder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<micro_encoder *>(coder_alloc(sizeof(micro_encoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = micro_encode;
        node->end = micro_encoder_end;
        coder->payload_encoder = CODER_NODE_INIT;
    }
    if (options == nullptr) return VURO_PROG_ERROR;
    if (lclppb_encode(options, &coder->props)) return VURO_OPTIONS_ERROR;
    return lzma_payload_init(&coder->payload_encoder, allocator, VURO_FILTER_LZMA1,
                             lzma1_raw_encoder_init, options);
}

} // namespace

extern "C" VURO_API vuro_ret vuro_microlzma_encoder(vuro_stream *strm,
                                                    const vuro_options_lzma *options) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = micro_encoder_init(&stream_state_of(strm)->next, strm->allocator, options);
    return stream_finish_init(strm, ret, false, false, false, true, false);
}
