// Compression presets: a level 0..9 with an optional extreme flag stands for a full set of LZMA
// options.
#include "lzma/lzma_presets.h"

namespace {

constexpr uint32_t PRESET_LEVEL_MAX = 9;
// Every bit that is neither a level bit nor the extreme flag.
constexpr uint32_t PRESET_UNKNOWN_BITS = UINT32_C(0x7FFFFFE0);

// Dictionary size exponent per level.
constexpr uint8_t dict_size_exponents[PRESET_LEVEL_MAX + 1] = {18, 20, 21, 22, 22,
                                                               23, 23, 24, 25, 26};
// Search depth of the fast levels 0..3.
constexpr uint8_t fast_depths[4] = {4, 8, 24, 48};

} // namespace

extern "C" VURO_API bool vuro_lzma_preset(vuro_options_lzma *options, uint32_t preset) {
    const uint32_t level = preset & VURO_PRESET_LEVEL_MASK;
    if (options == nullptr || level > PRESET_LEVEL_MAX || (preset & PRESET_UNKNOWN_BITS) != 0)
        return true;

    options->dict_size = UINT32_C(1) << dict_size_exponents[level];
    options->preset_dict = nullptr;
    options->preset_dict_size = 0;
    options->lc = VURO_LC_DEFAULT;
    options->lp = VURO_LP_DEFAULT;
    options->pb = VURO_PB_DEFAULT;

    if (level <= 3) {
        options->mode = VURO_MODE_FAST;
        options->mf = level == 0 ? VURO_MF_HC3 : VURO_MF_HC4;
        options->nice_len = level <= 1 ? 128 : 273;
        options->depth = fast_depths[level];
    } else {
        options->mode = VURO_MODE_NORMAL;
        options->mf = VURO_MF_BT4;
        options->nice_len = level == 4 ? 16 : level == 5 ? 32 : 64;
        options->depth = 0;
    }

    if ((preset & VURO_PRESET_EXTREME) != 0) {
        options->mode = VURO_MODE_NORMAL;
        options->mf = VURO_MF_BT4;
        if (level == 3 || level == 5) {
            options->nice_len = 192;
            options->depth = 0;
        } else {
            options->nice_len = 273;
            options->depth = 512;
        }
    }
    return false;
}

bool preset_to_chain(preset_chain *chain, uint32_t preset) {
    // The preset sets only some fields; the rest (reserved ones included) must read as zero.
    std::memset(&chain->options, 0, sizeof(chain->options));
    if (vuro_lzma_preset(&chain->options, preset)) return true;
    chain->filters[0].id = VURO_FILTER_LZMA2;
    chain->filters[0].options = &chain->options;
    chain->filters[1].id = VURO_VLI_UNKNOWN;
    chain->filters[1].options = nullptr;
    return false;
}
