// .xz Stream decoder: the independent fixtures, the decoder flags, Stream Padding and
// concatenation, the memory limit, and refusal of truncated or damaged files.
#include "vuro.h"
#include "xz_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using xz_test::bytes;
using xz_test::read_fixture;

// The first operand is taken by value, so the caller's data stays unchanged and a nested call can
// pass its temporary on without a copy.
bytes concat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One-call decoding; on success out holds exactly the decoded bytes.
vuro_ret decode_all(const bytes &in, bytes *out, uint32_t flags = 0, size_t *in_used = nullptr,
                    uint64_t memlimit = UINT64_MAX, size_t out_size = 4 << 20) {
    // The vector is sized to the full output room first and cut to the written length afterwards,
    // so its size after the call tells how much was decoded.
    out->assign(out_size, 0);
    size_t in_pos = 0;
    size_t out_pos = 0;
    // The limit is this function's own copy, so a value written back through the pointer does not
    // reach the caller. Tests that need it call the library directly.
    const vuro_ret ret = vuro_stream_buffer_decode(&memlimit, flags, nullptr, in.data(), &in_pos,
                                                   in.size(), out->data(), &out_pos, out->size());
    // A failed call must leave both positions where they were. The output vector therefore ends up
    // empty after a failure, and in_used reads 0.
    if (ret != VURO_OK) {
        EXPECT_EQ(in_pos, 0u);
        EXPECT_EQ(out_pos, 0u);
    }
    out->resize(out_pos);
    if (in_used != nullptr) *in_used = in_pos;
    return ret;
}

// Streaming decoding with at most in_step input bytes and out_step output bytes per call, and
// VURO_FINISH once the input is all given. Notices such as VURO_GET_CHECK are collected.
struct stepwise_result {
    // The first result that is neither VURO_OK nor a check notice, or VURO_OK if the loop gave up
    // without one.
    vuro_ret ret;
    bytes out;
    std::vector<vuro_ret> notices;
    // Runs parallel to notices: entry i is the check the handle named right after notice i. It has
    // to be asked for at that moment, because the next Stream may use another check.
    std::vector<vuro_check> checks_at_notice;
};

// New input is handed over only when the previous piece is used up, while the output buffer is
// emptied and offered again on each call. That makes the small steps real limits on what the
// decoder sees at once.
stepwise_result decode_stepwise(const bytes &in, uint32_t flags, size_t in_step, size_t out_step,
                                vuro_action final_action = VURO_FINISH) {
    stepwise_result r;
    vuro_stream strm = VURO_STREAM_INIT;
    r.ret = vuro_stream_decoder(&strm, UINT64_MAX, flags);
    if (r.ret != VURO_OK) return r;
    size_t given = 0;
    bytes buf(out_step);
    // For empty input the loop never sets this pointer, so it gets its value here.
    strm.next_in = in.data();
    // Three idle rounds are needed to see a stall as VURO_BUF_ERROR. The call that uses the last
    // input without output counts as one, the handle's free call without progress as the second,
    // and the third call returns the error. With a bound of 2 the loop would leave early and
    // report VURO_OK.
    for (int idle = 0; idle < 3;) {
        if (strm.avail_in == 0 && given < in.size()) {
            const size_t n = std::min(in_step, in.size() - given);
            strm.next_in = in.data() + given;
            strm.avail_in = n;
            given += n;
        }
        strm.next_out = buf.data();
        strm.avail_out = buf.size();
        // The final action starts when the last piece is handed over, not when it is used up. From
        // then on the input is not added to, which the handle requires while finishing.
        const vuro_action action = given == in.size() ? final_action : VURO_RUN;
        const vuro_ret ret = vuro_code(&strm, action);
        // Output is saved before the result is looked at, so bytes delivered together with a
        // notice, the end or an error are not lost.
        r.out.insert(r.out.end(), buf.data(), strm.next_out);
        if (ret == VURO_NO_CHECK || ret == VURO_UNSUPPORTED_CHECK || ret == VURO_GET_CHECK) {
            r.notices.push_back(ret);
            r.checks_at_notice.push_back(vuro_get_check(&strm));
            // A notice only pauses decoding. The loop goes on with the input that is left and does
            // not count the round as idle.
            continue;
        }
        if (ret != VURO_OK) {
            r.ret = ret;
            vuro_end(&strm);
            return r;
        }
        if (strm.avail_in == 0 && given == in.size() && strm.next_out == buf.data()) ++idle;
    }
    r.ret = VURO_OK; // stalled without an end
    vuro_end(&strm);
    return r;
}

