// Reads a variable-length integer, accepting only the shortest encoding of at most 63 bits.
// Without a position counter the whole integer must be in the input of this one call.
#include "core/common.h"

extern "C" VURO_API vuro_ret vuro_vli_decode(vuro_vli *vli, size_t *vli_pos, const uint8_t *in,
                                             size_t *in_pos, size_t in_size) {
    // As for the coding loop, a null buffer is only acceptable when it has nothing to read.
    if (vli == nullptr || in_pos == nullptr || (in == nullptr && *in_pos < in_size))
        return VURO_PROG_ERROR;
    size_t single_pos = 0;
    const bool single_call = vli_pos == nullptr;
    if (single_call) {
        vli_pos = &single_pos;
        *vli = 0;
        if (*in_pos >= in_size) return VURO_DATA_ERROR;
    } else {
        if (*vli_pos == 0) *vli = 0;
        // A counter or partial value that earlier calls cannot have produced.
        if (*vli_pos >= VURO_VLI_BYTES_MAX || (*vli >> (7 * *vli_pos)) != 0) return VURO_PROG_ERROR;
        if (*in_pos >= in_size) return VURO_BUF_ERROR;
    }

    do {
        const uint8_t byte = in[*in_pos];
        ++*in_pos;
        *vli += static_cast<vuro_vli>(byte & 0x7F) << (7 * *vli_pos);
        ++*vli_pos;

        if ((byte & 0x80) == 0) {
            // A zero last byte is only the shortest encoding when it is the only byte.
            if (byte == 0x00 && *vli_pos > 1) return VURO_DATA_ERROR;
            return single_call ? VURO_OK : VURO_STREAM_END;
        }
        if (*vli_pos == VURO_VLI_BYTES_MAX) return VURO_DATA_ERROR;
    } while (*in_pos < in_size);

    return single_call ? VURO_DATA_ERROR : VURO_OK;
}
