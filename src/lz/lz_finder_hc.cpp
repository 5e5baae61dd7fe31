// The hash-chain finders hc3 and hc4: each slot links to the previous position with the same
// main hash, and a search walks that chain for up to search_depth candidates. Skipping is
// cheap (one head update and one link per position), which suits the fast parser that skips
// over most positions.
#include "lz/lz_finder_common.h"

using namespace lz_finder;

namespace {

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

// A find, or with DEFERRED the first part of one (see deferred_find): the walk starts from the
// finder's lowest length and the short matches are left to the caller.
template <uint32_t BYTES, bool DEFERRED>
VURO_ALWAYS_INLINE uint32_t hash_chain_find_at(match_window *mw, deferred_find *head,
                                               match_pair *pairs) {
    uint32_t limit;
    if (!finder_begin<BYTES, false>(mw, &limit)) {
        if (DEFERRED) head->limit = 0;
        return 0;
    }
    const uint8_t *cur = mw->buf + mw->scan_pos;
    const uint32_t pos = mw->scan_pos + mw->pos_base;
    uint32_t *heads = mw->heads;
    const uint32_t head_mask = mw->head_mask;
    // The next find or skip is almost always at the following position. Its hash reads up to
    // 4 bytes from cur + 1, which the zero tail of the window allows.
    prefetch_heads<BYTES>(heads, hash_at<BYTES>(cur + 1, head_mask));
    uint32_t *links = mw->links;
    const uint32_t ring_pos = mw->ring_pos;
    const uint32_t ring_size = mw->ring_size;
    const head_reads r = update_heads<BYTES>(heads, hash_at<BYTES>(cur, head_mask), pos);
    match_pair *out;
    if constexpr (DEFERRED) {
        head->limit = limit;
        head->d2 = r.d2;
        head->d3 = r.d3;
        out = hash_chain_walk<BYTES>(limit, pos, cur, r.c, mw->search_depth, links, ring_pos,
                                     ring_size, pairs, walk_base<BYTES>());
    } else {
        uint32_t best;
        const uint32_t count = short_matches<BYTES>(r, cur, limit, ring_size, pairs, &best);
        out = pairs + count;
        if (count > 0 && best == limit) {
            // Long enough already: the position only enters the chain.
            links[ring_pos] = r.c;
        } else {
            if (BYTES == 4 && best < 3) best = 3;
            out = hash_chain_walk<BYTES>(limit, pos, cur, r.c, mw->search_depth, links, ring_pos,
                                         ring_size, out, best);
        }
    }
    finder_advance(mw);
    return uint32_t(out - pairs);
}

template <uint32_t BYTES> uint32_t hash_chain_find(match_window *mw, match_pair *pairs) {
    return hash_chain_find_at<BYTES, false>(mw, nullptr, pairs);
}

template <uint32_t BYTES>
uint32_t hash_chain_find_deferred(match_window *mw, deferred_find *head, match_pair *walk) {
    return hash_chain_find_at<BYTES, true>(mw, head, walk);
}

// A chain only needs the bytes it hashes, and entering a position is the same link whether or
// not it will be searched, so this is also the chains' way to enter data without ordering it.
template <uint32_t BYTES> void hash_chain_skip(match_window *mw, uint32_t amount) {
    uint32_t *const links = mw->links;
    skip_run<BYTES>(mw, amount, BYTES,
                    [links](const uint8_t *, uint32_t, uint32_t ring_pos, const head_reads &r) {
                        links[ring_pos] = r.c;
                    });
}

// Entering a position without ordering it is a skip for a chain.
template <uint32_t BYTES> void use_hash_chain(match_window *mw) {
    mw->find = hash_chain_find<BYTES>;
    mw->skip = hash_chain_skip<BYTES>;
    mw->enter_roots = hash_chain_skip<BYTES>;
    mw->find_deferred = hash_chain_find_deferred<BYTES>;
    mw->complete = complete_deferred<BYTES>;
}

} // namespace

bool lz_select_hash_chain(match_window *mw, uint32_t match_finder) {
    switch (match_finder) {
    case VURO_MF_HC3:
        use_hash_chain<3>(mw);
        return true;
    case VURO_MF_HC4:
        use_hash_chain<4>(mw);
        return true;
    default:
        return false;
    }
}
