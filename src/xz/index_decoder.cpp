// Reading the Index field of a .xz Stream into a new vuro_index: a resumable coder with a
// memory limit, and the one-call buffer function built on it.
#include "xz/index.h"

namespace {

enum index_decoder_sequence : uint32_t {
    SEQ_INDICATOR = 0,
    SEQ_COUNT = 1,
    SEQ_MEMUSAGE = 2,
    SEQ_UNPADDED = 3,
    SEQ_UNCOMPRESSED = 4,
    SEQ_PADDING_START = 5,
    SEQ_PADDING = 6,
    SEQ_CRC32 = 7,
};

struct index_decoder {
    index_decoder_sequence sequence;
    uint64_t memlimit;
    // 1 until the record count tells how large the Index will become.
    uint64_t memusage;
    // The Index being built; owned by the decoder until it is handed to *index_ptr.
    vuro_index *index;
    vuro_index **index_ptr;
    // Every record takes at least two bytes, which bounds the count a field of the allowed
    // size can declare before anything is allocated for it.
    vuro_vli max_records;
    // Before SEQ_MEMUSAGE: the declared count; afterwards the records still to read.
    vuro_vli count;
    vuro_vli unpadded_size;
    vuro_vli uncompressed_size;
    // Bytes done of the current integer, padding bytes left, or CRC32 bytes compared.
    size_t pos;
    uint32_t crc32;
};

vuro_ret index_decoder_reset(index_decoder *coder, const vuro_allocator *allocator, vuro_index **i,
                             uint64_t memlimit, uint64_t max_index_size) {
    // The slot receives an Index only on success, so the caller can always free it.
    *i = nullptr;
    coder->index = vuro_index_init(allocator);
    if (coder->index == nullptr) return VURO_MEM_ERROR;
    coder->sequence = SEQ_INDICATOR;
    coder->memlimit = my_max<uint64_t>(1, memlimit);
    coder->memusage = 1;
    coder->index_ptr = i;
    coder->max_records = max_index_size / 2;
    coder->count = 0;
    coder->unpadded_size = 0;
    coder->uncompressed_size = 0;
    coder->pos = 0;
    coder->crc32 = 0;
    return VURO_OK;
}

vuro_ret index_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                      size_t *in_pos, size_t in_size, uint8_t *, size_t *, size_t, vuro_action) {
    auto *coder = static_cast<index_decoder *>(coder_ptr);
    // Start of the bytes of this call not yet folded into crc32.
    size_t in_start = *in_pos;
    vuro_ret ret = VURO_OK;

    // The memory check consumes no input, so it can be repeated after a refused limit was
    // raised even when no input is left.
    while (*in_pos < in_size || coder->sequence == SEQ_MEMUSAGE ||
           coder->sequence == SEQ_PADDING_START) {
        switch (coder->sequence) {
        case SEQ_INDICATOR:
            if (in[*in_pos] != INDEX_INDICATOR) return VURO_DATA_ERROR;
            ++*in_pos;
            coder->sequence = SEQ_COUNT;
            break;

        case SEQ_COUNT:
            ret = vuro_vli_decode(&coder->count, &coder->pos, in, in_pos, in_size);
            if (ret != VURO_STREAM_END) goto out;
            ret = VURO_OK;
            coder->pos = 0;
            if (coder->count > coder->max_records) return VURO_DATA_ERROR;
            coder->sequence = SEQ_MEMUSAGE;
            break;

        case SEQ_MEMUSAGE:
            coder->memusage = vuro_index_memusage(1, coder->count);
            if (coder->memusage > coder->memlimit) {
                ret = VURO_MEMLIMIT_ERROR;
                goto out;
            }
            // All records of the field go into one group.
            index_group_hint(coder->index, coder->count);
            coder->sequence = coder->count == 0 ? SEQ_PADDING_START : SEQ_UNPADDED;
            break;

        case SEQ_UNPADDED:
        case SEQ_UNCOMPRESSED: {
            vuro_vli *size =
                coder->sequence == SEQ_UNPADDED ? &coder->unpadded_size : &coder->uncompressed_size;
            ret = vuro_vli_decode(size, &coder->pos, in, in_pos, in_size);
            if (ret != VURO_STREAM_END) goto out;
            ret = VURO_OK;
            coder->pos = 0;

            if (coder->sequence == SEQ_UNPADDED) {
                if (!unpadded_size_is_valid(coder->unpadded_size)) return VURO_DATA_ERROR;
                coder->sequence = SEQ_UNCOMPRESSED;
                break;
            }

            ret = vuro_index_append(coder->index, allocator, coder->unpadded_size,
                                    coder->uncompressed_size);
            if (ret != VURO_OK) return ret;
            --coder->count;
            coder->sequence = coder->count == 0 ? SEQ_PADDING_START : SEQ_UNPADDED;
            break;
        }

        case SEQ_PADDING_START:
            coder->pos = index_field_padding(coder->index);
            coder->sequence = SEQ_PADDING;
            break;

        case SEQ_PADDING:
            if (coder->pos > 0) {
                --coder->pos;
                if (in[*in_pos] != 0x00) return VURO_DATA_ERROR;
                ++*in_pos;
                break;
            }
            coder->crc32 = vuro_crc32(in + in_start, *in_pos - in_start, coder->crc32);
            in_start = *in_pos;
            coder->sequence = SEQ_CRC32;
            break;

        case SEQ_CRC32:
            ret = index_crc32_match(coder->crc32, &coder->pos, in, in_pos, in_size);
            if (ret != VURO_STREAM_END) return ret;
            // A call after the end must not overwrite the Index already handed over.
            if (coder->index != nullptr) {
                *coder->index_ptr = coder->index;
                coder->index = nullptr;
            }
            return VURO_STREAM_END;

        default:
            return VURO_PROG_ERROR;
        }
    }

out:
    // Every byte before the CRC32 counts, whichever call consumed it.
    coder->crc32 = vuro_crc32(in + in_start, *in_pos - in_start, coder->crc32);
    return ret;
}

