// ARM64 branch converter: BL (26-bit word offset) and ADRP (21-bit page offset, converted only
// for targets within +-512 MiB so that unrelated words that look like ADRP stay as they are).
#include "core/filter_coders.h"
#include "filters/bcj_coder.h"

size_t arm64_convert(void * /*simple*/, uint32_t now_pos, bool is_encoder, uint8_t *buf,
                     size_t size) {
    size &= ~static_cast<size_t>(3);
    for (size_t i = 0; i < size; i += 4) {
        uint32_t w = read32le(buf + i);
        const uint32_t pc = now_pos + static_cast<uint32_t>(i);

        if ((w & 0xFC000000) == 0x94000000) {
            const uint32_t delta = pc >> 2;
            w = 0x94000000 | ((is_encoder ? w + delta : w - delta) & 0x03FFFFFF);
            write32le(buf + i, w);
            continue;
        }

        if ((w & 0x9F000000) == 0x90000000) {
            const uint32_t src = ((w >> 29) & 3) | ((w >> 3) & 0x001FFFFC);
            if (((src + 0x00020000) & 0x001C0000) != 0) continue;
            const uint32_t delta = pc >> 12;
            const uint32_t dest = is_encoder ? src + delta : src - delta;
            w &= 0x9000001F;
            w |= (dest & 3) << 29;
            w |= (dest & 0x0003FFFC) << 3;
            w |= (0u - (dest & 0x00020000)) & 0x00E00000;
            write32le(buf + i, w);
        }
    }
    return size;
}

BCJ_DEFINE_STATELESS_INITS(arm64, arm64_convert, arm64_convert, 4, 4)
