// Reading the combined Index of a whole .xz file without touching its Blocks. The file is read
// backwards: Stream Padding, Stream Footer, Index field, Stream Header, then the Stream before,
// down to the first one. The library does no I/O: whenever the bytes wanted are not in the
// caller's buffer, the decoder asks for them with VURO_SEEK_NEEDED and the file offset in the
// stream's seek_pos. A caller that hands over the whole file at once is never asked to seek.
#include "xz/index.h"
#include "xz/stream_coders.h"

namespace {

enum file_info_sequence : uint32_t {
    SEQ_MAGIC_BYTES = 0,
    SEQ_PADDING_SEEK = 1,
    SEQ_PADDING_DECODE = 2,
    SEQ_FOOTER = 3,
    SEQ_INDEX_INIT = 4,
    SEQ_INDEX_DECODE = 5,
    SEQ_HEADER_DECODE = 6,
    SEQ_HEADER_COMPARE = 7,
};

// Bytes read at once when working backwards: enough for the padding, footer, Index field and
// Stream Header of a small Stream in one seek.
constexpr size_t SCRATCH_SIZE = 8192;

struct file_info_decoder {
    file_info_sequence sequence;
    // File offset of the next input byte.
    uint64_t current_pos;
    // The file offset being worked toward: where the bytes in scratch end.
    uint64_t target_pos;
    uint64_t file_size;

    coder_node index_decoder;
    // Bytes of the Index field not yet given to the Index decoder.
    vuro_vli index_bytes_left;

    // Index of the Stream being read, and of all Streams after it joined so far.
    vuro_index *stream_index;
    vuro_index *joined_index;

    // Stream Padding found after the Stream being read.
    vuro_vli stream_padding;

    vuro_index **dest_index;
    uint64_t *seek_pos;
    uint64_t memlimit;

    vuro_stream_flags first_header_flags;
    vuro_stream_flags header_flags;
    vuro_stream_flags footer_flags;

