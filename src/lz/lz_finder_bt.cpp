// The binary-tree finders bt2, bt3 and bt4: each main hash heads a tree of the earlier
// positions with that hash, ordered by the strings that start there, and each slot holds the
// roots of a node's smaller and greater subtrees. Searching a position inserts it as the new
// root, so a skipped position costs the same walk as a search (without the pairs).
#include "lz/lz_finder_common.h"

using namespace lz_finder;

namespace {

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

// A find, or with DEFERRED the first part of one (see deferred_find): the walk starts from the
// finder's lowest length and the short matches are left to the caller.
template <uint32_t BYTES, bool DEFERRED>
VURO_ALWAYS_INLINE uint32_t tree_find_at(match_window *mw, deferred_find *head, match_pair *pairs) {
    uint32_t limit;
    if (!finder_begin<BYTES, true>(mw, &limit)) {
        if (DEFERRED) head->limit = 0;
        return 0;
    }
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
    prefetch_next_root<BYTES>(heads, links, next, cur, pos, ring_pos, ring_size, head_mask);
    const head_reads r = update_heads<BYTES>(heads, hash_at<BYTES>(cur, head_mask), pos);
    match_pair *out;
    if constexpr (DEFERRED) {
        head->limit = limit;
        head->d2 = r.d2;
        head->d3 = r.d3;
        out = tree_search<true>(limit, pos, cur, r.c, mw->search_depth, links, ring_pos, ring_size,
                                pairs, walk_base<BYTES>());
    } else {
        uint32_t best;
        const uint32_t count = short_matches<BYTES>(r, cur, limit, ring_size, pairs, &best);
        out = pairs + count;
        if (count > 0 && best == limit) {
            // Long enough already: the position only enters the tree.
            tree_search<false>(limit, pos, cur, r.c, mw->search_depth, links, ring_pos, ring_size,
                               nullptr, 0);
        } else {
            if (BYTES == 4 && best < 3) best = 3;
            out = tree_search<true>(limit, pos, cur, r.c, mw->search_depth, links, ring_pos,
                                    ring_size, out, best);
        }
    }
    finder_advance(mw);
    return uint32_t(out - pairs);
}

template <uint32_t BYTES> uint32_t tree_find(match_window *mw, match_pair *pairs) {
    return tree_find_at<BYTES, false>(mw, nullptr, pairs);
}

template <uint32_t BYTES>
uint32_t tree_find_deferred(match_window *mw, deferred_find *head, match_pair *walk) {
    return tree_find_at<BYTES, true>(mw, head, walk);
}

// Inserts each position as a search would. A position is hashed as in finder_begin: while
// nice_len bytes are left, or the bytes it hashes outside a sync flush.
template <uint32_t BYTES> void tree_skip(match_window *mw, uint32_t amount) {
    const uint32_t nice_len = mw->nice_len;
    const uint32_t threshold =
        mw->flush_action == VURO_SYNC_FLUSH ? nice_len : my_min(nice_len, BYTES);
    const uint8_t *const fill_end = mw->buf + mw->fill_pos;
    uint32_t *const links = mw->links;
    const uint32_t ring_size = mw->ring_size;
    const uint32_t depth = mw->search_depth;
    skip_run<BYTES>(mw, amount, threshold,
                    [=](const uint8_t *cur, uint32_t pos, uint32_t ring_pos, const head_reads &r) {
                        const uint32_t left = uint32_t(fill_end - cur);
                        tree_search<false>(my_min(left, nice_len), pos, cur, r.c, depth, links,
                                           ring_pos, ring_size, nullptr, 0);
                    });
}

// Each position becomes a root without children instead of being inserted: the older tree
// under its hash is let go. That costs no walk at all, and is how data that does not compress
// enters the trees: later copies of it are still found, but nothing is spent ordering it
// against older data. A childless root cannot be ordered wrongly, so any position with the
// bytes to hash qualifies.
template <uint32_t BYTES> void tree_enter_roots(match_window *mw, uint32_t amount) {
    uint32_t *const links = mw->links;
    skip_run<BYTES>(mw, amount, BYTES,
                    [links](const uint8_t *, uint32_t, uint32_t ring_pos, const head_reads &) {
                        links[2 * size_t(ring_pos)] = 0;
                        links[2 * size_t(ring_pos) + 1] = 0;
                    });
}

template <uint32_t BYTES> void use_tree(match_window *mw) {
    mw->find = tree_find<BYTES>;
    mw->skip = tree_skip<BYTES>;
    mw->enter_roots = tree_enter_roots<BYTES>;
    mw->find_deferred = tree_find_deferred<BYTES>;
    mw->complete = complete_deferred<BYTES>;
}

} // namespace

bool lz_select_binary_tree(match_window *mw, uint32_t match_finder) {
    switch (match_finder) {
    case VURO_MF_BT2:
        use_tree<2>(mw);
        return true;
    case VURO_MF_BT3:
        use_tree<3>(mw);
        return true;
    case VURO_MF_BT4:
        use_tree<4>(mw);
        return true;
    default:
        return false;
    }
}
