// Single-threaded .xz Stream decoder: Stream Header, Blocks, Index (verified against the Blocks
// without building an Index), Stream Footer, and optionally Stream Padding and further Streams.
#include "xz/block_coders.h"
#include "xz/stream_coders.h"

namespace {

// Steps of stream_decode, kept in the coder so that a call can stop at one and the next call goes
// on there. Blocks loop through STEP_BLOCK_HEADER, STEP_BLOCK_INIT and STEP_BLOCK until an Index
// Indicator leads to STEP_INDEX and the footer; with VURO_CONCATENATED, padding then leads back to
// STEP_STREAM_HEADER.
enum stream_decoder_step : uint32_t {
    STEP_STREAM_HEADER = 0,
    STEP_BLOCK_HEADER = 1,
    STEP_BLOCK_INIT = 2,
    STEP_BLOCK = 3,
    STEP_INDEX = 4,
    STEP_STREAM_FOOTER = 5,
    STEP_STREAM_PADDING = 6,
};

constexpr uint32_t DECODER_FLAGS_ALL = VURO_TELL_NO_CHECK | VURO_TELL_UNSUPPORTED_CHECK |
                                       VURO_TELL_ANY_CHECK | VURO_CONCATENATED | VURO_IGNORE_CHECK |
                                       VURO_FAIL_FAST;

struct stream_decoder {
    stream_decoder_step sequence;
    coder_node block_decoder;
    // block.filters is null outside block_init, because the array it points to lives on that
    // function's stack. The Block decoder is given a pointer to this struct, and the Block's sizes
    // are read from here when it ends.
    vuro_block block;
    vuro_stream_flags stream_flags;
    // Gathers the sizes of each finished Block for comparison with the Index; started afresh for
    // each Stream.
    vuro_index_hash *index_hash;
    uint64_t memlimit;
    // CHAIN_MEM_BASE until a Block Header was seen, then that Block's filter-chain need.
    uint64_t memusage;
    bool tell_no_check;
    bool tell_unsupported_check;
    bool tell_any_check;
    bool concatenated;
    bool ignore_check;
    bool first_stream;
    // Fill level of buffer, or the length of the Stream Padding modulo 4.
    size_t pos;
    // Stream Header, Block Header or Stream Footer being collected.
    uint8_t buffer[VURO_BLOCK_HEADER_SIZE_MAX];
};

// Collects input into the header buffer until it holds size bytes.
inline bool fill_buffer(stream_decoder *coder, const uint8_t *in, size_t *in_pos, size_t in_size,
                        size_t size) {
    // pos outlives the call, so a 12-byte header of which 5 bytes arrive first leaves pos at 5,
    // and the next call copies the other 7. The caller sets pos back to 0 once the bytes are
    // complete.
    buf_copy(in, in_pos, in_size, coder->buffer, &coder->pos, size);
    return coder->pos == size;
}

// Decodes the buffered Block Header and sets up the Block decoder. Kept apart so that a call
// after a raised memory limit can do it again from the same buffered header.
vuro_ret block_init(stream_decoder *coder, const vuro_allocator *allocator) {
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    coder->block.version = 1;
    coder->block.check = coder->stream_flags.check;
    coder->block.header_size = vuro_block_header_size_decode(coder->buffer[0]);
    coder->block.filters = filters;

    vuro_ret ret = vuro_block_header_decode(&coder->block, allocator, coder->buffer);
    if (ret != VURO_OK) {
        coder->block.filters = nullptr;
        return ret;
    }
    coder->block.ignore_check = coder->ignore_check;

    const uint64_t usage = vuro_raw_decoder_memusage(filters);
    // Raising the memory limit cannot help a chain that has no usable memory figure, so this is an
    // options error and memusage keeps its earlier value.
    if (usage == UINT64_MAX) {
        ret = VURO_OPTIONS_ERROR;
    } else {
        // Stored before the comparison so that memconfig can report the need after a refusal. With
        // a limit of 1 MiB and a chain needing 9 MiB, the call returns VURO_MEMLIMIT_ERROR; the
        // sequence stays at STEP_BLOCK_INIT, and once memconfig has set 9 MiB or more the next
        // call passes this test.
        coder->memusage = usage;
        if (usage > coder->memlimit)
            ret = VURO_MEMLIMIT_ERROR;
        else
            ret = block_decoder_init(&coder->block_decoder, allocator, &coder->block);
    }

    // The decoders have taken what they need from the options.
    vuro_filters_free(filters, allocator);
    coder->block.filters = nullptr;
    return ret;
}

vuro_ret stream_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                       size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                       size_t out_size, vuro_action action) {
    auto *coder = static_cast<stream_decoder *>(coder_ptr);

    while (true) {
        switch (coder->sequence) {
        case STEP_STREAM_HEADER: {
            if (!fill_buffer(coder, in, in_pos, in_size, VURO_STREAM_HEADER_SIZE)) return VURO_OK;
            coder->pos = 0;
            const vuro_ret ret =
                stream_header_read(&coder->stream_flags, coder->buffer, coder->first_stream);
            if (ret != VURO_OK) return ret;
            coder->first_stream = false;
            coder->block.check = coder->stream_flags.check;
            // The step advances before a notice is returned: the next call then goes on with the
            // Block Header, and the notice is given once per Stream.
            coder->sequence = STEP_BLOCK_HEADER;

            const vuro_ret notice =
                stream_check_notice(coder->stream_flags.check, coder->tell_no_check,
                                    coder->tell_unsupported_check, coder->tell_any_check);
            if (notice != VURO_OK) return notice;
            break;
        }

        case STEP_BLOCK_HEADER:
            if (*in_pos >= in_size) return VURO_OK;
            // The size byte is just looked at here. fill_buffer copies it with the rest of the
            // header, while an Index Indicator stays in the input for vuro_index_hash_decode to
            // read. A size byte of 0x02 means (2 + 1) * 4 = 12 bytes.
            if (coder->pos == 0) {
                // The Index Indicator takes the place of a Block Header's size byte.
                if (in[*in_pos] == 0x00) {
                    coder->sequence = STEP_INDEX;
                    break;
                }
                coder->block.header_size = vuro_block_header_size_decode(in[*in_pos]);
            }
            if (!fill_buffer(coder, in, in_pos, in_size, coder->block.header_size)) return VURO_OK;
            // Resets the fill level but not the bytes, which block_init reads now and reads again
            // after a refused memory limit.
            coder->pos = 0;
            coder->sequence = STEP_BLOCK_INIT;
            [[fallthrough]];

        case STEP_BLOCK_INIT: {
            const vuro_ret ret = block_init(coder, allocator);
            if (ret != VURO_OK) return ret;
            coder->sequence = STEP_BLOCK;
        }
            [[fallthrough]];

        case STEP_BLOCK: {
            vuro_ret ret =
                coder->block_decoder.code(coder->block_decoder.coder, allocator, in, in_pos,
                                          in_size, out, out_pos, out_size, action);
            // VURO_OK and errors go straight to the caller; the sequence stays here, so the next
            // call continues the same Block.
            if (ret != VURO_STREAM_END) return ret;
            ret = vuro_index_hash_append(coder->index_hash, vuro_block_unpadded_size(&coder->block),
                                         coder->block.uncompressed_size);
            if (ret != VURO_OK) return ret;
            coder->sequence = STEP_BLOCK_HEADER;
            break;
        }

        case STEP_INDEX: {
            if (*in_pos >= in_size) return VURO_OK;
            const vuro_ret ret = vuro_index_hash_decode(coder->index_hash, in, in_pos, in_size);
            if (ret != VURO_STREAM_END) return ret;
            coder->sequence = STEP_STREAM_FOOTER;
        }
            [[fallthrough]];

        case STEP_STREAM_FOOTER: {
            if (!fill_buffer(coder, in, in_pos, in_size, VURO_STREAM_HEADER_SIZE)) return VURO_OK;
            // Also the starting value of the Stream Padding count, which uses the same field.
            coder->pos = 0;
            const vuro_ret ret =
                stream_footer_verify(coder->buffer, &coder->stream_flags, coder->index_hash);
            if (ret != VURO_OK) return ret;
            if (!coder->concatenated) return VURO_STREAM_END;
            coder->sequence = STEP_STREAM_PADDING;
        }
            [[fallthrough]];

        case STEP_STREAM_PADDING:
            if (!stream_padding_skip(in, in_pos, in_size, &coder->pos)) {
                // More Streams or padding may still come unless the caller is finishing.
                if (action != VURO_FINISH) return VURO_OK;
                // Padding comes in multiples of four bytes: after 8 zero bytes pos is 0 and the
                // data ends properly, after 6 it is 2 and the data is damaged.
                return coder->pos == 0 ? VURO_STREAM_END : VURO_DATA_ERROR;
            }
            if (coder->pos != 0) {
                ++*in_pos;
                return VURO_DATA_ERROR;
            }
            // Reset no earlier than this, since the footer check needs the size held by the old
            // hash.
            coder->index_hash = vuro_index_hash_init(coder->index_hash, allocator);
            if (coder->index_hash == nullptr) return VURO_MEM_ERROR;
            coder->pos = 0;
            coder->sequence = STEP_STREAM_HEADER;
            break;

        default:
            return VURO_PROG_ERROR;
        }
    }
}

