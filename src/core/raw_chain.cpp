// Raw filter chains: validation, building coder chains from the registries, memory estimates,
// the raw stream initializers and one-call functions, copying, freeing and updating chains.
#include "common.h"

// A null or empty chain is a programming error, while a chain with bad contents is an options
// error. The count is written only on success.
vuro_ret validate_chain(const vuro_filter *filters, size_t *count) {
    if (filters == nullptr || filters[0].id == VURO_VLI_UNKNOWN) return VURO_PROG_ERROR;

    size_t n = 0;
    size_t changes_size_count = 0;
    // Starting with true lets the first filter through, as no filter stands before it.
    bool non_last_ok = true;
    bool last_ok = false;
    for (; filters[n].id != VURO_VLI_UNKNOWN; ++n) {
        // Stop at once when the chain is already too long so a missing terminator is not
        // chased far past the caller's array.
        if (n == VURO_FILTERS_MAX) return VURO_OPTIONS_ERROR;
        const filter_feature *feature = filter_feature_find(filters[n].id);
        // At this point non_last_ok still describes the previous filter. In {LZMA2, x86} it is
        // false when x86 is reached, so the chain is refused there.
        if (feature == nullptr || !non_last_ok) return VURO_OPTIONS_ERROR;
        non_last_ok = feature->non_last_ok;
        last_ok = feature->last_ok;
        changes_size_count += feature->changes_size;
    }
    // After the loop last_ok belongs to the final filter, so a chain that ends in a delta or
    // branch filter fails here.
    if (!last_ok || changes_size_count > 3) return VURO_OPTIONS_ERROR;
    *count = n;
    return VURO_OK;
}

// Common body of the raw initializers: find picks the registry, is_encoder the order of the
// entries, and last_init, when given, replaces the coder of the last filter. A failure before
// chain_init_next leaves the node as it was; a failure inside it ends the node.
template <typename Find>
static vuro_ret raw_coder_init(coder_node *node, const vuro_allocator *allocator,
                               const vuro_filter *filters, Find find, bool is_encoder,
                               coder_init_fn last_init = nullptr, void *last_options = nullptr) {
    size_t count = 0;
    vuro_ret ret = validate_chain(filters, &count);
    if (ret != VURO_OK) return ret;

    chain_entry entries[VURO_FILTERS_MAX + 1];
    for (size_t i = 0; i < count; ++i) {
        const auto *row = find(filters[i].id);
        if (row == nullptr || row->init == nullptr) return VURO_OPTIONS_ERROR;
        // Encoder chains are pulled from the last filter, so the caller's first filter ends
        // up at the tail where it reads the input.
        const size_t slot = is_encoder ? count - 1 - i : i;
        // With {x86, LZMA2} an encoder puts x86 in slot 1 and LZMA2 in slot 0, while a decoder
        // keeps x86 in slot 0 and LZMA2 in slot 1.
        entries[slot].id = filters[i].id;
        entries[slot].init = row->init;
        entries[slot].options = filters[i].options;
    }
    // The closing entry has a null init, at which chain_init_next stops with VURO_OK. It is the
    // reason for the extra place in the array.
    entries[count].id = VURO_VLI_UNKNOWN;
    entries[count].init = nullptr;
    entries[count].options = nullptr;
    // Slot count - 1 holds the caller's last filter only in decoder order, the only order used
    // with last_init. The id stays that of the replaced filter, which must still be in the
    // registry to get past the lookup above.
    if (last_init != nullptr) {
        entries[count - 1].init = last_init;
        entries[count - 1].options = last_options;
    }

    ret = chain_init_next(node, allocator, entries);
    // Ending the node here frees whatever part of the chain was already set up, so callers can
    // return the error without any cleanup.
    if (ret != VURO_OK) node_end(node, allocator);
    return ret;
}

vuro_ret raw_encoder_init(coder_node *node, const vuro_allocator *allocator,
                          const vuro_filter *filters) {
    return raw_coder_init(node, allocator, filters, encoder_find, true);
}

vuro_ret raw_decoder_init(coder_node *node, const vuro_allocator *allocator,
                          const vuro_filter *filters) {
    return raw_coder_init(node, allocator, filters, decoder_find, false);
}

vuro_ret raw_decoder_init_last(coder_node *node, const vuro_allocator *allocator,
                               const vuro_filter *filters, coder_init_fn last_init,
                               void *last_options) {
    return raw_coder_init(node, allocator, filters, decoder_find, false, last_init, last_options);
}

// UINT64_MAX stands for an invalid chain, a filter missing from the registry or options that the
// filter's own estimate refuses, so callers must test for it before using the sum.
template <typename Find> static uint64_t raw_coder_memusage(Find find, const vuro_filter *filters) {
    size_t count = 0;
    if (validate_chain(filters, &count) != VURO_OK) return UINT64_MAX;
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const auto *row = find(filters[i].id);
        if (row == nullptr) return UINT64_MAX;
        if (row->memusage == nullptr) {
            // Filters without an estimate of their own count as 1024 bytes. For {x86, LZMA2} the
            // result is LZMA2's usage + 1024 + 32768.
            total += 1024;
        } else {
            const uint64_t usage = row->memusage(filters[i].options);
            if (usage == UINT64_MAX) return UINT64_MAX;
            total += usage;
        }
    }
    return total + CHAIN_MEM_BASE;
}

