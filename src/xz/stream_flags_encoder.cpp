// Writing the 12-byte Stream Header and Stream Footer of a .xz Stream.
#include "xz/stream_flags_common.h"

// Lays out 6 magic bytes, 2 flag bytes and a 4-byte CRC32, 12 in all. options->backward_size is
// not read, and out holds a usable header only after VURO_OK, because the magic goes in before the
// check id is tested.
extern "C" VURO_API vuro_ret vuro_stream_header_encode(const vuro_stream_flags *options,
                                                       uint8_t *out) {
    if (options == nullptr || out == nullptr) return VURO_PROG_ERROR;
    if (options->version != 0) return VURO_OPTIONS_ERROR;

    std::memcpy(out, XZ_HEADER_MAGIC, XZ_HEADER_MAGIC_SIZE);
    if (static_cast<uint32_t>(options->check) > VURO_CHECK_ID_MAX) return VURO_PROG_ERROR;

    stream_flags_encode_bytes(options, out + XZ_HEADER_MAGIC_SIZE);
    // Covers the two flag bytes alone, so they must already be in out; the decoder compares the
    // magic by itself.
    const uint32_t crc = vuro_crc32(out + XZ_HEADER_MAGIC_SIZE, XZ_STREAM_FLAGS_SIZE, 0);
    write32le(out + XZ_HEADER_MAGIC_SIZE + XZ_STREAM_FLAGS_SIZE, crc);
    return VURO_OK;
}

extern "C" VURO_API vuro_ret vuro_stream_footer_encode(const vuro_stream_flags *options,
                                                       uint8_t *out) {
    if (options == nullptr || out == nullptr) return VURO_PROG_ERROR;
    if (options->version != 0) return VURO_OPTIONS_ERROR;
    if (!is_backward_size_valid(options->backward_size)) return VURO_PROG_ERROR;

    // The field stores the size in units of four bytes, minus one, so that 2^34 fits.
    write32le(out + 4, static_cast<uint32_t>(options->backward_size / 4 - 1));
    if (static_cast<uint32_t>(options->check) > VURO_CHECK_ID_MAX) return VURO_PROG_ERROR;

    stream_flags_encode_bytes(options, out + 8);
    // The CRC sits first but covers bytes 4 to 9, so the size and the flags have to be written
    // before it. The magic at 10 stays outside it.
    write32le(out, vuro_crc32(out + 4, 4 + XZ_STREAM_FLAGS_SIZE, 0));
    std::memcpy(out + 10, XZ_FOOTER_MAGIC, XZ_FOOTER_MAGIC_SIZE);
    return VURO_OK;
}
