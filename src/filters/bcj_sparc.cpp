// SPARC branch converter: "call" with a 30-bit word displacement, converted only when the
// displacement fits in 22 bits either way (the first two bytes 0x40 0x00-0x3F or 0x7F 0xC0-0xFF).
#include "core/filter_coders.h"
#include "filters/bcj_coder.h"

size_t sparc_convert(void * /*simple*/, uint32_t now_pos, bool is_encoder, uint8_t *buf,
                     size_t size) {
    size &= ~static_cast<size_t>(3);
    for (size_t i = 0; i < size; i += 4) {
        uint8_t *p = buf + i;
        if (!((p[0] == 0x40 && (p[1] & 0xC0) == 0x00) || (p[0] == 0x7F && (p[1] & 0xC0) == 0xC0)))
            continue;
        const uint32_t src = read32be(p) << 2;
        const uint32_t pc = now_pos + static_cast<uint32_t>(i);
        uint32_t dest = (is_encoder ? src + pc : src - pc) >> 2;
        // Bits 22..29 repeat bit 22, which keeps the word recognisable after conversion.
        dest = 0x40000000 | (dest & 0x003FFFFF) | ((0u - ((dest >> 22) & 1)) & 0x3FC00000);
        write32be(p, dest);
    }
    return size;
}

BCJ_DEFINE_STATELESS_INITS(sparc, sparc_convert, sparc_convert, 4, 4)
