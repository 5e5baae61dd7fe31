// Internal definitions shared by every coder: the coder node, chain entries, memory helpers,
// the stream state behind a handle and the filter registries.
#pragma once

#include "vuro.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) || defined(__clang__)
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define VURO_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define likely(x) (x)
#define unlikely(x) (x)
#define VURO_ALWAYS_INLINE inline
#endif

struct coder_node;
struct chain_entry;

// Initialisation function of a coder kind. Its address also identifies the kind held by a node.
using coder_init_fn = vuro_ret (*)(coder_node *node, const vuro_allocator *allocator,
                                   const chain_entry *entries);

using coder_code_fn = vuro_ret (*)(void *coder, const vuro_allocator *allocator, const uint8_t *in,
                                   size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                                   size_t out_size, vuro_action action);
using coder_end_fn = void (*)(void *coder, const vuro_allocator *allocator);
using coder_get_progress_fn = void (*)(void *coder, uint64_t *progress_in, uint64_t *progress_out);
using coder_get_check_fn = vuro_check (*)(const void *coder);
using coder_memconfig_fn = vuro_ret (*)(void *coder, uint64_t *memusage, uint64_t *old_memlimit,
                                        uint64_t new_memlimit);
using coder_update_fn = vuro_ret (*)(void *coder, const vuro_allocator *allocator,
                                     const vuro_filter *filters,
                                     const vuro_filter *reversed_filters);
using coder_set_out_limit_fn = vuro_ret (*)(void *coder, uint64_t *uncomp_size, uint64_t out_limit);

struct coder_node {
    void *coder;
    vuro_vli id;
    coder_init_fn init;
    coder_code_fn code;
    coder_end_fn end;
    coder_get_progress_fn get_progress;
    coder_get_check_fn get_check;
    coder_memconfig_fn memconfig;
    coder_update_fn update;
    coder_set_out_limit_fn set_out_limit;
};

#define CODER_NODE_INIT                                                                            \
    coder_node {                                                                                   \
        nullptr, VURO_VLI_UNKNOWN, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  \
            nullptr                                                                                \
    }

struct chain_entry {
    vuro_vli id;
    coder_init_fn init;
    void *options;
};

// ---- Memory --------------------------------------------------------------------------------

void *coder_alloc(size_t size, const vuro_allocator *allocator);
void *coder_alloc_zero(size_t size, const vuro_allocator *allocator);
void coder_free(void *ptr, const vuro_allocator *allocator);

// Copies as much as fits from in[*in_pos..in_size) to out[*out_pos..out_size); returns the count.
size_t buf_copy(const uint8_t *in, size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                size_t out_size);

// ---- Chains --------------------------------------------------------------------------------

vuro_ret chain_init_next(coder_node *node, const vuro_allocator *allocator,
                         const chain_entry *entries);
void node_end(coder_node *node, const vuro_allocator *allocator);
vuro_ret chain_update_next(coder_node *node, const vuro_allocator *allocator,
                           const vuro_filter *reversed_filters);

// Identity of a coder kind whose initializer does not have the filter signature (container
// coders take their own arguments): only compared, never called through.
template <typename Fn> inline coder_init_fn coder_kind(Fn fn) {
    return reinterpret_cast<coder_init_fn>(reinterpret_cast<void (*)()>(fn));
}

// Ends whatever the node holds when it is not of the given kind, and records the kind, so that a
// coder re-initialised with the same kind keeps its state record.
inline void node_claim(coder_node *node, const vuro_allocator *allocator, coder_init_fn kind) {
    if (node->init != kind) node_end(node, allocator);
    node->init = kind;
}

// ---- Stream state --------------------------------------------------------------------------

enum stream_sequence : uint32_t {
    STEP_RUN = 0,
    STEP_SYNC_FLUSH = 1,
    STEP_FULL_FLUSH = 2,
    STEP_FINISH = 3,
    STEP_FULL_BARRIER = 4,
    STEP_END = 5,
    STEP_ERROR = 6,
};

constexpr int ACTION_COUNT = 5;

struct stream_state {
    coder_node next;
    stream_sequence sequence;
    size_t avail_in;
    bool supported_actions[ACTION_COUNT];
    bool allow_buf_error;
};

struct vuro_internal_s : stream_state {};

// Creates or reuses the stream_state of a handle and resets its bookkeeping.
vuro_ret stream_init(vuro_stream *strm);

inline stream_state *stream_state_of(const vuro_stream *strm) {
    return static_cast<stream_state *>(strm->internal);
}

// Enables the given actions on an initialised handle (used by every exported initializer).
void stream_enable_actions(vuro_stream *strm, bool run, bool sync_flush, bool full_flush,
                           bool finish, bool full_barrier);

// The standard tail of every exported initializer: on failure end the handle, on success
// enable the actions. Returns ret unchanged.
inline vuro_ret stream_finish_init(vuro_stream *strm, vuro_ret ret, bool run, bool sync_flush,
                                   bool full_flush, bool finish, bool full_barrier) {
    if (ret != VURO_OK) {
        vuro_end(strm);
        return ret;
    }
    stream_enable_actions(strm, run, sync_flush, full_flush, finish, full_barrier);
    return VURO_OK;
}

// ---- Filter registries ---------------------------------------------------------------------

constexpr uint64_t CHAIN_MEM_BASE = 32768;

struct filter_feature {
    vuro_vli id;
    size_t options_size;
    bool non_last_ok;
    bool last_ok;
    bool changes_size;
};

struct encoder_entry {
    vuro_vli id;
    coder_init_fn init;
    uint64_t (*memusage)(const void *options);
    uint64_t (*block_size)(const void *options);
    vuro_ret (*props_size_get)(uint32_t *size, const void *options);
    uint32_t props_size_fixed;
    vuro_ret (*props_encode)(const void *options, uint8_t *out);
};

struct decoder_entry {
    vuro_vli id;
    coder_init_fn init;
    uint64_t (*memusage)(const void *options);
    vuro_ret (*props_decode)(void **options, const vuro_allocator *allocator, const uint8_t *props,
                             size_t props_size);
};

const filter_feature *filter_feature_find(vuro_vli id);
const encoder_entry *encoder_find(vuro_vli id);
const decoder_entry *decoder_find(vuro_vli id);

using encoder_find_fn = const encoder_entry *(*)(vuro_vli id);
using decoder_find_fn = const decoder_entry *(*)(vuro_vli id);

vuro_ret validate_chain(const vuro_filter *filters, size_t *count);
vuro_ret raw_encoder_init(coder_node *node, const vuro_allocator *allocator,
                          const vuro_filter *filters);
vuro_ret raw_decoder_init(coder_node *node, const vuro_allocator *allocator,
                          const vuro_filter *filters);
// raw_decoder_init whose last filter is set up by last_init with last_options instead of the
// registry's entry and the filter's own options (a variant of that filter's decoder).
vuro_ret raw_decoder_init_last(coder_node *node, const vuro_allocator *allocator,
                               const vuro_filter *filters, coder_init_fn last_init,
                               void *last_options);

// ---- Small helpers -------------------------------------------------------------------------

template <typename T> constexpr T my_min(T a, T b) {
    return a < b ? a : b;
}
template <typename T> constexpr T my_max(T a, T b) {
    return a > b ? a : b;
}

inline uint32_t read32le(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline uint64_t read64le(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline void write32le(uint8_t *p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, 4);
}

inline void write64le(uint8_t *p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    std::memcpy(p, &v, 8);
}

inline uint32_t read32be(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void write32be(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
