// The LZMA encoder and its parsers: round trips through the raw decoder for every match finder
// and mode, decisions of the parsers checked against the data, independence of buffer splits,
// output limits, option errors and memory estimates.
#include "core/filter_coders.h"
#include "lz/lz_encoder.h"
#include "lzma/lzma_encoder.h"
#include "lzma/lzma_encoder_private.h"
#include "test_support.h"
#include "vuro.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vuro_test;

// The capacity of a quarter more than the input plus 1024 bytes leaves room for data that does not
// compress and for an empty input: 5000 random bytes get 5000 + 1250 + 1024 = 7274. The lzma_chain
// temporary lives until the return statement is done, so its filters stay valid during the call.
bytes encode_once(const vuro_options_lzma &opt, const bytes &in, vuro_vli id = VURO_FILTER_LZMA1) {
    return raw_buffer_encode(lzma_chain(opt, id).filters, in, in.size() + in.size() / 4 + 1024);
}

// Encodes through a stream handle, handing over at most in_step input and out_step output
// bytes per call, with VURO_RUN until the input is used up and VURO_FINISH after.
bytes encode_split(const vuro_options_lzma &opt, const bytes &in, size_t in_step, size_t out_step,
                   vuro_vli id = VURO_FILTER_LZMA1) {
    lzma_chain c(opt, id);
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_raw_encoder(&strm, c.filters), VURO_OK);
    bytes out;
    uint8_t buf[4096];
    size_t in_pos = 0;
    // The bound ends the loop even if the coder keeps returning VURO_OK without progress; the
    // output is then incomplete and differs from what the caller compares it with.
    for (int guard = 0; guard < 100000000; ++guard) {
        const size_t in_n = std::min(in_step, in.size() - in_pos);
        strm.next_in = in.data() + in_pos;
        strm.avail_in = in_n;
        strm.next_out = buf;
        strm.avail_out = std::min(out_step, sizeof(buf));
        // The action turns to VURO_FINISH with the chunk that reaches the end of the input, and
        // stays there: if the coder takes only part of that chunk, the rest is still no longer
        // than in_step and is offered whole again. An empty input finishes from the first call.
        const vuro_action action = in_pos + in_n == in.size() ? VURO_FINISH : VURO_RUN;
        const vuro_ret ret = vuro_code(&strm, action);
        // avail_in now holds what the coder left unread, so in_pos moves only over consumed bytes
        // and the rest is handed over again in the next round.
        in_pos += in_n - strm.avail_in;
        // This has to come before the checks of ret, because the call that returns VURO_STREAM_END
        // can also have written the last bytes.
        out.insert(out.end(), buf, strm.next_out);
        if (ret == VURO_STREAM_END) break;
        if (ret != VURO_OK) {
            ADD_FAILURE() << "vuro_code gave " << ret;
            break;
        }
    }
    vuro_end(&strm);
    return out;
}

// Raw LZMA data has no header, so opt must carry the same lc, lp, pb and preset dictionary that
// the encoder used.
bytes decode(const vuro_options_lzma &opt, const bytes &compressed, size_t expected_size,
             vuro_vli id = VURO_FILTER_LZMA1) {
    return raw_buffer_decode(lzma_chain(opt, id).filters, compressed, expected_size);
}

struct named_input {
    const char *name;
    bytes data;
};

// The list is built on the first call and shared by reference afterwards, so tests must not depend
// on changing it. Several inputs are longer than the smallest dictionary of 4096 bytes, so old
// data drops out of reach while they are encoded.
const std::vector<named_input> &small_inputs() {
    static const std::vector<named_input> inputs = [] {
        bytes mixed = read_fixture("text64k", 3000);
        const bytes code = read_fixture("x86-64k", 3000);
        mixed.insert(mixed.end(), 700, 0);
        mixed.insert(mixed.end(), code.begin(), code.end());
        mixed.insert(mixed.end(), mixed.begin(), mixed.begin() + 2000);
        return std::vector<named_input>{
            {"text", read_fixture("text64k", 12000)},
            {"x86", read_fixture("x86-64k", 12000)},
            {"random", random_bytes(5000, 1)},
            {"zeros", bytes(9000, 0)},
            {"mixed", mixed},
            {"empty", bytes{}},
            {"one byte", bytes{0x7F}},
            {"two bytes", bytes{0xFF, 0xFF}},
        };
    }();
    return inputs;
}

