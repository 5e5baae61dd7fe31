// .lzma decoder: reads the 13-byte header (properties byte, dictionary size, uncompressed size)
// and hands the rest to the LZMA decoder. The format has no magic bytes and no check; the strict
// variant refuses headers that no .lzma encoder writes, so that the automatic decoder can tell
// .lzma from other data.
#include "formats/format_common.h"
#include "lzma/lzma_options.h"

namespace {

enum alone_decoder_step : uint32_t {
    STEP_PROPERTIES = 0,
    STEP_DICTIONARY_SIZE = 1,
    STEP_UNCOMPRESSED_SIZE = 2,
    STEP_CODER_INIT = 3,
    STEP_CODE = 4,
};

// Sizes from here up (but not "unknown") are taken as a sign that the data is not .lzma.
constexpr uint64_t PICKY_SIZE_LIMIT = uint64_t(1) << 38;

struct alone_decoder {
    coder_node next;
    alone_decoder_step sequence;
    bool picky;
    size_t pos;
    uint64_t uncompressed_size;
    memory_budget memory;
    vuro_options_lzma options;
};

vuro_ret alone_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                      size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                      size_t out_size, vuro_action action) {
    auto *coder = static_cast<alone_decoder *>(coder_ptr);

    // The header is read only while there is room for output, as the data behind it is. Once
    // decoding, the LZMA decoder is called even without room: an end marker right after the
    // last byte still ends the data when the caller's output is exactly full.
    while (coder->sequence == STEP_CODE || (*out_pos < out_size && *in_pos < in_size)) {
        switch (coder->sequence) {
        case STEP_PROPERTIES:
            // There is no magic: an impossible properties byte means the data is not .lzma.
            if (lclppb_decode(&coder->options, in[*in_pos])) return VURO_FORMAT_ERROR;
            ++*in_pos;
            coder->sequence = STEP_DICTIONARY_SIZE;
            break;

        case STEP_DICTIONARY_SIZE:
            coder->options.dict_size |= uint32_t(in[*in_pos]) << (8 * coder->pos);
            ++*in_pos;
            if (++coder->pos < 4) break;
            if (coder->picky && coder->options.dict_size != UINT32_MAX &&
                dict_size_round_up(coder->options.dict_size) != coder->options.dict_size)
                return VURO_FORMAT_ERROR;
            coder->pos = 0;
            coder->sequence = STEP_UNCOMPRESSED_SIZE;
            break;

        case STEP_UNCOMPRESSED_SIZE:
            coder->uncompressed_size |= uint64_t(in[*in_pos]) << (8 * coder->pos);
            ++*in_pos;
            if (++coder->pos < 8) break;
            if (coder->picky && coder->uncompressed_size >= PICKY_SIZE_LIMIT &&
                coder->uncompressed_size != UINT64_MAX)
                return VURO_FORMAT_ERROR;
            // A known size may still be followed by an end marker, as some encoders write one.
            coder->options.ext_flags = VURO_LZMA1EXT_ALLOW_EOPM;
            coder->options.ext_size_low = uint32_t(coder->uncompressed_size);
            coder->options.ext_size_high = uint32_t(coder->uncompressed_size >> 32);
            coder->memory.usage = payload_decoder_memusage(coder->options.dict_size);
            coder->pos = 0;
            coder->sequence = STEP_CODER_INIT;
            [[fallthrough]];

        case STEP_CODER_INIT: {
            // Stays here on failure: after the caller raised the limit, the next call retries.
            if (coder->memory.exceeded()) return VURO_MEMLIMIT_ERROR;
            const vuro_ret ret = lzma_payload_init(&coder->next, allocator, VURO_FILTER_LZMA1EXT,
                                                   lzma1_raw_decoder_init, &coder->options);
            if (ret != VURO_OK) return ret;
            coder->sequence = STEP_CODE;
            break;
        }

        case STEP_CODE:
            return coder->next.code(coder->next.coder, allocator, in, in_pos, in_size, out, out_pos,
                                    out_size, action);

        default:
            return VURO_PROG_ERROR;
        }
    }
    return VURO_OK;
}

void alone_decoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<alone_decoder *>(coder_ptr);
    node_end(&coder->next, allocator);
    coder_free(coder, allocator);
}

vuro_ret alone_decoder_memconfig(void *coder_ptr, uint64_t *memusage, uint64_t *old_memlimit,
                                 uint64_t new_memlimit) {
    return static_cast<alone_decoder *>(coder_ptr)->memory.config(memusage, old_memlimit,
                                                                  new_memlimit);
}

} // namespace

vuro_ret alone_decoder_init(coder_node *node, const vuro_allocator *allocator, uint64_t memlimit,
                            bool picky) {
    node_claim(node, allocator, coder_kind(&alone_decoder_init));
    auto *coder = static_cast<alone_decoder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<alone_decoder *>(coder_alloc(sizeof(alone_decoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = alone_decode;
        node->end = alone_decoder_end;
        node->memconfig = alone_decoder_memconfig;
        coder->next = CODER_NODE_INIT;
    }
    coder->sequence = STEP_PROPERTIES;
    coder->picky = picky;
    coder->pos = 0;
    std::memset(&coder->options, 0, sizeof(coder->options));
    coder->uncompressed_size = 0;
    coder->memory.reset(memlimit);
    return VURO_OK;
}

extern "C" VURO_API vuro_ret vuro_alone_decoder(vuro_stream *strm, uint64_t memlimit) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = alone_decoder_init(&stream_state_of(strm)->next, strm->allocator, memlimit, false);
    return stream_finish_init(strm, ret, true, false, false, true, false);
}
