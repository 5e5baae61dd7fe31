// The LZ layer of the LZMA encoders: window sizing, input filling, window moves, the coding
// loop that drives the hooked encoder, and the node operations.
#include "lz/lz_encoder.h"

#include "core/huge_pages.h"
#include "lz/lz_encoder_hash.h"
#include "lz/lz_encoder_helper.h"
#include "lz/lz_finder_common.h"

namespace {

constexpr size_t DICT_SIZE_MIN = 4096;
constexpr size_t DICT_SIZE_MAX = size_t(0x60000000); // 1.5 GiB
constexpr size_t WINDOW_RESERVE_FIXED = size_t(1) << 19;
// Fixed allowance for the lz_encoder record in the memory estimate.
constexpr uint64_t LZ_ENCODER_RECORD_MEM = 240;
constexpr uint32_t WINDOW_TAIL = 8; // zero bytes behind the data for 8-byte comparisons
// Input kept ready for a helper beyond the encoder's position (see helper_lead_short): more
// than the helper's ring holds records for, and well inside the room the window reserves
// ahead of its history.
constexpr uint32_t HELPER_LEAD = uint32_t(1) << 18;

bool is_tree(uint32_t match_finder) {
    return (match_finder & 0x10) != 0;
}
uint32_t hashed_bytes(uint32_t match_finder) {
    return match_finder & 0x0F;
}

void free_arrays(match_window *mw, const vuro_allocator *allocator) {
    coder_free(mw->heads, allocator);
    coder_free(mw->links, allocator);
    mw->heads = nullptr;
    mw->links = nullptr;
}

// Moves the window so that keep_behind bytes of history stay before scan_pos. The offset is a
// multiple of 16 so that the low four bits of every position, which the LZMA encoder uses as
// context, stay the same.
void move_window(match_window *mw) {
    const uint32_t offset = (mw->scan_pos - mw->keep_behind) & ~uint32_t(15);
    if (mw->helper != nullptr) helper_pause(mw->helper);
    const uint32_t used = mw->fill_pos - offset;
    std::memmove(mw->buf, mw->buf + offset, used);
    mw->pos_base += offset;
    mw->scan_pos -= offset;
    mw->scan_limit -= offset;
    mw->fill_pos -= offset;
    if (mw->helper != nullptr) helper_moved(mw->helper, offset);
}

// A helper finds only the positions whose input is in the window. While the caller keeps
// giving input, the window is kept HELPER_LEAD bytes of scannable input ahead of the encoder, so
// that the helper can run ahead of it; filling the window only when the encoder has used it up
// would make the encoder catch up with its helper at every piece of input, and wait there.
bool helper_lead_short(const match_window *mw) {
    return mw->helper != nullptr && mw->scan_pos + mw->wanted + HELPER_LEAD >= mw->scan_limit;
}

vuro_ret fill_window(lz_encoder *lz, const vuro_allocator *allocator, const uint8_t *in,
                     size_t *in_pos, size_t in_size, vuro_action action) {
    match_window *mw = &lz->mw;
    // The window must have room for what the hooked encoder waits for, and for the block
    // ahead that a helper looks at before it finds a position.
    const uint32_t ahead =
        mw->keep_ahead + mw->wanted + (mw->helper != nullptr ? STORED_BLOCK_SIZE : 0);
    if (mw->scan_pos + ahead >= mw->buf_size) move_window(mw);

    size_t fill = mw->fill_pos;
    vuro_ret ret;
    if (lz->next.code == nullptr) {
        buf_copy(in, in_pos, in_size, mw->buf, &fill, mw->buf_size);
        ret = (action != VURO_RUN && *in_pos == in_size) ? VURO_STREAM_END : VURO_OK;
    } else {
        ret = lz->next.code(lz->next.coder, allocator, in, in_pos, in_size, mw->buf, &fill,
                            mw->buf_size, action);
    }
    mw->fill_pos = uint32_t(fill);
    std::memset(mw->buf + mw->fill_pos, 0, WINDOW_TAIL);

    if (ret == VURO_STREAM_END) {
        // All input of the flush or finish is in: everything may be scanned now.
        ret = VURO_OK;
        mw->flush_action = action;
        mw->scan_limit = mw->fill_pos;
    } else if (mw->helper == nullptr) {
        if (mw->fill_pos > mw->keep_ahead) mw->scan_limit = mw->fill_pos - mw->keep_ahead;
    } else if (mw->fill_pos > mw->keep_ahead + STORED_BLOCK_SIZE) {
        // The helper finds a position only once the block after it is in.
        mw->scan_limit = mw->fill_pos - mw->keep_ahead - STORED_BLOCK_SIZE;
    }

    // Positions a finished flush passed over are entered now, so later data can match them.
    if (mw->unhashed > 0 && mw->scan_pos < mw->scan_limit) {
        const uint32_t amount = mw->unhashed;
        mw->scan_pos -= amount;
        mw->unhashed = 0;
        mw->skip(mw, amount);
    }
    if (mw->helper != nullptr) helper_limits(mw->helper, mw);
    return ret;
}

vuro_ret lz_encode(void *coder, const vuro_allocator *allocator, const uint8_t *in, size_t *in_pos,
                   size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size,
                   vuro_action action) {
    lz_encoder *lz = static_cast<lz_encoder *>(coder);
    match_window *mw = &lz->mw;
    while (*out_pos < out_size && (*in_pos < in_size || action != VURO_RUN)) {
        if (mw->flush_action == VURO_RUN) {
            const bool lead_short = helper_lead_short(mw);
            if (lead_short || mw->scan_pos + mw->wanted >= mw->scan_limit) {
                const vuro_ret ret = fill_window(lz, allocator, in, in_pos, in_size, action);
                if (ret != VURO_OK) return ret;
                // All the caller's input is in and the window has room for more: the encoder
                // waits for it rather than catch up with its helper.
                if (lead_short && mw->flush_action == VURO_RUN && *in_pos == in_size &&
                    mw->fill_pos < mw->buf_size && helper_lead_short(mw))
                    return VURO_OK;
            }
        }
        mw->wanted = 0;
        const vuro_ret ret = lz->hooks.code(lz->hooks.coder, mw, out, out_pos, out_size);
        if (ret != VURO_OK) {
            if (ret == VURO_STREAM_END && mw->helper != nullptr) helper_flush_done(mw->helper, mw);
            mw->flush_action = VURO_RUN;
            return ret;
        }
    }
    return VURO_OK;
}

void lz_encoder_end(void *coder, const vuro_allocator *allocator) {
    lz_encoder *lz = static_cast<lz_encoder *>(coder);
    helper_destroy(lz->helper, allocator);
    node_end(&lz->next, allocator);
    coder_free(lz->mw.links, allocator);
    coder_free(lz->mw.heads, allocator);
    coder_free(lz->mw.buf, allocator);
    if (lz->hooks.end != nullptr)
        lz->hooks.end(lz->hooks.coder, allocator);
    else
        coder_free(lz->hooks.coder, allocator);
    coder_free(lz, allocator);
}

vuro_ret lz_encoder_update(void *coder, const vuro_allocator *allocator,
                           const vuro_filter * /*filters*/, const vuro_filter *reversed_filters) {
    lz_encoder *lz = static_cast<lz_encoder *>(coder);
    if (lz->hooks.options_update == nullptr) return VURO_PROG_ERROR;
    const vuro_ret ret = lz->hooks.options_update(lz->hooks.coder, reversed_filters);
    if (ret != VURO_OK) return ret;
    return chain_update_next(&lz->next, allocator, reversed_filters + 1);
}

vuro_ret lz_encoder_set_out_limit(void *coder, uint64_t *uncomp_size, uint64_t out_limit) {
    lz_encoder *lz = static_cast<lz_encoder *>(coder);
    if (lz->next.code != nullptr || lz->hooks.set_out_limit == nullptr) return VURO_OPTIONS_ERROR;
    return lz->hooks.set_out_limit(lz->hooks.coder, uncomp_size, out_limit);
}

} // namespace