// ---- Round trips -------------------------------------------------------------------------------

struct matrix_case {
    vuro_match_finder mf;
    vuro_mode mode;
};

// Builds the readable part of each test's name, such as "bt4_normal". GoogleTest wants these names
// unique and made of letters, digits and underscores. A finder absent from the table would give
// just "_fast" or "_normal", so a new finder needs a row here as well as in the instantiation.
std::string matrix_name(const ::testing::TestParamInfo<matrix_case> &info) {
    static const std::pair<vuro_match_finder, const char *> names[] = {{VURO_MF_HC3, "hc3"},
                                                                       {VURO_MF_HC4, "hc4"},
                                                                       {VURO_MF_BT2, "bt2"},
                                                                       {VURO_MF_BT3, "bt3"},
                                                                       {VURO_MF_BT4, "bt4"}};
    std::string name;
    for (const auto &[mf, text] : names)
        if (mf == info.param.mf) name = text;
    return name + (info.param.mode == VURO_MODE_FAST ? "_fast" : "_normal");
}

// Each TEST_P on this class runs once per finder and mode pair listed in the instantiation below,
// which makes ten runs.
class LzmaMatrix : public ::testing::TestWithParam<matrix_case> {};

// Settings spread over the ranges: context bits, nice lengths from below the finder's minimum
// to the longest, shallow and deep searches, the smallest dictionary and bigger ones.
struct setting {
    uint32_t dict, nice, depth, lc, lp, pb;
};
// Every row keeps lc + lp at 4 or less and nice between 2 and 273, since values beyond those are
// refused, as InvalidOptionsAreRefused checks. A row outside these limits would fail when the
// encoder is set up, not in the round trip.
constexpr setting settings[] = {
    {4096, 2, 1, 3, 0, 2},  {1 << 16, 273, 0, 0, 4, 4}, {1 << 20, 16, 100, 4, 0, 0},
    {8192, 64, 4, 1, 3, 1}, {1 << 14, 5, 0, 2, 2, 3},
};

TEST_P(LzmaMatrix, RoundTripsThroughTheDecoder) {
    for (const setting &s : settings) {
        const vuro_options_lzma opt =
            lzma_options(s.dict, GetParam().mode, GetParam().mf, s.nice, s.depth, s.lc, s.lp, s.pb);
        for (const named_input &input : small_inputs()) {
            SCOPED_TRACE(std::string(input.name) + " dict " + std::to_string(s.dict) + " nice " +
                         std::to_string(s.nice) + " depth " + std::to_string(s.depth) + " lc " +
                         std::to_string(s.lc) + " lp " + std::to_string(s.lp) + " pb " +
                         std::to_string(s.pb));
            const bytes compressed = encode_once(opt, input.data);
            EXPECT_TRUE(decode(opt, compressed, input.data.size()) == input.data);
        }
    }
}

TEST_P(LzmaMatrix, PresetDictionaryIsHistory) {
    // A length that is not a multiple of 16: the decoder counts the dictionary in its
    // positions, the encoder does not.
    const bytes dict = read_fixture("text64k", 6003);
    // The 4000 bytes are copied from offset 1000 of a 6003-byte dictionary, so their source lies a
    // constant 5003 bytes back, well inside the 64 KiB window. With matches of at most 273 bytes,
    // 15 of them can cover everything.
    const bytes data(dict.begin() + 1000, dict.begin() + 5000);
    vuro_options_lzma opt = lzma_options(1 << 16, GetParam().mode, GetParam().mf, 64, 0, 2, 1, 2);
    // Encoded before the dictionary is set, as the baseline for the size comparison at the end.
    const bytes plain = encode_once(opt, data);
    opt.preset_dict = dict.data();
    opt.preset_dict_size = uint32_t(dict.size());
    const bytes with_dict = encode_once(opt, data);
    EXPECT_TRUE(decode(opt, with_dict, data.size()) == data);
    // The data is a copy of part of the dictionary: it becomes a few long matches.
    EXPECT_LT(with_dict.size(), plain.size() / 4);
}

