// The dictionary an encoder needs for data of a known size: never more history than the data
// itself, in a size that .xz and .lzma headers state exactly.
#include "core/common.h"

extern "C" VURO_API uint32_t vuro_dict_size_fit(uint32_t dict_size, uint64_t size) {
    if (size >= dict_size) return dict_size;
    uint32_t fit = VURO_DICT_SIZE_MIN;
    while (fit < size) {
        const uint32_t three_halves = fit + fit / 2;
        if (three_halves >= size) {
            fit = three_halves;
            break;
        }
        fit *= 2;
    }
    return fit < dict_size ? fit : dict_size;
}