void index_decoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<index_decoder *>(coder_ptr);
    vuro_index_end(coder->index, allocator);
    coder_free(coder, allocator);
}

vuro_ret index_decoder_memconfig(void *coder_ptr, uint64_t *memusage, uint64_t *old_memlimit,
                                 uint64_t new_memlimit) {
    auto *coder = static_cast<index_decoder *>(coder_ptr);
    *memusage = coder->memusage;
    *old_memlimit = coder->memlimit;
    if (new_memlimit != 0) {
        if (new_memlimit < coder->memusage) return VURO_MEMLIMIT_ERROR;
        coder->memlimit = new_memlimit;
    }
    return VURO_OK;
}

} // namespace

vuro_ret index_decoder_init(coder_node *node, const vuro_allocator *allocator, vuro_index **i,
                            uint64_t memlimit, uint64_t max_index_size) {
    node_claim(node, allocator, coder_kind(&index_decoder_init));

    if (i == nullptr) return VURO_PROG_ERROR;

    auto *coder = static_cast<index_decoder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<index_decoder *>(coder_alloc(sizeof(index_decoder), allocator));
        if (coder == nullptr) {
            *i = nullptr;
            return VURO_MEM_ERROR;
        }
        coder->index = nullptr;
        node->coder = coder;
        node->code = index_decode;
        node->end = index_decoder_end;
        node->memconfig = index_decoder_memconfig;
    } else {
        // A reused decoder may still hold the Index of an unfinished field.
        vuro_index_end(coder->index, allocator);
        coder->index = nullptr;
    }
    return index_decoder_reset(coder, allocator, i, memlimit,
                               my_min<uint64_t>(max_index_size, VURO_BACKWARD_SIZE_MAX));
}

extern "C" VURO_API vuro_ret vuro_index_decoder(vuro_stream *strm, vuro_index **i,
                                                uint64_t memlimit) {
    if (i == nullptr) return VURO_PROG_ERROR;
    *i = nullptr;
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = index_decoder_init(&stream_state_of(strm)->next, strm->allocator, i, memlimit,
                             VURO_BACKWARD_SIZE_MAX);
    return stream_finish_init(strm, ret, true, false, false, true, false);
}

extern "C" VURO_API vuro_ret vuro_index_buffer_decode(vuro_index **i, uint64_t *memlimit,
                                                      const vuro_allocator *allocator,
                                                      const uint8_t *in, size_t *in_pos,
                                                      size_t in_size) {
    if (i == nullptr) return VURO_PROG_ERROR;
    *i = nullptr;
    if (memlimit == nullptr || in == nullptr || in_pos == nullptr || *in_pos > in_size)
        return VURO_PROG_ERROR;

    // The field cannot be longer than the input, which bounds the record count further.
    const uint64_t max_index_size = my_min<uint64_t>(in_size - *in_pos, VURO_BACKWARD_SIZE_MAX);
    index_decoder coder;
    vuro_ret ret = index_decoder_reset(&coder, allocator, i, *memlimit, max_index_size);
    if (ret != VURO_OK) return ret;

    const size_t in_start = *in_pos;
    ret = index_decode(&coder, allocator, in, in_pos, in_size, nullptr, nullptr, 0, VURO_RUN);
    if (ret == VURO_STREAM_END) return VURO_OK;

    vuro_index_end(coder.index, allocator);
    *in_pos = in_start;
    if (ret == VURO_OK) return VURO_DATA_ERROR; // The input ended inside the field.
    if (ret == VURO_MEMLIMIT_ERROR) *memlimit = coder.memusage;
    return ret;
}
