// The LZMA2 encoder: the LZ-layer hook that cuts the LZMA encoder's output into LZMA2 chunks.
#pragma once

#include "core/common.h"
#include "lz/lz_encoder.h"

// The LZ-layer hook for VURO_FILTER_LZMA2.
vuro_ret lzma2_encoder_init(lz_hooks *hooks, const vuro_allocator *allocator, vuro_vli id,
                            const void *options, lz_window_options *window_options);
