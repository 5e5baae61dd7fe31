// One-call decoding of whole .xz data into a buffer.
#include "xz/stream_coders.h"

extern "C" VURO_API vuro_ret vuro_stream_buffer_decode(uint64_t *memlimit, uint32_t flags,
                                                       const vuro_allocator *allocator,
                                                       const uint8_t *in, size_t *in_pos,
                                                       size_t in_size, uint8_t *out,
                                                       size_t *out_pos, size_t out_size) {
    // Telling the check type needs a second call, which a one-call function cannot make.
    if (in_pos == nullptr || (in == nullptr && *in_pos != in_size) || *in_pos > in_size ||
        out_pos == nullptr || (out == nullptr && *out_pos != out_size) || *out_pos > out_size ||
        (flags & VURO_TELL_ANY_CHECK) != 0)
        return VURO_PROG_ERROR;
    if (memlimit == nullptr) return VURO_PROG_ERROR;

    coder_node node = CODER_NODE_INIT;
    vuro_ret ret = stream_decoder_init(&node, allocator, *memlimit, flags);
    if (ret != VURO_OK) {
        node_end(&node, allocator);
        return ret;
    }

    const size_t in_start = *in_pos;
    const size_t out_start = *out_pos;
    ret =
        node.code(node.coder, allocator, in, in_pos, in_size, out, out_pos, out_size, VURO_FINISH);

    if (ret == VURO_STREAM_END) {
        ret = VURO_OK;
    } else {
        if (ret == VURO_OK) {
            // All input used without reaching the end means the data was cut short, even if
            // the output happens to be full as well.
            ret = *in_pos == in_size ? VURO_DATA_ERROR : VURO_BUF_ERROR;
        } else if (ret == VURO_MEMLIMIT_ERROR) {
            uint64_t usage = 0;
            uint64_t limit = 0;
            (void)node.memconfig(node.coder, &usage, &limit, 0);
            *memlimit = usage;
        }
        *in_pos = in_start;
        *out_pos = out_start;
    }
    node_end(&node, allocator);
    return ret;
}