// ---- Hand-built Streams with stored Blocks, for exact control over every field ------------

struct stream_layout {
    // A plain number rather than the enum, so that tests can ask for ids such as 2 and 15.
    uint32_t check = VURO_CHECK_CRC32;
    std::vector<bytes> blocks;
    uint32_t footer_check = 0xFFFF; // 0xFFFF: same as the header
    // Added to the true Index size when the footer is written. The .xz footer stores this size in
    // units of four bytes, so the tests use +4 and -4.
    int64_t backward_size_delta = 0;
};

// Writes one stored Block; checks this library cannot compute get filler bytes.
bytes stored_block(const bytes &data, uint32_t check, vuro_vli *unpadded) {
    vuro_block block;
    std::memset(&block, 0, sizeof(block));
    const bool computable = vuro_check_is_supported(static_cast<vuro_check>(check));
    // A check that cannot be computed is left out while encoding, and its field is added by hand
    // below. The decoder must then skip bytes it cannot verify.
    block.check = computable ? static_cast<vuro_check>(check) : VURO_CHECK_NONE;
    bytes out(vuro_block_buffer_bound(data.size()) + 64);
    size_t pos = 0;
    EXPECT_EQ(
        vuro_block_uncomp_encode(&block, data.data(), data.size(), out.data(), &pos, out.size()),
        VURO_OK);
    out.resize(pos);
    if (!computable)
        for (uint32_t i = 0; i < vuro_check_size(static_cast<vuro_check>(check)); ++i)
            out.push_back(static_cast<uint8_t>(0xA0 + i));
    // The real check id has to be back in place before the unpadded size is taken, since that size
    // includes the check field. Otherwise the Index record would be too small for the Block when
    // filler was added.
    block.check = static_cast<vuro_check>(check);
    *unpadded = vuro_block_unpadded_size(&block);
    return out;
}

// The parts are written in file order: header, Blocks, Index, footer. Each Block is also recorded
// in the Index as it is added, so the sizes agree unless the layout asks for a mismatch in the
// footer.
bytes build_stream(const stream_layout &layout) {
    vuro_stream_flags flags;
    std::memset(&flags, 0, sizeof(flags));
    flags.check = static_cast<vuro_check>(layout.check);
    bytes out(12);
    EXPECT_EQ(vuro_stream_header_encode(&flags, out.data()), VURO_OK);

    vuro_index *index = vuro_index_init(nullptr);
    for (const bytes &data : layout.blocks) {
        vuro_vli unpadded = 0;
        const bytes block = stored_block(data, layout.check, &unpadded);
        out.insert(out.end(), block.begin(), block.end());
        EXPECT_EQ(vuro_index_append(index, nullptr, unpadded, data.size()), VURO_OK);
    }
    bytes field(vuro_index_size(index));
    size_t pos = 0;
    EXPECT_EQ(vuro_index_buffer_encode(index, field.data(), &pos, field.size()), VURO_OK);
    out.insert(out.end(), field.begin(), field.end());

    flags.backward_size = vuro_index_size(index) + layout.backward_size_delta;
    // The header has already been written from the same flags, so changing the check now affects
    // the footer alone. The footer is still encoded properly and its own CRC matches, so only the
    // comparison with the header can reveal the difference.
    if (layout.footer_check != 0xFFFF) flags.check = static_cast<vuro_check>(layout.footer_check);
    bytes footer(12);
    EXPECT_EQ(vuro_stream_footer_encode(&flags, footer.data()), VURO_OK);
    out.insert(out.end(), footer.begin(), footer.end());
    vuro_index_end(index, nullptr);
    return out;
}

// The pattern advances by 7 letters per byte and shifts by one more every 13 bytes. With seed 'a',
// byte 0 is 'a', byte 1 is 'h' and byte 13 is 'a' + (91 + 1) % 26, which is 'o'. A shorter text is
// a prefix of a longer one with the same seed.
bytes text(size_t size, char seed = 'a') {
    bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(seed + (i * 7 + i / 13) % 26);
    return b;
}

// ---- Fixtures from independent encoders --------------------------------------------------

