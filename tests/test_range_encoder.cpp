// The range encoder and the bit prices: streams decode back with an independent small decoder,
// output does not depend on how the output buffer is split, the limit simulation agrees with
// real emission, and prices follow the coding walks.
#include "lzma/price.h"
#include "lzma/range_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// The decoder side of the arithmetic, written from the coding rules.
struct test_decoder {
    const std::vector<uint8_t> &in;
    size_t pos = 0;
    uint32_t range = UINT32_MAX;
    uint32_t code = 0;
    bool ok = true;

    explicit test_decoder(const std::vector<uint8_t> &bytes) : in(bytes) {
        ok = in.size() >= 5 && in[0] == 0;
        for (pos = 1; pos < 5 && pos < in.size(); ++pos)
            code = (code << 8) | in[pos];
    }
    void normalize() {
        if (range < RC_TOP_VALUE) {
            range <<= 8;
            code = (code << 8) | (pos < in.size() ? in[pos] : 0);
            ok &= pos < in.size();
            ++pos;
        }
    }
    uint32_t bit(probability *p) {
        normalize();
        const uint32_t bound = (range >> RC_BIT_MODEL_TOTAL_BITS) * *p;
        if (code < bound) {
            range = bound;
            *p = probability(*p + ((RC_BIT_MODEL_TOTAL - *p) >> RC_MOVE_BITS));
            return 0;
        }
        code -= bound;
        range -= bound;
        *p = probability(*p - (*p >> RC_MOVE_BITS));
        return 1;
    }
    uint32_t direct() {
        normalize();
        range >>= 1;
        if (code >= range) {
            code -= range;
            return 1;
        }
        return 0;
    }
};

// One symbol of a random script: a modelled bit, a tree, a reverse tree or direct bits.
struct script_step {
    int kind; // 0 bit, 1 tree, 2 reverse tree, 3 direct
    uint32_t cell;
    uint32_t bits;
    uint32_t value;
};

constexpr uint32_t MODEL_CELLS = 64;
constexpr uint32_t TREE_BITS = 6;

std::vector<script_step> make_script(uint32_t seed, size_t steps) {
    std::mt19937 rng(seed);
    std::vector<script_step> s;
    for (size_t i = 0; i < steps; ++i) {
        script_step st{};
        st.kind = int(rng() % 4);
        // Skewed values, so the probabilities drift far from one half and long runs of 0xFF
        // (and carries into them) occur.
        const bool skewed = (rng() % 8) != 0;
        switch (st.kind) {
        case 0:
            st.cell = rng() % 8;
            st.value = skewed ? (rng() % 16 == 0) : (rng() & 1);
            break;
        case 1:
        case 2:
            st.bits = 1 + rng() % TREE_BITS;
            st.value = skewed ? 0 : rng() & ((1u << st.bits) - 1);
            break;
        default:
            st.bits = 1 + rng() % 26;
            st.value = uint32_t(rng()) & ((1u << st.bits) - 1);
            break;
        }
        s.push_back(st);
    }
    return s;
}

// The model: 8 single-bit cells, then one tree region for forward and one for reverse trees.
struct model {
    probability cells[MODEL_CELLS * 3];
    model() { probs_reset(cells); }
    probability *bit_cell(uint32_t i) { return &cells[i]; }
    probability *tree() { return &cells[MODEL_CELLS]; }
    probability *reverse_tree() { return &cells[2 * MODEL_CELLS]; }
};

void queue_step(range_encoder *rc, model &m, const script_step &st) {
    switch (st.kind) {
    case 0:
        rce_bit(rc, m.bit_cell(st.cell), st.value);
        break;
    case 1:
        rce_tree(rc, m.tree(), st.bits, st.value);
        break;
    case 2:
        rce_tree_reverse(rc, m.reverse_tree(), st.bits, st.value);
        break;
    default:
        rce_direct(rc, st.value, st.bits);
        break;
    }
}

