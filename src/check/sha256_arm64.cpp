// SHA-256 compression with the ARMv8 SHA2 instructions: sha256h/sha256h2 do four rounds on the
// ABCD and EFGH halves, sha256su0/sha256su1 extend the message schedule four words at a time.
// Only called after AT_HWCAP has reported the instructions.
#if defined(__aarch64__)

#include "check/sha256_impl.h"

#include <arm_neon.h>

void __attribute__((target("+crypto")))
sha256_blocks_arm64(uint32_t hash[8], const uint8_t *blocks, size_t count) {
    uint32x4_t abcd = vld1q_u32(hash);
    uint32x4_t efgh = vld1q_u32(hash + 4);

    for (; count != 0; --count, blocks += 64) {
        const uint32x4_t abcd_start = abcd;
        const uint32x4_t efgh_start = efgh;
        uint32x4_t msg[4];
        for (int i = 0; i < 16; ++i) {
            uint32x4_t &w = msg[i & 3];
            if (i < 4)
                w = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 16 * i)));
            else
                w = vsha256su1q_u32(vsha256su0q_u32(w, msg[(i + 1) & 3]), msg[(i + 2) & 3],
                                    msg[(i + 3) & 3]);
            const uint32x4_t wk = vaddq_u32(w, vld1q_u32(sha256_round_constants + 4 * i));
            const uint32x4_t abcd_before = abcd;
            abcd = vsha256hq_u32(abcd, efgh, wk);
            efgh = vsha256h2q_u32(efgh, abcd_before, wk);
        }
        abcd = vaddq_u32(abcd, abcd_start);
        efgh = vaddq_u32(efgh, efgh_start);
    }

    vst1q_u32(hash, abcd);
    vst1q_u32(hash + 4, efgh);
}

#endif