TEST(StreamDecoderFixtures, DecodeExactly) {
    const bytes text64k = read_fixture("text64k");
    const struct {
        const char *file;
        // Null marks the concatenated file, whose expected output is the 64 KiB text twice over
        // instead of a fixture of its own.
        const char *plain;
        uint32_t flags;
        vuro_check check;
    } cases[] = {
        {"text-crc32.xz", "text64k", 0, VURO_CHECK_CRC32},
        {"text-crc64.xz", "text64k", 0, VURO_CHECK_CRC64},
        {"text-sha256.xz", "text64k", 0, VURO_CHECK_SHA256},
        {"text-nocheck.xz", "text64k", 0, VURO_CHECK_NONE},
        {"text-fast.xz", "text64k", 0, VURO_CHECK_CRC32},
        {"text-delta4.xz", "text64k", 0, VURO_CHECK_CRC32},
        {"text1m-multiblock.xz", "text1m", 0, VURO_CHECK_CRC32},
        {"text-concat2.xz", nullptr, VURO_CONCATENATED, VURO_CHECK_SHA256},
        {"empty.xz", "empty", 0, VURO_CHECK_CRC32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const bytes in = read_fixture(c.file);
        const bytes expected = c.plain ? read_fixture(c.plain) : concat(text64k, text64k);
        bytes out;
        size_t used = 0;
        ASSERT_EQ(decode_all(in, &out, c.flags, &used), VURO_OK);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(used, in.size());

        // Any split of input and output gives the same result.
        for (size_t step : {size_t(1), size_t(333)}) {
            // A step of 1 also limits the output to one byte per call, so at least one call is
            // needed for each decoded byte. Larger files are tested with the 333 byte step only.
            if (step == 1 && in.size() > 20000) continue;
            const stepwise_result r =
                decode_stepwise(in, c.flags | VURO_TELL_ANY_CHECK, step, step == 1 ? 1 : 4096);
            EXPECT_EQ(r.ret, VURO_STREAM_END);
            EXPECT_EQ(r.out, expected);
            // The list must not be empty before back() is used, so this check is fatal.
            ASSERT_FALSE(r.notices.empty());
            EXPECT_EQ(r.notices.back(), VURO_GET_CHECK);
            // The check reported follows the current Stream (the last one here).
            EXPECT_EQ(r.checks_at_notice.back(), c.check);
        }
    }
}

TEST(StreamDecoderFixtures, BranchConverterFilesDecodeOrAreUnsupported) {
    const bytes expected = read_fixture("x86-64k");
    const struct {
        const char *file;
        vuro_vli id;
    } cases[] = {
        {"x86-BCJ.xz", VURO_FILTER_X86},       {"x86-ARM.xz", VURO_FILTER_ARM},
        {"x86-ARMT.xz", VURO_FILTER_ARMTHUMB}, {"x86-ARM64.xz", VURO_FILTER_ARM64},
        {"x86-PPC.xz", VURO_FILTER_POWERPC},   {"x86-SPARC.xz", VURO_FILTER_SPARC},
        {"x86-IA64.xz", VURO_FILTER_IA64},     {"x86-RISCV.xz", VURO_FILTER_RISCV},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        bytes out;
        const vuro_ret ret = decode_all(read_fixture(c.file), &out);
        // A build may lack some of these converters. The file must then be refused as an
        // unsupported option and not decoded to wrong bytes, so both outcomes are tested from the
        // same table.
        if (vuro_filter_decoder_is_supported(c.id)) {
            ASSERT_EQ(ret, VURO_OK);
            EXPECT_EQ(out, expected);
        } else {
            EXPECT_EQ(ret, VURO_OPTIONS_ERROR);
        }
    }
}

// The one-call encoder puts both sizes into each Block Header, so the Block decoder works with
// its input and output cut at the declared sizes. Where the cut falls must not matter, for any
// split of input and output and for filters in front of LZMA2 that hold data back.
TEST(StreamDecoderSplits, BlocksWithDeclaredSizesDecodeAtAnySplit) {
    if (!vuro_filter_encoder_is_supported(VURO_FILTER_LZMA2))
        GTEST_SKIP() << "LZMA2 encoder not built";
    vuro_options_lzma lzma;
    // The preset function returns false on success.
    ASSERT_FALSE(vuro_lzma_preset(&lzma, 1));
    vuro_options_delta delta;
    std::memset(&delta, 0, sizeof(delta));
    delta.type = VURO_DELTA_TYPE_BYTE;
    delta.dist = 3;
    const vuro_filter lzma2_only[] = {{VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    const vuro_filter with_delta[] = {
        {VURO_FILTER_DELTA, &delta}, {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    const vuro_filter with_x86[] = {
        {VURO_FILTER_X86, nullptr}, {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    // Every fifth byte is 0xE8, the opcode of the x86 CALL instruction, which gives the x86
    // converter addresses to rewrite. The bytes between are scrambled by a multiplication so that
    // they compress badly.
    bytes noise(3000);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<uint8_t>(i % 5 == 0 ? 0xE8 : (i * 2654435761u) >> 13);
    const struct {
        const char *name;
        const vuro_filter *filters;
        bytes data;
    } cases[] = {
        {"compressed", lzma2_only, text(5000)},
        {"stored chunks", lzma2_only, noise},
        {"one byte", lzma2_only, bytes(1, 'x')},
        {"delta", with_delta, text(4000)},
        {"x86", with_x86, noise},
    };
    for (const auto &c : cases) {
        // The first filter decides whether the case can run, as it is the one that varies between
        // chains. Support is needed in both directions because the test encodes its own input.
        if (!vuro_filter_encoder_is_supported(c.filters[0].id) ||
            !vuro_filter_decoder_is_supported(c.filters[0].id))
            continue;
        SCOPED_TRACE(c.name);
        bytes xz(vuro_stream_buffer_bound(c.data.size()));
        size_t size = 0;
        ASSERT_EQ(vuro_stream_buffer_encode(c.filters, VURO_CHECK_CRC64, nullptr, c.data.data(),
                                            c.data.size(), xz.data(), &size, xz.size()),
                  VURO_OK);
        xz.resize(size);
        // The pairs starve one side at a time, then both: single input bytes with ample output,
        // the whole input with single output bytes, and 7 against 3, where the cuts on the two
        // sides drift apart.
        for (const auto &[in_step, out_step] :
             {std::pair<size_t, size_t>{1, 1}, {1, 1 << 16}, {1 << 16, 1}, {7, 3}}) {
            SCOPED_TRACE(testing::Message() << "in " << in_step << " out " << out_step);
            const stepwise_result r = decode_stepwise(xz, 0, in_step, out_step);
            EXPECT_EQ(r.ret, VURO_STREAM_END);
            EXPECT_EQ(r.out, c.data);
        }
        // One call into exactly the room needed, and into one byte less.
        bytes out;
        // With the output exactly full the decoder still has the rest of the Block, the Index and
        // the footer to read, and must not take the full buffer for a lack of room. One byte less
        // is a real shortage; for the one byte case that means no output room at all.
        EXPECT_EQ(decode_all(xz, &out, 0, nullptr, UINT64_MAX, c.data.size()), VURO_OK);
        EXPECT_EQ(out, c.data);
        EXPECT_EQ(decode_all(xz, &out, 0, nullptr, UINT64_MAX, c.data.size() - 1), VURO_BUF_ERROR);
    }
}

// ---- Decoder flags -------------------------------------------------------------------------

TEST(StreamDecoderFlags, CheckNotices) {
    const bytes data = text(3000);
    const struct {
        uint32_t check;
        uint32_t flags;
        // At most one notice is expected for a Stream. The specific ones win over the general one:
        // with no check and both flags set, only VURO_NO_CHECK appears, and id 2 gives only
        // VURO_UNSUPPORTED_CHECK.
        std::vector<vuro_ret> notices;
    } cases[] = {
        {VURO_CHECK_NONE, VURO_TELL_NO_CHECK | VURO_TELL_ANY_CHECK, {VURO_NO_CHECK}},
        {VURO_CHECK_NONE, VURO_TELL_ANY_CHECK, {VURO_GET_CHECK}},
        {VURO_CHECK_NONE, 0, {}},
        {VURO_CHECK_CRC64, VURO_TELL_NO_CHECK | VURO_TELL_UNSUPPORTED_CHECK, {}},
        {VURO_CHECK_CRC64, VURO_TELL_ANY_CHECK, {VURO_GET_CHECK}},
        {2, VURO_TELL_UNSUPPORTED_CHECK | VURO_TELL_ANY_CHECK, {VURO_UNSUPPORTED_CHECK}},
        {15, VURO_TELL_ANY_CHECK, {VURO_GET_CHECK}},
        {15, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "check " << c.check << " flags " << c.flags);
        stream_layout layout;
        layout.check = c.check;
        layout.blocks = {data};
        const bytes in = build_stream(layout);
        const stepwise_result r = decode_stepwise(in, c.flags, 100, 1000);
        // Decoding reaches the end even for ids 2 and 15, whose check field holds filler when the
        // library cannot compute them. An unknown check is passed over, not treated as damage.
        EXPECT_EQ(r.ret, VURO_STREAM_END);
        EXPECT_EQ(r.out, data);
        EXPECT_EQ(r.notices, c.notices);
        for (vuro_check reported : r.checks_at_notice)
            EXPECT_EQ(static_cast<uint32_t>(reported), c.check);
    }
}

TEST(StreamDecoderFlags, IgnoreCheckSkipsOnlyTheCheck) {
    bytes in = read_fixture("text-crc32.xz");
    // The CRC32 of the single Block sits just before the Index field: 12 (footer) + 12 (Index
    // of one record with these sizes) + 4 bytes from the end.
    bytes damaged = in;
    // Indicator and record count take 1 byte each, the uncompressed size 65536 takes 3 and the
    // unpadded size 2 or 3. That is padded to 8, and the CRC32 brings it to 12.
    const size_t index_size = 12;
    // This is the last byte of the Block's CRC32, directly in front of the Index, so the
    // compressed data stays intact and the output can still be compared in full.
    damaged[damaged.size() - 12 - index_size - 1] ^= 0x40;
    bytes out;
    EXPECT_EQ(decode_all(damaged, &out), VURO_DATA_ERROR);
    ASSERT_EQ(decode_all(damaged, &out, VURO_IGNORE_CHECK), VURO_OK);
    EXPECT_EQ(out, read_fixture("text64k"));

    // Damage elsewhere is still found.
    bytes damaged_index = in;
    // This byte lies in the CRC32 of the Index itself. The flag covers the checks of Blocks, so
    // this damage must be reported even when they are ignored.
    damaged_index[damaged_index.size() - 12 - 2] ^= 0x01;
    EXPECT_EQ(decode_all(damaged_index, &out, VURO_IGNORE_CHECK), VURO_DATA_ERROR);
}

TEST(StreamDecoderFlags, InvalidFlagsAndOneCallRestrictions) {
    vuro_stream strm = VURO_STREAM_INIT;
    // 0x40 is the first bit above the accepted mask 0x3F. The refusal comes before any state is
    // allocated, so the handle stays empty and needs no ending.
    EXPECT_EQ(vuro_stream_decoder(&strm, UINT64_MAX, 0x40), VURO_OPTIONS_ERROR);
    EXPECT_EQ(strm.internal, nullptr);
    ASSERT_EQ(vuro_stream_decoder(&strm, UINT64_MAX, 0x3F), VURO_OK);
    // Decoders accept only RUN and FINISH.
    EXPECT_EQ(vuro_code(&strm, VURO_SYNC_FLUSH), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_code(&strm, VURO_FULL_FLUSH), VURO_PROG_ERROR);
    vuro_end(&strm);

    const bytes in = read_fixture("empty.xz");
    bytes out(16);
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0;
    size_t out_pos = 0;
    // A single call cannot stop halfway to deliver a notice and then go on, so the flags that ask
    // for one are refused as misuse. An unknown bit such as 0x80 is an options error instead.
    EXPECT_EQ(vuro_stream_buffer_decode(&memlimit, VURO_TELL_ANY_CHECK, nullptr, in.data(), &in_pos,
                                        in.size(), out.data(), &out_pos, out.size()),
              VURO_PROG_ERROR);
    EXPECT_EQ(vuro_stream_buffer_decode(&memlimit, 0x80, nullptr, in.data(), &in_pos, in.size(),
                                        out.data(), &out_pos, out.size()),
              VURO_OPTIONS_ERROR);
    EXPECT_EQ(vuro_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), nullptr, in.size(),
                                        out.data(), &out_pos, out.size()),
              VURO_PROG_ERROR);
    // A start position past the end of the input leaves no valid range to read, so it is refused
    // as misuse and not reported as truncated data.
    in_pos = in.size() + 1;
    EXPECT_EQ(vuro_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos, in.size(),
                                        out.data(), &out_pos, out.size()),
              VURO_PROG_ERROR);
}

// ---- Concatenation and Stream Padding -------------------------------------------------------

TEST(StreamDecoderConcatenated, PaddingAndFurtherStreams) {
    const bytes a = text(1000, 'a');
    const bytes b = text(2000, 'k');
    stream_layout sa;
    sa.blocks = {a};
    stream_layout sb;
    // The second Stream differs in check and in number of Blocks, so the decoder has to start
    // afresh from its header and cannot carry over what it learned from the first.
    sb.check = VURO_CHECK_SHA256;
    sb.blocks = {b, a};
    const bytes one = build_stream(sa);
    const bytes two = build_stream(sb);
    const bytes zeros4(4, 0);
    const bytes zeros3(3, 0);
    const struct {
        const char *name;
        bytes in;
        vuro_ret expected;
        bytes out;
    } cases[] = {
        {"one", one, VURO_OK, a},
        {"padding 4", concat(one, zeros4), VURO_OK, a},
        {"padding 8 between", concat(concat(concat(one, zeros4), zeros4), two), VURO_OK,
         concat(concat(a, b), a)},
        {"no padding between", concat(one, two), VURO_OK, concat(concat(a, b), a)},
        {"padding 3", concat(one, zeros3), VURO_DATA_ERROR, {}},
        {"padding 7", concat(concat(one, zeros4), zeros3), VURO_DATA_ERROR, {}},
        {"padding 3 between", concat(concat(one, zeros3), two), VURO_DATA_ERROR, {}},
        {"garbage after padding",
         concat(concat(one, zeros4), bytes(12, 0x42)),
         VURO_DATA_ERROR,
         {}},
        {"truncated second", concat(one, bytes(two.begin(), two.end() - 1)), VURO_DATA_ERROR, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes out;
        EXPECT_EQ(decode_all(c.in, &out, VURO_CONCATENATED), c.expected);
        if (c.expected == VURO_OK) {
            EXPECT_EQ(out, c.out);
        }
        // Steps of 5 do not line up with the 4 byte units of Stream Padding, so runs of zeros and
        // the headers after them are cut at various places between calls.
        const stepwise_result r = decode_stepwise(c.in, VURO_CONCATENATED, 5, 64);
        // A streaming decoder cannot tell a cut-off input from one still to come: it only
        // stops making progress.
        const bool truncated = std::string(c.name) == "truncated second";
        EXPECT_EQ(r.ret, c.expected == VURO_OK ? VURO_STREAM_END
                         : truncated           ? VURO_BUF_ERROR
                                               : c.expected);
        if (c.expected == VURO_OK) {
            EXPECT_EQ(r.out, c.out);
        }
    }

    // Without the flag the decoder stops after the first Stream and leaves the rest.
    bytes out;
    size_t used = 0;
    ASSERT_EQ(decode_all(concat(concat(one, zeros4), two), &out, 0, &used), VURO_OK);
    // The padding and the second Stream stay unread, so a caller can find where the first Stream
    // ended from the input position alone.
    EXPECT_EQ(used, one.size());
    EXPECT_EQ(out, a);
}

TEST(StreamDecoderConcatenated, OnlyFinishEndsTheInput) {
    stream_layout layout;
    layout.blocks = {text(500)};
    const bytes in = concat(build_stream(layout), bytes(4, 0));
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_stream_decoder(&strm, UINT64_MAX, VURO_CONCATENATED), VURO_OK);
    bytes out(1000);
    strm.next_in = in.data();
    strm.avail_in = in.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    // All 500 bytes are out and the padding is used up, but another Stream could still follow. The
    // decoder therefore reports VURO_OK and not the end.
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    EXPECT_EQ(strm.avail_in, 0u);
    EXPECT_EQ(strm.total_out, 500u);
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_BUF_ERROR);
    // FINISH tells the decoder that no more input will come, and 4 bytes of padding are a valid
    // place to stop. The VURO_BUF_ERROR just before did not close the handle.
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    vuro_end(&strm);
}

// ---- Structure errors ----------------------------------------------------------------------

TEST(StreamDecoderErrors, HeaderFooterAndIndexMismatches) {
    const bytes data = text(700);
    // Each case starts from the same valid Stream of two Blocks and changes one field of its
    // layout, so the refusal can be put down to that field.
    auto spec_with = [&](auto change) {
        stream_layout s;
        s.blocks = {data, data};
        change(s);
        return build_stream(s);
    };
    const struct {
        const char *name;
        bytes in;
        vuro_ret expected;
    } cases[] = {
        {"not xz", bytes(32, 0x00), VURO_FORMAT_ERROR},
        {"lzma file", read_fixture("text-go.lzma"), VURO_FORMAT_ERROR},
        {"footer check differs", spec_with([](stream_layout &s) { s.footer_check = 4; }),
         VURO_DATA_ERROR},
        {"backward size +4", spec_with([](stream_layout &s) { s.backward_size_delta = 4; }),
         VURO_DATA_ERROR},
        {"backward size -4", spec_with([](stream_layout &s) { s.backward_size_delta = -4; }),
         VURO_DATA_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes out;
        EXPECT_EQ(decode_all(c.in, &out), c.expected);
    }

    // A Stream whose Index lists the Blocks in the other order.
    stream_layout s1;
    s1.blocks = {text(700), text(900)};
    stream_layout s2;
    s2.blocks = {text(900), text(700)};
    const bytes first = build_stream(s1);
    const bytes second = build_stream(s2);
    ASSERT_EQ(first.size(), second.size());
    const size_t index_start = first.size() - 12 - 12;
    bytes swapped(first.begin(), first.begin() + index_start);
    swapped.insert(swapped.end(), second.begin() + index_start, second.end());
    bytes out;
    EXPECT_EQ(decode_all(swapped, &out), VURO_DATA_ERROR);
}

TEST(StreamDecoderErrors, EveryTruncationAndEveryHeaderByteChangeIsRefused) {
    if (!vuro_filter_encoder_is_supported(VURO_FILTER_LZMA2))
        GTEST_SKIP() << "LZMA2 encoder not built";
    // A small two-Block Stream with compressed Blocks.
    const bytes plain = concat(text(600, 'c'), text(400, 'q'));
    vuro_stream enc = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_easy_encoder(&enc, 1, VURO_CHECK_CRC32), VURO_OK);
    bytes file(4096);
    enc.next_out = file.data();
    enc.avail_out = file.size();
    enc.next_in = plain.data();
    enc.avail_in = 600;
    // The full flush closes the first Block after 600 bytes, and FINISH writes the second with the
    // remaining 400. The file therefore holds two Block Headers and an Index of two records.
    ASSERT_EQ(vuro_code(&enc, VURO_FULL_FLUSH), VURO_STREAM_END);
    // next_in already points at byte 600 after the flush, so only the new amount has to be set.
    enc.avail_in = 400;
    ASSERT_EQ(vuro_code(&enc, VURO_FINISH), VURO_STREAM_END);
    file.resize(enc.total_out);
    vuro_end(&enc);

    bytes out;
    ASSERT_EQ(decode_all(file, &out), VURO_OK);
    ASSERT_EQ(out, plain);

    // The cuts start at 0, so empty input is included. The output room is far larger than the 1000
    // bytes needed, so the failure must be put down to the input and reported as VURO_DATA_ERROR,
    // not VURO_BUF_ERROR.
    for (size_t cut = 0; cut < file.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(decode_all(bytes(file.begin(), file.begin() + cut), &out), VURO_DATA_ERROR);
    }

    // Every byte of the file changed in three ways: never success with other data. The
    // container fields (headers, padding, Index, checks, footer) must all be refused; a change in
    // LZMA2 data may at most decode to the same bytes.
    for (size_t pos = 0; pos < file.size(); ++pos) {
        // The masks change the lowest bit, the highest bit and all bits. None of them is zero, so
        // the byte really differs in each round.
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
            bytes damaged = file;
            damaged[pos] ^= flip;
            const vuro_ret ret = decode_all(damaged, &out);
            SCOPED_TRACE(testing::Message() << "pos " << pos << " flip " << int(flip));
            if (ret == VURO_OK) {
                EXPECT_EQ(out, plain);
            } else {
                // Which of the three errors appears depends on the field that was hit. Anything
                // else, such as VURO_BUF_ERROR or VURO_MEM_ERROR, would mean that damage was
                // mistaken for a lack of room or memory.
                EXPECT_TRUE(ret == VURO_DATA_ERROR || ret == VURO_FORMAT_ERROR ||
                            ret == VURO_OPTIONS_ERROR)
                    << ret;
            }
            // Bytes outside the LZMA2 payload never decode successfully when changed.
            if (pos < 12 || pos >= file.size() - 12) {
                EXPECT_NE(ret, VURO_OK);
            }
        }
    }
}

TEST(StreamDecoderErrors, OneCallTruncatedAndShortOutput) {
    const bytes in = read_fixture("text-crc64.xz");
    bytes out;
    EXPECT_EQ(decode_all(bytes(in.begin(), in.end() - 1), &out), VURO_DATA_ERROR);
    // The text is 65536 bytes long, so 65535 is one byte short and 65536 fits exactly.
    EXPECT_EQ(decode_all(in, &out, 0, nullptr, UINT64_MAX, 65535), VURO_BUF_ERROR);
    EXPECT_EQ(decode_all(in, &out, 0, nullptr, UINT64_MAX, 65536), VURO_OK);
}

// ---- Memory limit --------------------------------------------------------------------------

TEST(StreamDecoderMemlimit, RefusesThenContinuesAfterRaising) {
    const bytes in = read_fixture("text1m-multiblock.xz");
    const bytes expected = read_fixture("text1m");

    // What the first Block's filter chain needs, from its own header.
    vuro_block block;
    std::memset(&block, 0, sizeof(block));
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    block.version = 1;
    block.check = VURO_CHECK_CRC32;
    // The first Block Header follows the 12 byte Stream Header, and its first byte encodes its own
    // length. That length must be set before the header can be decoded.
    block.header_size = vuro_block_header_size_decode(in[12]);
    // The array has one more entry than the longest chain, for the terminating entry. Decoding the
    // header fills it, and it must stay alive as long as the block refers to it.
    block.filters = filters;
    ASSERT_EQ(vuro_block_header_decode(&block, nullptr, in.data() + 12), VURO_OK);
    const uint64_t need = vuro_raw_decoder_memusage(filters);
    // The filter options were allocated while decoding the header, so they are released here,
    // after the memory figure has been taken from them.
    vuro_filters_free(filters, nullptr);
    // 32768 is what the decoder reports before it has seen a Block. The need must lie above that,
    // or a limit of need - 1 would not show the refusal at the Block.
    ASSERT_GT(need, 32768u);

    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_stream_decoder(&strm, need - 1, 0), VURO_OK);
    EXPECT_EQ(vuro_memusage(&strm), 32768u);
    EXPECT_EQ(vuro_memlimit_get(&strm), need - 1);

    bytes out(expected.size() + 16);
    strm.next_in = in.data();
    strm.avail_in = in.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    ASSERT_EQ(vuro_code(&strm, VURO_FINISH), VURO_MEMLIMIT_ERROR);
    // The reported usage now includes the chain that was refused, so a caller can read from it the
    // limit to set.
    EXPECT_EQ(vuro_memusage(&strm), need);
    EXPECT_EQ(strm.total_out, 0u);
    // The same call keeps failing until the limit is raised far enough.
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_MEMLIMIT_ERROR);
    // need - 1 is already the limit, yet setting it again fails, because a new limit is compared
    // with the amount now asked for. The old value stays in force.
    EXPECT_EQ(vuro_memlimit_set(&strm, need - 1), VURO_MEMLIMIT_ERROR);
    EXPECT_EQ(vuro_memlimit_get(&strm), need - 1);
    ASSERT_EQ(vuro_memlimit_set(&strm, need), VURO_OK);
    EXPECT_EQ(vuro_memlimit_get(&strm), need);
    // Decoding resumes at the refused Block with the input and output pointers as they were, so
    // nothing has to be given again. The action is still FINISH, as the handle requires.
    ASSERT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    out.resize(strm.total_out);
    EXPECT_EQ(out, expected);
    // A limit below the current use is refused; 0 asks for 1, also refused.
    EXPECT_EQ(vuro_memlimit_set(&strm, 1000), VURO_MEMLIMIT_ERROR);
    EXPECT_EQ(vuro_memlimit_set(&strm, 0), VURO_MEMLIMIT_ERROR);
    vuro_end(&strm);

    // The one-call decoder reports the need through the limit.
    uint64_t memlimit = 40000;
    bytes buf(expected.size());
    size_t in_pos = 0;
    size_t out_pos = 0;
    EXPECT_EQ(vuro_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos, in.size(),
                                        buf.data(), &out_pos, buf.size()),
              VURO_MEMLIMIT_ERROR);
    EXPECT_EQ(memlimit, need);
    // The input position was not moved by the refusal, so the second call starts again at the
    // beginning of the file.
    EXPECT_EQ(in_pos, 0u);
    EXPECT_EQ(vuro_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos, in.size(),
                                        buf.data(), &out_pos, buf.size()),
              VURO_OK);
    EXPECT_EQ(buf, expected);
}

TEST(StreamDecoderMemlimit, ZeroLimitMeansOneByte) {
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_stream_decoder(&strm, 0, 0), VURO_OK);
    // A limit of 0 is stored as 1, so it remains a real and very small limit. In the memory
    // queries 0 already has another meaning, that of no value.
    EXPECT_EQ(vuro_memlimit_get(&strm), 1u);
    vuro_end(&strm);
}

} // namespace
