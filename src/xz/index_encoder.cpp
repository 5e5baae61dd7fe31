// Writing the Index field of a .xz Stream from a vuro_index: a resumable coder that produces
// the indicator, the record count, the list of records, padding and the CRC32.
#include "xz/index.h"

namespace {

enum index_encoder_sequence : uint32_t {
    SEQ_INDICATOR = 0,
    SEQ_COUNT = 1,
    SEQ_UNPADDED = 2,
    SEQ_UNCOMPRESSED = 3,
    SEQ_NEXT = 4,
    SEQ_PADDING = 5,
    SEQ_CRC32 = 6,
};

struct index_encoder {
    index_encoder_sequence sequence;
    const vuro_index *index;
    vuro_index_iter iter;
    // Bytes done of the current integer, padding bytes still to write, or CRC32 bytes written.
    size_t pos;
    uint32_t crc32;
};

void index_encoder_reset(index_encoder *coder, const vuro_index *i) {
    coder->sequence = SEQ_INDICATOR;
    coder->index = i;
    vuro_index_iter_init(&coder->iter, i);
    coder->pos = 0;
    coder->crc32 = 0;
}

vuro_ret index_encode(void *coder_ptr, const vuro_allocator *, const uint8_t *, size_t *, size_t,
                      uint8_t *out, size_t *out_pos, size_t out_size, vuro_action) {
    auto *coder = static_cast<index_encoder *>(coder_ptr);
    // Start of the bytes of this call not yet folded into crc32.
    size_t out_start = *out_pos;
    vuro_ret ret = VURO_OK;

    while (*out_pos < out_size) {
        switch (coder->sequence) {
        case SEQ_INDICATOR:
            out[*out_pos] = INDEX_INDICATOR;
            ++*out_pos;
            coder->sequence = SEQ_COUNT;
            break;

        case SEQ_COUNT:
        case SEQ_UNPADDED:
        case SEQ_UNCOMPRESSED: {
            const vuro_vli value =
                coder->sequence == SEQ_COUNT      ? vuro_index_block_count(coder->index)
                : coder->sequence == SEQ_UNPADDED ? coder->iter.block.unpadded_size
                                                  : coder->iter.block.uncompressed_size;
            ret = vuro_vli_encode(value, &coder->pos, out, out_pos, out_size);
            if (ret != VURO_STREAM_END)
                goto out; // VURO_OK: the output is full in the middle of the integer.
            ret = VURO_OK;
            coder->pos = 0;
            coder->sequence = coder->sequence == SEQ_UNPADDED ? SEQ_UNCOMPRESSED : SEQ_NEXT;
            break;
        }

        case SEQ_NEXT:
            if (vuro_index_iter_next(&coder->iter, VURO_INDEX_ITER_BLOCK)) {
                coder->pos = index_field_padding(coder->index);
                coder->sequence = SEQ_PADDING;
            } else {
                coder->sequence = SEQ_UNPADDED;
            }
            break;

        case SEQ_PADDING:
            if (coder->pos > 0) {
                --coder->pos;
                out[*out_pos] = 0x00;
                ++*out_pos;
                break;
            }
            // Everything before the CRC32 has been written: fold this call's bytes in.
            coder->crc32 = vuro_crc32(out + out_start, *out_pos - out_start, coder->crc32);
            out_start = *out_pos;
            coder->sequence = SEQ_CRC32;
            break;

        case SEQ_CRC32:
            // pos counts the CRC32 bytes written; after the fourth the field is complete and
            // a further call writes nothing.
            for (; coder->pos < 4; ++coder->pos) {
                if (*out_pos == out_size) return VURO_OK;
                out[*out_pos] = static_cast<uint8_t>(coder->crc32 >> (coder->pos * 8));
                ++*out_pos;
            }
            return VURO_STREAM_END;

        default:
            return VURO_PROG_ERROR;
        }
    }

out:
    // The CRC32 covers every byte of the field before it, whichever call wrote them.
    coder->crc32 = vuro_crc32(out + out_start, *out_pos - out_start, coder->crc32);
    return ret;
}

} // namespace

vuro_ret index_encoder_init(coder_node *node, const vuro_allocator *allocator,
                            const vuro_index *i) {
    node_claim(node, allocator, coder_kind(&index_encoder_init));

    if (i == nullptr) return VURO_PROG_ERROR;

    if (node->coder == nullptr) {
        node->coder = coder_alloc(sizeof(index_encoder), allocator);
        if (node->coder == nullptr) return VURO_MEM_ERROR;
        node->code = index_encode;
    }
    index_encoder_reset(static_cast<index_encoder *>(node->coder), i);
    return VURO_OK;
}

extern "C" VURO_API vuro_ret vuro_index_encoder(vuro_stream *strm, const vuro_index *i) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = index_encoder_init(&stream_state_of(strm)->next, strm->allocator, i);
    return stream_finish_init(strm, ret, true, false, false, true, false);
}

extern "C" VURO_API vuro_ret vuro_index_buffer_encode(const vuro_index *i, uint8_t *out,
                                                      size_t *out_pos, size_t out_size) {
    if (i == nullptr || out == nullptr || out_pos == nullptr || *out_pos > out_size)
        return VURO_PROG_ERROR;
    if (out_size - *out_pos < vuro_index_size(i)) return VURO_BUF_ERROR;

    // A local coder record: no allocation, nothing to release.
    index_encoder coder;
    index_encoder_reset(&coder, i);

    const size_t out_start = *out_pos;
    const vuro_ret ret =
        index_encode(&coder, nullptr, nullptr, nullptr, 0, out, out_pos, out_size, VURO_RUN);
    if (ret == VURO_STREAM_END) return VURO_OK;

    // The field should always fit the space checked above; anything else is a fault.
    *out_pos = out_start;
    return VURO_PROG_ERROR;
}
