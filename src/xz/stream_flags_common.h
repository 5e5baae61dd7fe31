// Byte layout shared by the Stream Header and Stream Footer coders and by every coder that
// recognises or writes the start and end of a .xz Stream.
#pragma once

#include "core/common.h"

// First six bytes of every .xz Stream and the last two bytes of every Stream Footer.
constexpr uint8_t XZ_HEADER_MAGIC[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr uint8_t XZ_FOOTER_MAGIC[2] = {0x59, 0x5A};

constexpr size_t XZ_HEADER_MAGIC_SIZE = sizeof(XZ_HEADER_MAGIC);
constexpr size_t XZ_FOOTER_MAGIC_SIZE = sizeof(XZ_FOOTER_MAGIC);

// The two Stream Flags bytes that header and footer both carry.
constexpr size_t XZ_STREAM_FLAGS_SIZE = 2;

// Header and footer together: what every Stream adds around its Blocks and Index field.
constexpr vuro_vli XZ_STREAM_HEADER_FOOTER_SIZE = 2 * VURO_STREAM_HEADER_SIZE;

// Marks a vuro_stream_flags record whose contents were never set (kept inside an Index).
constexpr uint32_t STREAM_FLAGS_UNSET_VERSION = UINT32_MAX;

// A Backward Size must fit the 32-bit field: a multiple of 4 between 4 and 2^34.
constexpr bool is_backward_size_valid(vuro_vli backward_size) {
    return backward_size >= VURO_BACKWARD_SIZE_MIN && backward_size <= VURO_BACKWARD_SIZE_MAX &&
           (backward_size & 3) == 0;
}

// Writes the two Stream Flags bytes; the caller has checked check <= VURO_CHECK_ID_MAX.
inline void stream_flags_encode_bytes(const vuro_stream_flags *options, uint8_t *out) {
    out[0] = 0x00;
    out[1] = static_cast<uint8_t>(options->check);
}

// Reads the two Stream Flags bytes; false when they use bits this version does not know.
inline bool stream_flags_decode_bytes(vuro_stream_flags *options, const uint8_t *in) {
    if (in[0] != 0x00 || (in[1] & 0xF0) != 0) return false;
    options->version = 0;
    options->check = static_cast<vuro_check>(in[1] & 0x0F);
    return true;
}
