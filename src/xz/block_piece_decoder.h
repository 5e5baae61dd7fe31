// Internal side of decoding single .xz Blocks located by the file's Index.
#pragma once

#include "core/common.h"

// Decodes the Block Header in header (its first byte tells its size) with the Stream's check
// into block and filters, and holds it to the Index Record: VURO_DATA_ERROR when the header's
// sizes disagree with unpadded_size and uncompressed_size, the header decoder's error when it
// is damaged. On success block carries the Index's sizes and filters must be freed by the
// caller; on failure nothing is left to free.
vuro_ret block_piece_header_read(vuro_block *block, vuro_filter *filters, const uint8_t *header,
                                 vuro_check check, vuro_vli unpadded_size,
                                 vuro_vli uncompressed_size, const vuro_allocator *allocator);

// Coder-node initializer of the decoder of one Block, header included, with these Index sizes.
vuro_ret block_piece_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                  vuro_check check, bool ignore_check, vuro_vli unpadded_size,
                                  vuro_vli uncompressed_size);