INSTANTIATE_TEST_SUITE_P(AllFinders, LzmaMatrix,
                         ::testing::Values(matrix_case{VURO_MF_HC3, VURO_MODE_FAST},
                                           matrix_case{VURO_MF_HC4, VURO_MODE_FAST},
                                           matrix_case{VURO_MF_BT2, VURO_MODE_FAST},
                                           matrix_case{VURO_MF_BT3, VURO_MODE_FAST},
                                           matrix_case{VURO_MF_BT4, VURO_MODE_FAST},
                                           matrix_case{VURO_MF_HC3, VURO_MODE_NORMAL},
                                           matrix_case{VURO_MF_HC4, VURO_MODE_NORMAL},
                                           matrix_case{VURO_MF_BT2, VURO_MODE_NORMAL},
                                           matrix_case{VURO_MF_BT3, VURO_MODE_NORMAL},
                                           matrix_case{VURO_MF_BT4, VURO_MODE_NORMAL}),
                         matrix_name);

// A window move happens only after about a dictionary and a half of input: this needs more than
// the matrix's small inputs.
TEST(LzmaEncoder, RoundTripsAcrossWindowMoves) {
    bytes data = read_fixture("text64k");
    const bytes code = read_fixture("x86-64k");
    data.insert(data.end(), code.begin(), code.end());
    for (int i = 0; i < 12; ++i)
        data.insert(data.end(), data.begin() + i * 9000, data.begin() + i * 9000 + 50000);
    for (vuro_mode mode : {VURO_MODE_FAST, VURO_MODE_NORMAL}) {
        // The small dictionary makes window moves frequent: one and a half times 4096 is only 6144
        // bytes of input.
        const vuro_options_lzma opt = lzma_options(4096, mode, VURO_MF_BT4, 32, 8);
        SCOPED_TRACE(mode);
        EXPECT_TRUE(decode(opt, encode_once(opt, data), data.size()) == data);
    }
}

// ---- Buffer splits -----------------------------------------------------------------------------

TEST(LzmaEncoder, OutputDoesNotDependOnBufferSplits) {
    bytes data = read_fixture("text64k", 20000);
    const bytes code = read_fixture("x86-64k", 6000);
    data.insert(data.end(), code.begin(), code.end());
    struct split {
        size_t in_step, out_step;
    };
    const split splits[] = {{1, 1}, {1, 4096}, {4096, 1}, {7, 3}, {5000, 333}};
    for (vuro_mode mode : {VURO_MODE_FAST, VURO_MODE_NORMAL}) {
        const vuro_options_lzma opt = lzma_options(1 << 16, mode, VURO_MF_HC4, 32, 0);
        // All splits must give this exact output, which holds only if the parser waits for enough
        // lookahead under VURO_RUN and does not decide from whatever bytes have arrived so far.
        const bytes reference = encode_once(opt, data);
        for (const split &s : splits) {
            SCOPED_TRACE(std::to_string(mode) + ": in " + std::to_string(s.in_step) + ", out " +
                         std::to_string(s.out_step));
            EXPECT_TRUE(encode_split(opt, data, s.in_step, s.out_step) == reference);
        }
    }
}

// ---- Parser decisions -------------------------------------------------------------------------

struct step {
    uint32_t back, len;
};

// A hooked encoder that asks the parser for its decisions and records them instead of coding
// them; the distances and the state follow each decision as the symbol coder would move them.
std::vector<step> *recorded_steps = nullptr;