void stream_decoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<stream_decoder *>(coder_ptr);
    node_end(&coder->block_decoder, allocator);
    vuro_index_hash_end(coder->index_hash, allocator);
    coder_free(coder, allocator);
}

// Gives check ID 0 until a Stream Header is decoded, because initialisation zeroes stream_flags.
vuro_check stream_decoder_get_check(const void *coder_ptr) {
    return static_cast<const stream_decoder *>(coder_ptr)->stream_flags.check;
}

vuro_ret stream_decoder_memconfig(void *coder_ptr, uint64_t *memusage, uint64_t *old_memlimit,
                                  uint64_t new_memlimit) {
    auto *coder = static_cast<stream_decoder *>(coder_ptr);
    *memusage = coder->memusage;
    *old_memlimit = coder->memlimit;
    // A new limit of 0 just asks for the two figures. A limit below the current need is refused
    // and the old one kept.
    if (new_memlimit != 0) {
        if (new_memlimit < coder->memusage) return VURO_MEMLIMIT_ERROR;
        coder->memlimit = new_memlimit;
    }
    return VURO_OK;
}

} // namespace

vuro_ret stream_decoder_init(coder_node *node, const vuro_allocator *allocator, uint64_t memlimit,
                             uint32_t flags) {
    node_claim(node, allocator, coder_kind(&stream_decoder_init));
    if ((flags & ~DECODER_FLAGS_ALL) != 0) return VURO_OPTIONS_ERROR;

    auto *coder = static_cast<stream_decoder *>(node->coder);
    // A node that already holds a coder keeps it, along with its Block decoder and hash. A new
    // coder has both set to empty at once, so that the hash set-up below and stream_decoder_end
    // find defined values.
    if (coder == nullptr) {
        coder = static_cast<stream_decoder *>(coder_alloc(sizeof(stream_decoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = stream_decode;
        node->end = stream_decoder_end;
        node->get_check = stream_decoder_get_check;
        node->memconfig = stream_decoder_memconfig;
        coder->block_decoder = CODER_NODE_INIT;
        coder->index_hash = nullptr;
    }

    std::memset(&coder->block, 0, sizeof(coder->block));
    std::memset(&coder->stream_flags, 0, sizeof(coder->stream_flags));
    coder->tell_no_check = (flags & VURO_TELL_NO_CHECK) != 0;
    coder->tell_unsupported_check = (flags & VURO_TELL_UNSUPPORTED_CHECK) != 0;
    coder->tell_any_check = (flags & VURO_TELL_ANY_CHECK) != 0;
    coder->concatenated = (flags & VURO_CONCATENATED) != 0;
    coder->ignore_check = (flags & VURO_IGNORE_CHECK) != 0;
    // Zero is raised to 1, so memconfig does not report a limit of 0, the value that means no
    // change when passed in.
    coder->memlimit = memlimit == 0 ? 1 : memlimit;
    coder->memusage = CHAIN_MEM_BASE;
    coder->first_stream = true;

    coder->index_hash = vuro_index_hash_init(coder->index_hash, allocator);
    if (coder->index_hash == nullptr) return VURO_MEM_ERROR;

    coder->sequence = STEP_STREAM_HEADER;
    coder->pos = 0;
    return VURO_OK;
}

extern "C" VURO_API vuro_ret vuro_stream_decoder(vuro_stream *strm, uint64_t memlimit,
                                                 uint32_t flags) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = stream_decoder_init(&stream_state_of(strm)->next, strm->allocator, memlimit, flags);
    return stream_finish_init(strm, ret, true, false, false, true, false);
}
