// Reading the 12-byte Stream Header and Stream Footer of a .xz Stream. The checks run from
// "not .xz at all" through "damaged" to "newer format version", so a damaged header of a
// later version reports damage.
#include "xz/stream_flags_common.h"

extern "C" VURO_API vuro_ret vuro_stream_header_decode(vuro_stream_flags *options,
                                                       const uint8_t *in) {
    if (options == nullptr || in == nullptr) return VURO_PROG_ERROR;
    if (std::memcmp(in, XZ_HEADER_MAGIC, XZ_HEADER_MAGIC_SIZE) != 0) return VURO_FORMAT_ERROR;

    const uint8_t *flags = in + XZ_HEADER_MAGIC_SIZE;
    if (vuro_crc32(flags, XZ_STREAM_FLAGS_SIZE, 0) != read32le(flags + XZ_STREAM_FLAGS_SIZE))
        return VURO_DATA_ERROR;
    if (!stream_flags_decode_bytes(options, flags)) return VURO_OPTIONS_ERROR;

    // A header never knows the size of the Index that ends its Stream.
    options->backward_size = VURO_VLI_UNKNOWN;
    return VURO_OK;
}

extern "C" VURO_API vuro_ret vuro_stream_footer_decode(vuro_stream_flags *options,
                                                       const uint8_t *in) {
    if (options == nullptr || in == nullptr) return VURO_PROG_ERROR;
    if (std::memcmp(in + 10, XZ_FOOTER_MAGIC, XZ_FOOTER_MAGIC_SIZE) != 0) return VURO_FORMAT_ERROR;
    if (vuro_crc32(in + 4, 4 + XZ_STREAM_FLAGS_SIZE, 0) != read32le(in)) return VURO_DATA_ERROR;
    if (!stream_flags_decode_bytes(options, in + 8)) return VURO_OPTIONS_ERROR;

    options->backward_size = (vuro_vli(read32le(in + 4)) + 1) * 4;
    return VURO_OK;
}