// Takes the place of the symbol coder in the window's code hook. It writes no output, so only the
// window's state decides when it returns.
vuro_ret record_code(void *coder_ptr, match_window *mw, uint8_t *, size_t *, size_t) {
    lzma1_encoder *coder = static_cast<lzma1_encoder *>(coder_ptr);
    for (;;) {
        // At the scan limit more input is needed under VURO_RUN. When finishing, the loop goes on
        // until lookahead is 0, because the finder may have run ahead of the parser and those
        // bytes still need a decision.
        if (mw->scan_pos >= mw->scan_limit) {
            if (mw->flush_action == VURO_RUN) return VURO_OK;
            if (mw->lookahead == 0) return VURO_STREAM_END;
        }
        step s{BACK_LITERAL, 1};
        // The first byte has no history to match, so it is a literal without asking the parser.
        // The skip still enters it into the finder, so that later positions can match it.
        if (coder->coded_size == 0 && !coder->started) {
            mw->skip(mw, 1);
            coder->started = true;
        } else {
            if (coder->fast_mode)
                optimum_fast(coder, mw, &s.back, &s.len);
            else
                optimum_normal(coder, mw, &s.back, &s.len, uint32_t(coder->coded_size));
            // The parser may have run the finder past the bytes it decided on. Subtracting s.len
            // leaves the count of bytes already searched but not yet decided: with 2 looked at and
            // a literal chosen, 1 remains for the next call.
            mw->lookahead -= s.len;
        }
        if (s.back == BACK_LITERAL) {
            coder->state = state_after_literal(coder->state);
        } else if (s.back < REPS) {
            // The distance is saved first because the shift overwrites its slot. Choosing index 2
            // turns {a, b, c, d} into {c, a, b, d}; index 0 leaves the order alone.
            const uint32_t dist = coder->reps[s.back];
            for (uint32_t i = s.back; i > 0; --i)
                coder->reps[i] = coder->reps[i - 1];
            coder->reps[0] = dist;
            // A repeat of length 1 is LZMA's short repeat, which has its own state transition.
            // Mixing the two up would give the parser wrong prices or choices for the symbols that
            // follow.
            coder->state = s.len == 1 ? state_after_short_rep(coder->state)
                                      : state_after_long_rep(coder->state);
        } else {
            // A new match drops the oldest distance. The copy runs from the top down so that no
            // entry is overwritten before it has moved on.
            for (uint32_t i = REPS - 1; i > 0; --i)
                coder->reps[i] = coder->reps[i - 1];
            coder->reps[0] = s.back - REPS;
            coder->state = state_after_match(coder->state);
        }
        // This total is the position passed to optimum_normal, and being above 0 it also ends the
        // special case for the first byte.
        coder->coded_size += s.len;
        recorded_steps->push_back(s);
    }
}

// The encoder state comes from the real lzma1_encoder_create, so the parser runs with its usual
// settings and tables, and only the code hook is replaced.
vuro_ret record_hook_init(lz_hooks *hooks, const vuro_allocator *allocator, vuro_vli id,
                          const void *options, lz_window_options *window_options) {
    hooks->code = record_code;
    hooks->end = nullptr;
    hooks->options_update = nullptr;
    hooks->set_out_limit = nullptr;
    return lzma1_encoder_create(&hooks->coder, allocator, id,
                                static_cast<const vuro_options_lzma *>(options), window_options);
}

vuro_ret record_init(coder_node *node, const vuro_allocator *allocator,
                     const chain_entry *entries) {
    return lz_encoder_init(node, allocator, entries, record_hook_init);
}

// Returns the parser's decisions for data. recorded_steps points at the local vector only while
// the chain runs and is cleared before the return, so record_code must not be run outside this
// function, nor two parses at once.
std::vector<step> parse(const vuro_options_lzma &opt, const bytes &data) {
    std::vector<step> steps;
    recorded_steps = &steps;
    vuro_options_lzma options = opt;
    const chain_entry entries[] = {{VURO_FILTER_LZMA1, record_init, &options},
                                   {VURO_VLI_UNKNOWN, nullptr, nullptr}};
    coder_node node = CODER_NODE_INIT;
    EXPECT_EQ(chain_init_next(&node, nullptr, entries), VURO_OK);
    // One byte is enough since record_code writes nothing. The whole input goes in with
    // VURO_FINISH, so a single call has to reach VURO_STREAM_END.
    uint8_t out[1];
    size_t in_pos = 0;
    size_t out_pos = 0;
    EXPECT_EQ(node.code(node.coder, nullptr, data.data(), &in_pos, data.size(), out, &out_pos,
                        sizeof(out), VURO_FINISH),
              VURO_STREAM_END);
    node_end(&node, nullptr);
    recorded_steps = nullptr;
    return steps;
}

