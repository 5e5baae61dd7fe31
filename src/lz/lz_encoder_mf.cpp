// The five match finders: hash chains hc3 and hc4, binary trees bt2, bt3 and bt4.
//
// Every finder keeps a ring of link slots, one per position of the dictionary. A hash chain
// slot links to the previous position with the same main hash; a tree slot holds the roots of
// the subtrees of strings that compare smaller and greater. Positions are 32-bit values
// (buffer index + pos_base) and the distance test "pos - candidate < ring_size" is the only
// bounds test per candidate: empty entries (0) always fail it.
#include "lz/lz_encoder.h"
#include "lz/lz_encoder_hash.h"

namespace {

// ---- Shared steps ------------------------------------------------------------------------------

// Start of every find and tree skip: the match-length limit at scan_pos. Returns false when
// the position must be passed over (too few bytes left for the finder, or, for trees during a
// sync flush, fewer than nice_len bytes: a tree node inserted with a short limit would be
// ordered wrongly once more data arrives).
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

// Slot index of the position delta behind ring_pos.
VURO_ALWAYS_INLINE uint32_t ring_slot(uint32_t ring_pos, uint32_t delta, uint32_t ring_size) {
    return ring_pos - delta + (delta > ring_pos ? ring_size : 0);
}

// Walks the hash chain starting at candidate c and appends every candidate longer than best.
match_pair *hash_chain_walk(uint32_t limit, uint32_t pos, const uint8_t *cur, uint32_t c,
                            uint32_t depth, uint32_t *links, uint32_t ring_pos, uint32_t ring_size,
                            match_pair *out, uint32_t best) {
    links[ring_pos] = c;
    while (true) {
        const uint32_t delta = pos - c;
        if (depth-- == 0 || delta >= ring_size) return out;
        const uint8_t *cand = cur - delta;
        c = links[ring_slot(ring_pos, delta, ring_size)];
        if (cand[best] == cur[best] && cand[0] == cur[0]) {
            const uint32_t len = match_len_extend(cur, cand, 1, limit);
            if (len > best) {
                best = len;
                out->len = len;
                out->dist = delta - 1;
                ++out;
                if (len == limit) return out;
            }
        }
    }
}

// Inserts the current position as the new root of the tree whose old root is c, splitting the
// old tree into the smaller and greater subtrees of the new node; with PAIRS, appends every
// candidate on the way that is longer than best.
template <bool PAIRS>
VURO_ALWAYS_INLINE match_pair *tree_search(uint32_t limit, uint32_t pos, const uint8_t *cur,
                                           uint32_t c, uint32_t depth, uint32_t *links,
                                           uint32_t ring_pos, uint32_t ring_size, match_pair *out,
                                           uint32_t best) {
    uint32_t *smaller = links + 2 * size_t(ring_pos);
    uint32_t *greater = smaller + 1;
    uint32_t len_smaller = 0;
    uint32_t len_greater = 0;
    while (true) {
        const uint32_t delta = pos - c;
        if (depth-- == 0 || delta >= ring_size) {
            *smaller = 0;
            *greater = 0;
            return out;
        }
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
    }
}

VURO_ALWAYS_INLINE match_pair *tree_walk(uint32_t limit, uint32_t pos, const uint8_t *cur,
                                         uint32_t c, const match_window *mw, match_pair *out,
                                         uint32_t best) {
    return tree_search<true>(limit, pos, cur, c, mw->search_depth, mw->links, mw->ring_pos,
                             mw->ring_size, out, best);
}

VURO_ALWAYS_INLINE void tree_insert(uint32_t limit, uint32_t pos, const uint8_t *cur, uint32_t c,
                                    const match_window *mw) {
    tree_search<false>(limit, pos, cur, c, mw->search_depth, mw->links, mw->ring_pos, mw->ring_size,
                       nullptr, 0);
}

// ---- Hash chains -------------------------------------------------------------------------------

uint32_t hc3_find(match_window *mw, match_pair *pairs) {
    uint32_t limit;
    if (!finder_begin<3, false>(mw, &limit)) return 0;
    const uint8_t *cur = mw->buf + mw->scan_pos;
    const uint32_t pos = mw->scan_pos + mw->pos_base;
    const hash_values h = hash_3(cur, mw->head_mask);
    uint32_t *heads = mw->heads;
    const uint32_t d2 = pos - heads[h.h2];
    const uint32_t c = heads[HASH_MAIN_OFFSET_3 + h.hmain];
    heads[h.h2] = pos;
    heads[HASH_MAIN_OFFSET_3 + h.hmain] = pos;

    uint32_t best = 2;
    match_pair *out = pairs;
    if (d2 < mw->ring_size && *(cur - d2) == cur[0]) {
        best = match_len_extend(cur, cur - d2, 2, limit);
        out->len = best;
        out->dist = d2 - 1;
        ++out;
        if (best == limit) {
            mw->links[mw->ring_pos] = c;
            finder_advance(mw);
            return 1;
        }
    }
    out = hash_chain_walk(limit, pos, cur, c, mw->search_depth, mw->links, mw->ring_pos,
                          mw->ring_size, out, best);
    finder_advance(mw);
    return uint32_t(out - pairs);
}

void hc3_skip(match_window *mw, uint32_t amount) {
    for (; amount != 0; --amount) {
        if (mw->fill_pos - mw->scan_pos < 3) {
            ++mw->scan_pos;
            ++mw->unhashed;
            continue;
        }
        const uint8_t *cur = mw->buf + mw->scan_pos;
        const uint32_t pos = mw->scan_pos + mw->pos_base;
        const hash_values h = hash_3(cur, mw->head_mask);
        uint32_t *heads = mw->heads;
        const uint32_t c = heads[HASH_MAIN_OFFSET_3 + h.hmain];
        heads[h.h2] = pos;
        heads[HASH_MAIN_OFFSET_3 + h.hmain] = pos;
        mw->links[mw->ring_pos] = c;
        finder_advance(mw);
    }
}

uint32_t hc4_find(match_window *mw, match_pair *pairs) {
    uint32_t limit;
    if (!finder_begin<4, false>(mw, &limit)) return 0;
    const uint8_t *cur = mw->buf + mw->scan_pos;
    const uint32_t pos = mw->scan_pos + mw->pos_base;
    const hash_values h = hash_4(cur, mw->head_mask);
    uint32_t *heads = mw->heads;
    const uint32_t d2 = pos - heads[h.h2];
    const uint32_t d3 = pos - heads[HASH_3_OFFSET + h.h3];
    const uint32_t c = heads[HASH_MAIN_OFFSET_4 + h.hmain];
    heads[h.h2] = pos;
    heads[HASH_3_OFFSET + h.h3] = pos;
    heads[HASH_MAIN_OFFSET_4 + h.hmain] = pos;

    const uint32_t ring_size = mw->ring_size;
    uint32_t best = 1;
    uint32_t count = 0;
    uint32_t dist = 0;
    if (d2 < ring_size && *(cur - d2) == cur[0]) {
        best = 2;
        pairs[0].len = 2;
        pairs[0].dist = d2 - 1;
        count = 1;
        dist = d2;
    }
    if (d2 != d3 && d3 < ring_size && *(cur - d3) == cur[0]) {
        best = 3;
        pairs[count].dist = d3 - 1;
        ++count;
        dist = d3;
    }
    if (count > 0) {
        best = match_len_extend(cur, cur - dist, best, limit);
        pairs[count - 1].len = best;
        if (best == limit) {
            mw->links[mw->ring_pos] = c;
            finder_advance(mw);
            return count;
        }
    }
    if (best < 3) best = 3;
    match_pair *out = hash_chain_walk(limit, pos, cur, c, mw->search_depth, mw->links, mw->ring_pos,
                                      ring_size, pairs + count, best);
    finder_advance(mw);
    return uint32_t(out - pairs);
}

void hc4_skip(match_window *mw, uint32_t amount) {
    for (; amount != 0; --amount) {
        if (mw->fill_pos - mw->scan_pos < 4) {
            ++mw->scan_pos;
            ++mw->unhashed;
            continue;
        }
        const uint8_t *cur = mw->buf + mw->scan_pos;
        const uint32_t pos = mw->scan_pos + mw->pos_base;
        const hash_values h = hash_4(cur, mw->head_mask);
        uint32_t *heads = mw->heads;
        const uint32_t c = heads[HASH_MAIN_OFFSET_4 + h.hmain];
        heads[h.h2] = pos;
        heads[HASH_3_OFFSET + h.h3] = pos;
        heads[HASH_MAIN_OFFSET_4 + h.hmain] = pos;
        mw->links[mw->ring_pos] = c;
        finder_advance(mw);
    }
}

// ---- Binary trees ------------------------------------------------------------------------------

uint32_t bt2_find(match_window *mw, match_pair *pairs) {
    uint32_t limit;
    if (!finder_begin<2, true>(mw, &limit)) return 0;
    const uint8_t *cur = mw->buf + mw->scan_pos;
    const uint32_t pos = mw->scan_pos + mw->pos_base;
    uint32_t *head = &mw->heads[hash_bt2(cur)];
    const uint32_t c = *head;
    *head = pos;
    match_pair *out = tree_walk(limit, pos, cur, c, mw, pairs, 1);
    finder_advance(mw);
    return uint32_t(out - pairs);
}

void bt2_skip(match_window *mw, uint32_t amount) {
    for (; amount != 0; --amount) {
        uint32_t limit;
        if (!finder_begin<2, true>(mw, &limit)) continue;
        const uint8_t *cur = mw->buf + mw->scan_pos;
        const uint32_t pos = mw->scan_pos + mw->pos_base;
        uint32_t *head = &mw->heads[hash_bt2(cur)];
        const uint32_t c = *head;
        *head = pos;
        tree_insert(limit, pos, cur, c, mw);
        finder_advance(mw);
    }
}

uint32_t bt3_find(match_window *mw, match_pair *pairs) {
    uint32_t limit;
    if (!finder_begin<3, true>(mw, &limit)) return 0;
    const uint8_t *cur = mw->buf + mw->scan_pos;
    const uint32_t pos = mw->scan_pos + mw->pos_base;
    const hash_values h = hash_3(cur, mw->head_mask);
    uint32_t *heads = mw->heads;
    const uint32_t d2 = pos - heads[h.h2];
    const uint32_t c = heads[HASH_MAIN_OFFSET_3 + h.hmain];
    heads[h.h2] = pos;
    heads[HASH_MAIN_OFFSET_3 + h.hmain] = pos;

    uint32_t best = 2;
    match_pair *out = pairs;
    if (d2 < mw->ring_size && *(cur - d2) == cur[0]) {
        best = match_len_extend(cur, cur - d2, 2, limit);
        out->len = best;
        out->dist = d2 - 1;
        ++out;
        if (best == limit) {
            tree_insert(limit, pos, cur, c, mw);
            finder_advance(mw);
            return 1;
        }
    }
    out = tree_walk(limit, pos, cur, c, mw, out, best);
    finder_advance(mw);
    return uint32_t(out - pairs);
}

void bt3_skip(match_window *mw, uint32_t amount) {
    for (; amount != 0; --amount) {
        uint32_t limit;
        if (!finder_begin<3, true>(mw, &limit)) continue;
        const uint8_t *cur = mw->buf + mw->scan_pos;
        const uint32_t pos = mw->scan_pos + mw->pos_base;
        const hash_values h = hash_3(cur, mw->head_mask);
        uint32_t *heads = mw->heads;
        const uint32_t c = heads[HASH_MAIN_OFFSET_3 + h.hmain];
        heads[h.h2] = pos;
        heads[HASH_MAIN_OFFSET_3 + h.hmain] = pos;
        tree_insert(limit, pos, cur, c, mw);
        finder_advance(mw);
    }
}

uint32_t bt4_find(match_window *mw, match_pair *pairs) {
    uint32_t limit;
    if (!finder_begin<4, true>(mw, &limit)) return 0;
    const uint8_t *cur = mw->buf + mw->scan_pos;
    const uint32_t pos = mw->scan_pos + mw->pos_base;
    const hash_values h = hash_4(cur, mw->head_mask);
    uint32_t *heads = mw->heads;
    const uint32_t d2 = pos - heads[h.h2];
    const uint32_t d3 = pos - heads[HASH_3_OFFSET + h.h3];
    const uint32_t c = heads[HASH_MAIN_OFFSET_4 + h.hmain];
    heads[h.h2] = pos;
    heads[HASH_3_OFFSET + h.h3] = pos;
    heads[HASH_MAIN_OFFSET_4 + h.hmain] = pos;

    const uint32_t ring_size = mw->ring_size;
    uint32_t best = 1;
    uint32_t count = 0;
    uint32_t dist = 0;
    if (d2 < ring_size && *(cur - d2) == cur[0]) {
        best = 2;
        pairs[0].len = 2;
        pairs[0].dist = d2 - 1;
        count = 1;
        dist = d2;
    }
    if (d2 != d3 && d3 < ring_size && *(cur - d3) == cur[0]) {
        best = 3;
        pairs[count].dist = d3 - 1;
        ++count;
        dist = d3;
    }
    if (count > 0) {
        best = match_len_extend(cur, cur - dist, best, limit);
        pairs[count - 1].len = best;
        if (best == limit) {
            tree_insert(limit, pos, cur, c, mw);
            finder_advance(mw);
            return count;
        }
    }
    if (best < 3) best = 3;
    match_pair *out = tree_walk(limit, pos, cur, c, mw, pairs + count, best);
    finder_advance(mw);
    return uint32_t(out - pairs);
}

void bt4_skip(match_window *mw, uint32_t amount) {
    for (; amount != 0; --amount) {
        uint32_t limit;
        if (!finder_begin<4, true>(mw, &limit)) continue;
        const uint8_t *cur = mw->buf + mw->scan_pos;
        const uint32_t pos = mw->scan_pos + mw->pos_base;
        const hash_values h = hash_4(cur, mw->head_mask);
        uint32_t *heads = mw->heads;
        const uint32_t c = heads[HASH_MAIN_OFFSET_4 + h.hmain];
        heads[h.h2] = pos;
        heads[HASH_3_OFFSET + h.h3] = pos;
        heads[HASH_MAIN_OFFSET_4 + h.hmain] = pos;
        tree_insert(limit, pos, cur, c, mw);
        finder_advance(mw);
    }
}

} // namespace

bool lz_select_finder(match_window *mw, uint32_t match_finder) {
    switch (match_finder) {
    case VURO_MF_HC3:
        mw->find = hc3_find;
        mw->skip = hc3_skip;
        break;
    case VURO_MF_HC4:
        mw->find = hc4_find;
        mw->skip = hc4_skip;
        break;
    case VURO_MF_BT2:
        mw->find = bt2_find;
        mw->skip = bt2_skip;
        break;
    case VURO_MF_BT3:
        mw->find = bt3_find;
        mw->skip = bt3_skip;
        break;
    case VURO_MF_BT4:
        mw->find = bt4_find;
        mw->skip = bt4_skip;
        break;
    default:
        return false;
    }
    mw->match_finder = match_finder;
    return true;
}
