// SHA-256 compression with the x86 SHA extensions. The hash words live in two registers in the
// order the instructions want (ABEF and CDGH); each sha256rnds2 does two rounds, and
// sha256msg1/sha256msg2 extend the message schedule four words at a time. Only called after
// CPUID has reported the instructions.
#if defined(__x86_64__)

#include "check/sha256_impl.h"

#include <immintrin.h>

void __attribute__((target("sha,ssse3,sse4.1")))
sha256_blocks_shani(uint32_t hash[8], const uint8_t *blocks, size_t count) {
    // Byte order within each 32-bit word: the message words are big-endian.
    const __m128i byte_swap = _mm_set_epi64x(0x0C0D0E0F08090A0BLL, 0x0405060700010203LL);

    // hash[0..3] = A B C D and hash[4..7] = E F G H, lane 0 first.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hash));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hash + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count != 0; --count, blocks += 64) {
        const __m128i abef_start = abef;
        const __m128i cdgh_start = cdgh;
        __m128i msg[4];
        for (int i = 0; i < 16; ++i) {
            __m128i &w = msg[i & 3];
            if (i < 4) {
                w = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i)), byte_swap);
            } else {
                // W[t-16] + s0(W[t-15]), then + W[t-7], then + s1(W[t-2]).
                const __m128i w7 = _mm_alignr_epi8(msg[(i + 3) & 3], msg[(i + 2) & 3], 4);
                w = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(w, msg[(i + 1) & 3]), w7), msg[(i + 3) & 3]);
            }
            __m128i wk = _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i *>(
                                              sha256_round_constants + 4 * i)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        }
        abef = _mm_add_epi32(abef, abef_start);
        cdgh = _mm_add_epi32(cdgh, cdgh_start);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(hash), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(hash + 4), hgfe);
}

#endif
