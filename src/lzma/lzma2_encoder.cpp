// The LZMA2 encoder. Each chunk is compressed into a private buffer first, so that a chunk that
// did not get smaller can be sent as stored bytes copied from the window instead.
#include "lzma/lzma2_encoder.h"

#include "core/filter_coders.h"
#include "lzma/lzma_encoder.h"
#include "lzma/lzma_encoder_private.h"
#include "lzma/lzma_options.h"

namespace {

constexpr uint32_t CHUNK_UNCOMPRESSED_MAX = uint32_t(1) << 21;
constexpr uint32_t CHUNK_COMPRESSED_MAX = uint32_t(1) << 16;
constexpr uint32_t CHUNK_HEADER_MAX = 6;
constexpr uint32_t RAW_HEADER_SIZE = 3;
// The window always keeps this much behind scan_pos: the largest stored chunk copies from it.
constexpr size_t HISTORY_MIN = 65536;

constexpr uint64_t LZMA2_ENCODER_MEM = 65704;

enum lzma2_sequence : uint32_t {
    CHUNK_START = 0,
    CHUNK_ENCODE = 1,
    CHUNK_COPY = 2,
    RAW_HEADER = 3,
    RAW_COPY = 4,
};

struct lzma2_encoder {
    lzma2_sequence sequence;
    void *lzma;
    vuro_options_lzma cur_options;

    bool need_props;
    bool need_state_reset;
    // The LZMA state has been reset for the chunk that need_state_reset asks for. A chunk start
    // can wait for input many times (the incompressible test wants a full block), and the reset
    // touches every probability, so it is done once, not on each call.
    bool state_reset_done;
    bool need_dict_reset;

    size_t unc_size;
    size_t comp_size;
    size_t chunk_pos;
    size_t chunk_end;
    // Stored bytes left in the current stored chunk (a stored chunk holds at most 64 KiB).
    size_t raw_chunk_left;

