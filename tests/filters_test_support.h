// Helpers for testing non-last filters (Delta, branch converters) inside a coder chain without
// an LZMA coder: a pass-through terminal coder, and a driver that feeds a chain in pieces of
// chosen sizes.
#pragma once

#include "core/common.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <vector>

namespace filters_test {

using vuro_test::bytes;
using vuro_test::random_bytes;
using vuro_test::read_fixture;

// ---- A terminal coder that copies its input to its output ----------------------------------

// Behaviour of the copy coder, passed as its chain entry's options.
struct copy_options {
    // After this many bytes the coder fails with fail_ret (never when fail_ret is VURO_OK).
    size_t fail_after = 0;
    vuro_ret fail_ret = VURO_OK;
    // Counts calls of the coder's update operation.
    int *update_calls = nullptr;
    // Fail in the call that copies the last of those bytes, as a decoder that finds damage
    // does, instead of in the next call.
    bool fail_with_data = false;
};

struct copy_coder {
    copy_options options;
    size_t copied;
};

inline vuro_ret copy_code(void *coder_ptr, const vuro_allocator *, const uint8_t *in,
                          size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                          size_t out_size, vuro_action action) {
    auto *coder = static_cast<copy_coder *>(coder_ptr);
    size_t limit = in_size;
    if (coder->options.fail_ret != VURO_OK) {
        if (coder->copied >= coder->options.fail_after) return coder->options.fail_ret;
        limit = my_min(in_size, *in_pos + (coder->options.fail_after - coder->copied));
    }
    coder->copied += buf_copy(in, in_pos, limit, out, out_pos, out_size);
    if (coder->options.fail_with_data && coder->options.fail_ret != VURO_OK &&
        coder->copied >= coder->options.fail_after)
        return coder->options.fail_ret;
    return action != VURO_RUN && *in_pos == in_size ? VURO_STREAM_END : VURO_OK;
}

inline vuro_ret copy_update(void *coder_ptr, const vuro_allocator *, const vuro_filter *,
                            const vuro_filter *) {
    auto *coder = static_cast<copy_coder *>(coder_ptr);
    if (coder->options.update_calls != nullptr) ++*coder->options.update_calls;
    return VURO_OK;
}

inline vuro_ret copy_init(coder_node *node, const vuro_allocator *allocator,
                          const chain_entry *entries) {
    if (node->coder == nullptr) {
        node->coder = coder_alloc(sizeof(copy_coder), allocator);
        if (node->coder == nullptr) return VURO_MEM_ERROR;
        node->code = copy_code;
        node->update = copy_update;
    }
    auto *coder = static_cast<copy_coder *>(node->coder);
    coder->options = entries[0].options != nullptr
                         ? *static_cast<const copy_options *>(entries[0].options)
                         : copy_options{};
    coder->copied = 0;
    return VURO_OK;
}

// An id outside the format's range, so that it never collides with a real filter.
constexpr vuro_vli COPY_ID = VURO_VLI_C(0x4000000000001234);

inline chain_entry copy_entry(const copy_options *options = nullptr) {
    return chain_entry{COPY_ID, copy_init, const_cast<copy_options *>(options)};
}

// ---- Chains ---------------------------------------------------------------------------------

// Initialises node with the given entries (in coder order) plus the terminator.
inline vuro_ret init_chain(coder_node *node, std::initializer_list<chain_entry> entries,
                           const vuro_allocator *allocator = nullptr) {
    std::vector<chain_entry> list(entries);
    list.push_back(chain_entry{VURO_VLI_UNKNOWN, nullptr, nullptr});
    return chain_init_next(node, allocator, list.data());
}

// A node that ends itself.
struct chain {
    coder_node node = CODER_NODE_INIT;
    const vuro_allocator *allocator = nullptr;
    chain() = default;
    chain(const chain &) = delete;
    chain &operator=(const chain &) = delete;
    ~chain() { node_end(&node, allocator); }
    vuro_ret init(std::initializer_list<chain_entry> entries) {
        return init_chain(&node, entries, allocator);
    }
};

// How a driver cuts input and output into pieces: 0 = everything at once; otherwise each call
// gets at most this many bytes, or (with random set) a random 1..max.
struct split {
    const char *name;
    size_t in_max;
    size_t out_max;
    bool random;
};

constexpr split SPLITS[] = {
    {"whole", 0, 0, false},   {"1-byte", 1, 1, false},      {"1-byte-out", 0, 1, false},
    {"random", 37, 53, true}, {"random-small", 9, 7, true},
};

struct run_result {
    bytes out;
    vuro_ret ret;
};

// Feeds input to the chain in pieces, with VURO_RUN until all input is offered and then
// VURO_FINISH, until the chain reports the end, an error, or stops making progress.
inline run_result run_chain(coder_node &node, const bytes &input, const split &s,
                            uint32_t seed = 1) {
    std::mt19937 rng(seed);
    auto step = [&](size_t max) -> size_t {
        if (max == 0) return SIZE_MAX / 4;
        return s.random ? 1 + rng() % max : max;
    };
    run_result r{bytes(), VURO_OK};
    size_t in_pos = 0;
    size_t in_end = 0;
    size_t out_len = 0;
    int idle = 0;
    // Room for whole runs: filters never change the size.
    r.out.resize(input.size() + 64);
    while (true) {
        in_end = my_min(input.size(), in_end + my_min(step(s.in_max), input.size()));
        const vuro_action action = in_end == input.size() ? VURO_FINISH : VURO_RUN;
        const size_t out_end =
            my_min(r.out.size(), out_len + my_min(step(s.out_max), r.out.size()));
        const size_t in_before = in_pos;
        size_t out_pos = out_len;
        r.ret = node.code(node.coder, nullptr, input.data(), &in_pos, in_end, r.out.data(),
                          &out_pos, out_end, action);
        const bool progress = in_pos != in_before || out_pos != out_len;
        out_len = out_pos;
        if (r.ret != VURO_OK) break;
        idle = progress ? 0 : idle + 1;
        if (idle > 64 && action == VURO_FINISH) {
            ADD_FAILURE() << "the chain stopped making progress (split " << s.name << ")";
            break;
        }
    }
    r.out.resize(out_len);
    return r;
}

} // namespace filters_test