extern "C" VURO_API uint64_t vuro_raw_encoder_memusage(const vuro_filter *filters) {
    return raw_coder_memusage(encoder_find, filters);
}

extern "C" VURO_API uint64_t vuro_raw_decoder_memusage(const vuro_filter *filters) {
    return raw_coder_memusage(decoder_find, filters);
}

extern "C" VURO_API vuro_ret vuro_raw_encoder(vuro_stream *strm, const vuro_filter *filters) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = raw_encoder_init(&stream_state_of(strm)->next, strm->allocator, filters);
    // The flags allow run, sync flush and finish, but neither full flush nor full barrier. If the
    // chain failed to initialise, this call ends the handle and passes the error on.
    return stream_finish_init(strm, ret, true, true, false, true, false);
}

extern "C" VURO_API vuro_ret vuro_raw_decoder(vuro_stream *strm, const vuro_filter *filters) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = raw_decoder_init(&stream_state_of(strm)->next, strm->allocator, filters);
    // A decoder has nothing to flush, so only run and finish are enabled.
    return stream_finish_init(strm, ret, true, false, false, true, false);
}

extern "C" VURO_API vuro_ret vuro_raw_buffer_encode(const vuro_filter *filters,
                                                    const vuro_allocator *allocator,
                                                    const uint8_t *in, size_t in_size, uint8_t *out,
                                                    size_t *out_pos, size_t out_size) {
    // Empty input may come as a null pointer, but the output buffer must exist even when it has no
    // room left.
    if ((in == nullptr && in_size != 0) || out == nullptr || out_pos == nullptr ||
        *out_pos > out_size)
        return VURO_PROG_ERROR;

    coder_node node = CODER_NODE_INIT;
    vuro_ret ret = raw_encoder_init(&node, allocator, filters);
    if (ret != VURO_OK) return ret;

    const size_t out_start = *out_pos;
    size_t in_pos = 0;
    // The coder gets all input and all output space in a single call with VURO_FINISH, so anything
    // but VURO_STREAM_END means that the encoding is incomplete.
    ret =
        node.code(node.coder, allocator, in, &in_pos, in_size, out, out_pos, out_size, VURO_FINISH);
    node_end(&node, allocator);

    if (ret == VURO_STREAM_END) return VURO_OK;
    *out_pos = out_start;
    // VURO_OK means the coder stopped without an error before the end, which is reported as too
    // little output space. The output position is already back at its start.
    return ret == VURO_OK ? VURO_BUF_ERROR : ret;
}

extern "C" VURO_API vuro_ret vuro_raw_buffer_decode(const vuro_filter *filters,
                                                    const vuro_allocator *allocator,
                                                    const uint8_t *in, size_t *in_pos,
                                                    size_t in_size, uint8_t *out, size_t *out_pos,
                                                    size_t out_size) {
    // Unlike the encoder, this call refuses a null input even when in_size is 0.
    if (in == nullptr || in_pos == nullptr || *in_pos > in_size || out == nullptr ||
        out_pos == nullptr || *out_pos > out_size)
        return VURO_PROG_ERROR;

    coder_node node = CODER_NODE_INIT;
    vuro_ret ret = raw_decoder_init(&node, allocator, filters);
    if (ret != VURO_OK) return ret;

    // Both positions are put back on failure, so the caller sees no progress, although bytes of
    // the output buffer may have been overwritten.
    const size_t in_start = *in_pos;
    const size_t out_start = *out_pos;
    ret =
        node.code(node.coder, allocator, in, in_pos, in_size, out, out_pos, out_size, VURO_FINISH);

    if (ret == VURO_STREAM_END) {
        ret = VURO_OK;
    } else {
        // VURO_OK without the end of the stream has two causes, and the positions tell them apart.
        // Unread input means that the output was full; free output means that the input was cut
        // short.
        if (ret == VURO_OK) {
            if (*in_pos < in_size) {
                ret = VURO_BUF_ERROR;
            } else if (*out_pos < out_size) {
                ret = VURO_DATA_ERROR;
            } else {
                // Input and output ran out together: one more byte of output tells whether
                // the data goes on (output too small) or was cut short.
                uint8_t probe;
                size_t probe_pos = 0;
                (void)node.code(node.coder, allocator, in, in_pos, in_size, &probe, &probe_pos, 1,
                                VURO_FINISH);
                // The probe byte is only a signal and is thrown away. Getting it needs a live
                // coder, which is why the node is ended after this block and not right after the
                // first call.
                ret = probe_pos == 1 ? VURO_BUF_ERROR : VURO_DATA_ERROR;
            }
        }
        *in_pos = in_start;
        *out_pos = out_start;
    }
    node_end(&node, allocator);
    return ret;
}

