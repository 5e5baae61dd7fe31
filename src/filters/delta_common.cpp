// Initialization, memory usage and ending, common to both Delta directions.
#include "filters/delta_common.h"
#include "core/filter_coders.h"

namespace {

bool delta_options_valid(const vuro_options_delta *opt) {
    return opt != nullptr && opt->type == VURO_DELTA_TYPE_BYTE &&
           opt->dist >= VURO_DELTA_DIST_MIN && opt->dist <= VURO_DELTA_DIST_MAX;
}

void delta_coder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<delta_coder *>(coder_ptr);
    // The successor's node lives inside this record, so it has to be ended before the record is
    // freed.
    node_end(&coder->next, allocator);
    coder_free(coder, allocator);
}

} // namespace

vuro_ret delta_coder_init(coder_node *node, const vuro_allocator *allocator,
                          const chain_entry *entries) {
    auto *coder = static_cast<delta_coder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<delta_coder *>(coder_alloc(sizeof(delta_coder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        // Attaching the record, its end function and an empty successor before the options are
        // checked leaves it owned by the node if a later step fails.
        node->coder = coder;
        node->end = delta_coder_end;
        coder->next = CODER_NODE_INIT;
    }

    const auto *opt = static_cast<const vuro_options_delta *>(entries[0].options);
    if (!delta_options_valid(opt)) return VURO_OPTIONS_ERROR;

    coder->distance = opt->dist;
    coder->pos = 0;
    // A reused record still holds the previous stream's bytes. Zeroing them makes the first
    // distance bytes of the new stream filter against 0.
    std::memset(coder->history, 0, sizeof(coder->history));

    return chain_init_next(&coder->next, allocator, entries + 1);
}

uint64_t delta_coder_memusage(const void *options) {
    // UINT64_MAX marks null or invalid options, and delta_props_encode relies on it as its
    // validity check.
    if (!delta_options_valid(static_cast<const vuro_options_delta *>(options))) return UINT64_MAX;
    return sizeof(delta_coder);
}
