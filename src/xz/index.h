// Internal side of the .xz Index: the size arithmetic of the Index field and the hooks the
// Stream coders, the Index coders and the file-information decoder use.
#pragma once

#include "core/common.h"
#include "xz/stream_flags_common.h"

// Smallest and largest Unpadded Size a Block can have (header, at least one byte of data).
constexpr vuro_vli UNPADDED_SIZE_MIN = 5;
constexpr vuro_vli UNPADDED_SIZE_MAX = VURO_UNPADDED_SIZE_MAX;

// Whether a Block with this Unpadded Size can exist.
constexpr bool unpadded_size_is_valid(vuro_vli unpadded_size) {
    return unpadded_size >= UNPADDED_SIZE_MIN && unpadded_size <= UNPADDED_SIZE_MAX;
}

// First byte of an Index field; a Block Header never starts with it.
constexpr uint8_t INDEX_INDICATOR = 0x00;

// Records per group unless the Index decoder hinted the count it expects.
constexpr size_t INDEX_GROUP_SIZE = 512;

// Largest record count one group may hold so that its size in bytes fits a size_t.
constexpr vuro_vli INDEX_GROUP_RECORDS_MAX = (UINT64_MAX - 64) / 16;

// x rounded up to a multiple of four.
constexpr vuro_vli vli_ceil4(vuro_vli x) {
    return (x + 3) & ~vuro_vli(3);
}

// Encoded length of a variable-length integer (1 to 9 bytes), usable in constant expressions.
constexpr uint32_t index_vli_size(vuro_vli v) {
    uint32_t n = 1;
    while (v >= 0x80 && n < VURO_VLI_BYTES_MAX) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Size of an Index field without its Index Padding: indicator, Number of Records, List of
// Records and CRC32.
constexpr vuro_vli index_size_unpadded(vuro_vli count, vuro_vli list_size) {
    return 1 + index_vli_size(count) + list_size + 4;
}

// Size of the Index field for count records whose list takes list_size bytes.
constexpr vuro_vli index_field_size(vuro_vli count, vuro_vli list_size) {
    return vli_ceil4(index_size_unpadded(count, list_size));
}

// Size of a whole Stream: header, Blocks (blocks_size is the sum of their Total Sizes), Index
// field and footer; VURO_VLI_UNKNOWN when the sum exceeds VURO_VLI_MAX.
constexpr vuro_vli index_stream_size(vuro_vli blocks_size, vuro_vli count, vuro_vli list_size) {
    const vuro_vli field = index_field_size(count, list_size);
    const vuro_vli size = XZ_STREAM_HEADER_FOOTER_SIZE + blocks_size + field;
    return (blocks_size > VURO_VLI_MAX || size > VURO_VLI_MAX) ? VURO_VLI_UNKNOWN : size;
}

// Matches the four CRC32 bytes that end an Index field, least significant first; *pos counts
// those already matched. VURO_OK when the input runs out first, VURO_STREAM_END once all four
// matched (also on a call after that, which consumes nothing), VURO_DATA_ERROR on a mismatch.
inline vuro_ret index_crc32_match(uint32_t crc32, size_t *pos, const uint8_t *in, size_t *in_pos,
                                  size_t in_size) {
    for (; *pos < 4; ++*pos) {
        if (*in_pos == in_size) return VURO_OK;
        if (in[*in_pos] != static_cast<uint8_t>(crc32 >> (*pos * 8))) return VURO_DATA_ERROR;
        ++*in_pos;
    }
    return VURO_STREAM_END;
}

// Number of Index Padding bytes (0 to 3) the Index field of i ends with.
uint32_t index_field_padding(const vuro_index *i);

// Tells the Index that about records more records will be appended, so that they land in one
// group. Values above INDEX_GROUP_RECORDS_MAX are ignored; 0 restores the default.
void index_group_hint(vuro_index *i, vuro_vli records);

// Coder-node initializer of the Index encoder; i must stay valid while the node codes.
vuro_ret index_encoder_init(coder_node *node, const vuro_allocator *allocator, const vuro_index *i);

// Coder-node initializer of the Index decoder. *i is set to null now and receives the decoded
// Index on VURO_STREAM_END. max_index_size bounds the field (at most VURO_BACKWARD_SIZE_MAX).
vuro_ret index_decoder_init(coder_node *node, const vuro_allocator *allocator, vuro_index **i,
                            uint64_t memlimit, uint64_t max_index_size);