// Rebuilds the data from the decisions, checking that every match and repeat is real.
bytes replay(const std::vector<step> &steps, const bytes &data) {
    // Literals carry no value in a step, so their bytes are taken from data at the current output
    // position. An impossible copy stops the loop and leaves the result short, which makes the
    // caller's comparison fail.
    bytes out;
    uint32_t reps[REPS] = {0, 0, 0, 0};
    for (const step &s : steps) {
        if (s.back == BACK_LITERAL) {
            if (out.size() >= data.size()) break;
            out.push_back(data[out.size()]);
            continue;
        }
        uint32_t dist;
        if (s.back < REPS) {
            dist = reps[s.back];
            for (uint32_t i = s.back; i > 0; --i)
                reps[i] = reps[i - 1];
        } else {
            dist = s.back - REPS;
            for (uint32_t i = REPS - 1; i > 0; --i)
                reps[i] = reps[i - 1];
        }
        reps[0] = dist;
        // dist is zero-based, so out.size() - 1 reaches the very first byte and out.size() is
        // already one too far.
        if (dist >= out.size() || s.len > MATCH_LEN_MAX) break;
        // Copying byte by byte lets a match read what it has just written: after a single 'x',
        // distance 0 with length 273 adds 273 more.
        for (uint32_t i = 0; i < s.len; ++i)
            out.push_back(out[out.size() - dist - 1]);
    }
    return out;
}

// Checks the parser with no range coding or decoder involved, so a failure here points at the
// decisions and not at how they are coded.
TEST_P(LzmaMatrix, ParserStepsDescribeTheData) {
    for (const setting &s : settings) {
        const vuro_options_lzma opt =
            lzma_options(s.dict, GetParam().mode, GetParam().mf, s.nice, s.depth, s.lc, s.lp, s.pb);
        for (const named_input &input : small_inputs()) {
            SCOPED_TRACE(std::string(input.name) + " nice " + std::to_string(s.nice));
            const std::vector<step> steps = parse(opt, input.data);
            EXPECT_TRUE(replay(steps, input.data) == input.data);
        }
    }
}

TEST(LzmaParsers, LongRunBecomesLiteralAndLongestRepeats) {
    const bytes run(2000, 'x');
    for (vuro_mode mode : {VURO_MODE_FAST, VURO_MODE_NORMAL}) {
        SCOPED_TRACE(mode);
        // The 2000 bytes should become one literal, seven repeats of 273 (1911 bytes) and a last
        // one of 88.
        const std::vector<step> steps = parse(lzma_options(1 << 16, mode, VURO_MF_BT4, 32, 0), run);
        ASSERT_GE(steps.size(), 2u);
        EXPECT_EQ(steps[0].back, BACK_LITERAL);
        size_t covered = 1;
        for (size_t i = 1; i < steps.size(); ++i) {
            // The recent distances start at 0, meaning one byte back, so even the first copy is
            // repeat 0 and not a new match.
            EXPECT_EQ(steps[i].back, 0u) << "step " << i;
            covered += steps[i].len;
            // The last step is exempt from the length check because it only has to cover what is
            // left.
            if (covered < run.size()) {
                EXPECT_EQ(steps[i].len, MATCH_LEN_MAX) << "step " << i;
            }
        }
        EXPECT_EQ(covered, run.size());
    }
}

