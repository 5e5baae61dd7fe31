// Random access into a .xz file: decodes only the uncompressed bytes [offset, offset + length).
// The file's combined Index (from the file-information decoder) tells which Block holds offset
// and where it starts; the decoder asks the caller to seek there, decodes that Block from its
// header on, throws away what lies before offset, and goes on through the following Blocks,
// seeking past Index fields, footers, Stream Padding and headers of the next Streams, until the
// range is written. Like the file-information decoder it does no I/O itself.
#include "xz/block_coders.h"
#include "xz/stream_coders.h"
#include "xz/index.h"

namespace {

enum seekable_sequence : uint32_t {
    SEQ_LOCATE = 0,
    SEQ_BLOCK_SEEK = 1,
    SEQ_BLOCK_HEADER = 2,
    SEQ_BLOCK_INIT = 3,
    SEQ_BLOCK = 4,
    SEQ_BLOCK_TAIL = 5,
    SEQ_END = 6,
};

constexpr uint32_t SEEKABLE_FLAGS_ALL = VURO_TELL_NO_CHECK | VURO_TELL_UNSUPPORTED_CHECK |
                                        VURO_TELL_ANY_CHECK | VURO_CONCATENATED |
                                        VURO_IGNORE_CHECK | VURO_FAIL_FAST | VURO_VERIFY_BLOCKS;

// Decoded bytes before the range are written here and dropped.
constexpr size_t DISCARD_SIZE = 16384;

struct seekable_decoder {
    seekable_sequence sequence;
    const vuro_index *index;
    // The Block being decoded.
    vuro_index_iter iter;
    coder_node block_decoder;
    vuro_block block;

    // Uncompressed file offset of the range's start, and bytes of the range not yet written.
    uint64_t offset;
    uint64_t remaining;
    // Bytes of the current Block to drop before the range starts.
    uint64_t skip;

    // File offset of the next input byte; known only after the first seek.
    uint64_t current_pos;
    uint64_t *seek_pos;

    uint64_t memlimit;
    uint64_t memusage;
    bool tell_no_check;
    bool tell_unsupported_check;
    bool tell_any_check;
    bool ignore_check;
    // Decode the last Block of the range to its end, so that its check is verified too.
    bool verify_blocks;
    // Number of the Stream whose check was last told (0: none yet).
    vuro_vli told_stream;

