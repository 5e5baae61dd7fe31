// The .xz Stream encoder with a single LZMA2 filter chosen by a preset.
#include "lzma/lzma_presets.h"

extern "C" VURO_API vuro_ret vuro_easy_encoder(vuro_stream *strm, uint32_t preset,
                                               vuro_check check) {
    preset_chain chain;
    if (preset_to_chain(&chain, preset)) {
        // Like any failed initialisation, this leaves no coder behind on the handle.
        vuro_end(strm);
        return VURO_OPTIONS_ERROR;
    }
    return vuro_stream_encoder(strm, chain.filters, check);
}
