// The LZMA payload chain and memory figures shared by the container coders of the other formats.
#include "formats/format_common.h"

#include "lzma/lzma_decoder.h"

vuro_ret lzma_payload_init(coder_node *node, const vuro_allocator *allocator, vuro_vli id,
                           coder_init_fn init, const vuro_options_lzma *options) {
    // The chain initializers take the options as a mutable pointer but only read them.
    const chain_entry chain[2] = {{id, init, const_cast<vuro_options_lzma *>(options)},
                                  {VURO_VLI_UNKNOWN, nullptr, nullptr}};
    const vuro_ret ret = chain_init_next(node, allocator, chain);
    if (ret != VURO_OK) node_end(node, allocator);
    return ret;
}

uint64_t payload_decoder_memusage(uint32_t dict_size) {
    return uint64_t(dict_size) + LZMA1_DECODER_MEMUSAGE_BASE + CHAIN_MEM_BASE;
}
