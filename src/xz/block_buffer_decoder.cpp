// One-call .xz Block decoding of what follows a Block Header that the caller has decoded.
#include "xz/block_coders.h"

// Sets up a Block decoder on a local node, runs it over the input in a single coding call and ends
// the node before returning. Rejected arguments return before there is anything to end.
extern "C" VURO_API vuro_ret vuro_block_buffer_decode(vuro_block *block,
                                                      const vuro_allocator *allocator,
                                                      const uint8_t *in, size_t *in_pos,
                                                      size_t in_size, uint8_t *out, size_t *out_pos,
                                                      size_t out_size) {
    if (!one_call_buffers_valid(in, in_pos, in_size, out, out_pos, out_size))
        return VURO_PROG_ERROR;

    coder_node node = CODER_NODE_INIT;
    vuro_ret ret = block_decoder_init(&node, allocator, block);
    if (ret == VURO_OK)
        ret = one_call_decode(&node, allocator, in, in_pos, in_size, out, out_pos, out_size);
    // Runs after a failed init too, because the decoder record may already be allocated by then.
    node_end(&node, allocator);
    return ret;
}