TEST(LzmaParsers, FastModeNeverTakesFarTwoByteMatches) {
    // Two-byte pairs that recur only far apart: "ab" at the start and again after 300 bytes of
    // unrelated data.
    bytes data = {'a', 'b'};
    // With 300 bytes between them the pairs are 302 bytes apart, a zero-based distance of 301, far
    // above the 0x80 checked below.
    const bytes noise = random_bytes(300, 9);
    data.insert(data.end(), noise.begin(), noise.end());
    data.push_back('a');
    data.push_back('b');
    data.push_back('c');
    const std::vector<step> steps =
        parse(lzma_options(1 << 16, VURO_MODE_FAST, VURO_MF_BT2, 32, 0), data);
    for (const step &s : steps) {
        // Repeats are left out since they code no distance, and BACK_LITERAL since it is not a
        // distance at all.
        if (s.back >= REPS && s.back != BACK_LITERAL) {
            EXPECT_FALSE(s.len == 2 && s.back - REPS >= 0x80) << "distance " << s.back - REPS;
        }
    }
    EXPECT_TRUE(replay(steps, data) == data);
}

TEST(LzmaParsers, FastModeDefersToALongerMatchAtTheNextByte) {
    // At the second X the match "Xab" (3 bytes) loses to "abcdefgh" (8 bytes) one byte later.
    const std::string text = "abcdefgh1234Xab56789Xabcdefgh";
    const bytes data(text.begin(), text.end());
    const std::vector<step> steps =
        parse(lzma_options(1 << 16, VURO_MODE_FAST, VURO_MF_BT2, 32, 0), data);
    // The second X is at offset 20. Step lengths are added up because the number of steps before
    // it is not fixed: the "ab" at offset 13 may be a match or two literals. A step reaching
    // across offset 20 makes the assertion fail.
    size_t pos = 0;
    size_t i = 0;
    for (; i < steps.size() && pos < 20; ++i)
        pos += steps[i].len;
    ASSERT_EQ(pos, 20u) << "a step starts at the second X";
    ASSERT_LT(i + 1, steps.size());
    EXPECT_EQ(steps[i].back, BACK_LITERAL) << "the X is a literal";
    EXPECT_EQ(steps[i + 1].len, 8u) << "then the long match";
}

TEST(LzmaParsers, LastByteIsALiteral) {
    for (vuro_mode mode : {VURO_MODE_FAST, VURO_MODE_NORMAL}) {
        const std::vector<step> steps =
            parse(lzma_options(1 << 16, mode, VURO_MF_HC4, 32, 0), bytes{'q', 'q'});
        ASSERT_EQ(steps.size(), 2u);
        // The second 'q' equals the first and could be a one-byte repeat, but with a single byte
        // left the parser settles for a literal.
        EXPECT_EQ(steps[1].back, BACK_LITERAL);
    }
}

// ---- Raw LZMA1 specifics ----------------------------------------------------------------------

TEST(LzmaEncoder, EmptyInputEncodings) {
    const vuro_options_lzma opt = lzma_options(1 << 16, VURO_MODE_FAST, VURO_MF_HC4, 32, 0);
    // Without an end marker only the flush remains: the range coder's five zero bytes.
    EXPECT_EQ(encode_once(opt, {}, VURO_FILTER_LZMA1EXT), bytes(5, 0));
    // With it, the marker adds its bits before the flush, and the decoder stops at it.
    const bytes marked = encode_once(opt, {});
    EXPECT_GT(marked.size(), 5u);
    // The range coder's first output byte is 0 in any LZMA stream.
    EXPECT_EQ(marked[0], 0);
    EXPECT_TRUE(decode(opt, marked, 0).empty());
}

TEST(LzmaEncoder, Lzma1ExtWritesTheMarkerOnlyWhenAsked) {
    const bytes data = read_fixture("text64k", 3000);
    vuro_options_lzma opt = lzma_options(1 << 16, VURO_MODE_NORMAL, VURO_MF_BT4, 32, 0);
    const bytes with_marker = encode_once(opt, data, VURO_FILTER_LZMA1);
    opt.ext_flags = VURO_LZMA1EXT_ALLOW_EOPM;
    // With the flag set, LZMA1EXT must give the same bytes as LZMA1, marker included.
    EXPECT_EQ(encode_once(opt, data, VURO_FILTER_LZMA1EXT), with_marker);
    opt.ext_flags = 0;
    const bytes without = encode_once(opt, data, VURO_FILTER_LZMA1EXT);
    EXPECT_LT(without.size(), with_marker.size());
    // Known size, no marker: the decoder stops after exactly that many bytes.
    opt.ext_size_low = uint32_t(data.size());
    opt.ext_size_high = 0;
    EXPECT_TRUE(decode(opt, without, data.size(), VURO_FILTER_LZMA1EXT) == data);
}