bool lz_window_prepare(match_window *mw, const vuro_allocator *allocator,
                       const lz_window_options *wo) {
    if (wo->dict_size < DICT_SIZE_MIN || wo->dict_size > DICT_SIZE_MAX ||
        wo->nice_len > wo->match_len_max || !lz_select_finder(mw, wo->match_finder))
        return false;
    // Extras this large cannot come from a real encoder; they would overflow the 32-bit window.
    if (wo->history_extra > (size_t(1) << 20) || wo->lookahead_extra > (size_t(1) << 20) ||
        wo->match_len_max > (size_t(1) << 20))
        return false;

    mw->keep_behind = uint32_t(wo->history_extra + wo->dict_size);
    mw->keep_ahead = uint32_t(wo->lookahead_extra + wo->match_len_max);
    const size_t reserve = wo->dict_size / 2 +
                           (wo->history_extra + wo->match_len_max + wo->lookahead_extra) / 2 +
                           WINDOW_RESERVE_FIXED;
    const uint32_t buf_size = uint32_t(mw->keep_behind + reserve + mw->keep_ahead);
    if (mw->buf != nullptr && mw->buf_size != buf_size) {
        coder_free(mw->buf, allocator);
        mw->buf = nullptr;
    }
    mw->buf_size = buf_size;

    mw->max_len = uint32_t(wo->match_len_max);
    mw->nice_len = uint32_t(wo->nice_len);
    mw->ring_size = uint32_t(wo->dict_size) + 1;

    const uint32_t mf = wo->match_finder;
    uint32_t mask;
    if (mf == VURO_MF_BT2) {
        mask = 0xFFFF;
    } else {
        mask = uint32_t(wo->dict_size) - 1;
        mask |= mask >> 1;
        mask |= mask >> 2;
        mask |= mask >> 4;
        mask |= mask >> 8;
        mask >>= 1;
        mask |= 0xFFFF;
        if (mask > (uint32_t(1) << 24)) {
            if (hashed_bytes(mf) == 3)
                mask = 0xFFFFFF;
            else
                mask >>= 1;
        }
    }
    mw->head_mask = mask;

    uint32_t head_count;
    if (mf == VURO_MF_BT2) {
        head_count = HASH_BT2_SIZE;
    } else {
        head_count = mask + 1 + HASH_2_SIZE;
        if (hashed_bytes(mf) == 4) head_count += HASH_3_SIZE;
    }
    const uint32_t link_count = is_tree(mf) ? 2 * mw->ring_size : mw->ring_size;
    if (head_count != mw->head_count || link_count != mw->link_count) {
        free_arrays(mw, allocator);
        mw->head_count = head_count;
        mw->link_count = link_count;
    }

    if (wo->depth != 0)
        mw->search_depth = wo->depth;
    else if (is_tree(mf))
        mw->search_depth = 16 + mw->nice_len / 2;
    else
        mw->search_depth = 4 + mw->nice_len / 4;
    return true;
}

