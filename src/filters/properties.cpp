// Sizing, writing and reading the properties of one filter, dispatched through the encoder
// and decoder registries to the filter's own property functions.
#include "core/common.h"

extern "C" VURO_API vuro_ret vuro_properties_size(uint32_t *size, const vuro_filter *filter) {
    if (size == nullptr || filter == nullptr) return VURO_PROG_ERROR;
    const encoder_entry *row = encoder_find(filter->id);
    if (row == nullptr) {
        // A valid id that this build lacks is an options problem; anything beyond the
        // integer range (such as the chain terminator) is the caller's mistake.
        return filter->id <= VURO_VLI_MAX ? VURO_OPTIONS_ERROR : VURO_PROG_ERROR;
    }
    if (row->props_size_get != nullptr) return row->props_size_get(size, filter->options);
    *size = row->props_size_fixed;
    return VURO_OK;
}

extern "C" VURO_API vuro_ret vuro_properties_encode(const vuro_filter *filter, uint8_t *props) {
    if (filter == nullptr) return VURO_PROG_ERROR;
    const encoder_entry *row = encoder_find(filter->id);
    if (row == nullptr) return VURO_PROG_ERROR;
    if (row->props_encode == nullptr) return VURO_OK;
    return row->props_encode(filter->options, props);
}

extern "C" VURO_API vuro_ret vuro_properties_decode(vuro_filter *filter,
                                                    const vuro_allocator *allocator,
                                                    const uint8_t *props, size_t props_size) {
    if (filter == nullptr) return VURO_PROG_ERROR;
    filter->options = nullptr;
    const decoder_entry *row = decoder_find(filter->id);
    if (row == nullptr) return VURO_OPTIONS_ERROR;
    if (row->props_decode == nullptr) return props_size == 0 ? VURO_OK : VURO_OPTIONS_ERROR;
    if (props == nullptr && props_size != 0) return VURO_PROG_ERROR;
    return row->props_decode(&filter->options, allocator, props, props_size);
}
