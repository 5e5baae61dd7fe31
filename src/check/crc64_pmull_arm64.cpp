// CRC64 by folding 16-byte blocks with the PMULL carry-less multiply (64-bit ARM). Only called
// after AT_HWCAP has reported the instruction.
#if defined(__aarch64__)

#include "check/crc_fold.h"
#include "check/crc_impl.h"

#include <arm_neon.h>

#define VURO_PMULL_TARGET __attribute__((target("+crypto")))

namespace {

// Lane 0 of k multiplies the low half of x (its high-degree terms), lane 1 the high half.
VURO_PMULL_TARGET inline uint8x16_t fold(uint8x16_t x, poly64x2_t k) {
    const poly64x2_t xp = vreinterpretq_p64_u8(x);
    const poly128_t lo = vmull_p64(vgetq_lane_p64(xp, 0), vgetq_lane_p64(k, 0));
    const poly128_t hi = vmull_high_p64(xp, k);
    return veorq_u8(vreinterpretq_u8_p128(lo), vreinterpretq_u8_p128(hi));
}

VURO_PMULL_TARGET inline poly64x2_t constants(uint64_t lane0, uint64_t lane1) {
    const uint64_t lanes[2] = {lane0, lane1};
    return vreinterpretq_p64_u64(vld1q_u64(lanes));
}

// Requires size >= crc_fold_min_size; works on the raw (not inverted) register.
VURO_PMULL_TARGET uint64_t fold_update(const uint8_t *buf, size_t size, uint64_t reg) {
    using K = crc_fold_constants<uint64_t>;
    const poly64x2_t k512 = constants(K::lo_half(512), K::hi_half(512));
    const poly64x2_t k128 = constants(K::lo_half(128), K::hi_half(128));

    // The register enters as the first bytes of the message XORed with it.
    const uint64_t first[2] = {reg, 0};
    uint8x16_t x0 = veorq_u8(vld1q_u8(buf), vreinterpretq_u8_u64(vld1q_u64(first)));
    uint8x16_t x1 = vld1q_u8(buf + 16);
    uint8x16_t x2 = vld1q_u8(buf + 32);
    uint8x16_t x3 = vld1q_u8(buf + 48);
    buf += 64;
    size -= 64;
    while (size >= 64) {
        x0 = veorq_u8(fold(x0, k512), vld1q_u8(buf));
        x1 = veorq_u8(fold(x1, k512), vld1q_u8(buf + 16));
        x2 = veorq_u8(fold(x2, k512), vld1q_u8(buf + 32));
        x3 = veorq_u8(fold(x3, k512), vld1q_u8(buf + 48));
        buf += 64;
        size -= 64;
    }
    x1 = veorq_u8(fold(x0, k128), x1);
    x2 = veorq_u8(fold(x1, k128), x2);
    x3 = veorq_u8(fold(x2, k128), x3);
    while (size >= 16) {
        x3 = veorq_u8(fold(x3, k128), vld1q_u8(buf));
        buf += 16;
        size -= 16;
    }
    uint8_t rest[16];
    vst1q_u8(rest, x3);
    return crc64_table_update(buf, size, crc64_table_update(rest, 16, 0));
}

} // namespace

uint64_t crc64_pmull(const uint8_t *buf, size_t size, uint64_t crc) {
    if (size < crc_fold_min_size) return crc64_generic(buf, size, crc);
    return ~fold_update(buf, size, ~crc);
}

#endif
