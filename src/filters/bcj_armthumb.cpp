// ARM-Thumb branch converter: the two-halfword BL pair with its 22-bit halfword offset,
// relative to the instruction's address plus 4.
#include "core/filter_coders.h"
#include "filters/bcj_coder.h"

// Turns relative BL offsets into absolute addresses when encoding and back when decoding, in
// place, and returns how many leading bytes are settled; up to three stay for a later call.
size_t armthumb_convert(void * /*simple*/, uint32_t now_pos, bool is_encoder, uint8_t *buf,
                        size_t size) {
    // Otherwise size - 4 would wrap around.
    if (size < 4) return 0;
    size_t i = 0;
    while (i <= size - 4) {
        uint8_t *p = buf + i;
        if ((p[1] & 0xF8) != 0xF0 || (p[3] & 0xF8) != 0xF8) {
            i += 2;
            continue;
        }
        const uint32_t src =
            ((static_cast<uint32_t>(p[1] & 7) << 19) | (static_cast<uint32_t>(p[0]) << 11) |
             (static_cast<uint32_t>(p[3] & 7) << 8) | p[2])
            << 1;
        const uint32_t pc = now_pos + static_cast<uint32_t>(i) + 4;
        // Encoding 00 F0 10 F8 at 0x1000: src 0x20 plus pc 0x1004 is 0x1024, halved 0x812, stored
        // as 01 F0 12 F8.
        const uint32_t dest = (is_encoder ? src + pc : src - pc) >> 1;
        p[1] = static_cast<uint8_t>(0xF0 | ((dest >> 19) & 7));
        p[0] = static_cast<uint8_t>(dest >> 11);
        p[3] = static_cast<uint8_t>(0xF8 | ((dest >> 8) & 7));
        p[2] = static_cast<uint8_t>(dest);
        i += 4;
    }
    return i;
}

BCJ_DEFINE_STATELESS_INITS(armthumb, armthumb_convert, armthumb_convert, 4, 2)
