// Internal side of the .xz Stream coders, used by the automatic format decoder and shared by the
// decoders that enter Streams (single-threaded, threaded, random access).
#pragma once

#include "core/common.h"

// Coder-node initializer of the Stream decoder (flags: the VURO_TELL_*, VURO_CONCATENATED,
// VURO_IGNORE_CHECK and VURO_FAIL_FAST bits). Re-initialising reuses the state.
vuro_ret stream_decoder_init(coder_node *node, const vuro_allocator *allocator, uint64_t memlimit,
                             uint32_t flags);

// Coder-node initializer of the Stream encoder; the encoder keeps its own copy of the chain.
vuro_ret stream_encoder_init(coder_node *node, const vuro_allocator *allocator,
                             const vuro_filter *filters, vuro_check check);

// The notice a decoder owes its caller as a Stream with this check begins, as its VURO_TELL_*
// flags ask: VURO_NO_CHECK, VURO_UNSUPPORTED_CHECK or VURO_GET_CHECK; VURO_OK for none.
inline vuro_ret stream_check_notice(vuro_check check, bool tell_no_check,
                                    bool tell_unsupported_check, bool tell_any_check) {
    if (tell_no_check && check == VURO_CHECK_NONE) return VURO_NO_CHECK;
    if (tell_unsupported_check && !vuro_check_is_supported(check)) return VURO_UNSUPPORTED_CHECK;
    if (tell_any_check) return VURO_GET_CHECK;
    return VURO_OK;
}

// Reads the Stream Header in buffer into flags. Past the first Stream of a file, bytes that are
// not a Stream Header are damage, not another format.
inline vuro_ret stream_header_read(vuro_stream_flags *flags, const uint8_t *buffer,
                                   bool first_stream) {
    const vuro_ret ret = vuro_stream_header_decode(flags, buffer);
    if (ret == VURO_FORMAT_ERROR && !first_stream) return VURO_DATA_ERROR;
    return ret;
}

// Checks the Stream Footer in buffer against the Stream's header flags and the Index field
// that was read: VURO_OK, or VURO_DATA_ERROR (VURO_OPTIONS_ERROR for flags of a later version).
inline vuro_ret stream_footer_verify(const uint8_t *buffer, const vuro_stream_flags *header,
                                     const vuro_index_hash *index_hash) {
    vuro_stream_flags footer;
    const vuro_ret ret = vuro_stream_footer_decode(&footer, buffer);
    if (ret != VURO_OK) return ret == VURO_FORMAT_ERROR ? VURO_DATA_ERROR : ret;
    if (footer.backward_size != vuro_index_hash_size(index_hash)) return VURO_DATA_ERROR;
    return vuro_stream_flags_compare(header, &footer);
}

// Skips Stream Padding bytes, counting them modulo four in *pos. True when a non-zero byte is
// next, false when the input ran out first.
inline bool stream_padding_skip(const uint8_t *in, size_t *in_pos, size_t in_size, size_t *pos) {
    while (*in_pos < in_size) {
        if (in[*in_pos] != 0x00) return true;
        ++*in_pos;
        *pos = (*pos + 1) & 3;
    }
    return false;
}

// Coder-node initializer of the threaded Stream decoder with these options.
vuro_ret stream_decoder_mt_init(coder_node *node, const vuro_allocator *allocator,
                                const vuro_mt *options);

// Coder-node initializer of the file-information decoder; seek_pos receives the offsets it
// asks for.
vuro_ret file_info_decoder_node_init(coder_node *node, const vuro_allocator *allocator,
                                     uint64_t *seek_pos, vuro_index **dest_index, uint64_t memlimit,
                                     uint64_t file_size);
