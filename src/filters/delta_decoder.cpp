// Delta decoder: each byte plus the decoded byte distance positions earlier.
#include "filters/delta_common.h"
#include "core/filter_coders.h"

namespace {

void delta_decode_bytes(delta_coder *coder, const uint8_t *in, uint8_t *out, size_t size) {
    const size_t distance = coder->distance;
    uint8_t pos = coder->pos;
    uint8_t *history = coder->history;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = static_cast<uint8_t>(in[i] + history[(distance + pos) & 0xFF]);
        out[i] = b;
        history[pos--] = b;
    }
    coder->pos = pos;
}

} // namespace

// A chain never ends with Delta, so the decoder always pulls from a successor.
vuro_ret delta_decoder_init(coder_node *node, const vuro_allocator *allocator,
                            const chain_entry *entries) {
    node->code = delta_code<delta_decode_bytes>;
    node->update = nullptr;
    return delta_coder_init(node, allocator, entries);
}

vuro_ret delta_props_decode(void **options, const vuro_allocator *allocator, const uint8_t *props,
                            size_t props_size) {
    if (props_size != 1) return VURO_OPTIONS_ERROR;
    auto *opt =
        static_cast<vuro_options_delta *>(coder_alloc(sizeof(vuro_options_delta), allocator));
    if (opt == nullptr) return VURO_MEM_ERROR;
    opt->type = VURO_DELTA_TYPE_BYTE;
    opt->dist = static_cast<uint32_t>(props[0]) + 1;
    *options = opt;
    return VURO_OK;
}