    // scratch[0..fill_size) holds the file bytes that end at target_pos once fill_pos reaches
    // fill_size.
    size_t fill_pos;
    size_t fill_size;
    uint8_t scratch[SCRATCH_SIZE];
};

// What one coding call knows about the caller's input: where it started, so that a seek can be
// done inside the buffer when the wanted bytes are still there.
struct call_input {
    const uint8_t *in;
    size_t *in_pos;
    size_t in_size;
    size_t in_start;
};

// Copies input into scratch; true when fill_size bytes are there.
bool fill_scratch(file_info_decoder *coder, const call_input &input) {
    coder->current_pos += buf_copy(input.in, input.in_pos, input.in_size, coder->scratch,
                                   &coder->fill_pos, coder->fill_size);
    return coder->fill_pos == coder->fill_size;
}

// Moves to file offset `offset`. Inside the span of this call's input only the input position
// moves; otherwise the caller is asked to seek. True when the caller must seek.
bool seek_to(file_info_decoder *coder, const call_input &input, uint64_t offset) {
    const uint64_t span_start = coder->current_pos - (*input.in_pos - input.in_start);
    const uint64_t span_end = coder->current_pos + (input.in_size - *input.in_pos);
    const bool inside = offset >= span_start && offset <= span_end;
    if (inside) {
        *input.in_pos = input.in_start + static_cast<size_t>(offset - span_start);
    } else {
        *coder->seek_pos = offset;
        *input.in_pos = input.in_size;
    }
    coder->current_pos = offset;
    return !inside;
}

// Prepares scratch to receive the bytes that end at target_pos, never reaching into the first
// Stream Header, which was read already. VURO_OK when they can be read now.
vuro_ret reverse_seek(file_info_decoder *coder, const call_input &input) {
    // A Stream Header and Footer must still fit before target_pos.
    if (coder->target_pos < 2 * VURO_STREAM_HEADER_SIZE) return VURO_DATA_ERROR;
    coder->fill_pos = 0;
    coder->fill_size = static_cast<size_t>(
        my_min<uint64_t>(coder->target_pos - VURO_STREAM_HEADER_SIZE, SCRATCH_SIZE));
    return seek_to(coder, input, coder->target_pos - coder->fill_size) ? VURO_SEEK_NEEDED : VURO_OK;
}

// Usage of the Index decoder while it runs; UINT64_MAX when it cannot tell.
uint64_t index_decoder_usage(file_info_decoder *coder) {
    uint64_t usage = 0, old_limit = 0;
    if (coder->index_decoder.memconfig == nullptr ||
        coder->index_decoder.memconfig(coder->index_decoder.coder, &usage, &old_limit, 0) !=
            VURO_OK)
        return UINT64_MAX;
    return usage;
}

vuro_ret file_info_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                          size_t *in_pos, size_t in_size, uint8_t *, size_t *, size_t,
                          vuro_action) {
    auto *coder = static_cast<file_info_decoder *>(coder_ptr);

    // Bytes past the end of the file are never looked at.
    const uint64_t file_left =
        coder->current_pos < coder->file_size ? coder->file_size - coder->current_pos : 0;
    const call_input input{
        in, in_pos, *in_pos + static_cast<size_t>(my_min<uint64_t>(in_size - *in_pos, file_left)),
        *in_pos};

    while (true) {
        switch (coder->sequence) {
        case SEQ_MAGIC_BYTES: {
            if (coder->file_size < VURO_STREAM_HEADER_SIZE) return VURO_FORMAT_ERROR;
            if (!fill_scratch(coder, input)) return VURO_OK;
            const vuro_ret ret =
                vuro_stream_header_decode(&coder->first_header_flags, coder->scratch);
            if (ret != VURO_OK) return ret;
            // Every Stream and every run of Stream Padding is a multiple of four bytes.
            if (coder->file_size > VURO_VLI_MAX || (coder->file_size & 3) != 0)
                return VURO_DATA_ERROR;
            coder->target_pos = coder->file_size;
        }
            [[fallthrough]];

        case SEQ_PADDING_SEEK: {
            coder->sequence = SEQ_PADDING_DECODE;
            const vuro_ret ret = reverse_seek(coder, input);
            if (ret != VURO_OK) return ret;
        }
            [[fallthrough]];

        case SEQ_PADDING_DECODE: {
            if (!fill_scratch(coder, input)) return VURO_OK;
            size_t n = 0;
            while (n < coder->fill_size && coder->scratch[coder->fill_size - 1 - n] == 0x00)
                ++n;
            coder->stream_padding += n;
            coder->target_pos -= n;
            if (n == coder->fill_size) {
                // No Stream ends within what was just read; look further back.
                coder->sequence = SEQ_PADDING_SEEK;
                break;
            }
            if ((coder->stream_padding & 3) != 0) return VURO_DATA_ERROR;
            coder->fill_size -= n;
            coder->fill_pos = coder->fill_size;
            coder->sequence = SEQ_FOOTER;
            if (coder->fill_size < VURO_STREAM_HEADER_SIZE) {
                const vuro_ret ret = reverse_seek(coder, input);
                if (ret != VURO_OK) return ret;
            }
        }
            [[fallthrough]];

        case SEQ_FOOTER: {
            if (!fill_scratch(coder, input)) return VURO_OK;
            coder->target_pos -= VURO_STREAM_HEADER_SIZE;
            coder->fill_size -= VURO_STREAM_HEADER_SIZE;
            coder->fill_pos = coder->fill_size;
            const vuro_ret ret =
                vuro_stream_footer_decode(&coder->footer_flags, coder->scratch + coder->fill_size);
            if (ret != VURO_OK) return ret == VURO_FORMAT_ERROR ? VURO_DATA_ERROR : ret;
            const vuro_vli backward_size = coder->footer_flags.backward_size;
            // The Index field and a Stream Header must lie before the footer.
            if (coder->target_pos < backward_size + VURO_STREAM_HEADER_SIZE) return VURO_DATA_ERROR;
            coder->target_pos -= backward_size;
            coder->sequence = SEQ_INDEX_INIT;
            if (coder->fill_size >= backward_size) {
                coder->fill_pos = coder->fill_size - static_cast<size_t>(backward_size);
            } else {
                // A large Index field is read straight from the caller's input.
                coder->fill_pos = 0;
                coder->fill_size = 0;
                if (seek_to(coder, input, coder->target_pos)) return VURO_SEEK_NEEDED;
            }
        }
            [[fallthrough]];

        case SEQ_INDEX_INIT: {
            uint64_t used = 0;
            if (coder->joined_index != nullptr) {
                used = vuro_index_memused(coder->joined_index);
                if (used > coder->memlimit) return VURO_PROG_ERROR;
            }
            const vuro_ret ret =
                index_decoder_init(&coder->index_decoder, allocator, &coder->stream_index,
                                   coder->memlimit - used, coder->footer_flags.backward_size);
            if (ret != VURO_OK) return ret;
            coder->index_bytes_left = coder->footer_flags.backward_size;
            coder->sequence = SEQ_INDEX_DECODE;
        }
            [[fallthrough]];

        case SEQ_INDEX_DECODE: {
            const bool from_scratch = coder->fill_size != 0;
            vuro_ret ret;
            if (from_scratch) {
                const size_t start = coder->fill_pos;
                const size_t end = start + static_cast<size_t>(my_min<uint64_t>(
                                               coder->fill_size - start, coder->index_bytes_left));
                ret =
                    coder->index_decoder.code(coder->index_decoder.coder, allocator, coder->scratch,
                                              &coder->fill_pos, end, nullptr, nullptr, 0, VURO_RUN);
                coder->index_bytes_left -= coder->fill_pos - start;
            } else {
                const size_t start = *in_pos;
                const size_t end = start + static_cast<size_t>(my_min<uint64_t>(
                                               input.in_size - start, coder->index_bytes_left));
                ret = coder->index_decoder.code(coder->index_decoder.coder, allocator, in, in_pos,
                                                end, nullptr, nullptr, 0, VURO_RUN);
                coder->index_bytes_left -= *in_pos - start;
                coder->current_pos += *in_pos - start;
            }
            if (ret == VURO_OK) {
                // The field goes on past the size the footer gave it.
                if (coder->index_bytes_left == 0) return VURO_DATA_ERROR;
                return VURO_OK;
            }
            if (ret != VURO_STREAM_END) return ret;
            // The field ended before the size the footer gave it.
            if (coder->index_bytes_left != 0) return VURO_DATA_ERROR;

            const vuro_vli backward_size = coder->footer_flags.backward_size;
            const vuro_vli seek_amount =
                vuro_index_total_size(coder->stream_index) + VURO_STREAM_HEADER_SIZE;
            // The Blocks the Index lists and their Stream Header must lie within the file.
            if (coder->target_pos < seek_amount) return VURO_DATA_ERROR;
            coder->target_pos -= seek_amount;
            if (coder->target_pos == 0) {
                // The first Stream Header was read at the start.
                coder->header_flags = coder->first_header_flags;
                coder->sequence = SEQ_HEADER_COMPARE;
                break;
            }
            coder->target_pos += VURO_STREAM_HEADER_SIZE;
            coder->sequence = SEQ_HEADER_DECODE;
            // The Stream Header may still be in scratch when the whole Stream is small.
            if (from_scratch && coder->fill_size >= backward_size + seek_amount) {
                coder->fill_size = static_cast<size_t>(coder->fill_size - backward_size -
                                                       seek_amount + VURO_STREAM_HEADER_SIZE);
                coder->fill_pos = coder->fill_size;
            } else {
                ret = reverse_seek(coder, input);
                if (ret != VURO_OK) return ret;
            }
        }
            [[fallthrough]];

        case SEQ_HEADER_DECODE: {
            if (!fill_scratch(coder, input)) return VURO_OK;
            coder->target_pos -= VURO_STREAM_HEADER_SIZE;
            coder->fill_size -= VURO_STREAM_HEADER_SIZE;
            coder->fill_pos = coder->fill_size;
            const vuro_ret ret =
                vuro_stream_header_decode(&coder->header_flags, coder->scratch + coder->fill_size);
            if (ret != VURO_OK) return ret == VURO_FORMAT_ERROR ? VURO_DATA_ERROR : ret;
            coder->sequence = SEQ_HEADER_COMPARE;
        }
            [[fallthrough]];

        case SEQ_HEADER_COMPARE: {
            vuro_ret ret = vuro_stream_flags_compare(&coder->header_flags, &coder->footer_flags);
            if (ret != VURO_OK) return ret;
            if (vuro_index_stream_flags(coder->stream_index, &coder->footer_flags) != VURO_OK ||
                vuro_index_stream_padding(coder->stream_index, coder->stream_padding) != VURO_OK)
                return VURO_PROG_ERROR;
            coder->stream_padding = 0;
            if (coder->joined_index != nullptr) {
                // This Stream goes in front of the later ones.
                ret = vuro_index_cat(coder->stream_index, coder->joined_index, allocator);
                if (ret != VURO_OK) return ret;
            }
            coder->joined_index = coder->stream_index;
            coder->stream_index = nullptr;

            if (coder->target_pos == 0) {
                *coder->dest_index = coder->joined_index;
                coder->joined_index = nullptr;
                *in_pos = in_size;
                return VURO_STREAM_END;
            }
            // On to the Stream before this one, through the bytes still in scratch if any.
            coder->sequence = coder->fill_size > 0 ? SEQ_PADDING_DECODE : SEQ_PADDING_SEEK;
            break;
        }

        default:
            return VURO_PROG_ERROR;
        }
    }
}

