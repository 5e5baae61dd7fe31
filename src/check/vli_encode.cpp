// Writes a variable-length integer: 7 bits per byte, least significant group first, bit 7 set
// on every byte but the last. Without a position counter the whole integer must fit in one call.
#include "core/common.h"

extern "C" VURO_API vuro_ret vuro_vli_encode(vuro_vli vli, size_t *vli_pos, uint8_t *out,
                                             size_t *out_pos, size_t out_size) {
    // As for the coding loop, a null buffer is only acceptable when it has no room to write to.
    if (out_pos == nullptr || (out == nullptr && *out_pos < out_size)) return VURO_PROG_ERROR;
    size_t single_pos = 0;
    const bool single_call = vli_pos == nullptr;
    if (single_call) vli_pos = &single_pos;

    if (*out_pos >= out_size) return single_call ? VURO_PROG_ERROR : VURO_BUF_ERROR;
    if (vli > VURO_VLI_MAX || *vli_pos >= VURO_VLI_BYTES_MAX) return VURO_PROG_ERROR;

    // Skip the groups written by earlier calls.
    vli >>= 7 * *vli_pos;

    while (vli >= 0x80) {
        out[*out_pos] = static_cast<uint8_t>(vli) | 0x80;
        ++*vli_pos;
        ++*out_pos;
        vli >>= 7;
        if (*out_pos == out_size) return single_call ? VURO_PROG_ERROR : VURO_OK;
    }

    out[*out_pos] = static_cast<uint8_t>(vli);
    ++*out_pos;
    ++*vli_pos;
    return single_call ? VURO_OK : VURO_STREAM_END;
}
