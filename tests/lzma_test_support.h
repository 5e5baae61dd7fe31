// Helpers for the LZMA and LZMA2 decoder tests: file and fixture access, raw decoding with
// arbitrary splits of input and output, and a small symbol-level LZMA writer that emits exactly
// the literals, matches and markers a test asks for (written from the format's definition so
// that hand-made streams can reach the decoder's corner cases).
#pragma once

#include "test_support.h"
#include "vuro.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using vuro_test::bytes;
using vuro_test::read_fixture;

inline vuro_options_lzma lzma_opts(uint32_t dict_size, uint32_t lc = 3, uint32_t lp = 0,
                                   uint32_t pb = 2) {
    vuro_options_lzma o;
    std::memset(&o, 0, sizeof(o));
    o.dict_size = dict_size;
    o.lc = lc;
    o.lp = lp;
    o.pb = pb;
    return o;
}

struct decode_result {
    vuro_ret ret = VURO_OK;
    bytes out;
    size_t in_used = 0;
};

// Decodes with vuro_raw_decoder and vuro_code, offering at most max_in input and max_out output
// bytes per call (0 = everything); with a seed, each call offers a random amount up to those
// maxima. Stops at the first result other than VURO_OK, or when no progress is made.
inline decode_result raw_decode(vuro_vli filter_id, const vuro_options_lzma &opt, const bytes &in,
                                size_t max_in = 0, size_t max_out = 0, uint32_t seed = 0,
                                size_t out_cap = 1 << 24) {
    vuro_filter filters[2] = {{filter_id, const_cast<vuro_options_lzma *>(&opt)},
                              {VURO_VLI_UNKNOWN, nullptr}};
    vuro_stream strm = VURO_STREAM_INIT;
    decode_result r;
    r.ret = vuro_raw_decoder(&strm, filters);
    if (r.ret != VURO_OK) return r;
    std::mt19937 rng(seed);
    auto pick = [&](size_t max, size_t left) {
        size_t n = max == 0 ? left : std::min(max, left);
        if (seed != 0 && n > 1) n = std::uniform_int_distribution<size_t>(1, n)(rng);
        return n;
    };
    r.out.resize(out_cap);
    size_t in_pos = 0, out_pos = 0;
    int idle = 0;
    for (;;) {
        const size_t n_in = pick(max_in, in.size() - in_pos);
        const size_t n_out = pick(max_out, out_cap - out_pos);
        strm.next_in = in.data() + in_pos;
        strm.avail_in = n_in;
        strm.next_out = r.out.data() + out_pos;
        strm.avail_out = n_out;
        // FINISH only once all input is in, so that later calls may offer other amounts.
        const vuro_action action = in_pos == in.size() ? VURO_FINISH : VURO_RUN;
        r.ret = vuro_code(&strm, action);
        const size_t used_in = n_in - strm.avail_in;
        const size_t used_out = n_out - strm.avail_out;
        in_pos += used_in;
        out_pos += used_out;
        if (r.ret != VURO_OK) break;
        if (used_in == 0 && used_out == 0) {
            // Random splits may offer nothing; give up only after real stalls.
            if (++idle > 64 || (in_pos == in.size() && n_out != 0 && seed == 0) ||
                out_pos == out_cap)
                break;
        } else {
            idle = 0;
        }
    }
    r.out.resize(out_pos);
    r.in_used = in_pos;
    vuro_end(&strm);
    return r;
}

// ---- A symbol-level LZMA writer ---------------------------------------------------------------

class lzma_writer {
  public:
    explicit lzma_writer(uint32_t lc = 3, uint32_t lp = 0, uint32_t pb = 2,
                         const bytes &preset = {}) {
        history_ = preset;
        reset_state(lc, lp, pb);
    }

    // New model, state and distances (what an LZMA2 state reset does).
    void reset_state(uint32_t lc, uint32_t lp, uint32_t pb) {
        lc_ = lc;
        lp_ = lp;
        pb_ = pb;
        std::fill(std::begin(probs_), std::end(probs_), uint16_t(1024));
        state_ = 0;
        for (uint32_t &r : reps_)
            r = 0;
    }

    // Forgets the history (an LZMA2 dictionary reset); positions restart at 0.
    void reset_dictionary() { history_.clear(); }

    void literal(uint8_t byte) {
        const uint32_t ps = pos_state();
        bit(prob(IS_MATCH + state_ * 16 + ps), 0);
        const uint32_t prev = history_.empty() ? 0 : history_.back();
        const uint32_t coder =
            ((uint32_t(history_.size()) & ((1u << lp_) - 1)) << lc_) + (prev >> (8 - lc_));
        uint16_t *lit = &probs_[LITERAL + coder * 0x300];
        uint32_t symbol = 1;
        if (state_ < 7) {
            for (int i = 7; i >= 0; --i) {
                const uint32_t b = (byte >> i) & 1;
                bit(lit[symbol], b);
                symbol = symbol * 2 + b;
            }
        } else {
            uint32_t match_byte = at(reps_[0]);
            uint32_t offset = 0x100;
            for (int i = 7; i >= 0; --i) {
                const uint32_t b = (byte >> i) & 1;
                match_byte <<= 1;
                const uint32_t match_bit = match_byte & offset;
                bit(lit[offset + match_bit + symbol], b);
                symbol = symbol * 2 + b;
                offset &= b ? match_bit : ~match_bit;
            }
        }
        state_ = state_ < 4 ? 0 : (state_ < 10 ? state_ - 3 : state_ - 6);
        history_.push_back(byte);
        plain_.push_back(byte);
    }