// Emits into out with at most chunk bytes of room per call. by_symbol uses the encoder's
// per-symbol emitter, which is only valid while no flush is queued.
void emit_all(range_encoder *rc, std::vector<uint8_t> &out, size_t chunk, bool by_symbol = false) {
    while (true) {
        const size_t start = out.size();
        out.resize(start + chunk);
        size_t out_pos = start;
        const bool full = by_symbol ? rce_emit_symbol(rc, out.data(), &out_pos, out.size())
                                    : rce_emit(rc, out.data(), &out_pos, out.size());
        out.resize(out_pos);
        if (!full) return;
        ASSERT_EQ(out_pos, start + chunk);
    }
}

// carries counts the moments a carry was pending into held-back 0xFF bytes.
std::vector<uint8_t> encode_script(const std::vector<script_step> &script, size_t chunk,
                                   size_t *carries = nullptr, bool by_symbol = false) {
    model m;
    range_encoder rc;
    rce_reset(&rc);
    std::vector<uint8_t> out;
    for (const script_step &st : script) {
        queue_step(&rc, m, st);
        emit_all(&rc, out, chunk, by_symbol);
        if (carries != nullptr && (rc.low >> 32) != 0 && rc.cache_size > 1) ++*carries;
        EXPECT_EQ(rc.queued, 0u);
        EXPECT_EQ(rc.bytes_out, out.size());
    }
    rce_flush(&rc);
    emit_all(&rc, out, chunk);
    // A completed flush resets the encoder for the next stream.
    EXPECT_EQ(rc.bytes_out, 0u);
    EXPECT_EQ(rc.range, UINT32_MAX);
    EXPECT_EQ(rc.cache_size, 1u);
    return out;
}

void decode_script(const std::vector<script_step> &script, const std::vector<uint8_t> &bytes) {
    model m;
    test_decoder d(bytes);
    ASSERT_TRUE(d.ok);
    for (size_t i = 0; i < script.size(); ++i) {
        const script_step &st = script[i];
        uint32_t got = 0;
        switch (st.kind) {
        case 0:
            got = d.bit(m.bit_cell(st.cell));
            break;
        case 1: {
            uint32_t index = 1;
            for (uint32_t b = 0; b < st.bits; ++b)
                index = (index << 1) | d.bit(&m.tree()[index]);
            got = index - (1u << st.bits);
            break;
        }
        case 2: {
            uint32_t index = 1;
            for (uint32_t b = 0; b < st.bits; ++b) {
                const uint32_t bit = d.bit(&m.reverse_tree()[index]);
                index = (index << 1) | bit;
                got |= bit << b;
            }
            break;
        }
        default:
            for (uint32_t b = 0; b < st.bits; ++b)
                got = (got << 1) | d.direct();
            break;
        }
        ASSERT_EQ(got, st.value) << "step " << i;
    }
    // The flush left every byte the decoder needs, and nothing after it.
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.pos, bytes.size());
}

TEST(RangeEncoder, EmptyStreamIsFiveZeroBytes) {
    range_encoder rc;
    rce_reset(&rc);
    rce_flush(&rc);
    std::vector<uint8_t> out;
    emit_all(&rc, out, 64);
    EXPECT_EQ(out, std::vector<uint8_t>(5, 0));
}

TEST(RangeEncoder, RandomScriptsDecodeBackForAnyOutputSplit) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::vector<script_step> script = make_script(seed, 20000);
        size_t carries = 0;
        const std::vector<uint8_t> whole = encode_script(script, 4096, &carries);
        ASSERT_GT(whole.size(), 5u);
        EXPECT_GT(carries, 0u);
        decode_script(script, whole);
        for (size_t chunk : {1u, 2u, 7u}) {
            const std::vector<uint8_t> split = encode_script(script, chunk);
            EXPECT_EQ(split, whole) << "chunk " << chunk;
        }
        for (size_t chunk : {1u, 7u, 4096u}) {
            const std::vector<uint8_t> by_symbol = encode_script(script, chunk, nullptr, true);
            EXPECT_EQ(by_symbol, whole) << "per-symbol emitter, chunk " << chunk;
        }
    }
}