void file_info_decoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<file_info_decoder *>(coder_ptr);
    node_end(&coder->index_decoder, allocator);
    vuro_index_end(coder->stream_index, allocator);
    vuro_index_end(coder->joined_index, allocator);
    coder_free(coder, allocator);
}

vuro_ret file_info_decoder_memconfig(void *coder_ptr, uint64_t *memusage, uint64_t *old_memlimit,
                                     uint64_t new_memlimit) {
    auto *coder = static_cast<file_info_decoder *>(coder_ptr);
    const uint64_t joined_usage =
        coder->joined_index != nullptr ? vuro_index_memused(coder->joined_index) : 0;
    uint64_t stream_usage = 0;
    const bool index_decoding =
        coder->stream_index == nullptr && coder->sequence == SEQ_INDEX_DECODE;
    if (coder->stream_index != nullptr) {
        stream_usage = vuro_index_memused(coder->stream_index);
    } else if (index_decoding) {
        stream_usage = index_decoder_usage(coder);
        if (stream_usage == UINT64_MAX) return VURO_PROG_ERROR;
    }
    if (joined_usage > UINT64_MAX - stream_usage) return VURO_PROG_ERROR;
    uint64_t usage = joined_usage + stream_usage;
    if (usage == 0) usage = vuro_index_memusage(1, 0);

    *memusage = usage;
    *old_memlimit = coder->memlimit;
    if (new_memlimit == 0) return VURO_OK;
    if (new_memlimit < usage) return VURO_MEMLIMIT_ERROR;
    if (index_decoding) {
        // The Index decoder's share is what the Streams already joined leave over.
        uint64_t decoder_usage = 0, decoder_limit = 0;
        if (coder->index_decoder.memconfig(coder->index_decoder.coder, &decoder_usage,
                                           &decoder_limit, new_memlimit - joined_usage) != VURO_OK)
            return VURO_PROG_ERROR;
    }
    coder->memlimit = new_memlimit;
    return VURO_OK;
}

