// A quick test for data that LZ coding cannot shrink, so that an encoder can store it instead of
// running its parser over every position: random-looking bytes (a flat byte histogram) with no
// repeats of 8 or more bytes, neither inside the block nor against the positions the finder
// already holds.
#include "lz/lz_encoder.h"
#include "lz/lz_encoder_hash.h"
#include "lz/lz_encoder_helper.h"

namespace {

VURO_ALWAYS_INLINE uint64_t load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

constexpr uint32_t LOCAL_HASH_BITS = 12;
// One position in ANCHOR_EVERY is an anchor; a 64 KiB block has about 2048 of them.
constexpr uint32_t ANCHOR_EVERY = 32;
// Anchors seen twice that already mean structure: a repeat of a few hundred bytes.
constexpr uint32_t ANCHOR_HIT_LIMIT = 4;
// Every GLOBAL_STEP-th position is looked up in the finder's heads: a repeat of older data runs
// over many positions, so a sample finds it.
constexpr uint32_t GLOBAL_STEP = 8;

} // namespace

bool window_looks_incompressible(const match_window *mw, uint32_t size) {
    if (size < 4096) return false;
    const uint8_t *const data = mw->buf + mw->scan_pos;

    // Flatness: the sum of squared byte counts against that of random bytes.
    uint32_t counts[4][256] = {};
    uint32_t i = 0;
    for (; i + 4 <= size; i += 4) {
        ++counts[0][data[i]];
        ++counts[1][data[i + 1]];
        ++counts[2][data[i + 2]];
        ++counts[3][data[i + 3]];
    }
    for (; i < size; ++i)
        ++counts[0][data[i]];
    uint64_t squares = 0;
    for (uint32_t b = 0; b < 256; ++b) {
        const uint64_t c = uint64_t(counts[0][b]) + counts[1][b] + counts[2][b] + counts[3][b];
        squares += c * c;
    }
    if (squares > flat_squares_bound(size)) return false;

    // Repeats: 8 equal bytes at a remembered position. Random data gives such a hit about
    // once per 2^64 / n pairs, so a handful already means structure. Inside the block only
    // anchors are remembered, the positions whose 8 bytes hash to a multiple of ANCHOR_EVERY:
    // a repeat has the same anchors in both copies, and the few anchors of a block all fit
    // into the small table, however far apart the copies are.
    uint32_t anchor_hits = 0;
    uint32_t local[uint32_t(1) << LOCAL_HASH_BITS];
    std::memset(local, 0xFF, sizeof local);
    const uint32_t end = size - 8;
    for (i = 0; i < end; ++i) {
        const uint64_t v = load64(data + i);
        const uint64_t mixed = v * UINT64_C(0x9E3779B97F4A7C15);
        if (((mixed >> 20) & (ANCHOR_EVERY - 1)) != 0) continue;
        const uint32_t h = uint32_t(mixed >> (64 - LOCAL_HASH_BITS));
        const uint32_t prev = local[h];
        local[h] = i;
        if (prev != UINT32_MAX && load64(data + prev) == v && ++anchor_hits > ANCHOR_HIT_LIMIT)
            return false;
    }

    // Against older data, every GLOBAL_STEP-th position is looked up in the finder's heads.
    const uint32_t hit_limit = size / 1024;
    uint32_t hits = 0;
    const uint32_t bytes = mw->match_finder & 0x0F;
    const uint32_t pos = mw->scan_pos + mw->pos_base;
    for (i = 0; i < end; i += GLOBAL_STEP) {
        const uint8_t *cur = data + i;
        uint32_t head;
        if (bytes == 4)
            head = HASH_MAIN_OFFSET_4 + hash_4(cur, mw->head_mask).hmain;
        else if (bytes == 3)
            head = HASH_MAIN_OFFSET_3 + hash_3(cur, mw->head_mask).hmain;
        else
            head = hash_bt2(cur);
        // The heads hold positions before scan_pos only: this block has not been entered.
        const uint32_t delta = pos + i - mw->heads[head];
        if (delta < mw->ring_size && delta <= mw->scan_pos + i &&
            load64(cur - delta) == load64(cur) && ++hits > hit_limit)
            return false;
    }
    return true;
}

block_test window_take_incompressible(match_window *mw, uint32_t *taken) {
    const uint32_t size = STORED_BLOCK_SIZE;
    if (mw->lookahead != 0) return block_test::not_taken;
    const uint32_t end = mw->flush_action == VURO_RUN ? mw->scan_limit : mw->fill_pos;
    const uint32_t avail = end <= mw->scan_pos ? 0 : my_min(end - mw->scan_pos, size);
    // Positions a flush passed over are entered once the window may scan on, so while more
    // input may come they are a reason to wait, not to refuse: refusing would depend on how
    // much input happened to follow the flush.
    if (avail < size && mw->flush_action == VURO_RUN) {
        mw->wanted = size;
        return block_test::wait;
    }
    if (mw->unhashed != 0) return block_test::not_taken;
    if (avail == 0 || !window_looks_incompressible(mw, avail)) return block_test::not_taken;
    // Entering may pass over the last few bytes (too short to hash) as skip does; they are
    // consumed all the same.
    mw->enter_roots(mw, avail);
    *taken = avail;
    return block_test::taken;
}

block_test finder_take_incompressible(match_window *mw, uint32_t *taken) {
    if (mw->helper != nullptr) return helper_take_incompressible(mw, taken);
    return window_take_incompressible(mw, taken);
}