// Two streams in a row from one encoder: the flush resets it, and each stream decodes alone.
TEST(RangeEncoder, FlushStartsAFreshStream) {
    const std::vector<script_step> a = make_script(7, 300);
    const std::vector<script_step> b = make_script(8, 300);
    model m;
    range_encoder rc;
    rce_reset(&rc);
    std::vector<uint8_t> out;
    for (const script_step &st : a) {
        queue_step(&rc, m, st);
        emit_all(&rc, out, 100);
    }
    rce_flush(&rc);
    emit_all(&rc, out, 100);
    const size_t split = out.size();
    model fresh;
    for (const script_step &st : b) {
        queue_step(&rc, fresh, st);
        emit_all(&rc, out, 100);
    }
    rce_flush(&rc);
    emit_all(&rc, out, 100);
    decode_script(a, std::vector<uint8_t>(out.begin(), out.begin() + split));
    decode_script(b, std::vector<uint8_t>(out.begin() + split, out.end()));
}

// Held-back bytes: cache followed by two 0xFF bytes that a carry may still change.
TEST(RangeEncoder, CarryIntoHeldBackBytes) {
    struct row {
        uint64_t low;
        std::vector<uint8_t> expect;
    };
    const row rows[] = {
        {0x100000000ull | 0x12345678u, {0x13, 0x00, 0x00}}, // carry
        {0x00AB0000u, {0x12, 0xFF, 0xFF}},                  // no carry, top byte below 0xFF
    };
    for (const row &r : rows) {
        for (size_t chunk : {1u, 16u}) {
            range_encoder rc;
            rce_reset(&rc);
            rc.low = r.low;
            rc.cache = 0x12;
            rc.cache_size = 3;
            std::vector<uint8_t> out;
            while (true) {
                const size_t start = out.size();
                out.resize(start + chunk);
                size_t pos = start;
                const bool full = rce_shift_low(&rc, out.data(), &pos, out.size());
                out.resize(pos);
                if (!full) break;
            }
            EXPECT_EQ(out, r.expect);
            EXPECT_EQ(rc.cache, uint8_t(r.low >> 24));
            EXPECT_EQ(rc.cache_size, 1u);
            EXPECT_EQ(rc.low, (r.low & 0x00FFFFFF) << 8);
        }
    }
    // Top byte 0xFF without carry: nothing can be written yet, one more byte is held back.
    range_encoder rc;
    rce_reset(&rc);
    rc.low = 0xFF123456u;
    rc.cache = 0x12;
    rc.cache_size = 1;
    uint8_t out[4];
    size_t pos = 0;
    EXPECT_FALSE(rce_shift_low(&rc, out, &pos, sizeof(out)));
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(rc.cache_size, 2u);
    EXPECT_EQ(rc.low, 0x12345600u);
}

// Bytes a flush right now would write in total, measured on a copy of encoder and model.
uint64_t bytes_if_flushed(const range_encoder &rc, const model &m, const model &m_orig) {
    model copy = m;
    range_encoder c = rc;
    for (uint32_t i = c.next_sym; i < c.queued; ++i)
        if (c.sym_kinds[i] <= SYM_BIT1)
            c.sym_probs[i] = copy.cells + (rc.sym_probs[i] - m_orig.cells);
    rce_flush(&c);
    std::vector<uint8_t> out;
    const uint64_t before = c.bytes_out;
    emit_all(&c, out, 4096);
    return before + out.size();
}