uint64_t lz_encoder_memusage(const lz_window_options *window_options) {
    match_window mw{};
    if (!lz_window_prepare(&mw, nullptr, window_options)) return UINT64_MAX;
    return 4 * (uint64_t(mw.head_count) + mw.link_count) + mw.buf_size + LZ_ENCODER_RECORD_MEM;
}

void normalize_positions(match_window *mw) {
    const uint32_t sub = UINT32_MAX - mw->ring_size;
    // Entries at or below sub lie outside the ring and become empty; the loops have no branch
    // so that the compiler vectorizes them.
    uint32_t *heads = mw->heads;
    for (uint32_t i = 0, n = mw->head_count; i < n; ++i)
        heads[i] = (heads[i] > sub ? heads[i] : sub) - sub;
    uint32_t *links = mw->links;
    for (uint32_t i = 0, n = mw->link_count; i < n; ++i)
        links[i] = (links[i] > sub ? links[i] : sub) - sub;
    mw->pos_base -= sub;
}

vuro_ret lz_encoder_init(coder_node *node, const vuro_allocator *allocator,
                         const chain_entry *chain, lz_hook_init_fn hook_init) {
    lz_encoder *lz = static_cast<lz_encoder *>(node->coder);
    if (lz == nullptr) {
        lz = static_cast<lz_encoder *>(coder_alloc(sizeof(lz_encoder), allocator));
        if (lz == nullptr) return VURO_MEM_ERROR;
        node->coder = lz;
        node->code = lz_encode;
        node->end = lz_encoder_end;
        node->update = lz_encoder_update;
        node->set_out_limit = lz_encoder_set_out_limit;
        lz->hooks = lz_hooks{nullptr, nullptr, nullptr, nullptr, nullptr};
        lz->mw = match_window{};
        lz->mw.buf = nullptr;
        lz->mw.buf_size = 0;
        lz->mw.heads = nullptr;
        lz->mw.links = nullptr;
        lz->mw.head_count = 0;
        lz->mw.link_count = 0;
        lz->next = CODER_NODE_INIT;
        lz->helper = nullptr;
    }
    // Nothing may run on the window while it is set up again.
    if (lz->helper != nullptr) helper_halt(lz->helper);
    lz->mw.helper = nullptr;

    lz_window_options wo{};
    vuro_ret ret = hook_init(&lz->hooks, allocator, chain[0].id, chain[0].options, &wo);
    if (ret != VURO_OK) return ret;

    match_window *mw = &lz->mw;
    if (!lz_window_prepare(mw, allocator, &wo)) return VURO_OPTIONS_ERROR;

    if (mw->buf == nullptr) {
        mw->buf =
            static_cast<uint8_t *>(coder_alloc(size_t(mw->buf_size) + WINDOW_TAIL, allocator));
        if (mw->buf == nullptr) return VURO_MEM_ERROR;
        // The tree finders read the window and the links at random places over tens of
        // megabytes; both are filled from the start, so a short input still touches few pages.
        advise_huge_pages(mw->buf, size_t(mw->buf_size) + WINDOW_TAIL, allocator);
        std::memset(mw->buf + mw->buf_size, 0, WINDOW_TAIL);
    }

    // Starting the position values at ring_size makes every empty (zero) entry lie at least
    // ring_size behind, so it is rejected by the same distance test as an old one.
    mw->pos_base = mw->ring_size;
    mw->scan_pos = 0;
    mw->lookahead = 0;
    mw->scan_limit = 0;
    mw->fill_pos = 0;
    mw->unhashed = 0;
    mw->wanted = 0;

    if (mw->heads != nullptr) {
        std::memset(mw->heads, 0, size_t(mw->head_count) * sizeof(uint32_t));
    } else {
        // Links need no clearing: an entry is read only after it was written, or it is
        // recognized as out of range.
        mw->heads = static_cast<uint32_t *>(
            coder_alloc_zero(size_t(mw->head_count) * sizeof(uint32_t), allocator));
        mw->links = static_cast<uint32_t *>(
            coder_alloc(size_t(mw->link_count) * sizeof(uint32_t), allocator));
        if (mw->heads == nullptr || mw->links == nullptr) {
            free_arrays(mw, allocator);
            return VURO_MEM_ERROR;
        }
        // Not the heads: even a short input writes them all over, and the kernel would clear
        // every huge page of them.
        advise_huge_pages(mw->links, size_t(mw->link_count) * sizeof(uint32_t), allocator);
    }
    mw->ring_pos = 0;
    std::memset(mw->buf, 0, WINDOW_TAIL);

    if (wo.preset_dict != nullptr && wo.preset_dict_size > 0) {
        const uint32_t size = my_min(wo.preset_dict_size, mw->buf_size);
        std::memcpy(mw->buf, wo.preset_dict + (wo.preset_dict_size - size), size);
        mw->fill_pos = size;
        std::memset(mw->buf + size, 0, WINDOW_TAIL);
        // Enter the dictionary as history; as at the end of a flush, the last positions that
        // are too short for the finder stay unhashed until more data arrives.
        mw->flush_action = VURO_SYNC_FLUSH;
        mw->skip(mw, size);
    }
    mw->flush_action = VURO_RUN;

    // A helper thread where the caller allows one; without one (or when it cannot be had) the
    // finder runs on this thread, with the same output.
    if (helper_permitted(mw->match_finder)) {
        if (lz->helper == nullptr) lz->helper = helper_create(allocator);
        if (lz->helper != nullptr) {
            mw->helper = lz->helper;
            helper_reset(lz->helper, mw);
        }
    }

    return chain_init_next(&lz->next, allocator, chain + 1);
}

bool lz_select_finder(match_window *mw, uint32_t match_finder) {
    if (!(is_tree(match_finder) ? lz_select_binary_tree(mw, match_finder)
                                : lz_select_hash_chain(mw, match_finder)))
        return false;
    mw->match_finder = match_finder;
    return true;
}

extern "C" VURO_API bool vuro_mf_is_supported(vuro_match_finder match_finder) {
    switch (uint32_t(match_finder)) {
    case VURO_MF_HC3:
    case VURO_MF_HC4:
    case VURO_MF_BT2:
    case VURO_MF_BT3:
    case VURO_MF_BT4:
        return true;
    default:
        return false;
    }
}
