// MicroLZMA decoder: raw LZMA1 data whose first byte is the negated lc/lp/pb byte, with the
// compressed size, the uncompressed size (exact, or an upper bound of what is wanted) and the
// dictionary size given by the caller.
#include "formats/format_common.h"
#include "lzma/lzma_options.h"

namespace {

struct micro_decoder {
    coder_node payload_decoder;
    uint64_t comp_size; // compressed bytes still allowed, the first byte included
    uint64_t uncomp_size;
    uint32_t dict_size;
    bool uncomp_size_is_exact;
    bool props_decoded;
};

// Reads the properties from the first byte and starts the LZMA decoder on it.
vuro_ret start_payload(micro_decoder *coder, const vuro_allocator *allocator, uint8_t first,
                       uint8_t *out, size_t *out_pos) {
    vuro_options_lzma options;
    std::memset(&options, 0, sizeof(options));
    options.dict_size = coder->dict_size;
    // With an exact size no end marker is accepted; an unknown size would allow one, and the
    // decode step below refuses it, since MicroLZMA data never ends with one.
    const uint64_t size = coder->uncomp_size_is_exact ? coder->uncomp_size : UINT64_MAX;
    options.ext_size_low = uint32_t(size);
    options.ext_size_high = uint32_t(size >> 32);
    if (lclppb_decode(&options, uint8_t(~first))) return VURO_OPTIONS_ERROR;
    vuro_ret ret = lzma_payload_init(&coder->payload_decoder, allocator, VURO_FILTER_LZMA1EXT,
                                     lzma1_raw_decoder_init, &options);
    if (ret != VURO_OK) return ret;

    // The byte that the properties replaced was the range coder's start byte, always 0.
    static const uint8_t start_byte = 0x00;
    size_t start_pos = 0;
    ret = coder->payload_decoder.code(coder->payload_decoder.coder, allocator, &start_byte,
                                      &start_pos, 1, out, out_pos, *out_pos, VURO_RUN);
    return ret == VURO_OK && start_pos == 1 ? VURO_OK : VURO_PROG_ERROR;
}

vuro_ret micro_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                      size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                      size_t out_size, vuro_action action) {
    auto *coder = static_cast<micro_decoder *>(coder_ptr);
    const size_t in_start = *in_pos;
    const size_t out_start = *out_pos;

    if (in_size - *in_pos > coder->comp_size) in_size = *in_pos + size_t(coder->comp_size);
    if (!coder->uncomp_size_is_exact && out_size - *out_pos > coder->uncomp_size)
        out_size = *out_pos + size_t(coder->uncomp_size);

    if (!coder->props_decoded) {
        if (*in_pos >= in_size) return VURO_OK;
        const vuro_ret ret = start_payload(coder, allocator, in[*in_pos], out, out_pos);
        if (ret != VURO_OK) return ret;
        ++*in_pos;
        coder->props_decoded = true;
    }

    const vuro_ret ret =
        coder->payload_decoder.code(coder->payload_decoder.coder, allocator, in, in_pos, in_size,
                                    out, out_pos, out_size, action);
    coder->comp_size -= *in_pos - in_start;

    if (coder->uncomp_size_is_exact) {
        // The data must use up exactly the compressed size it was given.
        if (ret == VURO_STREAM_END && coder->comp_size != 0) return VURO_DATA_ERROR;
        return ret;
    }

    coder->uncomp_size -= *out_pos - out_start;
    if (ret == VURO_STREAM_END) return VURO_DATA_ERROR; // an end marker: not MicroLZMA data
    if (coder->uncomp_size == 0) return VURO_STREAM_END;
    return ret;
}

void micro_decoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<micro_decoder *>(coder_ptr);
    node_end(&coder->payload_decoder, allocator);
    coder_free(coder, allocator);
}

vuro_ret micro_decoder_init(coder_node *node, const vuro_allocator *allocator, uint64_t comp_size,
                            uint64_t uncomp_size, bool uncomp_size_is_exact, uint32_t dict_size) {
    node_claim(node, allocator, coder_kind(&micro_decoder_init));
    auto *coder = static_cast<micro_decoder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<micro_decoder *>(coder_alloc(sizeof(micro_decoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = micro_decode;
        node->end = micro_decoder_end;
        coder->payload_decoder = CODER_NODE_INIT;
    }
    if (uncomp_size > VURO_VLI_MAX) return VURO_OPTIONS_ERROR;
    coder->comp_size = comp_size;
    coder->uncomp_size = uncomp_size;
    coder->uncomp_size_is_exact = uncomp_size_is_exact;
    coder->dict_size = dict_size;
    coder->props_decoded = false;
    return VURO_OK;
}

} // namespace

extern "C" VURO_API vuro_ret vuro_microlzma_decoder(vuro_stream *strm, uint64_t comp_size,
                                                    uint64_t uncomp_size, bool uncomp_size_is_exact,
                                                    uint32_t dict_size) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = micro_decoder_init(&stream_state_of(strm)->next, strm->allocator, comp_size, uncomp_size,
                             uncomp_size_is_exact, dict_size);
    return stream_finish_init(strm, ret, true, false, false, true, false);
}
