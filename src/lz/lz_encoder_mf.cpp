// The five match finders: hash chains hc3 and hc4, binary trees bt2, bt3 and bt4.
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
#include "lz/lz_encoder.h"
#include "lz/lz_encoder_hash.h"

namespace {

// ---- Shared steps ------------------------------------------------------------------------------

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

// A tree search starts with a wait for its root's node and bytes. So a tree find asks for the
// heads two positions ahead, and fetches the root of the next position (whose heads the find
// before asked for) while the current position's tree is walked. next is the hash of cur + 1;
// the hash of cur + 2 reads up to cur + 5, within the zero tail of the window.
template <uint32_t BYTES>
VURO_ALWAYS_INLINE void prefetch_next_root(const uint32_t *heads, const uint32_t *links,
                                           const hash_values &next, const uint8_t *cur,
                                           uint32_t pos, uint32_t ring_pos, uint32_t ring_size,
                                           uint32_t head_mask) {
    prefetch_heads<BYTES>(heads, hash_at<BYTES>(cur + 2, head_mask));
    const uint32_t delta = pos + 1 - heads[next.hmain];
    if (delta < ring_size) {
        const uint32_t next_ring_pos = ring_pos + 1 == ring_size ? 0 : ring_pos + 1;
        prefetch(links + 2 * size_t(ring_slot(next_ring_pos, delta, ring_size)));
        prefetch(cur + 1 - delta);
    }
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

// Walks the hash chain starting at candidate c and appends every candidate longer than best
// (best >= BYTES - 1 on entry).
//
// A candidate can only be recorded if its bytes 0..best all equal the current ones, so any
// test of some of those bytes is a valid filter before measuring: the word ending at byte best
// rejects most candidates, and the word at the start (which the hash does not guarantee to
// match) lets the measurement begin behind it.
template <uint32_t BYTES>
VURO_ALWAYS_INLINE match_pair *hash_chain_walk(uint32_t limit, uint32_t pos, const uint8_t *cur,
                                               uint32_t c, uint32_t depth,
                                               uint32_t *__restrict links, uint32_t ring_pos,
                                               uint32_t ring_size, match_pair *out, uint32_t best) {
    static_assert(BYTES == 3 || BYTES == 4);
    links[ring_pos] = c;
    if (depth == 0) return out;
    // hc3 tests bytes best-1..best and 0..1, hc4 bytes best-3..best and 0..3.
    constexpr uint32_t TAIL = BYTES == 4 ? 3 : 1;
    const uint32_t head = BYTES == 4 ? load32(cur) : load16(cur);
    uint32_t tail = BYTES == 4 ? load32(cur + best - TAIL) : load16(cur + best - TAIL);
    while (true) {
        const uint32_t delta = pos - c;
        if (delta >= ring_size) return out;
        const uint8_t *cand = cur - delta;
        c = links[ring_slot(ring_pos, delta, ring_size)];
        const uint32_t cand_tail =
            BYTES == 4 ? load32(cand + best - TAIL) : load16(cand + best - TAIL);
        if (cand_tail == tail && (BYTES == 4 ? load32(cand) : load16(cand)) == head) {
            const uint32_t len = match_len_extend(cur, cand, BYTES == 4 ? 4 : 2, limit);
            if (len > best) {
                best = len;
                out->len = len;
                out->dist = delta - 1;
                ++out;
                if (len == limit) return out;
                tail = BYTES == 4 ? load32(cur + best - TAIL) : load16(cur + best - TAIL);
            }
        }
        if (--depth == 0) return out;
    }
}

// Inserts the current position as the new root of the tree whose old root is c, splitting the
// old tree into the smaller and greater subtrees of the new node; with PAIRS, appends every
// candidate on the way that is longer than best.
template <bool PAIRS>
VURO_ALWAYS_INLINE match_pair *tree_search(uint32_t limit, uint32_t pos, const uint8_t *cur,
                                           uint32_t c, uint32_t depth, uint32_t *__restrict links,
                                           uint32_t ring_pos, uint32_t ring_size, match_pair *out,
                                           uint32_t best) {
    uint32_t *smaller = links + 2 * size_t(ring_pos);
    uint32_t *greater = smaller + 1;
    uint32_t len_smaller = 0;
    uint32_t len_greater = 0;
    while (depth != 0) {
        const uint32_t delta = pos - c;
        if (delta >= ring_size) break;
        uint32_t *pair = links + 2 * size_t(ring_slot(ring_pos, delta, ring_size));
        const uint8_t *cand = cur - delta;
        uint32_t len = my_min(len_smaller, len_greater);
        if (cand[len] == cur[len]) {
            len = match_len_extend(cur, cand, len + 1, limit);
            if (PAIRS && len > best) {
                best = len;
                out->len = len;
                out->dist = delta - 1;
                ++out;
            }
            if (len == limit) {
                // Equal as far as we look: the new position replaces the candidate.
                *smaller = pair[0];
                *greater = pair[1];
                return out;
            }
        }
        if (cand[len] < cur[len]) {
            *smaller = c;
            smaller = pair + 1;
            c = *smaller;
            len_smaller = len;
        } else {
            *greater = c;
            greater = pair;
            c = *greater;
            len_greater = len;
        }
        --depth;
    }
    *smaller = 0;
    *greater = 0;
    return out;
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

// ---- find --------------------------------------------------------------------------------------

template <uint32_t BYTES, bool TREE> uint32_t finder_find_at(match_window *mw, match_pair *pairs) {
    uint32_t limit;
    if (!finder_begin<BYTES, TREE>(mw, &limit)) return 0;
    const uint8_t *cur = mw->buf + mw->scan_pos;
    const uint32_t pos = mw->scan_pos + mw->pos_base;
    uint32_t *heads = mw->heads;
    const uint32_t head_mask = mw->head_mask;
    // The next find or skip is almost always at the following position. Its hash reads up to
    // 4 bytes from cur + 1, which the zero tail of the window allows.
    const hash_values next = hash_at<BYTES>(cur + 1, head_mask);
    prefetch_heads<BYTES>(heads, next);
    uint32_t *links = mw->links;
    const uint32_t ring_pos = mw->ring_pos;
    const uint32_t ring_size = mw->ring_size;
    if constexpr (TREE)
        prefetch_next_root<BYTES>(heads, links, next, cur, pos, ring_pos, ring_size, head_mask);
    const head_reads r = update_heads<BYTES>(heads, hash_at<BYTES>(cur, head_mask), pos);
    uint32_t best;
    const uint32_t count = short_matches<BYTES>(r, cur, limit, ring_size, pairs, &best);
    match_pair *out = pairs + count;
    if (count > 0 && best == limit) {
        // Long enough already: the position only enters the chain or the tree.
        if constexpr (TREE)
            tree_search<false>(limit, pos, cur, r.c, mw->search_depth, links, ring_pos, ring_size,
                               nullptr, 0);
        else
            links[ring_pos] = r.c;
    } else if constexpr (TREE) {
        if (BYTES == 4 && best < 3) best = 3;
        out = tree_search<true>(limit, pos, cur, r.c, mw->search_depth, links, ring_pos, ring_size,
                                out, best);
    } else {
        if (BYTES == 4 && best < 3) best = 3;
        out = hash_chain_walk<BYTES>(limit, pos, cur, r.c, mw->search_depth, links, ring_pos,
                                     ring_size, out, best);
    }
    finder_advance(mw);
    return uint32_t(out - pairs);
}

// ---- skip --------------------------------------------------------------------------------------

// Enters amount positions. The positions that can be hashed come first: the bytes left only
// shrink, so once one position is passed over, all the rest are. The hashed run is split only
// where the position values must be normalized.
//
// With ROOTS, a tree position becomes a root without children instead of being inserted: the
// older tree under its hash is let go. That costs no walk at all, and is how data that does not
// compress enters the trees: later copies of it are still found, but nothing is spent ordering
// it against older data. A childless root cannot be ordered wrongly, so any position with the
// bytes to hash qualifies.
template <uint32_t BYTES, bool TREE, bool ROOTS = false>
void finder_skip_run(match_window *mw, uint32_t amount) {
    const uint32_t nice_len = mw->nice_len;
    // A position is hashed while at least threshold bytes are left: for trees as in
    // finder_begin, the hash chains only need the bytes they hash.
    uint32_t threshold = BYTES;
    if constexpr (TREE && !ROOTS)
        threshold = mw->flush_action == VURO_SYNC_FLUSH ? nice_len : my_min(nice_len, BYTES);
    const uint32_t fill = mw->fill_pos;
    uint32_t scan = mw->scan_pos;
    const uint32_t avail = fill - scan;
    uint32_t hashed = avail >= threshold ? avail - threshold + 1 : 0;
    if (hashed > amount) hashed = amount;
    const uint32_t passed = amount - hashed;

    const uint8_t *const buf = mw->buf;
    uint32_t *const heads = mw->heads;
    uint32_t *const links = mw->links;
    const uint32_t head_mask = mw->head_mask;
    const uint32_t ring_size = mw->ring_size;
    const uint32_t depth = mw->search_depth;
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
            if constexpr (TREE && ROOTS) {
                links[2 * size_t(ring_pos)] = 0;
                links[2 * size_t(ring_pos) + 1] = 0;
                (void)r;
            } else if constexpr (TREE) {
                const uint32_t left = uint32_t(buf + fill - cur);
                tree_search<false>(my_min(left, nice_len), pos, cur, r.c, depth, links, ring_pos,
                                   ring_size, nullptr, 0);
            } else {
                links[ring_pos] = r.c;
            }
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

} // namespace

bool lz_select_finder(match_window *mw, uint32_t match_finder) {
    switch (match_finder) {
    case VURO_MF_HC3:
        mw->find = finder_find_at<3, false>;
        mw->skip = finder_skip_run<3, false>;
        mw->enter_roots = finder_skip_run<3, false, true>;
        break;
    case VURO_MF_HC4:
        mw->find = finder_find_at<4, false>;
        mw->skip = finder_skip_run<4, false>;
        mw->enter_roots = finder_skip_run<4, false, true>;
        break;
    case VURO_MF_BT2:
        mw->find = finder_find_at<2, true>;
        mw->skip = finder_skip_run<2, true>;
        mw->enter_roots = finder_skip_run<2, true, true>;
        break;
    case VURO_MF_BT3:
        mw->find = finder_find_at<3, true>;
        mw->skip = finder_skip_run<3, true>;
        mw->enter_roots = finder_skip_run<3, true, true>;
        break;
    case VURO_MF_BT4:
        mw->find = finder_find_at<4, true>;
        mw->skip = finder_skip_run<4, true>;
        mw->enter_roots = finder_skip_run<4, true, true>;
        break;
    default:
        return false;
    }
    mw->match_finder = match_finder;
    return true;
}
