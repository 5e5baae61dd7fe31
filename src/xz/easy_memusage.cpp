// Memory estimates for encoding with a preset and for decoding what it produces.
#include "lzma/lzma_presets.h"

// Unsupported presets report this 32-bit figure, not the 64-bit one of the raw chain functions.
static constexpr uint64_t PRESET_MEMUSAGE_INVALID = UINT32_MAX;

extern "C" VURO_API uint64_t vuro_easy_encoder_memusage(uint32_t preset) {
    preset_chain chain;
    if (preset_to_chain(&chain, preset)) return PRESET_MEMUSAGE_INVALID;
    return vuro_raw_encoder_memusage(chain.filters);
}

extern "C" VURO_API uint64_t vuro_easy_decoder_memusage(uint32_t preset) {
    preset_chain chain;
    if (preset_to_chain(&chain, preset)) return PRESET_MEMUSAGE_INVALID;
    return vuro_raw_decoder_memusage(chain.filters);
}