    uint8_t chunk_buf[CHUNK_HEADER_MAX + CHUNK_COMPRESSED_MAX];
};

void build_lzma_header(lzma2_encoder *coder) {
    size_t pos;
    if (coder->need_props) {
        pos = 0;
        coder->chunk_buf[0] = coder->need_dict_reset ? 0xE0 : 0xC0;
    } else {
        pos = 1;
        coder->chunk_buf[1] = coder->need_state_reset ? 0xA0 : 0x80;
    }
    coder->chunk_pos = pos;
    coder->chunk_end = coder->comp_size + CHUNK_HEADER_MAX;

    const size_t u = coder->unc_size - 1;
    const size_t c = coder->comp_size - 1;
    coder->chunk_buf[pos] = uint8_t(coder->chunk_buf[pos] + (u >> 16));
    coder->chunk_buf[pos + 1] = uint8_t(u >> 8);
    coder->chunk_buf[pos + 2] = uint8_t(u);
    coder->chunk_buf[pos + 3] = uint8_t(c >> 8);
    coder->chunk_buf[pos + 4] = uint8_t(c);
    if (coder->need_props) (void)lclppb_encode(&coder->cur_options, &coder->chunk_buf[pos + 5]);

    coder->need_props = false;
    coder->need_state_reset = false;
    coder->state_reset_done = false;
    coder->need_dict_reset = false;
}

void build_raw_header(lzma2_encoder *coder) {
    const size_t n = my_min<size_t>(coder->unc_size, CHUNK_COMPRESSED_MAX);
    coder->raw_chunk_left = n;
    coder->chunk_buf[0] = coder->need_dict_reset ? 0x01 : 0x02;
    coder->need_dict_reset = false;
    coder->chunk_buf[1] = uint8_t((n - 1) >> 8);
    coder->chunk_buf[2] = uint8_t(n - 1);
    coder->chunk_pos = 0;
}

// Data that will not compress goes out as a stored chunk at once, without the parser: the
// block is entered into the finder as cheaply as it allows, and the LZMA state restarts behind
// it as after any stored chunk. Only between symbols, with nothing pending in the parser, and
// with a full stored chunk's worth of bytes, for which the test waits while more input may
// come: the decision must not depend on how the caller splits its input.
block_test store_incompressible(lzma2_encoder *coder, lzma1_encoder *lzma, match_window *mw) {
    if (lzma->opt_cur != lzma->opt_end) return block_test::not_taken;
    uint32_t size = 0;
    static_assert(STORED_BLOCK_SIZE == CHUNK_COMPRESSED_MAX, "a stored block is one chunk");
    const block_test result = finder_take_incompressible(mw, &size);
    if (result != block_test::taken) return result;
    lzma->coded_size += size;
    lzma->started = true;
    coder->unc_size = size;
    coder->need_state_reset = true;
    coder->state_reset_done = false;
    build_raw_header(coder);
    coder->sequence = RAW_HEADER;
    return result;
}

vuro_ret lzma2_encode(void *coder_ptr, match_window *mw, uint8_t *out, size_t *out_pos,
                      size_t out_size) {
    lzma2_encoder *coder = static_cast<lzma2_encoder *>(coder_ptr);
    lzma1_encoder *lzma = static_cast<lzma1_encoder *>(coder->lzma);

    while (*out_pos < out_size) {
        switch (coder->sequence) {
        case CHUNK_START:
            if (finder_drained(mw)) {
                const vuro_action action = finder_flush_action(mw);
                if (action == VURO_FINISH) out[(*out_pos)++] = 0x00;
                return action == VURO_RUN ? VURO_OK : VURO_STREAM_END;
            }
            if (coder->need_state_reset && !coder->state_reset_done) {
                const vuro_ret ret = lzma1_encoder_reset(lzma, &coder->cur_options);
                if (ret != VURO_OK) return ret;
                coder->state_reset_done = true;
            }
            coder->unc_size = 0;
            coder->comp_size = 0;
            switch (store_incompressible(coder, lzma, mw)) {
            case block_test::taken:
                continue;
            case block_test::wait:
                return VURO_OK;
            case block_test::not_taken:
                break;
            }
            coder->sequence = CHUNK_ENCODE;
            [[fallthrough]];

        case CHUNK_ENCODE: {
            const size_t left = CHUNK_UNCOMPRESSED_MAX - coder->unc_size;
            const uint32_t limit =
                left < mw->max_len ? 0 : uint32_t(finder_position(mw) + left - mw->max_len);
            const uint32_t start = finder_position(mw);
            const vuro_ret ret = lzma1_encode(lzma, mw, coder->chunk_buf + CHUNK_HEADER_MAX,
                                              &coder->comp_size, CHUNK_COMPRESSED_MAX, limit);
            coder->unc_size += finder_position(mw) - start;
            if (ret != VURO_STREAM_END) return VURO_OK;

            if (coder->comp_size >= coder->unc_size) {
                // Bytes the parser looked at but did not code go out in the stored chunk too;
                // the match finder has seen them already.
                const uint32_t looked_at = finder_lookahead(mw);
                coder->unc_size += looked_at;
                finder_consume(mw, looked_at);
                coder->need_state_reset = true;
                coder->state_reset_done = false;
                if (coder->unc_size == 0) {
                    coder->sequence = CHUNK_START;
                    break;
                }
                build_raw_header(coder);
                coder->sequence = RAW_HEADER;
                break;
            }
            build_lzma_header(coder);
            coder->sequence = CHUNK_COPY;
            [[fallthrough]];
        }

        case CHUNK_COPY:
            buf_copy(coder->chunk_buf, &coder->chunk_pos, coder->chunk_end, out, out_pos, out_size);
            if (coder->chunk_pos != coder->chunk_end) return VURO_OK;
            coder->sequence = CHUNK_START;
            break;

        case RAW_HEADER:
            buf_copy(coder->chunk_buf, &coder->chunk_pos, RAW_HEADER_SIZE, out, out_pos, out_size);
            if (coder->chunk_pos != RAW_HEADER_SIZE) return VURO_OK;
            coder->sequence = RAW_COPY;
            [[fallthrough]];

        case RAW_COPY: {
            const uint8_t *src = finder_cursor(mw) - coder->unc_size;
            const size_t n = my_min(coder->raw_chunk_left, out_size - *out_pos);
            std::memcpy(out + *out_pos, src, n);
            *out_pos += n;
            coder->unc_size -= n;
            coder->raw_chunk_left -= n;
            if (coder->raw_chunk_left != 0) return VURO_OK;
            if (coder->unc_size != 0) {
                build_raw_header(coder);
                coder->sequence = RAW_HEADER;
                break;
            }
            coder->sequence = CHUNK_START;
            break;
        }
        }
    }
    return VURO_OK;
}

void lzma2_encoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    lzma2_encoder *coder = static_cast<lzma2_encoder *>(coder_ptr);
    coder_free(coder->lzma, allocator);
    coder_free(coder, allocator);
}

