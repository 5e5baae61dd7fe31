// Reading the Block Header of a Block that the file's Index has placed and sized.
#pragma once

#include "core/common.h"

// Decodes the Block Header in header (its first byte tells its size) with the Stream's check
// into block and filters, and holds it to the Index Record: VURO_DATA_ERROR when the header's
// sizes disagree with unpadded_size and uncompressed_size, the header decoder's error when it
// is damaged. On success block carries the Index's sizes, so that a Block decoder given it
// fails on a Block that runs longer or shorter than the Index says, and filters must be freed
// by the caller; on failure nothing is left to free.
vuro_ret block_piece_header_read(vuro_block *block, vuro_filter *filters, const uint8_t *header,
                                 vuro_check check, vuro_vli unpadded_size,
                                 vuro_vli uncompressed_size, const vuro_allocator *allocator);