extern "C" VURO_API vuro_ret vuro_filters_copy(const vuro_filter *src, vuro_filter *dest,
                                               const vuro_allocator *allocator) {
    if (src == nullptr || dest == nullptr) return VURO_PROG_ERROR;

    // The chain is built in a local array and moved to dest in one step at the end, so a failed
    // copy leaves dest unchanged.
    vuro_filter copy[VURO_FILTERS_MAX + 1];
    size_t n = 0;
    vuro_ret ret = VURO_OK;
    for (; src[n].id != VURO_VLI_UNKNOWN; ++n) {
        // The test comes before the write to copy[n] because the last place is kept for the
        // terminator.
        if (n == VURO_FILTERS_MAX) {
            ret = VURO_OPTIONS_ERROR;
            break;
        }
        copy[n].id = src[n].id;
        copy[n].options = nullptr;
        // Without options there is nothing to size, so such a filter is copied with no lookup,
        // even when its id is unknown.
        if (src[n].options == nullptr) continue;
        const filter_feature *feature = filter_feature_find(src[n].id);
        if (feature == nullptr) {
            ret = VURO_OPTIONS_ERROR;
            break;
        }
        copy[n].options = coder_alloc(feature->options_size, allocator);
        if (copy[n].options == nullptr) {
            ret = VURO_MEM_ERROR;
            break;
        }
        // The copy is flat: a pointer held inside the options record is copied as a pointer, and
        // its target stays shared with the source.
        std::memcpy(copy[n].options, src[n].options, feature->options_size);
    }

    if (ret != VURO_OK) {
        // Entries 0..n-1 are complete; entry n (if any) never got an allocation.
        for (size_t i = 0; i < n; ++i)
            coder_free(copy[i].options, allocator);
        return ret;
    }

    copy[n].id = VURO_VLI_UNKNOWN;
    copy[n].options = nullptr;
    // The terminator is copied too, so dest needs room for n + 1 entries; two filters take three.
    std::memcpy(dest, copy, (n + 1) * sizeof(vuro_filter));
    return VURO_OK;
}

extern "C" VURO_API void vuro_filters_free(vuro_filter *filters, const vuro_allocator *allocator) {
    if (filters == nullptr) return;
    // The options must come from the given allocator, as those made by vuro_filters_copy do. The
    // limit bounds the walk over an array without a terminator.
    for (size_t i = 0; i < VURO_FILTERS_MAX && filters[i].id != VURO_VLI_UNKNOWN; ++i) {
        coder_free(filters[i].options, allocator);
        // Resetting each entry makes the array an empty chain, so a second call stops at the first
        // entry and frees nothing twice.
        filters[i].id = VURO_VLI_UNKNOWN;
        filters[i].options = nullptr;
    }
}

extern "C" VURO_API vuro_ret vuro_filters_update(vuro_stream *strm, const vuro_filter *filters) {
    if (strm == nullptr || strm->internal == nullptr) return VURO_PROG_ERROR;
    stream_state *state = stream_state_of(strm);
    if (state->next.update == nullptr) return VURO_PROG_ERROR;
    // The estimate serves as a check of the new chain and its options. It also proves that the
    // chain is ended within VURO_FILTERS_MAX filters, on which the counting loop and the fixed
    // array below rely.
    if (vuro_raw_encoder_memusage(filters) == UINT64_MAX) return VURO_OPTIONS_ERROR;

    size_t count = 0;
    while (filters[count].id != VURO_VLI_UNKNOWN)
        ++count;
    vuro_filter reversed[VURO_FILTERS_MAX + 1];
    for (size_t i = 0; i < count; ++i)
        reversed[count - 1 - i] = filters[i];
    reversed[count].id = VURO_VLI_UNKNOWN;
    reversed[count].options = nullptr;

    // The coder gets both orders. The reversed one matches the order in which encoder nodes were
    // set up, so {x86, LZMA2} arrives as {LZMA2, x86} and chain_update_next can compare its first
    // id with the node's.
    return state->next.update(state->next.coder, strm->allocator, filters, reversed);
}

// The order of the filters is not checked here, only that each has an encoder and that the chain
// is not too long.
extern "C" VURO_API uint64_t vuro_mt_block_size(const vuro_filter *filters) {
    if (filters == nullptr || filters[0].id == VURO_VLI_UNKNOWN) return UINT64_MAX;
    uint64_t largest = 0;
    for (size_t i = 0; filters[i].id != VURO_VLI_UNKNOWN; ++i) {
        if (i == VURO_FILTERS_MAX) return UINT64_MAX;
        const encoder_entry *row = encoder_find(filters[i].id);
        if (row == nullptr) return UINT64_MAX;
        if (row->block_size != nullptr) {
            const uint64_t size = row->block_size(filters[i].options);
            if (size > largest) largest = size;
        }
    }
    // No filter with a block size, as in a chain of LZMA1 alone, gives UINT64_MAX, the same value
    // as for a bad chain.
    return largest == 0 ? UINT64_MAX : largest;
}