vuro_ret lzma2_options_update(void *coder_ptr, const vuro_filter *filter) {
    lzma2_encoder *coder = static_cast<lzma2_encoder *>(coder_ptr);
    if (filter->options == nullptr || coder->sequence != CHUNK_START) return VURO_PROG_ERROR;
    const vuro_options_lzma *opt = static_cast<const vuro_options_lzma *>(filter->options);
    if (opt->lc == coder->cur_options.lc && opt->lp == coder->cur_options.lp &&
        opt->pb == coder->cur_options.pb)
        return VURO_OK;
    if (!lclppb_is_valid(opt)) return VURO_OPTIONS_ERROR;
    // A state reset forgets the distances that the pending steps of a normal-mode parse refer
    // to; those steps must be coded first, so the change has to wait for a flush.
    const lzma1_encoder *lzma = static_cast<const lzma1_encoder *>(coder->lzma);
    if (lzma->opt_cur != lzma->opt_end) return VURO_PROG_ERROR;
    coder->cur_options.lc = opt->lc;
    coder->cur_options.lp = opt->lp;
    coder->cur_options.pb = opt->pb;
    coder->need_props = true;
    coder->need_state_reset = true;
    coder->state_reset_done = false;
    return VURO_OK;
}

} // namespace

vuro_ret lzma2_encoder_init(lz_hooks *hooks, const vuro_allocator *allocator, vuro_vli id,
                            const void *options, lz_window_options *window_options) {
    (void)id;
    if (options == nullptr) return VURO_PROG_ERROR;

    if (hooks->coder == nullptr) {
        lzma2_encoder *coder =
            static_cast<lzma2_encoder *>(coder_alloc(sizeof(lzma2_encoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        coder->lzma = nullptr;
        hooks->coder = coder;
        hooks->code = lzma2_encode;
        hooks->end = lzma2_encoder_end;
        hooks->options_update = lzma2_options_update;
        hooks->set_out_limit = nullptr;
    }
    lzma2_encoder *coder = static_cast<lzma2_encoder *>(hooks->coder);

    coder->cur_options = *static_cast<const vuro_options_lzma *>(options);
    coder->sequence = CHUNK_START;
    coder->need_props = true;
    coder->need_state_reset = false;
    coder->state_reset_done = false;
    coder->need_dict_reset =
        coder->cur_options.preset_dict == nullptr || coder->cur_options.preset_dict_size == 0;

    const vuro_ret ret = lzma1_encoder_create(&coder->lzma, allocator, VURO_FILTER_LZMA2,
                                              &coder->cur_options, window_options);
    if (ret != VURO_OK) return ret;

    if (window_options->history_extra + window_options->dict_size < HISTORY_MIN)
        window_options->history_extra = HISTORY_MIN - window_options->dict_size;
    return VURO_OK;
}

vuro_ret lzma2_raw_encoder_init(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries) {
    return lz_encoder_init(node, allocator, entries, lzma2_encoder_init);
}

uint64_t lzma2_encoder_memusage(const void *options) {
    const uint64_t lzma = lzma1_encoder_memusage(options);
    if (lzma == UINT64_MAX) return UINT64_MAX;
    return lzma + LZMA2_ENCODER_MEM;
}
