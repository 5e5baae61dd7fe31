// PowerPC branch converter: big-endian "bl" (opcode 18 with AA = 0 and LK = 1).
#include "core/filter_coders.h"
#include "filters/bcj_coder.h"

// Both directions share this scan: the rewrite leaves the bits tested below unchanged, so the
// decoder selects the same words and subtracts the address that the encoder added.
size_t powerpc_convert(void * /*simple*/, uint32_t now_pos, bool is_encoder, uint8_t *buf,
                       size_t size) {
    size &= ~static_cast<size_t>(3);
    for (size_t i = 0; i < size; i += 4) {
        uint8_t *p = buf + i;
        if ((p[0] & 0xFC) != 0x48 || (p[3] & 3) != 1) continue;
        const uint32_t src = (static_cast<uint32_t>(p[0] & 3) << 24) |
                             (static_cast<uint32_t>(p[1]) << 16) |
                             (static_cast<uint32_t>(p[2]) << 8) | (p[3] & 0xFCu);
        const uint32_t pc = now_pos + static_cast<uint32_t>(i);
        const uint32_t dest = is_encoder ? src + pc : src - pc;
        // Only 26 bits of the sum are kept, so it wraps reversibly. A displacement of 0x100 at
        // address 0x2000 encodes as 48 00 21 01.
        p[0] = static_cast<uint8_t>(0x48 | ((dest >> 24) & 3));
        p[1] = static_cast<uint8_t>(dest >> 16);
        p[2] = static_cast<uint8_t>(dest >> 8);
        p[3] = static_cast<uint8_t>(dest | 1);
    }
    return size;
}

BCJ_DEFINE_STATELESS_INITS(powerpc, powerpc_convert, powerpc_convert, 4, 4)