    // Fill level of header.
    size_t pos;
    uint8_t header[VURO_BLOCK_HEADER_SIZE_MAX];
    uint8_t discard[DISCARD_SIZE];
};

// Decodes the buffered Block Header and checks it against the Index; then sets up the Block
// decoder. Kept apart so that a call after a raised memory limit can repeat it.
vuro_ret block_init(seekable_decoder *coder, const vuro_allocator *allocator) {
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    vuro_block *block = &coder->block;
    block->version = 1;
    block->check = coder->iter.stream.flags->check;
    block->header_size = vuro_block_header_size_decode(coder->header[0]);
    block->filters = filters;
    vuro_ret ret = vuro_block_header_decode(block, allocator, coder->header);
    block->filters = nullptr;
    if (ret != VURO_OK) return ret;
    block->ignore_check = coder->ignore_check;

    // The header and the Index must agree, and the Block decoder then holds the Block to the
    // Index's sizes, so that a damaged Block cannot spill into the next one.
    ret = vuro_block_compressed_size(block, coder->iter.block.unpadded_size);
    if (ret == VURO_OK && block->uncompressed_size != VURO_VLI_UNKNOWN &&
        block->uncompressed_size != coder->iter.block.uncompressed_size)
        ret = VURO_DATA_ERROR;
    if (ret == VURO_OK) {
        block->uncompressed_size = coder->iter.block.uncompressed_size;
        const uint64_t usage = vuro_raw_decoder_memusage(filters);
        if (usage == UINT64_MAX) {
            ret = VURO_OPTIONS_ERROR;
        } else {
            coder->memusage = usage;
            if (usage > coder->memlimit) {
                ret = VURO_MEMLIMIT_ERROR;
            } else {
                block->filters = filters;
                ret = block_decoder_init(&coder->block_decoder, allocator, block);
                block->filters = nullptr;
            }
        }
    }
    vuro_filters_free(filters, allocator);
    return ret;
}

// What one call knows about the caller's input: in[i] is file offset base + i.
struct call_input {
    const uint8_t *in;
    size_t *in_pos;
    size_t in_size;
    size_t in_start;
    uint64_t base;
    bool position_known;
};

// Moves to file offset `target`: inside the bytes of this call only the input position moves,
// otherwise the caller is asked to seek. True when the caller must seek.
bool seek_to(seekable_decoder *coder, call_input &input, uint64_t target) {
    if (input.position_known && target >= input.base + input.in_start &&
        target <= input.base + input.in_size) {
        *input.in_pos = static_cast<size_t>(target - input.base);
        return false;
    }
    *coder->seek_pos = target;
    *input.in_pos = input.in_size;
    // From now on in[in_size] stands for the target; nothing is read in this call any more.
    input.base = target - input.in_size;
    input.position_known = true;
    return true;
}

vuro_ret seekable_decode_step(seekable_decoder *coder, const vuro_allocator *allocator,
                              call_input &input, uint8_t *out, size_t *out_pos, size_t out_size) {
    const uint8_t *in = input.in;
    size_t *in_pos = input.in_pos;
    const size_t in_size = input.in_size;

    while (true) {
        switch (coder->sequence) {
        case SEQ_LOCATE:
            if (coder->remaining == 0) {
                coder->sequence = SEQ_END;
                return VURO_STREAM_END;
            }
            // Cannot fail: the range was checked against the Index at initialisation.
            if (vuro_index_iter_locate(&coder->iter, coder->offset)) return VURO_PROG_ERROR;
            coder->skip = coder->offset - coder->iter.block.uncompressed_file_offset;
            coder->sequence = SEQ_BLOCK_SEEK;
            [[fallthrough]];

        case SEQ_BLOCK_SEEK: {
            // Entering a Stream: tell its check first if asked to (once; the next call goes on
            // here with the seek).
            const vuro_stream_flags *flags = coder->iter.stream.flags;
            if (coder->iter.stream.number != coder->told_stream) {
                coder->told_stream = coder->iter.stream.number;
                const vuro_ret notice =
                    stream_check_notice(flags->check, coder->tell_no_check,
                                        coder->tell_unsupported_check, coder->tell_any_check);
                if (notice != VURO_OK) return notice;
            }
            coder->sequence = SEQ_BLOCK_HEADER;
            coder->pos = 0;
            if (seek_to(coder, input, coder->iter.block.compressed_file_offset))
                return VURO_SEEK_NEEDED;
        }
            [[fallthrough]];

        case SEQ_BLOCK_HEADER:
            if (*in_pos >= in_size) return VURO_OK;
            if (coder->pos == 0) {
                // The Index says a Block starts here, so an Index Indicator is damage.
                if (in[*in_pos] == 0x00) return VURO_DATA_ERROR;
                coder->block.header_size = vuro_block_header_size_decode(in[*in_pos]);
            }
            buf_copy(in, in_pos, in_size, coder->header, &coder->pos, coder->block.header_size);
            if (coder->pos < coder->block.header_size) return VURO_OK;
            coder->sequence = SEQ_BLOCK_INIT;
            [[fallthrough]];

        case SEQ_BLOCK_INIT: {
            const vuro_ret ret = block_init(coder, allocator);
            if (ret != VURO_OK) return ret;
            coder->sequence = SEQ_BLOCK;
        }
            [[fallthrough]];

        case SEQ_BLOCK: {
            vuro_ret ret = VURO_OK;
            // The part of the Block before the range is decoded and dropped.
            while (coder->skip > 0) {
                size_t discard_pos = 0;
                const size_t discard_size =
                    static_cast<size_t>(my_min<uint64_t>(coder->skip, DISCARD_SIZE));
                const size_t in_before = *in_pos;
                ret = coder->block_decoder.code(coder->block_decoder.coder, allocator, in, in_pos,
                                                in_size, coder->discard, &discard_pos, discard_size,
                                                VURO_RUN);
                coder->skip -= discard_pos;
                if (ret == VURO_STREAM_END) return VURO_PROG_ERROR; // sizes are enforced
                if (ret != VURO_OK) return ret;
                if (discard_pos == 0 && *in_pos == in_before) return VURO_OK;
            }

            const size_t in_before = *in_pos;
            const size_t out_start = *out_pos;
            const size_t out_stop =
                out_start +
                static_cast<size_t>(my_min<uint64_t>(out_size - out_start, coder->remaining));
            const uint64_t block_left =
                coder->iter.block.uncompressed_size -
                (coder->offset - coder->iter.block.uncompressed_file_offset);
            ret = coder->block_decoder.code(coder->block_decoder.coder, allocator, in, in_pos,
                                            in_size, out, out_pos, out_stop, VURO_RUN);
            const size_t written = *out_pos - out_start;
            coder->remaining -= written;
            coder->offset += written;
            if (ret != VURO_OK && ret != VURO_STREAM_END) return ret;

            if (ret == VURO_OK) {
                if (coder->remaining == 0 && coder->verify_blocks) {
                    coder->sequence = SEQ_BLOCK_TAIL;
                    break;
                }
                // A range that ends inside this Block is complete without the rest of it; its
                // check cannot be verified then. One that ends with the Block goes on to read
                // the Block's check.
                if (coder->remaining == 0 && written < block_left) {
                    coder->sequence = SEQ_END;
                    return VURO_STREAM_END;
                }
                // The range ends with the Block: read on to its end while input lasts.
                if (coder->remaining == 0 && *in_pos < in_size &&
                    (written > 0 || *in_pos != in_before))
                    break;
                return VURO_OK;
            }

            // The Block is complete and its check verified.
            if (coder->remaining == 0) {
                coder->sequence = SEQ_END;
                return VURO_STREAM_END;
            }
            if (vuro_index_iter_next(&coder->iter, VURO_INDEX_ITER_NONEMPTY_BLOCK))
                return VURO_PROG_ERROR; // the Index promised more data
            coder->sequence = SEQ_BLOCK_SEEK;
            break;
        }

        case SEQ_BLOCK_TAIL:
            // The range is written; the rest of its last Block is decoded and dropped, so that
            // the Block's check (and its sizes and padding) are verified before the end.
            while (true) {
                size_t discard_pos = 0;
                const size_t in_before = *in_pos;
                const vuro_ret ret = coder->block_decoder.code(
                    coder->block_decoder.coder, allocator, in, in_pos, in_size, coder->discard,
                    &discard_pos, DISCARD_SIZE, VURO_RUN);
                if (ret == VURO_STREAM_END) break;
                if (ret != VURO_OK) return ret;
                if (discard_pos == 0 && *in_pos == in_before) return VURO_OK;
            }
            coder->sequence = SEQ_END;
            return VURO_STREAM_END;

        case SEQ_END:
            return VURO_STREAM_END;

        default:
            return VURO_PROG_ERROR;
        }
    }
}

vuro_ret seekable_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                         size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                         size_t out_size, vuro_action) {
    auto *coder = static_cast<seekable_decoder *>(coder_ptr);
    // Before the first seek nothing is known about where the caller's input comes from.
    const bool known = coder->current_pos != UINT64_MAX;
    call_input input{in, in_pos, in_size, *in_pos, known ? coder->current_pos - *in_pos : 0, known};
    const vuro_ret ret = seekable_decode_step(coder, allocator, input, out, out_pos, out_size);
    coder->current_pos = input.base + *in_pos;
    return ret;
}