TEST(LzmaEncoder, SyncFlushIsRefused) {
    lzma_chain c(lzma_options(1 << 16, VURO_MODE_FAST, VURO_MF_HC4, 32, 0), VURO_FILTER_LZMA1);
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_raw_encoder(&strm, c.filters), VURO_OK);
    const uint8_t in[] = "abcabcabc";
    uint8_t out[64];
    strm.next_in = in;
    strm.avail_in = sizeof(in);
    strm.next_out = out;
    strm.avail_out = sizeof(out);
    // Setting up the encoder succeeds; the refusal comes only when the flush is requested.
    EXPECT_EQ(vuro_code(&strm, VURO_SYNC_FLUSH), VURO_OPTIONS_ERROR);
    vuro_end(&strm);
}

TEST(LzmaEncoder, OutputLimitStopsAtTheLastSymbolThatFits) {
    const bytes data = read_fixture("text64k", 30000);
    lzma_chain c(lzma_options(1 << 16, VURO_MODE_NORMAL, VURO_MF_BT4, 64, 0), VURO_FILTER_LZMA1);
    // Limits below 6 are turned down before the coder is looked at, which is why null pointers
    // will do here.
    EXPECT_EQ(lzma1_set_out_limit(nullptr, nullptr, 5), VURO_BUF_ERROR);
    for (uint64_t limit : {6u, 100u, 1000u, 4096u}) {
        SCOPED_TRACE(limit);
        coder_node node = CODER_NODE_INIT;
        ASSERT_EQ(raw_encoder_init(&node, nullptr, c.filters), VURO_OK);
        // The encoder reports through this variable how many input bytes the output covers, so it
        // must outlive the code call. The starting value makes the check against data.size() fail
        // if nothing is stored.
        uint64_t coded = UINT64_MAX;
        ASSERT_EQ(node.set_out_limit(node.coder, &coded, limit), VURO_OK);
        // The buffer is 100 bytes larger than the limit, so stopping in time is due to the limit
        // and not to a full buffer.
        bytes out(limit + 100);
        size_t in_pos = 0;
        size_t out_pos = 0;
        EXPECT_EQ(node.code(node.coder, nullptr, data.data(), &in_pos, data.size(), out.data(),
                            &out_pos, out.size(), VURO_FINISH),
                  VURO_STREAM_END);
        node_end(&node, nullptr);
        EXPECT_LE(out_pos, limit);
        // For a limit of 100 this asks for at least 93 bytes of output.
        EXPECT_GT(out_pos + 8, limit) << "nearly all of the room was used";
        ASSERT_LT(coded, data.size());
        out.resize(out_pos);

        // No end marker: the prefix decodes with its size known.
        vuro_options_lzma dopt = c.options;
        dopt.ext_size_low = uint32_t(coded);
        dopt.ext_size_high = 0;
        const bytes prefix(data.begin(), data.begin() + ptrdiff_t(coded));
        EXPECT_TRUE(decode(dopt, out, coded, VURO_FILTER_LZMA1EXT) == prefix);
    }
}

// ---- Options and estimates --------------------------------------------------------------------

