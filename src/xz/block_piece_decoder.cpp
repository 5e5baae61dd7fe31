// Decoder of one .xz Block whose place and sizes come from the file's Index: it reads the Block
// Header, holds it to the Index Record (a header that states other sizes is damage), and then
// decodes the Block with the Index's sizes, so that a Block that runs longer or shorter than
// the Index says fails instead of spilling into its neighbours.
#include "xz/block_piece_decoder.h"

#include "xz/block_coders.h"

namespace {

enum block_piece_step : uint32_t {
    STEP_HEADER = 0,
    STEP_BLOCK = 1,
};

struct block_piece_decoder {
    block_piece_step sequence;
    vuro_check check;
    // Remembered separately because reading the header resets block.ignore_check.
    bool ignore_check;
    vuro_vli unpadded_size;
    vuro_vli uncompressed_size;
    coder_node block_decoder;
    // Its address goes to block_decoder_init, so it lives in the coder rather than on the stack
    // like the filter array.
    vuro_block block;
    // Header bytes gathered so far; the header may arrive split over several calls.
    size_t pos;
    uint8_t header[VURO_BLOCK_HEADER_SIZE_MAX];
};

// Collects the whole header first, then sets up the Block decoder and hands it the remaining input
// in the same call.
vuro_ret block_piece_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                            size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                            size_t out_size, vuro_action action) {
    auto *coder = static_cast<block_piece_decoder *>(coder_ptr);
    if (coder->sequence == STEP_HEADER) {
        if (*in_pos >= in_size) return VURO_OK;
        if (coder->pos == 0) {
            // The Index says a Block starts here, so an Index Indicator is damage.
            if (in[*in_pos] == 0x00) return VURO_DATA_ERROR;
            // The size byte counts four-byte units less one, so 0x02 means a 12-byte header. It is
            // only peeked at here; buf_copy below consumes it with the rest.
            coder->block.header_size = vuro_block_header_size_decode(in[*in_pos]);
        }
        buf_copy(in, in_pos, in_size, coder->header, &coder->pos, coder->block.header_size);
        if (coder->pos < coder->block.header_size) return VURO_OK;
        vuro_filter filters[VURO_FILTERS_MAX + 1];
        const vuro_ret ret =
            block_piece_header_read(&coder->block, filters, coder->header, coder->check,
                                    coder->unpadded_size, coder->uncompressed_size, allocator);
        if (ret != VURO_OK) return ret;
        // Must follow the header read, which sets this flag to false.
        coder->block.ignore_check = coder->ignore_check;
        coder->block.filters = filters;
        const vuro_ret init = block_decoder_init(&coder->block_decoder, allocator, &coder->block);
        // The array is local to this call, so the pointer is dropped before it can dangle in the
        // longer-lived block. The options are then freed whether or not the initialisation
        // succeeded.
        coder->block.filters = nullptr;
        vuro_filters_free(filters, allocator);
        if (init != VURO_OK) return init;
        // Reached only after a successful initialisation, so block_decoder.code is set whenever
        // this step is current.
        coder->sequence = STEP_BLOCK;
    }
    return coder->block_decoder.code(coder->block_decoder.coder, allocator, in, in_pos, in_size,
                                     out, out_pos, out_size, action);
}

// The nested decoder goes first, as its node is stored inside the memory freed last.
void block_piece_decoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<block_piece_decoder *>(coder_ptr);
    node_end(&coder->block_decoder, allocator);
    coder_free(coder, allocator);
}

} // namespace

vuro_ret block_piece_header_read(vuro_block *block, vuro_filter *filters, const uint8_t *header,
                                 vuro_check check, vuro_vli unpadded_size,
                                 vuro_vli uncompressed_size, const vuro_allocator *allocator) {
    block->version = 1;
    block->check = check;
    // The header decoder compares this field with the first header byte and needs check for its
    // size limits, so both are set before the call.
    block->header_size = vuro_block_header_size_decode(header[0]);
    block->filters = filters;
    vuro_ret ret = vuro_block_header_decode(block, allocator, header);
    block->filters = nullptr;
    if (ret != VURO_OK) return ret;
    // Derives the Compressed Size from the Index and rejects a different one stated by the header.
    // An Unpadded Size of 100 with a 12-byte header and a 4-byte check gives 84.
    ret = vuro_block_compressed_size(block, unpadded_size);
    // A header may leave out the Uncompressed Size; only a stated one can disagree.
    if (ret == VURO_OK && block->uncompressed_size != VURO_VLI_UNKNOWN &&
        block->uncompressed_size != uncompressed_size)
        ret = VURO_DATA_ERROR;
    if (ret != VURO_OK) {
        vuro_filters_free(filters, allocator);
        return ret;
    }
    block->uncompressed_size = uncompressed_size;
    return VURO_OK;
}

vuro_ret block_piece_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                  vuro_check check, bool ignore_check, vuro_vli unpadded_size,
                                  vuro_vli uncompressed_size) {
    node_claim(node, allocator, coder_kind(&block_piece_decoder_init));
    auto *coder = static_cast<block_piece_decoder *>(node->coder);
    if (coder == nullptr) {
        coder =
            static_cast<block_piece_decoder *>(coder_alloc(sizeof(block_piece_decoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = block_piece_decode;
        node->end = block_piece_decoder_end;
        // An empty node lets block_piece_decoder_end run even if no header is ever read.
        coder->block_decoder = CODER_NODE_INIT;
    }
    coder->sequence = STEP_HEADER;
    coder->check = check;
    coder->ignore_check = ignore_check;
    coder->unpadded_size = unpadded_size;
    coder->uncompressed_size = uncompressed_size;
    // Clears what an earlier Block left behind when the coder is reused.
    std::memset(&coder->block, 0, sizeof(coder->block));
    coder->pos = 0;
    return VURO_OK;
}
