// Preset levels turned into LZMA options and into a one-filter LZMA2 chain.
#pragma once

#include "core/common.h"

// A chain of one LZMA2 filter built from a preset, with the options record it points to. It lives
// only as long as the call that built it; encoders copy what they keep.
struct preset_chain {
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    vuro_options_lzma options;
};

// Fills the chain from a preset. Returns true when the preset is not supported.
bool preset_to_chain(preset_chain *chain, uint32_t preset);