TEST(LzmaEncoder, InvalidOptionsAreRefused) {
    const vuro_options_lzma good = lzma_options(1 << 16, VURO_MODE_NORMAL, VURO_MF_BT4, 64, 0);
    struct bad_case {
        const char *what;
        void (*spoil)(vuro_options_lzma *);
        vuro_vli id;
    };
    const bad_case cases[] = {
        {"lc 5", [](vuro_options_lzma *o) { o->lc = 5; }, VURO_FILTER_LZMA1},
        {"lp 5",
         [](vuro_options_lzma *o) {
             o->lp = 5;
             o->lc = 0;
         },
         VURO_FILTER_LZMA1},
        {"lc+lp 5",
         [](vuro_options_lzma *o) {
             o->lc = 4;
             o->lp = 1;
         },
         VURO_FILTER_LZMA1},
        {"pb 5", [](vuro_options_lzma *o) { o->pb = 5; }, VURO_FILTER_LZMA1},
        {"nice 1", [](vuro_options_lzma *o) { o->nice_len = 1; }, VURO_FILTER_LZMA1},
        {"nice 274", [](vuro_options_lzma *o) { o->nice_len = 274; }, VURO_FILTER_LZMA1},
        {"mode 0", [](vuro_options_lzma *o) { o->mode = vuro_mode(0); }, VURO_FILTER_LZMA1},
        {"mode 3", [](vuro_options_lzma *o) { o->mode = vuro_mode(3); }, VURO_FILTER_LZMA1},
        {"mf 5", [](vuro_options_lzma *o) { o->mf = vuro_match_finder(5); }, VURO_FILTER_LZMA1},
        {"dict 4095", [](vuro_options_lzma *o) { o->dict_size = 4095; }, VURO_FILTER_LZMA1},
        {"normal dict > 1.5 GiB", [](vuro_options_lzma *o) { o->dict_size = 0x60000001; },
         VURO_FILTER_LZMA1},
        {"ext flags 2", [](vuro_options_lzma *o) { o->ext_flags = 2; }, VURO_FILTER_LZMA1EXT},
    };
    for (const bad_case &bc : cases) {
        SCOPED_TRACE(bc.what);
        // Each case starts from a fresh copy of the valid options, so only the spoiled fields can
        // cause the refusal.
        vuro_options_lzma opt = good;
        bc.spoil(&opt);
        lzma_chain c(opt, bc.id);
        vuro_stream strm = VURO_STREAM_INIT;
        EXPECT_EQ(vuro_raw_encoder(&strm, c.filters), VURO_OPTIONS_ERROR);
        vuro_end(&strm);
        // The estimate reports unusable options as UINT64_MAX; this is checked for the plain LZMA1
        // cases only.
        if (bc.id == VURO_FILTER_LZMA1) {
            EXPECT_EQ(vuro_raw_encoder_memusage(c.filters), UINT64_MAX);
        }
    }

    const vuro_filter null_options[] = {{VURO_FILTER_LZMA1, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_stream strm = VURO_STREAM_INIT;
    // Missing options count as a programming error, unlike the out-of-range values above.
    EXPECT_EQ(vuro_raw_encoder(&strm, null_options), VURO_PROG_ERROR);
    vuro_end(&strm);
}

TEST(LzmaEncoder, ModeSupportQuery) {
    EXPECT_TRUE(vuro_mode_is_supported(VURO_MODE_FAST));
    EXPECT_TRUE(vuro_mode_is_supported(VURO_MODE_NORMAL));
    // These are the same two values that InvalidOptionsAreRefused expects the encoder to reject,
    // so the query and the encoder must agree.
    EXPECT_FALSE(vuro_mode_is_supported(vuro_mode(0)));
    EXPECT_FALSE(vuro_mode_is_supported(vuro_mode(3)));
}

TEST(LzmaEncoder, MemoryEstimate) {
    // 8 MiB with bt4: the window and finder take 97272467 bytes, the encoder record 249552.
    const vuro_options_lzma opt = lzma_options(1 << 23, VURO_MODE_NORMAL, VURO_MF_BT4, 64, 0);
    // The comparison is exact, 97522019 bytes in total, so a change to the encoder record's size
    // or to what the window and finder allocate needs new numbers here.
    EXPECT_EQ(lzma1_encoder_memusage(&opt), 97272467u + 249552u);
    EXPECT_EQ(lzma1_encoder_memusage(nullptr), UINT64_MAX);
}

} // namespace
