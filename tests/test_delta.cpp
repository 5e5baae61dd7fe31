// The Delta filter: its coder in both directions, options, properties, memory usage and update.
#include "filters_test_support.h"

#include "core/filter_coders.h"

using namespace filters_test;

namespace {

// Nothing is checked here, so that tests can also build options the filter has to refuse.
vuro_options_delta delta_options(uint32_t dist, vuro_delta_type type = VURO_DELTA_TYPE_BYTE) {
    vuro_options_delta opt{};
    opt.type = type;
    opt.dist = dist;
    return opt;
}

// The entry holds only the pointer, so opt must outlive the init call that reads it. The cast is
// there because the entry takes a non-const pointer. A null opt is passed on as it is.
chain_entry delta_entry(bool encode, const vuro_options_delta *opt) {
    return chain_entry{VURO_FILTER_DELTA, encode ? delta_encoder_init : delta_decoder_init,
                       const_cast<vuro_options_delta *>(opt)};
}

// The definition written out plainly: each byte minus the byte dist positions earlier, with
// zeros before the start.
bytes delta_reference(const bytes &in, size_t dist) {
    bytes out(in.size());
    // The subtraction is done in int and the cast wraps it modulo 256: 4 - 7 = -3 becomes 0xFD.
    // Testing i >= dist first keeps i - dist from wrapping around below zero.
    for (size_t i = 0; i < in.size(); ++i)
        out[i] = static_cast<uint8_t>(in[i] - (i >= dist ? in[i - dist] : 0));
    return out;
}

TEST(Delta, MatchesTheDefinitionForAnyDistanceAndSplit) {
    const bytes text = read_fixture("text64k");
    ASSERT_EQ(text.size(), 65536u);
    // The 300 equal bytes are just longer than the largest distance: with dist 256 the first 256
    // stay 0x41 and the last 44 become 0. 3001 is prime, so the random input is no multiple of any
    // tested distance above 1.
    const bytes inputs[] = {bytes(text.begin(), text.begin() + 20000), random_bytes(3001, 7),
                            bytes(300, 0x41)};
    // 1 and 256 are the ends of the valid range, and 7 is a distance that is not a power of two.
    for (uint32_t dist : {1u, 2u, 4u, 7u, 255u, 256u}) {
        const vuro_options_delta opt = delta_options(dist);
        for (const bytes &input : inputs) {
            const bytes expected = delta_reference(input, dist);
            for (const split &s : SPLITS) {
                SCOPED_TRACE("dist " + std::to_string(dist) + " size " +
                             std::to_string(input.size()) + " split " + s.name);
                // As the first encoder filter it reads the input itself; behind another coder it
                // filters what that coder writes.
                for (bool with_successor : {false, true}) {
                    // A fresh chain for each run keeps the history of one run out of the next.
                    chain enc;
                    ASSERT_EQ(with_successor ? enc.init({delta_entry(true, &opt), copy_entry()})
                                             : enc.init({delta_entry(true, &opt)}),
                              VURO_OK);
                    const run_result e = run_chain(enc.node, input, s, 4);
                    ASSERT_EQ(e.ret, VURO_STREAM_END);
                    ASSERT_TRUE(e.out == expected);
                }
                // The decoder is fed the reference output, not the encoder's, so a mistake shared
                // by both directions cannot cancel out. It has a copy coder behind it to deliver
                // the bytes that Delta then restores.
                chain dec;
                ASSERT_EQ(dec.init({delta_entry(false, &opt), copy_entry()}), VURO_OK);
                const run_result d = run_chain(dec.node, expected, s, 5);
                ASSERT_EQ(d.ret, VURO_STREAM_END);
                ASSERT_TRUE(d.out == input);
            }
        }
    }
}

TEST(Delta, SmallKnownVectors) {
    struct vector_case {
        uint32_t dist;
        bytes in, out;
    };
    // 260 bytes leave four beyond the largest distance. Each of them filters to 0, because 3 * i
    // and 3 * (i - 256) differ by 768, a multiple of 256.
    bytes ramp(260);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<uint8_t>(i * 3);
    // With dist 256 the first 256 bytes pass unchanged; byte 257 is the difference from byte 1.
    bytes ramp_256 = ramp;
    // Both operands come from the unfiltered ramp: the encoder subtracts original bytes, not bytes
    // it has already filtered.
    for (size_t i = 256; i < ramp.size(); ++i)
        ramp_256[i] = static_cast<uint8_t>(ramp[i] - ramp[i - 256]);
    // In the first row 4 - 7 wraps to 0xFD, 0xFF - 4 is 0xFB, and 0 - 0xFF wraps to 1. In the
    // second row the first two bytes have no predecessor and stay, and each later one is 2 above
    // the byte two places back.
    const vector_case cases[] = {
        {1, {5, 7, 4, 4, 0xFF, 0}, {5, 2, 0xFD, 0, 0xFB, 1}},
        {2, {1, 2, 3, 4, 5}, {1, 2, 2, 2, 2}},
        {256, ramp, ramp_256},
    };
    for (const vector_case &c : cases) {
        const vuro_options_delta opt = delta_options(c.dist);
        chain enc;
        ASSERT_EQ(enc.init({delta_entry(true, &opt)}), VURO_OK);
        const run_result r = run_chain(enc.node, c.in, SPLITS[0]);
        EXPECT_EQ(r.out, c.out) << "dist " << c.dist;
    }
}

// As the first encoder filter Delta ends exactly when it consumed all input under a flushing
// action, and never under VURO_RUN.
TEST(Delta, EndOfInputAsFirstFilter) {
    const vuro_options_delta opt = delta_options(3);
    const bytes in = random_bytes(100, 2);
    struct end_case {
        vuro_action action;
        size_t out_size;
        vuro_ret want;
    };
    // The input is 100 bytes. An output of exactly 100 is enough to end under VURO_FINISH, since
    // being full does not matter once all input is consumed. With 99 one byte is left over, so the
    // call returns VURO_OK.
    const end_case cases[] = {
        {VURO_RUN, 200, VURO_OK},
        {VURO_RUN, 100, VURO_OK},
        {VURO_SYNC_FLUSH, 200, VURO_STREAM_END},
        {VURO_FINISH, 100, VURO_STREAM_END},
        {VURO_FINISH, 99, VURO_OK},
        {VURO_SYNC_FLUSH, 50, VURO_OK},
    };
    for (const end_case &c : cases) {
        chain enc;
        ASSERT_EQ(enc.init({delta_entry(true, &opt)}), VURO_OK);
        bytes out(c.out_size);
        size_t in_pos = 0, out_pos = 0;
        // The coder is called directly and just once, so that the return value of this single call
        // can be checked.
        EXPECT_EQ(enc.node.code(enc.node.coder, nullptr, in.data(), &in_pos, in.size(), out.data(),
                                &out_pos, out.size(), c.action),
                  c.want)
            << "action " << c.action << " out " << c.out_size;
        // Each input byte gives one output byte, so the smaller of the two buffers decides how far
        // both positions move.
        EXPECT_EQ(in_pos, my_min(in.size(), c.out_size));
        EXPECT_EQ(out_pos, in_pos);
    }
}

TEST(Delta, InvalidOptions) {
    // 0 and 257 lie just outside the valid distances 1 to 256. The last entry has a valid distance
    // and only its type is wrong.
    const vuro_options_delta bad[] = {delta_options(0), delta_options(257),
                                      delta_options(UINT32_MAX),
                                      delta_options(4, static_cast<vuro_delta_type>(1))};
    for (const vuro_options_delta &opt : bad) {
        EXPECT_EQ(delta_coder_memusage(&opt), UINT64_MAX);
        uint8_t props = 0xAA;
        // The same bad options are reported in three ways: UINT64_MAX as the memory usage,
        // VURO_PROG_ERROR from encoding the properties, and VURO_OPTIONS_ERROR from initialising a
        // coder.
        EXPECT_EQ(delta_props_encode(&opt, &props), VURO_PROG_ERROR);
        for (bool encode : {true, false}) {
            chain ch;
            EXPECT_EQ(ch.init({delta_entry(encode, &opt), copy_entry()}), VURO_OPTIONS_ERROR)
                << "dist " << opt.dist << " type " << opt.type;
        }
    }
    EXPECT_EQ(delta_coder_memusage(nullptr), UINT64_MAX);
    chain ch;
    EXPECT_EQ(ch.init({delta_entry(true, nullptr)}), VURO_OPTIONS_ERROR);

    // The largest distance is still accepted. The usage is pinned to an exact figure, so a change
    // in what is counted shows up here.
    const vuro_options_delta good = delta_options(256);
    EXPECT_EQ(delta_coder_memusage(&good), 352u);
}

TEST(Delta, Properties) {
    struct props_case {
        uint32_t dist;
        uint8_t byte;
    };
    // The property byte is the distance minus 1, which lets 1 to 256 fit in one byte: 256 is
    // stored as 0xFF.
    for (const props_case &c : {props_case{1, 0x00}, props_case{2, 0x01}, props_case{256, 0xFF}}) {
        const vuro_options_delta opt = delta_options(c.dist);
        // 0xAA is none of the expected bytes, so an encoder that reports success without writing
        // would be noticed.
        uint8_t props = 0xAA;
        EXPECT_EQ(delta_props_encode(&opt, &props), VURO_OK);
        EXPECT_EQ(props, c.byte);

        void *decoded = nullptr;
        // On success the options are newly allocated and belong to the caller, who releases them
        // with coder_free and the same (null) allocator.
        ASSERT_EQ(delta_props_decode(&decoded, nullptr, &c.byte, 1), VURO_OK);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(static_cast<vuro_options_delta *>(decoded)->type, VURO_DELTA_TYPE_BYTE);
        EXPECT_EQ(static_cast<vuro_options_delta *>(decoded)->dist, c.dist);
        coder_free(decoded, nullptr);
    }
    const uint8_t two[2] = {0, 0};
    // The properties are exactly one byte long. Any other length has to leave the pointer null, so
    // that the caller has nothing to free.
    for (size_t n : {size_t(0), size_t(2)}) {
        void *decoded = nullptr;
        EXPECT_EQ(delta_props_decode(&decoded, nullptr, two, n), VURO_OPTIONS_ERROR);
        EXPECT_EQ(decoded, nullptr);
    }
}

// An update travels on to the following coders; the Delta entry's options are not applied, so
// the distance stays whatever the new chain says.
TEST(Delta, UpdateKeepsTheDistanceAndTravelsOn) {
    int update_calls = 0;
    // The copy coder counts through this pointer how often an update reaches it.
    const copy_options copy{0, VURO_OK, &update_calls};
    // Distance 9 gives different output from distance 1, so an update that was wrongly applied
    // would show in the comparison below.
    const vuro_options_delta opt = delta_options(1), other = delta_options(9);
    chain enc;
    ASSERT_EQ(enc.init({delta_entry(true, &opt), copy_entry(&copy)}), VURO_OK);
    // The list has one entry per coder, Delta first as in the chain, and ends with
    // VURO_VLI_UNKNOWN.
    const vuro_filter reversed[] = {{VURO_FILTER_DELTA, const_cast<vuro_options_delta *>(&other)},
                                    {COPY_ID, nullptr},
                                    {VURO_VLI_UNKNOWN, nullptr}};
    ASSERT_EQ(enc.node.update(enc.node.coder, nullptr, nullptr, reversed), VURO_OK);
    EXPECT_EQ(update_calls, 1);
    const bytes input = random_bytes(500, 8);
    EXPECT_EQ(run_chain(enc.node, input, SPLITS[0]).out, delta_reference(input, 1));

    chain dec;
    ASSERT_EQ(dec.init({delta_entry(false, &opt), copy_entry()}), VURO_OK);
    EXPECT_EQ(dec.node.update, nullptr) << "the decoder cannot be updated";
}

// An error of the successor comes back unchanged, and what it produced before is filtered.
TEST(Delta, SuccessorErrorsPassThroughAfterFiltering) {
    const vuro_options_delta opt = delta_options(2);
    // The copy coder delivers 700 bytes and fails with VURO_DATA_ERROR when called after that.
    const copy_options failing{700, VURO_DATA_ERROR, nullptr};
    const bytes input = random_bytes(1000, 9);
    chain dec;
    ASSERT_EQ(dec.init({delta_entry(false, &opt), copy_entry(&failing)}), VURO_OK);
    bytes out(1000);
    size_t in_pos = 0, out_pos = 0;
    // The first call still returns VURO_OK with the 700 bytes; the error comes only with the
    // second call. Output made before an error thus reaches the caller already filtered.
    EXPECT_EQ(dec.node.code(dec.node.coder, nullptr, input.data(), &in_pos, input.size(),
                            out.data(), &out_pos, out.size(), VURO_FINISH),
              VURO_OK);
    ASSERT_EQ(out_pos, 700u);
    EXPECT_EQ(dec.node.code(dec.node.coder, nullptr, input.data(), &in_pos, input.size(),
                            out.data(), &out_pos, out.size(), VURO_FINISH),
              VURO_DATA_ERROR);
    // The comparison with a 700-byte prefix also requires that the failing call added no output.
    out.resize(out_pos);
    const bytes prefix(input.begin(), input.begin() + 700);
    // Filtering the decoded bytes again has to give back what the decoder was fed.
    EXPECT_EQ(delta_reference(out, 2), prefix);
}

// Re-initialising the same node reuses the record and clears the history.
TEST(Delta, ReinitializationClearsTheHistory) {
    const vuro_options_delta opt = delta_options(5);
    const bytes input = random_bytes(400, 10);
    chain enc;
    ASSERT_EQ(enc.init({delta_entry(true, &opt)}), VURO_OK);
    (void)run_chain(enc.node, random_bytes(300, 11), SPLITS[0]);
    // The address is kept to show that the second init reuses the record and does not allocate
    // another.
    const void *record = enc.node.coder;
    ASSERT_EQ(enc.init({delta_entry(true, &opt)}), VURO_OK);
    EXPECT_EQ(enc.node.coder, record);
    // The reference takes zeros as the predecessors of the first five bytes, so history left from
    // the 300 bytes before would spoil the start of the output.
    EXPECT_EQ(run_chain(enc.node, input, SPLITS[0]).out, delta_reference(input, 5));
}

// ---- In front of LZMA2 ---------------------------------------------------------------------

// 7-Zip's file with Delta distance 4 in front of LZMA2.
TEST(DeltaWithLzma2, SevenZipFileDecodes) {
    const bytes xz = read_fixture("text-delta4.xz");
    const bytes expected = read_fixture("text64k");
    vuro_ret ret;
    const bytes out = vuro_test::xz_buffer_decode(xz, &ret, expected.size() + 100);
    EXPECT_EQ(ret, VURO_OK);
    EXPECT_TRUE(out == expected);
}

// A raw chain round trip, and an update through the public interface that reaches Delta from
// the LZMA2 encoder: accepted, and the data still decodes with the original distance.
TEST(DeltaWithLzma2, RawRoundTripAcrossAnUpdate) {
    vuro_options_lzma lzma{};
    ASSERT_FALSE(vuro_lzma_preset(&lzma, 1));
    // The distances are far apart, so that decoding with the wrong one cannot give the input back.
    const vuro_options_delta delta = delta_options(4), other = delta_options(200);
    const vuro_filter filters[] = {{VURO_FILTER_DELTA, const_cast<vuro_options_delta *>(&delta)},
                                   {VURO_FILTER_LZMA2, &lzma},
                                   {VURO_VLI_UNKNOWN, nullptr}};
    // Only the Delta distance differs from the first list; the LZMA2 options are the same object.
    const vuro_filter updated[] = {{VURO_FILTER_DELTA, const_cast<vuro_options_delta *>(&other)},
                                   {VURO_FILTER_LZMA2, &lzma},
                                   {VURO_VLI_UNKNOWN, nullptr}};
    const bytes input = read_fixture("text64k");

    vuro_stream enc = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_raw_encoder(&enc, filters), VURO_OK);
    // Twice the input size leaves ample room, so the two calls that are made only once below do
    // not stop for lack of output.
    bytes packed(input.size() * 2);
    enc.next_out = packed.data();
    enc.avail_out = packed.size();
    enc.next_in = input.data();
    enc.avail_in = input.size() / 2;
    ASSERT_EQ(vuro_code(&enc, VURO_RUN), VURO_OK);
    // The flush completes everything given so far, and the update is made at this boundary between
    // the two halves.
    ASSERT_EQ(vuro_code(&enc, VURO_SYNC_FLUSH), VURO_STREAM_END);
    ASSERT_EQ(vuro_filters_update(&enc, updated), VURO_OK);
    // next_in is not set again, because vuro_code has already moved it to the middle of the input.
    // Subtracting the half, not halving again, keeps the last byte of an odd size.
    enc.avail_in = input.size() - input.size() / 2;
    vuro_ret ret = VURO_OK;
    while (ret == VURO_OK)
        ret = vuro_code(&enc, VURO_FINISH);
    ASSERT_EQ(ret, VURO_STREAM_END);
    packed.resize(enc.total_out);
    vuro_end(&enc);

    // The 100 spare bytes let output that is too long show up as a wrong size.
    bytes out(input.size() + 100);
    size_t in_pos = 0, out_pos = 0;
    // Decoding uses the original list with distance 4 for the whole data. Had the update switched
    // Delta to 200, or cleared its history, the second half would come out wrong.
    EXPECT_EQ(vuro_raw_buffer_decode(filters, nullptr, packed.data(), &in_pos, packed.size(),
                                     out.data(), &out_pos, out.size()),
              VURO_OK);
    out.resize(out_pos);
    EXPECT_TRUE(out == input);
}

} // namespace