void seekable_decoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<seekable_decoder *>(coder_ptr);
    node_end(&coder->block_decoder, allocator);
    coder_free(coder, allocator);
}

vuro_check seekable_decoder_get_check(const void *coder_ptr) {
    const auto *coder = static_cast<const seekable_decoder *>(coder_ptr);
    return coder->told_stream != 0 ? coder->iter.stream.flags->check : VURO_CHECK_NONE;
}

vuro_ret seekable_decoder_memconfig(void *coder_ptr, uint64_t *memusage, uint64_t *old_memlimit,
                                    uint64_t new_memlimit) {
    auto *coder = static_cast<seekable_decoder *>(coder_ptr);
    *memusage = coder->memusage;
    *old_memlimit = coder->memlimit;
    if (new_memlimit != 0) {
        if (new_memlimit < coder->memusage) return VURO_MEMLIMIT_ERROR;
        coder->memlimit = new_memlimit;
    }
    return VURO_OK;
}

// Every Stream needs its flags: the Block Headers cannot be read without the check size.
bool all_streams_have_flags(const vuro_index *index) {
    vuro_index_iter it;
    vuro_index_iter_init(&it, index);
    while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_STREAM))
        if (it.stream.flags == nullptr) return false;
    return true;
}

vuro_ret seekable_decoder_init(coder_node *node, const vuro_allocator *allocator,
                               uint64_t *seek_pos, const vuro_index *index, uint64_t offset,
                               uint64_t length, uint64_t memlimit, uint32_t flags) {
    node_claim(node, allocator, coder_kind(&seekable_decoder_init));
    if (index == nullptr) return VURO_PROG_ERROR;
    if ((flags & ~SEEKABLE_FLAGS_ALL) != 0) return VURO_OPTIONS_ERROR;
    const uint64_t size = vuro_index_uncompressed_size(index);
    if (offset > size || !all_streams_have_flags(index)) return VURO_PROG_ERROR;

    auto *coder = static_cast<seekable_decoder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<seekable_decoder *>(coder_alloc(sizeof(seekable_decoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = seekable_decode;
        node->end = seekable_decoder_end;
        node->get_check = seekable_decoder_get_check;
        node->memconfig = seekable_decoder_memconfig;
        coder->block_decoder = CODER_NODE_INIT;
    }

    coder->sequence = SEQ_LOCATE;
    coder->index = index;
    vuro_index_iter_init(&coder->iter, index);
    std::memset(&coder->block, 0, sizeof(coder->block));
    coder->offset = offset;
    // A range running past the end of the data ends there.
    coder->remaining = my_min<uint64_t>(length, size - offset);
    coder->skip = 0;
    coder->current_pos = UINT64_MAX;
    coder->seek_pos = seek_pos;
    coder->memlimit = my_max<uint64_t>(1, memlimit);
    coder->memusage = CHAIN_MEM_BASE;
    coder->tell_no_check = (flags & VURO_TELL_NO_CHECK) != 0;
    coder->tell_unsupported_check = (flags & VURO_TELL_UNSUPPORTED_CHECK) != 0;
    coder->tell_any_check = (flags & VURO_TELL_ANY_CHECK) != 0;
    coder->ignore_check = (flags & VURO_IGNORE_CHECK) != 0;
    coder->verify_blocks = (flags & VURO_VERIFY_BLOCKS) != 0;
    coder->told_stream = 0;
    coder->pos = 0;
    return VURO_OK;
}

} // namespace

extern "C" VURO_API vuro_ret vuro_seekable_decoder(vuro_stream *strm, const vuro_index *index,
                                                   uint64_t offset, uint64_t length,
                                                   uint64_t memlimit, uint32_t flags) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = seekable_decoder_init(&stream_state_of(strm)->next, strm->allocator, &strm->seek_pos,
                                index, offset, length, memlimit, flags);
    return stream_finish_init(strm, ret, true, false, false, true, false);
}
