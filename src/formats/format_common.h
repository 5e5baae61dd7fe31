// What the container coders of the other formats (.lzma, lzip, automatic detection, MicroLZMA)
// share: the one-filter LZMA chain that carries their payload, the rounding of dictionary sizes,
// the memory figures and limit bookkeeping of their decoders, and the initializers through which
// the automatic decoder starts the .lzma and lzip decoders.
#pragma once

#include "core/common.h"
#include "core/filter_coders.h"

// Sets up node as a chain of one LZMA filter (VURO_FILTER_LZMA1 or VURO_FILTER_LZMA1EXT) with
// its raw encoder or decoder initializer (lzma1_raw_encoder_init, lzma1_raw_decoder_init). The
// options are read during the call only. On failure the node is ended, so that a later attempt
// starts afresh.
vuro_ret lzma_payload_init(coder_node *node, const vuro_allocator *allocator, vuro_vli id,
                           coder_init_fn init, const vuro_options_lzma *options);

// The smallest 2^n or 3 * 2^(n-1) not below size, in 32-bit arithmetic: 0 when no such value
// fits (size above 3 GiB), and 0 for a size of 0 as well. Strict decoders accept a header's
// dictionary size only when it is such a value, and encoders write one.
inline uint32_t dict_size_round_up(uint32_t size) {
    uint32_t d = size - 1;
    d |= d >> 2;
    d |= d >> 3;
    d |= d >> 4;
    d |= d >> 8;
    d |= d >> 16;
    return d + 1;
}

// What a container decoder needs once it knows the payload's dictionary: the LZMA decoder's
// window and state plus the chain's fixed allowance.
uint64_t payload_decoder_memusage(uint32_t dict_size);

// A decoder's memory usage and limit, as reported and changed through memconfig. A limit of 0
// given at set-up means 1, so that the limit is never "none" by accident.
struct memory_budget {
    uint64_t usage;
    uint64_t limit;

    void reset(uint64_t new_limit) {
        usage = CHAIN_MEM_BASE;
        limit = new_limit == 0 ? 1 : new_limit;
    }
    bool exceeded() const { return usage > limit; }
    // Reports usage and the old limit; a non-zero new limit below the usage is refused
    // (VURO_MEMLIMIT_ERROR, nothing changed), any other non-zero one becomes the limit.
    vuro_ret config(uint64_t *usage_out, uint64_t *old_limit_out, uint64_t new_limit) {
        *usage_out = usage;
        *old_limit_out = limit;
        if (new_limit != 0) {
            if (new_limit < usage) return VURO_MEMLIMIT_ERROR;
            limit = new_limit;
        }
        return VURO_OK;
    }
};

// Decoder flags that the container decoders accept (any other bit is VURO_OPTIONS_ERROR).
constexpr uint32_t FORMAT_DECODER_FLAGS = VURO_TELL_NO_CHECK | VURO_TELL_UNSUPPORTED_CHECK |
                                          VURO_TELL_ANY_CHECK | VURO_CONCATENATED |
                                          VURO_IGNORE_CHECK | VURO_FAIL_FAST;

// Coder-node initializer of the .lzma decoder. With picky, headers that a .lzma encoder would
// not write (an unusual dictionary size, an uncompressed size of 256 GiB or more) are refused as
// VURO_FORMAT_ERROR, so that the automatic decoder does not take arbitrary data for .lzma.
vuro_ret alone_decoder_init(coder_node *node, const vuro_allocator *allocator, uint64_t memlimit,
                            bool picky);

// Coder-node initializer of the lzip decoder (flags: the decoder flags).
vuro_ret lzip_decoder_init(coder_node *node, const vuro_allocator *allocator, uint64_t memlimit,
                           uint32_t flags);

// As lzip_decoder_init without a memory limit, for one member decoded straight into the
// caller's linear window (see lz_linear_entry): window_size bytes at window, LZ_LINEAR_FRONT
// of front room and then the member's data, which the caller's output must continue in place
// (its output starts at window + LZ_LINEAR_FRONT). Data that wants more than the window holds
// is VURO_DATA_ERROR.
vuro_ret lzip_decoder_init_linear(coder_node *node, const vuro_allocator *allocator, uint32_t flags,
                                  uint8_t *window, size_t window_size);

// As lzip_decoder_init, for a decoder that starts at a later member of a file: the data may end
// and trailing data may follow from its first member on, as after any other member.
vuro_ret lzip_decoder_init_after_member(coder_node *node, const vuro_allocator *allocator,
                                        uint64_t memlimit, uint32_t flags);

// The dictionary size of an lzip header's coded byte; 0 for an invalid byte.
uint32_t lzip_dict_size_decode(uint8_t byte);

// Coder-node initializer of the automatic decoder (flags: the decoder flags).
vuro_ret format_auto_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                  uint64_t memlimit, uint32_t flags);