vuro_ret file_info_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                uint64_t *seek_pos, vuro_index **dest_index, uint64_t memlimit,
                                uint64_t file_size) {
    node_claim(node, allocator, coder_kind(&file_info_decoder_init));
    if (dest_index == nullptr) return VURO_PROG_ERROR;

    auto *coder = static_cast<file_info_decoder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<file_info_decoder *>(coder_alloc(sizeof(file_info_decoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = file_info_decode;
        node->end = file_info_decoder_end;
        node->memconfig = file_info_decoder_memconfig;
        coder->index_decoder = CODER_NODE_INIT;
        coder->stream_index = nullptr;
        coder->joined_index = nullptr;
    }

    coder->sequence = SEQ_MAGIC_BYTES;
    coder->current_pos = 0;
    coder->target_pos = 0;
    coder->file_size = file_size;
    coder->index_bytes_left = 0;
    vuro_index_end(coder->stream_index, allocator);
    coder->stream_index = nullptr;
    vuro_index_end(coder->joined_index, allocator);
    coder->joined_index = nullptr;
    coder->stream_padding = 0;
    coder->dest_index = dest_index;
    coder->seek_pos = seek_pos;
    coder->memlimit = my_max<uint64_t>(1, memlimit);
    std::memset(&coder->first_header_flags, 0, sizeof(coder->first_header_flags));
    std::memset(&coder->header_flags, 0, sizeof(coder->header_flags));
    std::memset(&coder->footer_flags, 0, sizeof(coder->footer_flags));
    coder->fill_pos = 0;
    coder->fill_size = VURO_STREAM_HEADER_SIZE;
    return VURO_OK;
}

} // namespace

extern "C" VURO_API vuro_ret vuro_file_info_decoder(vuro_stream *strm, vuro_index **dest_index,
                                                    uint64_t memlimit, uint64_t file_size) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = file_info_decoder_init(&stream_state_of(strm)->next, strm->allocator, &strm->seek_pos,
                                 dest_index, memlimit, file_size);
    return stream_finish_init(strm, ret, true, false, false, true, false);
}

vuro_ret file_info_decoder_node_init(coder_node *node, const vuro_allocator *allocator,
                                     uint64_t *seek_pos, vuro_index **dest_index, uint64_t memlimit,
                                     uint64_t file_size) {
    return file_info_decoder_init(node, allocator, seek_pos, dest_index, memlimit, file_size);
}
