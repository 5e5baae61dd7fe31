// Initialising, ending and updating the nodes of a coder chain.
#include "common.h"

vuro_ret chain_init_next(coder_node *node, const vuro_allocator *allocator,
                         const chain_entry *entries) {
    // A coder of another kind cannot reuse the old state record.
    if (entries->init != node->init) node_end(node, allocator);
    node->id = entries->id;
    node->init = entries->init;
    if (entries->init == nullptr) return VURO_OK;
    return entries->init(node, allocator, entries);
}

void node_end(coder_node *node, const vuro_allocator *allocator) {
    if (node->init == nullptr) return;
    if (node->end != nullptr)
        node->end(node->coder, allocator);
    else
        coder_free(node->coder, allocator);
    *node = CODER_NODE_INIT;
}

vuro_ret chain_update_next(coder_node *node, const vuro_allocator *allocator,
                           const vuro_filter *reversed_filters) {
    // An update may change options, never the kind or the number of filters.
    if (reversed_filters[0].id != node->id) return VURO_PROG_ERROR;
    if (node->id == VURO_VLI_UNKNOWN) return VURO_OK;
    if (node->update == nullptr) return VURO_PROG_ERROR;
    return node->update(node->coder, allocator, nullptr, reversed_filters);
}
