// The steps that the hash-chain finders (lz_finder_hc.cpp) and the binary-tree finders
// (lz_finder_bt.cpp) share: hashing a position, reading and updating its heads, the short
// matches of the 2- and 3-byte tables, and the run that enters skipped positions.
//
// Every finder keeps a ring of link slots, one per position of the dictionary. A hash chain
// slot links to the previous position with the same main hash; a tree slot holds the roots of
// the subtrees of strings that compare smaller and greater. Positions are 32-bit values
// (buffer index + pos_base) and the distance test "pos - candidate < ring_size" is the only
// bounds test per candidate: empty entries (0) always fail it.
//
// The finders are bound by memory latency: the heads, the links and the candidates' bytes are
// spread over tens of megabytes. So the hot loops keep the window's fields in locals (a store
// through a table pointer would otherwise force the compiler to reload them), and the heads
// that the next position will read are prefetched while the current one is being searched.
#pragma once

#include "lz/lz_encoder.h"
#include "lz/lz_encoder_hash.h"

namespace lz_finder {

VURO_ALWAYS_INLINE uint32_t load16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

VURO_ALWAYS_INLINE uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

VURO_ALWAYS_INLINE void prefetch(const void *p) {
#if defined(__GNUC__)
    __builtin_prefetch(p, 1, 3);
#else
    (void)p;
#endif
}

// The hashes of the position at cur for a finder that hashes BYTES bytes (2: bt2, 3: hc3 and
// bt3, 4: hc4 and bt4). hmain is the index into heads.
template <uint32_t BYTES>
VURO_ALWAYS_INLINE hash_values hash_at(const uint8_t *cur, uint32_t head_mask) {
    hash_values h;
    if constexpr (BYTES == 2) {
        h.h2 = 0;
        h.h3 = 0;
        h.hmain = hash_bt2(cur);
    } else if constexpr (BYTES == 3) {
        h = hash_3(cur, head_mask);
        h.hmain += HASH_MAIN_OFFSET_3;
    } else {
        h = hash_4(cur, head_mask);
        h.h3 += HASH_3_OFFSET;
        h.hmain += HASH_MAIN_OFFSET_4;
    }
    return h;
}

// Asks for the heads of a position that is about to be searched or skipped (the 2-byte region
// is small enough to stay cached).
template <uint32_t BYTES>
VURO_ALWAYS_INLINE void prefetch_heads(const uint32_t *heads, const hash_values &h) {
    if constexpr (BYTES == 4) prefetch(heads + h.h3);
    prefetch(heads + h.hmain);
}

// Slot index of the position delta behind ring_pos.
VURO_ALWAYS_INLINE uint32_t ring_slot(uint32_t ring_pos, uint32_t delta, uint32_t ring_size) {
    return ring_pos - delta + (delta > ring_pos ? ring_size : 0);
}

// Start of every find: the match-length limit at scan_pos. Returns false when the position
// must be passed over (too few bytes left for the finder, or, for trees during a sync flush,
// fewer than nice_len bytes: a tree node inserted with a short limit would be ordered wrongly
// once more data arrives).
template <uint32_t MIN_BYTES, bool TREE>
VURO_ALWAYS_INLINE bool finder_begin(match_window *mw, uint32_t *limit) {
    const uint32_t avail = mw->fill_pos - mw->scan_pos;
    if (likely(avail >= mw->nice_len)) {
        *limit = mw->nice_len;
        return true;
    }
    if (avail < MIN_BYTES || (TREE && mw->flush_action == VURO_SYNC_FLUSH)) {
        ++mw->scan_pos;
        ++mw->unhashed;
        return false;
    }
    *limit = avail;
    return true;
}

// After a hashed position: the ring and the scan position move on by one.
VURO_ALWAYS_INLINE void finder_advance(match_window *mw) {
    if (++mw->ring_pos == mw->ring_size) mw->ring_pos = 0;
    if (unlikely(++mw->scan_pos + mw->pos_base == UINT32_MAX)) normalize_positions(mw);
}

// The heads of the three- and four-byte finders at one position: the distances to the last
// positions with the same 2- and 3-byte hash, and the main head. The current position is
// stored into all of them.
struct head_reads {
    uint32_t d2;
    uint32_t d3; // four-byte finders only
    uint32_t c;
};

template <uint32_t BYTES>
VURO_ALWAYS_INLINE head_reads update_heads(uint32_t *__restrict heads, const hash_values &h,
                                           uint32_t pos) {
    head_reads r;
    r.d2 = 0;
    r.d3 = 0;
    if constexpr (BYTES >= 3) {
        r.d2 = pos - heads[h.h2];
        heads[h.h2] = pos;
    }
    if constexpr (BYTES == 4) {
        r.d3 = pos - heads[h.h3];
        heads[h.h3] = pos;
    }
    r.c = heads[h.hmain];
    heads[h.hmain] = pos;
    return r;
}

// The short matches from the 2- and 3-byte tables, before the main search. Writes the pairs,
// sets *best to the length the main search must beat and returns the pair count. The last pair
// has been measured up to the limit.
template <uint32_t BYTES>
VURO_ALWAYS_INLINE uint32_t short_matches(const head_reads &r, const uint8_t *cur, uint32_t limit,
                                          uint32_t ring_size, match_pair *pairs, uint32_t *best) {
    if constexpr (BYTES == 2) {
        *best = 1;
        return 0;
    } else if constexpr (BYTES == 3) {
        *best = 2;
        if (r.d2 < ring_size && *(cur - r.d2) == cur[0]) {
            *best = match_len_extend(cur, cur - r.d2, 2, limit);
            pairs[0].len = *best;
            pairs[0].dist = r.d2 - 1;
            return 1;
        }
        return 0;
    } else {
        uint32_t len = 1;
        uint32_t count = 0;
        uint32_t dist = 0;
        if (r.d2 < ring_size && *(cur - r.d2) == cur[0]) {
            len = 2;
            pairs[0].len = 2;
            pairs[0].dist = r.d2 - 1;
            count = 1;
            dist = r.d2;
        }
        if (r.d2 != r.d3 && r.d3 < ring_size && *(cur - r.d3) == cur[0]) {
            len = 3;
            pairs[count].dist = r.d3 - 1;
            ++count;
            dist = r.d3;
        }
        if (count > 0) {
            len = match_len_extend(cur, cur - dist, len, limit);
            pairs[count - 1].len = len;
        }
        *best = len;
        return count;
    }
}

// The length a chain or tree walk must beat when the short matches found nothing: where a
// find split in two starts its walk (see deferred_find).
template <uint32_t BYTES> constexpr uint32_t walk_base() {
    return BYTES == 4 ? 3 : BYTES == 3 ? 2 : 1;
}

// The second part of a find split in two: the short matches, then the walk's pairs that beat
// them.
template <uint32_t BYTES>
uint32_t complete_deferred(const match_window *mw, const uint8_t *cur, const deferred_find &head,
                           const match_pair *walk, uint32_t walk_count, match_pair *pairs) {
    if (head.limit == 0) return 0;
    head_reads r;
    r.d2 = head.d2;
    r.d3 = head.d3;
    r.c = 0;
    uint32_t best;
    const uint32_t count = short_matches<BYTES>(r, cur, head.limit, mw->ring_size, pairs, &best);
    uint32_t i = 0;
    while (i < walk_count && walk[i].len <= best)
        ++i;
    std::memcpy(pairs + count, walk + i, size_t(walk_count - i) * sizeof(match_pair));
    return count + walk_count - i;
}

// Enters amount positions through enter(cur, pos, ring_pos, heads_read), which links the
// position into the chain or the tree. A position is hashed while at least threshold bytes are
// left; the positions that can be hashed come first: the bytes left only shrink, so once one
// position is passed over, all the rest are. The hashed run is split only where the position
// values must be normalized.
template <uint32_t BYTES, typename Enter>
VURO_ALWAYS_INLINE void skip_run(match_window *mw, uint32_t amount, uint32_t threshold,
                                 Enter enter) {
    const uint32_t fill = mw->fill_pos;
    uint32_t scan = mw->scan_pos;
    const uint32_t avail = fill - scan;
    uint32_t hashed = avail >= threshold ? avail - threshold + 1 : 0;
    if (hashed > amount) hashed = amount;
    const uint32_t passed = amount - hashed;

    const uint8_t *const buf = mw->buf;
    uint32_t *const heads = mw->heads;
    const uint32_t head_mask = mw->head_mask;
    const uint32_t ring_size = mw->ring_size;
    uint32_t ring_pos = mw->ring_pos;
    // The position where the caller searches next.
    const hash_values after = hash_at<BYTES>(buf + scan + my_min(amount, avail), head_mask);
    prefetch_heads<BYTES>(heads, after);

    while (hashed > 0) {
        // Positions until scan + pos_base reaches UINT32_MAX (at least one).
        const uint32_t until_normalize = UINT32_MAX - (scan + mw->pos_base);
        const uint32_t run = my_min(hashed, until_normalize);
        uint32_t pos = scan + mw->pos_base;
        const uint8_t *cur = buf + scan;
        const uint8_t *const end = cur + run;
        // Each position's hash is computed one step ahead, so that its heads can be fetched
        // while the position before it is entered.
        hash_values h = hash_at<BYTES>(cur, head_mask);
        do {
            const hash_values next = hash_at<BYTES>(cur + 1, head_mask);
            prefetch_heads<BYTES>(heads, next);
            const head_reads r = update_heads<BYTES>(heads, h, pos);
            h = next;
            enter(cur, pos, ring_pos, r);
            if (++ring_pos == ring_size) ring_pos = 0;
            ++pos;
        } while (++cur != end);
        scan += run;
        hashed -= run;
        if (unlikely(run == until_normalize)) {
            mw->scan_pos = scan;
            mw->ring_pos = ring_pos;
            normalize_positions(mw);
        }
    }
    mw->scan_pos = scan + passed;
    mw->unhashed += passed;
    mw->ring_pos = ring_pos;
}

} // namespace lz_finder

// Select the find and skip operations of a hash-chain or binary-tree finder; false if the id
// is not one of them.
bool lz_select_hash_chain(match_window *mw, uint32_t match_finder);
bool lz_select_binary_tree(match_window *mw, uint32_t match_finder);