// The limit test must agree exactly with real emission and leave the model alone. The pending
// count covers what a flush still writes, except for one byte when the last symbol left a
// normalization due (the flush performs it first).
TEST(RangeEncoder, WouldExceedMatchesRealOutput) {
    const std::vector<script_step> script = make_script(11, 3000);
    model m;
    range_encoder rc;
    rce_reset(&rc);
    std::vector<uint8_t> out;
    for (const script_step &st : script) {
        queue_step(&rc, m, st);
        const model before = m;
        const uint64_t total = bytes_if_flushed(rc, m, m);
        EXPECT_FALSE(rce_would_exceed(&rc, total));
        EXPECT_TRUE(rce_would_exceed(&rc, total - 1));
        EXPECT_EQ(std::memcmp(before.cells, m.cells, sizeof(m.cells)), 0);
        emit_all(&rc, out, 4096);
        const uint64_t due = rc.range < RC_TOP_VALUE ? 1 : 0;
        EXPECT_LE(bytes_if_flushed(rc, m, m), rc.bytes_out + rce_pending(&rc) + due);
    }
}

// A discarded symbol leaves no trace: the stream equals one coded without it.
TEST(RangeEncoder, DiscardDropsTheQueuedSymbol) {
    const std::vector<script_step> script = make_script(5, 500);
    model m;
    range_encoder rc;
    rce_reset(&rc);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < script.size(); ++i) {
        if (i % 10 == 3) {
            // The model cells are only touched at emission, so discarding needs no undo.
            queue_step(&rc, m, script_step{1, 0, TREE_BITS, 0x2A});
            rce_discard(&rc);
            EXPECT_EQ(rc.queued, 0u);
        }
        queue_step(&rc, m, script[i]);
        emit_all(&rc, out, 4096);
    }
    rce_flush(&rc);
    emit_all(&rc, out, 4096);
    EXPECT_EQ(out, encode_script(script, 4096));
}

// ---- Prices ------------------------------------------------------------------------------------

TEST(Prices, BitPriceEdges) {
    EXPECT_EQ(bit_price(1024, 0), 16u);
    EXPECT_EQ(bit_price(1024, 1), 17u);
    EXPECT_EQ(bit_price(2047, 0), 1u);
    EXPECT_EQ(bit_price(2047, 1), 128u);
    EXPECT_EQ(bit_price(1, 1), 1u);
    EXPECT_EQ(bit_price(1, 0), 128u);
    EXPECT_EQ(direct_price(26), 26u * 16);
    // The table is -log2 of the probability in 1/16 bit, within rounding.
    for (uint32_t k = 0; k < PRICE_TABLE_SIZE; ++k) {
        const double ideal = -16.0 * std::log2((16.0 * k + 8) / 2048);
        EXPECT_NEAR(price_table[k], ideal, 1.0) << k;
    }
}

// Tree prices are the sums of bit prices along exactly the walks the encoder codes.
TEST(Prices, TreePricesFollowTheCodingWalks) {
    std::mt19937 rng(3);
    probability cells[1 << 9];
    for (probability &p : cells)
        p = probability(1 + rng() % 2046);
    for (uint32_t n : {1u, 3u, 4u, 6u, 8u}) {
        for (uint32_t sym = 0; sym < (1u << n); ++sym) {
            for (int reverse = 0; reverse < 2; ++reverse) {
                range_encoder rc;
                rce_reset(&rc);
                if (reverse)
                    rce_tree_reverse(&rc, cells, n, sym);
                else
                    rce_tree(&rc, cells, n, sym);
                ASSERT_EQ(rc.queued, n);
                uint32_t sum = 0;
                for (uint32_t i = 0; i < rc.queued; ++i)
                    sum += bit_price(*rc.sym_probs[i], rc.sym_kinds[i]);
                const uint32_t price =
                    reverse ? tree_reverse_price(cells, n, sym) : tree_price(cells, n, sym);
                ASSERT_EQ(price, sum) << "n " << n << " sym " << sym << " reverse " << reverse;
            }
        }
    }
}

} // namespace
