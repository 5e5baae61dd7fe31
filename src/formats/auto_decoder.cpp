// Automatic format detection: the first input byte tells .xz (0xFD, the start of its magic)
// and lzip ("L") from .lzma (anything else, judged by the strict .lzma decoder); the chosen
// decoder then gets every call. Flags that the .lzma decoder does not know are applied here.
#include "formats/format_common.h"
#include "xz/stream_coders.h"

namespace {

enum auto_decoder_step : uint32_t {
    STEP_INIT = 0,
    STEP_CODE = 1,
    STEP_AWAIT_FINISH = 2,
};

// 0xFD cannot be a .lzma properties byte (those stop at 224).
constexpr uint8_t XZ_FIRST_BYTE = 0xFD;
constexpr uint8_t LZIP_FIRST_BYTE = 'L';

struct auto_decoder {
    coder_node next;
    uint64_t memlimit;
    uint32_t flags;
    auto_decoder_step sequence;
    // Totals moved through this coder, for progress when the chosen decoder keeps none.
    uint64_t progress_in;
    uint64_t progress_out;
};

// Sets up the decoder for the format that starts with this byte. For .lzma, which has no check,
// the result may be the notice that the flags ask for; nothing has been consumed then.
vuro_ret choose_decoder(auto_decoder *coder, const vuro_allocator *allocator, uint8_t first) {
    if (first == XZ_FIRST_BYTE)
        return stream_decoder_init(&coder->next, allocator, coder->memlimit, coder->flags);
    if (first == LZIP_FIRST_BYTE)
        return lzip_decoder_init(&coder->next, allocator, coder->memlimit, coder->flags);
    const vuro_ret ret = alone_decoder_init(&coder->next, allocator, coder->memlimit, true);
    if (ret != VURO_OK) return ret;
    if ((coder->flags & VURO_TELL_NO_CHECK) != 0) return VURO_NO_CHECK;
    if ((coder->flags & VURO_TELL_ANY_CHECK) != 0) return VURO_GET_CHECK;
    return VURO_OK;
}

vuro_ret auto_decode_steps(auto_decoder *coder, const vuro_allocator *allocator, const uint8_t *in,
                           size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                           size_t out_size, vuro_action action) {
    switch (coder->sequence) {
    case STEP_INIT: {
        if (*in_pos >= in_size) return VURO_OK;
        // Moved on first, so that after a notice the next call starts decoding.
        coder->sequence = STEP_CODE;
        const vuro_ret ret = choose_decoder(coder, allocator, in[*in_pos]);
        if (ret != VURO_OK) return ret;
    }
        [[fallthrough]];

    case STEP_CODE: {
        const vuro_ret ret = coder->next.code(coder->next.coder, allocator, in, in_pos, in_size,
                                              out, out_pos, out_size, action);
        if (ret != VURO_STREAM_END || (coder->flags & VURO_CONCATENATED) == 0) return ret;
        // The .xz and lzip decoders take further Streams and members themselves; what is left
        // after a complete file is not part of it.
        coder->sequence = STEP_AWAIT_FINISH;
    }
        [[fallthrough]];

    case STEP_AWAIT_FINISH:
        if (*in_pos < in_size) return VURO_DATA_ERROR;
        return action == VURO_FINISH ? VURO_STREAM_END : VURO_OK;

    default:
        return VURO_PROG_ERROR;
    }
}

vuro_ret auto_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                     size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size,
                     vuro_action action) {
    auto *coder = static_cast<auto_decoder *>(coder_ptr);
    const size_t in_start = *in_pos;
    const size_t out_start = *out_pos;
    const vuro_ret ret =
        auto_decode_steps(coder, allocator, in, in_pos, in_size, out, out_pos, out_size, action);
    coder->progress_in += *in_pos - in_start;
    coder->progress_out += *out_pos - out_start;
    return ret;
}

void auto_decoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<auto_decoder *>(coder_ptr);
    node_end(&coder->next, allocator);
    coder_free(coder, allocator);
}

void auto_decoder_get_progress(void *coder_ptr, uint64_t *progress_in, uint64_t *progress_out) {
    auto *coder = static_cast<auto_decoder *>(coder_ptr);
    if (coder->next.get_progress != nullptr) {
        coder->next.get_progress(coder->next.coder, progress_in, progress_out);
    } else {
        *progress_in = coder->progress_in;
        *progress_out = coder->progress_out;
    }
}

vuro_check auto_decoder_get_check(const void *coder_ptr) {
    const auto *coder = static_cast<const auto_decoder *>(coder_ptr);
    // .lzma has no check, and before the first byte no decoder has been chosen.
    if (coder->next.get_check == nullptr) return VURO_CHECK_NONE;
    return coder->next.get_check(coder->next.coder);
}

vuro_ret auto_decoder_memconfig(void *coder_ptr, uint64_t *memusage, uint64_t *old_memlimit,
                                uint64_t new_memlimit) {
    auto *coder = static_cast<auto_decoder *>(coder_ptr);
    vuro_ret ret;
    if (coder->next.memconfig != nullptr) {
        ret = coder->next.memconfig(coder->next.coder, memusage, old_memlimit, new_memlimit);
    } else {
        // Nothing chosen yet: only the chain's base allowance is in use.
        *memusage = CHAIN_MEM_BASE;
        *old_memlimit = coder->memlimit;
        ret = new_memlimit != 0 && new_memlimit < CHAIN_MEM_BASE ? VURO_MEMLIMIT_ERROR : VURO_OK;
    }
    if (ret == VURO_OK && new_memlimit != 0) coder->memlimit = new_memlimit;
    return ret;
}

vuro_ret auto_decoder_init(coder_node *node, const vuro_allocator *allocator, uint64_t memlimit,
                           uint32_t flags) {
    node_claim(node, allocator, coder_kind(&auto_decoder_init));
    if ((flags & ~FORMAT_DECODER_FLAGS) != 0) return VURO_OPTIONS_ERROR;
    auto *coder = static_cast<auto_decoder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<auto_decoder *>(coder_alloc(sizeof(auto_decoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = auto_decode;
        node->end = auto_decoder_end;
        node->get_progress = auto_decoder_get_progress;
        node->get_check = auto_decoder_get_check;
        node->memconfig = auto_decoder_memconfig;
        coder->next = CODER_NODE_INIT;
    }
    // A decoder chosen for an earlier file may be of another format than the next one.
    node_end(&coder->next, allocator);
    coder->memlimit = memlimit == 0 ? 1 : memlimit;
    coder->flags = flags;
    coder->sequence = STEP_INIT;
    coder->progress_in = 0;
    coder->progress_out = 0;
    return VURO_OK;
}

} // namespace

extern "C" VURO_API vuro_ret vuro_auto_decoder(vuro_stream *strm, uint64_t memlimit,
                                               uint32_t flags) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = auto_decoder_init(&stream_state_of(strm)->next, strm->allocator, memlimit, flags);
    return stream_finish_init(strm, ret, true, false, false, true, false);
}

vuro_ret format_auto_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                  uint64_t memlimit, uint32_t flags) {
    return auto_decoder_init(node, allocator, memlimit, flags);
}
