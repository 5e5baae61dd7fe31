// x86 branch converter: the 32-bit displacements of CALL (E8) and JMP (E9) become absolute
// addresses. Recently seen E8/E9 bytes that were not converted make nearby candidates less
// trustworthy, which prev_mask tracks across calls.
#include "core/filter_coders.h"
#include "filters/bcj_coder.h"

namespace {

// Which byte of the target the following MS-byte test inspects, by prev_mask / 2.
constexpr uint32_t x86_mask_to_bit_num[5] = {0, 1, 2, 2, 3};

// The top byte of a near displacement is 0x00 or 0xFF in real code.
VURO_ALWAYS_INLINE bool x86_ms_byte(uint32_t b) {
    return ((b + 1) & 0xFE) == 0;
}

// First offset at or after i, and at most limit, that holds E8 or E9; limit + 1 if none.
VURO_ALWAYS_INLINE size_t x86_find_opcode(const uint8_t *buf, size_t i, size_t limit) {
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t highs = 0x8080808080808080u;
    // Eight bytes at a time: a byte of z is zero exactly where the byte is E8 or E9; the
    // lowest flagged byte of the zero-byte test is always exact.
    while (i + 8 <= limit + 1) {
        const uint64_t z = (read64le(buf + i) & (0xFE * ones)) ^ (0xE8 * ones);
        const uint64_t hit = (z - ones) & ~z & highs;
        if (hit != 0) return i + (static_cast<unsigned>(__builtin_ctzll(hit)) >> 3);
        i += 8;
    }
    while (i <= limit && (buf[i] & 0xFE) != 0xE8)
        ++i;
    return i;
}

} // namespace

size_t x86_convert(void *simple, uint32_t now_pos, bool is_encoder, uint8_t *buf, size_t size) {
    auto *state = static_cast<x86_state *>(simple);
    if (size < 5) return 0;

    uint32_t prev_mask = state->prev_mask;
    uint32_t prev_pos = state->prev_pos;
    // A candidate more than five bytes back no longer matters.
    if (now_pos - prev_pos > 5) prev_pos = now_pos - 5;

    const size_t limit = size - 5;
    size_t i = 0;
    for (;;) {
        i = x86_find_opcode(buf, i, limit);
        if (i > limit) break;

        const uint32_t cur = now_pos + static_cast<uint32_t>(i);
        const uint32_t d = cur - prev_pos;
        prev_pos = cur;
        if (d > 5) {
            prev_mask = 0;
        } else {
            for (uint32_t k = 0; k < d; ++k)
                prev_mask = (prev_mask << 1) & 0xEE;
        }

        const uint32_t b4 = buf[i + 4];
        if (x86_ms_byte(b4) && prev_mask <= 9 && (prev_mask >> 1) != 3) {
            // With an unconverted candidate k bytes back, the byte tested below was that
            // candidate's non-MS fifth byte, which bounds this loop to two rounds.
            uint32_t src = read32le(buf + i + 1);
            uint32_t dest;
            for (;;) {
                dest = is_encoder ? src + (cur + 5) : src - (cur + 5);
                if (prev_mask == 0) break;
                const uint32_t k = x86_mask_to_bit_num[prev_mask >> 1];
                if (!x86_ms_byte((dest >> (24 - 8 * k)) & 0xFF)) break;
                src = dest ^ ((UINT32_C(1) << (32 - 8 * k)) - 1);
            }
            buf[i + 1] = static_cast<uint8_t>(dest);
            buf[i + 2] = static_cast<uint8_t>(dest >> 8);
            buf[i + 3] = static_cast<uint8_t>(dest >> 16);
            buf[i + 4] = static_cast<uint8_t>(0 - ((dest >> 24) & 1));
            i += 5;
            prev_mask = 0;
        } else {
            ++i;
            prev_mask |= 1;
            if (x86_ms_byte(b4)) prev_mask |= 0x10;
        }
    }

    state->prev_mask = prev_mask;
    state->prev_pos = prev_pos;
    return i;
}

static vuro_ret x86_coder_init(coder_node *node, const vuro_allocator *allocator,
                               const chain_entry *entries, bool is_encoder) {
    const vuro_ret ret =
        bcj_coder_init(node, allocator, entries, x86_convert, sizeof(x86_state), 5, 1, is_encoder);
    if (ret == VURO_OK) x86_state_reset(static_cast<x86_state *>(bcj_coder_simple(node)));
    return ret;
}

vuro_ret x86_encoder_init(coder_node *node, const vuro_allocator *allocator,
                          const chain_entry *entries) {
    return x86_coder_init(node, allocator, entries, true);
}

vuro_ret x86_decoder_init(coder_node *node, const vuro_allocator *allocator,
                          const chain_entry *entries) {
    return x86_coder_init(node, allocator, entries, false);
}
