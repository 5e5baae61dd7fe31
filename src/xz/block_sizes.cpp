// Size arithmetic of a .xz Block: Unpadded Size, Total Size and the Compressed Size that a
// known Unpadded Size implies.
#include "xz/index.h"

extern "C" VURO_API vuro_vli vuro_block_unpadded_size(const vuro_block *block) {
    if (block == nullptr || block->version > 1 || block->header_size < VURO_BLOCK_HEADER_SIZE_MIN ||
        block->header_size > VURO_BLOCK_HEADER_SIZE_MAX || (block->header_size & 3) != 0 ||
        !vuro_vli_is_valid(block->compressed_size) || block->compressed_size == 0 ||
        static_cast<uint32_t>(block->check) > VURO_CHECK_ID_MAX)
        return 0;

    if (block->compressed_size == VURO_VLI_UNKNOWN) return VURO_VLI_UNKNOWN;

    // compressed_size <= VURO_VLI_MAX and the other two terms are small, so the sum fits.
    const vuro_vli unpadded_size =
        block->compressed_size + block->header_size + vuro_check_size(block->check);
    if (unpadded_size > UNPADDED_SIZE_MAX) return 0;
    return unpadded_size;
}

extern "C" VURO_API vuro_vli vuro_block_total_size(const vuro_block *block) {
    const vuro_vli unpadded_size = vuro_block_unpadded_size(block);
    if (unpadded_size == 0 || unpadded_size == VURO_VLI_UNKNOWN) return unpadded_size;
    return vli_ceil4(unpadded_size);
}

extern "C" VURO_API vuro_ret vuro_block_compressed_size(vuro_block *block, vuro_vli unpadded_size) {
    if (vuro_block_unpadded_size(block) == 0) return VURO_PROG_ERROR;

    const uint32_t container_size = block->header_size + vuro_check_size(block->check);
    // An Unpadded Size that leaves no room for data, or one larger than any Block can have
    // (which would leave a Compressed Size beyond VURO_VLI_MAX), cannot belong to this Block.
    if (unpadded_size <= container_size || unpadded_size > UNPADDED_SIZE_MAX)
        return VURO_DATA_ERROR;

    const vuro_vli compressed_size = unpadded_size - container_size;
    if (block->compressed_size != VURO_VLI_UNKNOWN && block->compressed_size != compressed_size)
        return VURO_DATA_ERROR;
    block->compressed_size = compressed_size;
    return VURO_OK;
}
