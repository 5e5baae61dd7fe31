// Delta decoder: each byte plus the decoded byte distance positions earlier.
#include "filters/delta_common.h"
#include "core/filter_coders.h"

namespace {

void delta_decode_bytes(delta_coder *coder, uint8_t *buf, size_t size) {
    const size_t distance = coder->distance;
    uint8_t pos = coder->pos;
    uint8_t *history = coder->history;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = static_cast<uint8_t>(buf[i] + history[(distance + pos) & 0xFF]);
        buf[i] = b;
        history[pos--] = b;
    }
    coder->pos = pos;
}

// A chain never ends with Delta, so there is always a successor to pull from.
vuro_ret delta_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                      size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                      size_t out_size, vuro_action action) {
    auto *coder = static_cast<delta_coder *>(coder_ptr);
    const size_t out_start = *out_pos;
    const vuro_ret ret = coder->next.code(coder->next.coder, allocator, in, in_pos, in_size, out,
                                          out_pos, out_size, action);
    delta_decode_bytes(coder, out + out_start, *out_pos - out_start);
    return ret;
}

} // namespace

vuro_ret delta_decoder_init(coder_node *node, const vuro_allocator *allocator,
                            const chain_entry *entries) {
    node->code = delta_decode;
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