    void literals(const std::string &s) {
        for (char ch : s)
            literal(uint8_t(ch));
    }

    // A new match at zero-based distance dist; with `emit` false only the bits are written (an
    // invalid match for error tests).
    void match(uint32_t dist, uint32_t len, bool emit = true) {
        const uint32_t ps = pos_state();
        bit(prob(IS_MATCH + state_ * 16 + ps), 1);
        bit(prob(IS_REP + state_), 0);
        state_ = state_ < 7 ? 7 : 10;
        reps_[3] = reps_[2];
        reps_[2] = reps_[1];
        reps_[1] = reps_[0];
        reps_[0] = dist;
        length(MATCH_LEN, len, ps);
        distance(dist, len);
        if (emit) copy(dist, len);
    }

    void end_marker() { match(UINT32_MAX, 2, false); }

    // A repeated match with rep number idx (0 to 3); idx 0 with len 1 is the one-byte repeat.
    void rep(uint32_t idx, uint32_t len, bool emit = true) {
        const uint32_t ps = pos_state();
        bit(prob(IS_MATCH + state_ * 16 + ps), 1);
        bit(prob(IS_REP + state_), 1);
        if (idx == 0) {
            bit(prob(IS_REP0 + state_), 0);
            bit(prob(IS_REP0_LONG + state_ * 16 + ps), len == 1 ? 0 : 1);
            if (len == 1) {
                state_ = state_ < 7 ? 9 : 11;
                if (emit) copy(reps_[0], 1);
                return;
            }
        } else {
            bit(prob(IS_REP0 + state_), 1);
            const uint32_t dist = reps_[idx];
            if (idx == 1) {
                bit(prob(IS_REP1 + state_), 0);
            } else {
                bit(prob(IS_REP1 + state_), 1);
                bit(prob(IS_REP2 + state_), idx == 2 ? 0 : 1);
                if (idx == 3) reps_[3] = reps_[2];
                reps_[2] = reps_[1];
            }
            reps_[1] = reps_[0];
            reps_[0] = dist;
        }
        state_ = state_ < 7 ? 8 : 11;
        length(REP_LEN, len, ps);
        if (emit) copy(reps_[0], len);
    }

    // Finishes the range coder and returns its bytes; the model stays for a next LZMA2 chunk.
    bytes finish() {
        for (int i = 0; i < 5; ++i)
            shift_low();
        bytes r = std::move(out_);
        out_.clear();
        low_ = 0;
        range_ = UINT32_MAX;
        cache_ = 0;
        cache_size_ = 1;
        return r;
    }

    // Uncompressed bytes produced so far (since the last take_plain).
    bytes take_plain() {
        bytes r = std::move(plain_);
        plain_.clear();
        return r;
    }
    const bytes &plain() const { return plain_; }

  private:
    static constexpr uint32_t LITERAL = 0;
    static constexpr uint32_t IS_MATCH = LITERAL + 16 * 0x300;
    static constexpr uint32_t IS_REP = IS_MATCH + 12 * 16;
    static constexpr uint32_t IS_REP0 = IS_REP + 12;
    static constexpr uint32_t IS_REP1 = IS_REP0 + 12;
    static constexpr uint32_t IS_REP2 = IS_REP1 + 12;
    static constexpr uint32_t IS_REP0_LONG = IS_REP2 + 12;
    static constexpr uint32_t DIST_SLOT = IS_REP0_LONG + 12 * 16;
    static constexpr uint32_t DIST_SPECIAL = DIST_SLOT + 4 * 64;
    static constexpr uint32_t DIST_ALIGN = DIST_SPECIAL + 114;
    static constexpr uint32_t LEN_SIZE = 2 + 16 * 8 + 16 * 8 + 256;
    static constexpr uint32_t MATCH_LEN = DIST_ALIGN + 16;
    static constexpr uint32_t REP_LEN = MATCH_LEN + LEN_SIZE;
    static constexpr uint32_t TOTAL = REP_LEN + LEN_SIZE;

    uint16_t &prob(uint32_t i) { return probs_[i]; }
    uint32_t pos_state() const { return uint32_t(history_.size()) & ((1u << pb_) - 1); }
    // Bytes outside the history (only reachable after a deliberately invalid match) read as 0.
    uint8_t at(uint32_t dist) const {
        return dist < history_.size() ? history_[history_.size() - 1 - dist] : 0;
    }

