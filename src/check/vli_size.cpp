// Length of the variable-length encoding of an integer.
#include "core/common.h"

extern "C" VURO_API uint32_t vuro_vli_size(vuro_vli vli) {
    if (vli > VURO_VLI_MAX) return 0;
    uint32_t size = 1;
    while (vli >= 0x80) {
        vli >>= 7;
        ++size;
    }
    return size;
}
