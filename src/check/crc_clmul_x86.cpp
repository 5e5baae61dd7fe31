// CRC32 and CRC64 by folding 16-byte blocks with PCLMULQDQ, or pairs of them with VPCLMULQDQ
// (x86-64). The functions carry their own target attributes so that the rest of the library
// needs no special compiler flags; they are only called after CPUID has reported the
// instructions.
#if defined(__x86_64__)

#include "check/crc_fold.h"
#include "check/crc_impl.h"

#include <immintrin.h>

#define VURO_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define VURO_VPCLMUL_TARGET __attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq")))

namespace {

VURO_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

VURO_CLMUL_TARGET inline __m128i load(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

template <typename T> VURO_CLMUL_TARGET inline __m128i reg_to_vector(T reg) {
    if constexpr (sizeof(T) == 4)
        return _mm_cvtsi32_si128(static_cast<int>(reg));
    else
        return _mm_cvtsi64_si128(static_cast<long long>(reg));
}

template <typename T> inline T table_update(const uint8_t *buf, size_t size, T reg) {
    if constexpr (sizeof(T) == 4)
        return crc32_table_update(buf, size, reg);
    else
        return crc64_table_update(buf, size, reg);
}

// Merges four consecutive folded blocks into one, folds the remaining whole blocks into it and
// finishes the last 0 to 15 bytes with the tables. Works on the raw (not inverted) register.
template <typename T>
VURO_CLMUL_TARGET T fold_finish(__m128i x0, __m128i x1, __m128i x2, __m128i x3, const uint8_t *buf,
                                size_t size) {
    using K = crc_fold_constants<T>;
    // _mm_set_epi64x takes the high half first.
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(K::hi_half(128)),
                                        static_cast<long long>(K::lo_half(128)));
    x1 = _mm_xor_si128(fold(x0, k128), x1);
    x2 = _mm_xor_si128(fold(x1, k128), x2);
    x3 = _mm_xor_si128(fold(x2, k128), x3);
    while (size >= 16) {
        x3 = _mm_xor_si128(fold(x3, k128), load(buf));
        buf += 16;
        size -= 16;
    }
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(rest), x3);
    return table_update<T>(buf, size, table_update<T>(rest, 16, T{0}));
}

// Four 16-byte lanes, 64 bytes per step. Requires size >= 64.
template <typename T> VURO_CLMUL_TARGET T fold_update(const uint8_t *buf, size_t size, T reg) {
    using K = crc_fold_constants<T>;
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(K::hi_half(512)),
                                        static_cast<long long>(K::lo_half(512)));

    // The register enters as the first bytes of the message XORed with it.
    __m128i x0 = _mm_xor_si128(load(buf), reg_to_vector(reg));
    __m128i x1 = load(buf + 16);
    __m128i x2 = load(buf + 32);
    __m128i x3 = load(buf + 48);
    buf += 64;
    size -= 64;
    while (size >= 64) {
        x0 = _mm_xor_si128(fold(x0, k512), load(buf));
        x1 = _mm_xor_si128(fold(x1, k512), load(buf + 16));
        x2 = _mm_xor_si128(fold(x2, k512), load(buf + 32));
        x3 = _mm_xor_si128(fold(x3, k512), load(buf + 48));
        buf += 64;
        size -= 64;
    }
    return fold_finish<T>(x0, x1, x2, x3, buf, size);
}

// The same with VPCLMULQDQ on 32-byte registers: two blocks per multiply, 128 bytes per step,
// which doubles the throughput on processors that issue one carry-less multiply per cycle or
// less. Requires size >= 128.
VURO_VPCLMUL_TARGET inline __m256i fold_wide(__m256i y, __m256i k) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(y, k, 0x00),
                            _mm256_clmulepi64_epi128(y, k, 0x11));
}

VURO_VPCLMUL_TARGET inline __m256i load_wide(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

template <typename T>
VURO_VPCLMUL_TARGET T fold_update_wide(const uint8_t *buf, size_t size, T reg) {
    using K = crc_fold_constants<T>;
    const auto hi1024 = static_cast<long long>(K::hi_half(1024));
    const auto lo1024 = static_cast<long long>(K::lo_half(1024));
    const auto hi512 = static_cast<long long>(K::hi_half(512));
    const auto lo512 = static_cast<long long>(K::lo_half(512));
    const __m256i k1024 = _mm256_set_epi64x(hi1024, lo1024, hi1024, lo1024);
    const __m256i k512 = _mm256_set_epi64x(hi512, lo512, hi512, lo512);

    __m256i y0 = _mm256_xor_si256(load_wide(buf), _mm256_zextsi128_si256(reg_to_vector(reg)));
    __m256i y1 = load_wide(buf + 32);
    __m256i y2 = load_wide(buf + 64);
    __m256i y3 = load_wide(buf + 96);
    buf += 128;
    size -= 128;
    while (size >= 128) {
        y0 = _mm256_xor_si256(fold_wide(y0, k1024), load_wide(buf));
        y1 = _mm256_xor_si256(fold_wide(y1, k1024), load_wide(buf + 32));
        y2 = _mm256_xor_si256(fold_wide(y2, k1024), load_wide(buf + 64));
        y3 = _mm256_xor_si256(fold_wide(y3, k1024), load_wide(buf + 96));
        buf += 128;
        size -= 128;
    }
    // y0 and y2 (and y1 and y3) are 64 bytes apart: fold down to four consecutive blocks.
    y2 = _mm256_xor_si256(fold_wide(y0, k512), y2);
    y3 = _mm256_xor_si256(fold_wide(y1, k512), y3);
    return fold_finish<T>(_mm256_castsi256_si128(y2), _mm256_extracti128_si256(y2, 1),
                          _mm256_castsi256_si128(y3), _mm256_extracti128_si256(y3, 1), buf, size);
}

} // namespace

uint32_t crc32_clmul(const uint8_t *buf, size_t size, uint32_t crc) {
    if (size < crc_fold_min_size) return crc32_generic(buf, size, crc);
    return ~fold_update<uint32_t>(buf, size, ~crc);
}

uint64_t crc64_clmul(const uint8_t *buf, size_t size, uint64_t crc) {
    if (size < crc_fold_min_size) return crc64_generic(buf, size, crc);
    return ~fold_update<uint64_t>(buf, size, ~crc);
}

uint32_t crc32_vpclmul(const uint8_t *buf, size_t size, uint32_t crc) {
    if (size < crc_fold_min_size) return crc32_generic(buf, size, crc);
    if (size < 256) return ~fold_update<uint32_t>(buf, size, ~crc);
    return ~fold_update_wide<uint32_t>(buf, size, ~crc);
}

uint64_t crc64_vpclmul(const uint8_t *buf, size_t size, uint64_t crc) {
    if (size < crc_fold_min_size) return crc64_generic(buf, size, crc);
    if (size < 256) return ~fold_update<uint64_t>(buf, size, ~crc);
    return ~fold_update_wide<uint64_t>(buf, size, ~crc);
}

#endif
