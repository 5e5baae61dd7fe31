// ARM branch converter: BL with the "always" condition (fourth byte 0xEB), whose 24-bit word
// offset is relative to the instruction's address plus 8.
#include "core/filter_coders.h"
#include "filters/bcj_coder.h"

size_t arm_convert(void * /*simple*/, uint32_t now_pos, bool is_encoder, uint8_t *buf,
                   size_t size) {
    size &= ~static_cast<size_t>(3);
    for (size_t i = 0; i < size; i += 4) {
        uint8_t *p = buf + i;
        if (p[3] != 0xEB) continue;
        const uint32_t src =
            ((static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[0]) << 2;
        const uint32_t pc = now_pos + static_cast<uint32_t>(i) + 8;
        const uint32_t dest = (is_encoder ? src + pc : src - pc) >> 2;
        p[2] = static_cast<uint8_t>(dest >> 16);
        p[1] = static_cast<uint8_t>(dest >> 8);
        p[0] = static_cast<uint8_t>(dest);
    }
    return size;
}

BCJ_DEFINE_STATELESS_INITS(arm, arm_convert, arm_convert, 4, 4)
