// One-call decoding of whole .xz data into a buffer.
#include "xz/block_coders.h"
#include "xz/stream_coders.h"

extern "C" VURO_API vuro_ret vuro_stream_buffer_decode(uint64_t *memlimit, uint32_t flags,
                                                       const vuro_allocator *allocator,
                                                       const uint8_t *in, size_t *in_pos,
                                                       size_t in_size, uint8_t *out,
                                                       size_t *out_pos, size_t out_size) {
    // Telling the check type needs a second call, which a one-call function cannot make.
    if (!one_call_buffers_valid(in, in_pos, in_size, out, out_pos, out_size) ||
        (flags & VURO_TELL_ANY_CHECK) != 0)
        return VURO_PROG_ERROR;
    if (memlimit == nullptr) return VURO_PROG_ERROR;

    coder_node node = CODER_NODE_INIT;
    vuro_ret ret = stream_decoder_init(&node, allocator, *memlimit, flags);
    if (ret == VURO_OK)
        ret = one_call_decode(&node, allocator, in, in_pos, in_size, out, out_pos, out_size);
    if (ret == VURO_MEMLIMIT_ERROR && node.memconfig != nullptr) {
        // Tell the caller how much the refused Block needs.
        uint64_t usage = 0;
        uint64_t limit = 0;
        (void)node.memconfig(node.coder, &usage, &limit, 0);
        *memlimit = usage;
    }
    node_end(&node, allocator);
    return ret;
}
