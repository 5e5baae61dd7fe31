// SHA-256 (FIPS 180-4) over a check_state: `buffer` collects a partial 64-byte input block and
// `state.sha256` holds the eight hash words and the byte count.
#include "check/check.h"
#include "check/sha256_impl.h"
#include "core/common.h"

const uint32_t sha256_round_constants[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

sha256_blocks_fn sha256_blocks_impl = sha256_blocks_generic;

namespace {

constexpr uint32_t sha256_initial[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// One compression of a 64-byte block (16 big-endian words) into the hash words.
void sha256_block(uint32_t hash[8], const uint8_t *block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = read32be(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3];
    uint32_t e = hash[4], f = hash[5], g = hash[6], h = hash[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + ch + sha256_round_constants[i] + w[i];
        const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + s0 + maj;
    }
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
    hash[4] += e;
    hash[5] += f;
    hash[6] += g;
    hash[7] += h;
}

// Runs before any exported function can be called; the pointer is not written anywhere else.
__attribute__((constructor)) void sha256_select() {
#if defined(__x86_64__)
    if (cpu_has_sha_ni()) sha256_blocks_impl = sha256_blocks_shani;
#elif defined(__aarch64__)
    if (cpu_has_arm_sha2()) sha256_blocks_impl = sha256_blocks_arm64;
#endif
}

} // namespace

void sha256_blocks_generic(uint32_t hash[8], const uint8_t *blocks, size_t count) {
    for (; count != 0; --count, blocks += 64)
        sha256_block(hash, blocks);
}

void sha256_init(check_state *check) {
    std::memcpy(check->state.sha256.hash, sha256_initial, sizeof(sha256_initial));
    check->state.sha256.size = 0;
}

void sha256_update(check_state *check, const uint8_t *buf, size_t size) {
    if (size == 0) return;
    uint32_t *const hash = check->state.sha256.hash;
    size_t pos = check->state.sha256.size & 63;
    check->state.sha256.size += size;

    // Complete a block begun by an earlier call.
    if (pos != 0) {
        const size_t copy = my_min<size_t>(64 - pos, size);
        std::memcpy(check->buffer.u8 + pos, buf, copy);
        buf += copy;
        size -= copy;
        pos += copy;
        if (pos < 64) return;
        sha256_blocks_impl(hash, check->buffer.u8, 1);
    }

    // Whole blocks straight from the input, the rest kept for later.
    const size_t whole = size / 64;
    if (whole != 0) sha256_blocks_impl(hash, buf, whole);
    std::memcpy(check->buffer.u8, buf + 64 * whole, size % 64);
}

void sha256_finish(check_state *check) {
    uint32_t *const hash = check->state.sha256.hash;
    size_t pos = check->state.sha256.size & 63;
    check->buffer.u8[pos++] = 0x80;
    // The 64-bit length needs the last 8 bytes of a block; if they are taken, pad out this block
    // and put the length in a fresh one.
    if (pos > 56) {
        std::memset(check->buffer.u8 + pos, 0, 64 - pos);
        sha256_blocks_impl(hash, check->buffer.u8, 1);
        pos = 0;
    }
    std::memset(check->buffer.u8 + pos, 0, 56 - pos);
    const uint64_t bits = check->state.sha256.size * 8;
    write32be(check->buffer.u8 + 56, static_cast<uint32_t>(bits >> 32));
    write32be(check->buffer.u8 + 60, static_cast<uint32_t>(bits));
    sha256_blocks_impl(hash, check->buffer.u8, 1);
    for (int i = 0; i < 8; ++i)
        write32be(check->buffer.u8 + 4 * i, hash[i]);
}