    void copy(uint32_t dist, uint32_t len) {
        for (uint32_t i = 0; i < len; ++i) {
            const uint8_t b = at(dist);
            history_.push_back(b);
            plain_.push_back(b);
        }
    }

    void shift_low() {
        if (uint32_t(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            const uint8_t carry = uint8_t(low_ >> 32);
            uint8_t temp = cache_;
            do {
                out_.push_back(uint8_t(temp + carry));
                temp = 0xFF;
            } while (--cache_size_ != 0);
            cache_ = uint8_t(low_ >> 24);
        }
        ++cache_size_;
        low_ = (low_ & 0x00FFFFFF) << 8;
    }

    void normalize() {
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }

    void bit(uint16_t &p, uint32_t b) {
        const uint32_t bound = (range_ >> 11) * p;
        if (b == 0) {
            range_ = bound;
            p = uint16_t(p + ((2048 - p) >> 5));
        } else {
            low_ += bound;
            range_ -= bound;
            p = uint16_t(p - (p >> 5));
        }
        normalize();
    }

    void direct(uint32_t value, uint32_t n) {
        while (n-- != 0) {
            range_ >>= 1;
            if ((value >> n) & 1) low_ += range_;
            normalize();
        }
    }

    void tree(uint32_t base, uint32_t n, uint32_t value) {
        uint32_t m = 1;
        for (uint32_t i = n; i-- != 0;) {
            const uint32_t b = (value >> i) & 1;
            bit(probs_[base + m], b);
            m = m * 2 + b;
        }
    }

    void reverse_tree(uint32_t base, uint32_t n, uint32_t value) {
        uint32_t m = 1;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t b = (value >> i) & 1;
            bit(probs_[base + m], b);
            m = m * 2 + b;
        }
    }

    void length(uint32_t base, uint32_t len, uint32_t ps) {
        len -= 2;
        if (len < 8) {
            bit(probs_[base], 0);
            tree(base + 2 + ps * 8 - 1, 3, len);
        } else if (len < 16) {
            bit(probs_[base], 1);
            bit(probs_[base + 1], 0);
            tree(base + 2 + 128 + ps * 8 - 1, 3, len - 8);
        } else {
            bit(probs_[base], 1);
            bit(probs_[base + 1], 1);
            tree(base + 2 + 256 - 1, 8, len - 16);
        }
    }

    void distance(uint32_t dist, uint32_t len) {
        const uint32_t ds = len - 2 < 4 ? len - 2 : 3;
        uint32_t slot;
        if (dist < 4) {
            slot = dist;
        } else {
            const uint32_t n = 31 - uint32_t(__builtin_clz(dist));
            slot = 2 * n + ((dist >> (n - 1)) & 1);
        }
        tree(DIST_SLOT + ds * 64 - 1, 6, slot);
        if (slot < 4) return;
        const uint32_t footer = (slot >> 1) - 1;
        const uint32_t base = (2 | (slot & 1)) << footer;
        const uint32_t reduced = dist - base;
        if (slot < 14) {
            reverse_tree(DIST_SPECIAL + base - slot - 1, footer, reduced);
        } else {
            direct(reduced >> 4, footer - 4);
            reverse_tree(DIST_ALIGN - 1, 4, reduced & 15);
        }
    }

    uint16_t probs_[TOTAL];
    uint32_t lc_ = 3, lp_ = 0, pb_ = 2;
    uint32_t state_ = 0;
    uint32_t reps_[4] = {0, 0, 0, 0};
    bytes history_;
    bytes plain_;
    bytes out_;
    uint64_t low_ = 0;
    uint32_t range_ = UINT32_MAX;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
};

// Fills a writer with a pseudo-random mix of every symbol kind over a small alphabet, so that
// matches are long, distances span the whole history and repeats of all four kinds occur.
inline void write_random_symbols(lzma_writer &w, size_t plain_size, uint32_t seed,
                                 uint32_t max_dist, size_t history_start = 0) {
    std::mt19937 rng(seed);
    bool have_match = false;
    while (w.plain().size() < plain_size) {
        const size_t hist = history_start + w.plain().size();
        const uint32_t kind = rng() % 16;
        if (hist < 2 || kind < 6) {
            w.literal(uint8_t('a' + rng() % 4));
            continue;
        }
        const uint32_t len = kind < 12 ? 2 + rng() % 16 : 2 + rng() % 272;
        if (kind < 13 || !have_match) {
            const uint32_t limit = uint32_t(std::min<size_t>(hist, max_dist));
            const uint32_t dist =
                rng() % 3 == 0 ? rng() % std::min<uint32_t>(limit, 20) : rng() % limit;
            w.match(dist, len);
            have_match = true;
        } else if (kind == 15) {
            w.rep(0, 1);
        } else {
            w.rep(rng() % 4, len);
        }
    }
}
