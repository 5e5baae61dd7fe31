// The LZMA decoder's set-up: options, state allocation, reset and memory usage.
#include "lzma/lzma_decoder_private.h"

#include "core/filter_coders.h"
#include "lzma/lzma_options.h"

namespace {

// Only the rows for the position states in use are reset. Decoding indexes `low` and `mid` with a
// position masked by `pos_mask`, so the rows above `pos_states` are not reached until a reset with
// a larger `pb` fills them.
void length_decoder_reset(length_decoder *ld, uint32_t pos_states) {
    ld->choice = RC_PROB_INIT;
    ld->choice2 = RC_PROB_INIT;
    for (uint32_t ps = 0; ps < pos_states; ++ps) {
        probs_reset(ld->low[ps]);
        probs_reset(ld->mid[ps]);
    }
    probs_reset(ld->high);
}

} // namespace

void lzma1_decoder_reset(void *coder_ptr, const void *options_ptr) {
    auto *c = static_cast<lzma1_decoder *>(coder_ptr);
    const auto *opt = static_cast<const vuro_options_lzma *>(options_ptr);

    // With `pb` = 2 the mask is 3, which gives 4 position states.
    c->pos_mask = (uint32_t(1) << opt->pb) - 1;
    c->literal_context_bits = opt->lc;
    // For `lc` = 3 and `lp` = 0 this is 0x100 - 0x20 = 0xE0: the top three bits of the previous
    // byte select the coder.
    c->literal_mask = literal_mask_of(opt->lc, opt->lp);

    // There are 2^(`lc` + `lp`) coders of 0x300 cells, so 6144 cells for `lc` + `lp` = 3. The sum
    // must already be within VURO_LCLP_MAX; it is not checked here.
    probs_reset(c->literal, size_t(LITERAL_CODER_SIZE) << (opt->lc + opt->lp));
    const uint32_t pos_states = c->pos_mask + 1;
    for (uint32_t s = 0; s < STATES; ++s) {
        probs_reset(c->is_match[s], pos_states);
        probs_reset(c->is_rep0_long[s], pos_states);
    }
    probs_reset(c->is_rep);
    probs_reset(c->is_rep0);
    probs_reset(c->is_rep1);
    probs_reset(c->is_rep2);
    for (auto &tree : c->dist_slot)
        probs_reset(tree);
    probs_reset(c->dist_special);
    probs_reset(c->dist_align);
    length_decoder_reset(&c->match_len, pos_states);
    length_decoder_reset(&c->rep_len, pos_states);

    // State 0 counts as following a literal, so a first literal is decoded without a match byte.
    // Distances are stored minus one: 0 means one byte back.
    c->state = 0;
    c->rep0 = 0;
    c->rep1 = 0;
    c->rep2 = 0;
    c->rep3 = 0;
    rc_reset(&c->rc);
    // Decoding restarts at a symbol boundary, so the partial-symbol fields below are cleared with
    // it.
    c->sequence = STEP_IS_MATCH;
    c->probs = nullptr;
    c->symbol = 0;
    c->bit_limit = 0;
    c->offset = 0;
    c->len = 0;
    c->rep_length = false;
}

void lzma1_decoder_uncompressed(void *coder_ptr, vuro_vli uncompressed_size, bool allow_eopm) {
    auto *c = static_cast<lzma1_decoder *>(coder_ptr);
    c->uncompressed_size = uncompressed_size;
    c->allow_eopm = allow_eopm;
}

vuro_ret lzma1_decoder_create(lz_decoder_ops *lz, const vuro_allocator *allocator,
                              const vuro_options_lzma *options, lz_options *lz_options) {
    // A second call keeps the existing state and its hooks, including the size and end-marker
    // permission set earlier.
    if (lz->coder == nullptr) {
        lz->coder = coder_alloc(sizeof(lzma1_decoder), allocator);
        if (lz->coder == nullptr) return VURO_MEM_ERROR;
        lz->code = lzma1_decode;
        lz->reset = lzma1_decoder_reset;
        lz->set_uncompressed = lzma1_decoder_uncompressed;
        lz->end = nullptr;
        auto *c = static_cast<lzma1_decoder *>(lz->coder);
        // A reset leaves these two fields alone, so a caller that creates and resets without
        // setting a size needs these defaults.
        c->uncompressed_size = VURO_VLI_UNKNOWN;
        c->allow_eopm = true;
    }
    lz_options->dict_size = options->dict_size;
    lz_options->preset_dict = options->preset_dict;
    lz_options->preset_dict_size = options->preset_dict_size;
    return VURO_OK;
}

vuro_ret lzma1_decoder_init(lz_decoder_ops *lz, const vuro_allocator *allocator, vuro_vli id,
                            const void *options, lz_options *lz_options) {
    if (options == nullptr) return VURO_PROG_ERROR;
    const auto *opt = static_cast<const vuro_options_lzma *>(options);
    if (!lclppb_is_valid(opt)) return VURO_PROG_ERROR;

    vuro_vli uncompressed_size = VURO_VLI_UNKNOWN;
    bool allow_eopm = true;
    if (id == VURO_FILTER_LZMA1EXT) {
        if (opt->ext_flags & ~VURO_LZMA1EXT_ALLOW_EOPM) return VURO_OPTIONS_ERROR;
        // The halves join into 64 bits: low 0 and high 1 give 4294967296 bytes.
        uncompressed_size = opt->ext_size_low | (uint64_t(opt->ext_size_high) << 32);
        // With an unknown size the end marker is permitted even without the flag, since no byte
        // count can tell where the data ends.
        allow_eopm = (opt->ext_flags & VURO_LZMA1EXT_ALLOW_EOPM) != 0 ||
                     uncompressed_size == VURO_VLI_UNKNOWN;
    }

    const vuro_ret ret = lzma1_decoder_create(lz, allocator, opt, lz_options);
    if (ret != VURO_OK) return ret;
    // No distance can reach further back than the bytes the data may produce (plus a preset
    // dictionary), so a known size smaller than the dictionary is all the window needs.
    if (uncompressed_size != VURO_VLI_UNKNOWN) {
        // With a size of 1000 and a preset dictionary of 24 bytes, an 8 MiB dictionary shrinks to
        // 1024 bytes.
        const uint64_t reach =
            uncompressed_size + (opt->preset_dict != nullptr ? uint64_t(opt->preset_dict_size) : 0);
        if (reach < lz_options->dict_size) lz_options->dict_size = size_t(reach);
    }
    // Needed on every init: creation does not reset, and a reused coder still holds the
    // probabilities of its previous data.
    lzma1_decoder_reset(lz->coder, opt);
    lzma1_decoder_uncompressed(lz->coder, uncompressed_size, allow_eopm);
    return VURO_OK;
}

vuro_ret lzma1_raw_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries) {
    return lz_decoder_init(node, allocator, entries, lzma1_decoder_init);
}

vuro_ret lzma1_linear_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                   const chain_entry *entries) {
    return lz_decoder_init_linear(node, allocator, entries, lzma1_decoder_init);
}

// UINT64_MAX reports missing or invalid options. The full dictionary size is counted, even where
// init would shrink the window for a known size.
uint64_t lzma1_decoder_memusage(const void *options) {
    if (options == nullptr) return UINT64_MAX;
    const auto *opt = static_cast<const vuro_options_lzma *>(options);
    if (!lclppb_is_valid(opt)) return UINT64_MAX;
    return uint64_t(opt->dict_size) + LZMA1_DECODER_MEMUSAGE_BASE;
}
