// Verifying an Index field against the Blocks a Stream decoder has decoded, without building
// an Index: both sides are reduced to sums and a SHA-256 over the (Unpadded Size, Uncompressed
// Size) pairs, which must agree at the end of the field.
#include "check/check.h"
#include "xz/index.h"

namespace {

enum index_hash_sequence : uint32_t {
    SEQ_BLOCK = 0,
    SEQ_COUNT = 1,
    SEQ_UNPADDED = 2,
    SEQ_UNCOMPRESSED = 3,
    SEQ_PADDING_START = 4,
    SEQ_PADDING = 5,
    SEQ_CRC32 = 6,
};

struct index_tally {
    vuro_vli total_size_sum;
    vuro_vli uncompressed_sum;
    vuro_vli count;
    vuro_vli list_size;
    check_state digest;
};

void tally_reset(index_tally *tally) {
    tally->total_size_sum = 0;
    tally->uncompressed_sum = 0;
    tally->count = 0;
    tally->list_size = 0;
    check_init(&tally->digest, VURO_CHECK_SHA256);
}

void tally_add(index_tally *tally, vuro_vli unpadded_size, vuro_vli uncompressed_size) {
    tally->total_size_sum += vli_ceil4(unpadded_size);
    tally->uncompressed_sum += uncompressed_size;
    ++tally->count;
    tally->list_size += vuro_vli_size(unpadded_size) + vuro_vli_size(uncompressed_size);
    // Both tallies hash the same form, so the machine's byte order is good enough; the
    // digest makes a reordered or altered list visible even when all sums agree.
    const uint64_t pair[2] = {unpadded_size, uncompressed_size};
    check_update(&tally->digest, VURO_CHECK_SHA256, reinterpret_cast<const uint8_t *>(pair),
                 sizeof(pair));
}

} // namespace

struct vuro_index_hash_s {
    index_hash_sequence sequence;
    index_tally blocks;
    index_tally records;
    vuro_vli remaining;
    vuro_vli unpadded_size;
    vuro_vli uncompressed_size;
    // Bytes done of the current integer, padding bytes left, or CRC32 bytes compared.
    size_t pos;
    uint32_t crc32;
};

extern "C" VURO_API vuro_index_hash *vuro_index_hash_init(vuro_index_hash *index_hash,
                                                          const vuro_allocator *allocator) {
    if (index_hash == nullptr) {
        index_hash =
            static_cast<vuro_index_hash *>(coder_alloc(sizeof(vuro_index_hash), allocator));
        if (index_hash == nullptr) return nullptr;
    }
    index_hash->sequence = SEQ_BLOCK;
    tally_reset(&index_hash->blocks);
    tally_reset(&index_hash->records);
    index_hash->remaining = 0;
    index_hash->unpadded_size = 0;
    index_hash->uncompressed_size = 0;
    index_hash->pos = 0;
    index_hash->crc32 = 0;
    return index_hash;
}

extern "C" VURO_API void vuro_index_hash_end(vuro_index_hash *index_hash,
                                             const vuro_allocator *allocator) {
    coder_free(index_hash, allocator);
}

extern "C" VURO_API vuro_vli vuro_index_hash_size(const vuro_index_hash *index_hash) {
    if (index_hash == nullptr) return 0;
    return index_field_size(index_hash->blocks.count, index_hash->blocks.list_size);
}

extern "C" VURO_API vuro_ret vuro_index_hash_append(vuro_index_hash *index_hash,
                                                    vuro_vli unpadded_size,
                                                    vuro_vli uncompressed_size) {
    if (index_hash == nullptr || index_hash->sequence != SEQ_BLOCK ||
        uncompressed_size > VURO_VLI_MAX || !unpadded_size_is_valid(unpadded_size))
        return VURO_PROG_ERROR;

    index_tally *blocks = &index_hash->blocks;
    tally_add(blocks, unpadded_size, uncompressed_size);

    // Earlier appends kept both sums within VURO_VLI_MAX, so adding one more cannot wrap.
    if (blocks->total_size_sum > VURO_VLI_MAX || blocks->uncompressed_sum > VURO_VLI_MAX)
        return VURO_DATA_ERROR;
    const vuro_vli field_size = index_field_size(blocks->count, blocks->list_size);
    if (field_size > VURO_BACKWARD_SIZE_MAX ||
        index_stream_size(blocks->total_size_sum, blocks->count, blocks->list_size) ==
            VURO_VLI_UNKNOWN)
        return VURO_DATA_ERROR;
    return VURO_OK;
}

