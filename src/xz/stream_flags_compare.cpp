// Comparing two Stream Flags records, as the Stream decoder does with a header and its footer.
#include "xz/stream_flags_common.h"

extern "C" VURO_API vuro_ret vuro_stream_flags_compare(const vuro_stream_flags *a,
                                                       const vuro_stream_flags *b) {
    if (a == nullptr || b == nullptr) return VURO_PROG_ERROR;
    if (a->version != 0 || b->version != 0) return VURO_OPTIONS_ERROR;
    if (static_cast<uint32_t>(a->check) > VURO_CHECK_ID_MAX ||
        static_cast<uint32_t>(b->check) > VURO_CHECK_ID_MAX)
        return VURO_PROG_ERROR;
    if (a->check != b->check) return VURO_DATA_ERROR;

    // A header's flags carry no Backward Size, so the sizes are compared only when both
    // records know theirs.
    if (a->backward_size != VURO_VLI_UNKNOWN && b->backward_size != VURO_VLI_UNKNOWN) {
        if (!is_backward_size_valid(a->backward_size) || !is_backward_size_valid(b->backward_size))
            return VURO_PROG_ERROR;
        if (a->backward_size != b->backward_size) return VURO_DATA_ERROR;
    }
    return VURO_OK;
}
