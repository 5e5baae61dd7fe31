// One-call .xz Block decoding of what follows a Block Header that the caller has decoded.
#include "xz/block_coders.h"

extern "C" VURO_API vuro_ret vuro_block_buffer_decode(vuro_block *block,
                                                      const vuro_allocator *allocator,
                                                      const uint8_t *in, size_t *in_pos,
                                                      size_t in_size, uint8_t *out, size_t *out_pos,
                                                      size_t out_size) {
    if (in_pos == nullptr || (in == nullptr && *in_pos != in_size) || *in_pos > in_size ||
        out_pos == nullptr || (out == nullptr && *out_pos != out_size) || *out_pos > out_size)
        return VURO_PROG_ERROR;

    coder_node node = CODER_NODE_INIT;
    vuro_ret ret = block_decoder_init(&node, allocator, block);
    if (ret == VURO_OK) {
        const size_t in_start = *in_pos;
        const size_t out_start = *out_pos;
        ret = node.code(node.coder, allocator, in, in_pos, in_size, out, out_pos, out_size,
                        VURO_FINISH);
        if (ret == VURO_STREAM_END) {
            ret = VURO_OK;
        } else {
            // Without an end, all input used means the Block was cut short; input left over
            // means the output was too small.
            if (ret == VURO_OK) ret = *in_pos == in_size ? VURO_DATA_ERROR : VURO_BUF_ERROR;
            *in_pos = in_start;
            *out_pos = out_start;
        }
    }
    node_end(&node, allocator);
    return ret;
}