extern "C" VURO_API vuro_ret vuro_index_hash_decode(vuro_index_hash *index_hash, const uint8_t *in,
                                                    size_t *in_pos, size_t in_size) {
    if (index_hash == nullptr || in == nullptr || in_pos == nullptr || *in_pos > in_size)
        return VURO_PROG_ERROR;
    // Callers invoke this directly rather than through vuro_code, so a call that can make no
    // progress is reported here.
    if (*in_pos >= in_size) return VURO_BUF_ERROR;

    vuro_index_hash *h = index_hash;
    // Start of the bytes of this call not yet folded into crc32.
    size_t in_start = *in_pos;
    vuro_ret ret = VURO_OK;

    while (*in_pos < in_size || h->sequence == SEQ_PADDING_START) {
        switch (h->sequence) {
        case SEQ_BLOCK:
            if (in[*in_pos] != INDEX_INDICATOR) return VURO_DATA_ERROR;
            ++*in_pos;
            h->sequence = SEQ_COUNT;
            break;

        case SEQ_COUNT:
            ret = vuro_vli_decode(&h->remaining, &h->pos, in, in_pos, in_size);
            if (ret != VURO_STREAM_END) goto out;
            ret = VURO_OK;
            h->pos = 0;
            if (h->remaining != h->blocks.count) return VURO_DATA_ERROR;
            h->sequence = h->remaining == 0 ? SEQ_PADDING_START : SEQ_UNPADDED;
            break;

        case SEQ_UNPADDED:
        case SEQ_UNCOMPRESSED: {
            vuro_vli *size =
                h->sequence == SEQ_UNPADDED ? &h->unpadded_size : &h->uncompressed_size;
            ret = vuro_vli_decode(size, &h->pos, in, in_pos, in_size);
            if (ret != VURO_STREAM_END) goto out;
            ret = VURO_OK;
            h->pos = 0;

            if (h->sequence == SEQ_UNPADDED) {
                if (!unpadded_size_is_valid(h->unpadded_size)) return VURO_DATA_ERROR;
                h->sequence = SEQ_UNCOMPRESSED;
                break;
            }

            tally_add(&h->records, h->unpadded_size, h->uncompressed_size);
            // Running ahead of the Blocks already proves a mismatch; it also keeps the
            // record sums from overflowing.
            if (h->records.total_size_sum > h->blocks.total_size_sum ||
                h->records.uncompressed_sum > h->blocks.uncompressed_sum ||
                h->records.list_size > h->blocks.list_size)
                return VURO_DATA_ERROR;
            --h->remaining;
            h->sequence = h->remaining == 0 ? SEQ_PADDING_START : SEQ_UNPADDED;
            break;
        }

        case SEQ_PADDING_START:
            h->pos = static_cast<uint32_t>(
                         3 - (h->records.list_size + vuro_vli_size(h->records.count))) &
                     3;
            h->sequence = SEQ_PADDING;
            break;

        case SEQ_PADDING:
            if (h->pos > 0) {
                --h->pos;
                if (in[*in_pos] != 0x00) return VURO_DATA_ERROR;
                ++*in_pos;
                break;
            }

            if (h->records.total_size_sum != h->blocks.total_size_sum ||
                h->records.uncompressed_sum != h->blocks.uncompressed_sum ||
                h->records.list_size != h->blocks.list_size)
                return VURO_DATA_ERROR;
            check_finish(&h->blocks.digest, VURO_CHECK_SHA256);
            check_finish(&h->records.digest, VURO_CHECK_SHA256);
            if (std::memcmp(h->blocks.digest.buffer.u8, h->records.digest.buffer.u8, 32) != 0)
                return VURO_DATA_ERROR;

            h->crc32 = vuro_crc32(in + in_start, *in_pos - in_start, h->crc32);
            in_start = *in_pos;
            h->sequence = SEQ_CRC32;
            break;

        case SEQ_CRC32:
            return index_crc32_match(h->crc32, &h->pos, in, in_pos, in_size);

        default:
            return VURO_PROG_ERROR;
        }
    }

out:
    h->crc32 = vuro_crc32(in + in_start, *in_pos - in_start, h->crc32);
    return ret;
}
