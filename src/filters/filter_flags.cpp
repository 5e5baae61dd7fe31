// Filter Flags: the (id, size of properties, properties) record that a .xz Block Header stores
// for each filter of its chain.
#include "core/common.h"

extern "C" VURO_API vuro_ret vuro_filter_flags_size(uint32_t *size, const vuro_filter *filter) {
    if (size == nullptr || filter == nullptr || filter->id >= VURO_FILTER_RESERVED_START)
        return VURO_PROG_ERROR;
    uint32_t props_size = 0;
    const vuro_ret ret = vuro_properties_size(&props_size, filter);
    if (ret != VURO_OK) return ret;
    *size = props_size + vuro_vli_size(filter->id) + vuro_vli_size(props_size);
    return VURO_OK;
}

extern "C" VURO_API vuro_ret vuro_filter_flags_encode(const vuro_filter *filter, uint8_t *out,
                                                      size_t *out_pos, size_t out_size) {
    if (filter == nullptr || out == nullptr || out_pos == nullptr || *out_pos > out_size)
        return VURO_PROG_ERROR;
    // Library-internal ids (LZMA1 and friends) have no place in a .xz header.
    if (filter->id >= VURO_FILTER_RESERVED_START) return VURO_PROG_ERROR;

    vuro_ret ret = vuro_vli_encode(filter->id, nullptr, out, out_pos, out_size);
    if (ret != VURO_OK) return ret;

    uint32_t props_size = 0;
    ret = vuro_properties_size(&props_size, filter);
    if (ret != VURO_OK) return ret;

    ret = vuro_vli_encode(props_size, nullptr, out, out_pos, out_size);
    if (ret != VURO_OK) return ret;

    if (out_size - *out_pos < props_size) return VURO_PROG_ERROR;

    ret = vuro_properties_encode(filter, out + *out_pos);
    if (ret != VURO_OK) return ret;
    *out_pos += props_size;
    return VURO_OK;
}

extern "C" VURO_API vuro_ret vuro_filter_flags_decode(vuro_filter *filter,
                                                      const vuro_allocator *allocator,
                                                      const uint8_t *in, size_t *in_pos,
                                                      size_t in_size) {
    if (filter == nullptr || in == nullptr || in_pos == nullptr || *in_pos > in_size)
        return VURO_PROG_ERROR;
    filter->options = nullptr;

    vuro_ret ret = vuro_vli_decode(&filter->id, nullptr, in, in_pos, in_size);
    if (ret != VURO_OK) return ret;
    if (filter->id >= VURO_FILTER_RESERVED_START) return VURO_DATA_ERROR;

    vuro_vli props_size = 0;
    ret = vuro_vli_decode(&props_size, nullptr, in, in_pos, in_size);
    if (ret != VURO_OK) return ret;
    if (in_size - *in_pos < props_size) return VURO_DATA_ERROR;

    // The position moves past the properties even when the filter refuses them, so that a
    // caller skipping unknown filters stays aligned with the record boundaries.
    ret = vuro_properties_decode(filter, allocator, in + *in_pos, static_cast<size_t>(props_size));
    *in_pos += static_cast<size_t>(props_size);
    return ret;
}
