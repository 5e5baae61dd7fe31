// Automatic format detection: the choice of decoder, the forwarding of checks, progress and the
// memory limit to it, the notices and trailing-data rule it adds for .lzma, and data that is
// in none of the formats.
#include "formats_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace formats_test;
using vuro_test::read_fixture;

// The .lzma input for the tests that need exact sizes: built here from known data, so the expected
// output and the end of the file are known to the byte.
bytes alone_file_of(const bytes &data) {
    return alone_file(data, preset(6), false, true);
}

// Each file is decoded twice. The helper compares the output, then a second run by hand keeps the
// handle open, since the check and the progress have to be asked for before vuro_end.
TEST(AutoDecoder, ChoosesTheFormatAndReportsItsCheck) {
    const bytes text = read_fixture("text64k");
    struct {
        const char *file;
        bytes expected;
        vuro_check check;
    } cases[] = {
        {"text-crc32.xz", text, VURO_CHECK_CRC32},
        {"text-sha256.xz", text, VURO_CHECK_SHA256},
        {"text-concat2.xz", concat(text, text), VURO_CHECK_SHA256},
        {"empty.xz", {}, VURO_CHECK_CRC32},
        {"text-lzip6.lz", text, VURO_CHECK_CRC32},
        {"text-lzip0.lz", text, VURO_CHECK_CRC32},
        {"text-go.lzma", text, VURO_CHECK_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const bytes file = read_fixture(c.file);
        EXPECT_TRUE(decodes_to(auto_decoder(), file, c.expected));
        vuro_stream strm = VURO_STREAM_INIT;
        ASSERT_EQ(vuro_auto_decoder(&strm, UINT64_MAX, VURO_CONCATENATED), VURO_OK);
        // One byte more than the expected output: the buffer is not empty even for empty.xz, and a
        // decoder that writes too much shows up in progress_out instead of just running out of
        // room.
        bytes out(c.expected.size() + 1);
        strm.next_in = file.data();
        strm.avail_in = file.size();
        strm.next_out = out.data();
        strm.avail_out = out.size();
        EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
        EXPECT_EQ(vuro_get_check(&strm), c.check);
        // Progress covers the whole input, not just the last Stream: text-concat2.xz has to report
        // 2 * 65536 = 131072 bytes out.
        uint64_t progress_in = 0, progress_out = 0;
        vuro_get_progress(&strm, &progress_in, &progress_out);
        EXPECT_EQ(progress_in, file.size());
        EXPECT_EQ(progress_out, c.expected.size());
        vuro_end(&strm);
    }
}

TEST(AutoDecoder, StreamsOfXzFollowEachOther) {
    const bytes text = read_fixture("text64k");
    const bytes a = read_fixture("text-crc32.xz"), b = read_fixture("text-crc64.xz");
    // The .xz format allows zero bytes between Streams in multiples of four, so eight are valid
    // padding.
    const bytes padding(8, 0);
    EXPECT_TRUE(decodes_to(auto_decoder(), concat(a, b), concat(text, text)));
    EXPECT_TRUE(decodes_to(auto_decoder(), concat(concat(a, padding), b), concat(text, text)));
    // Without VURO_CONCATENATED the first Stream is the file and the rest is left unread.
    const run_result r = run_decoder(auto_decoder(0), concat(a, b));
    EXPECT_EQ(r.ret, VURO_STREAM_END);
    EXPECT_EQ(r.out, text);
    // The count stops exactly at the end of a, so a caller can go on with b from there.
    EXPECT_EQ(r.in_used, a.size());
}

TEST(AutoDecoder, NothingChosenBeforeTheFirstByte) {
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_auto_decoder(&strm, UINT64_MAX, 0), VURO_OK);
    uint8_t out[8];
    strm.next_out = out;
    strm.avail_out = sizeof out;
    // The stream has no input yet. A first call that can do nothing is still VURO_OK, and it must
    // not settle on a format.
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    EXPECT_EQ(vuro_get_check(&strm), VURO_CHECK_NONE);
    // This is the base figure before a decoder exists. MemoryLimitBeforeAndAfterTheChoice relies
    // on it: a limit of 32767, one byte less, is refused there.
    EXPECT_EQ(vuro_memusage(&strm), 32768u);
    EXPECT_EQ(vuro_memlimit_get(&strm), UINT64_MAX);
    vuro_end(&strm);
}

TEST(AutoDecoder, CheckNoticesForLzma) {
    const bytes data = sample_text(1000);
    const bytes file = alone_file_of(data);
    // .lzma carries no integrity check. With both flags set only VURO_NO_CHECK comes, not one
    // notice per flag, and a missing check does not count as an unsupported one.
    struct {
        uint32_t flags;
        std::vector<vuro_ret> notices;
    } cases[] = {
        {0, {}},
        {VURO_TELL_NO_CHECK, {VURO_NO_CHECK}},
        {VURO_TELL_ANY_CHECK, {VURO_GET_CHECK}},
        {VURO_TELL_NO_CHECK | VURO_TELL_ANY_CHECK, {VURO_NO_CHECK}},
        {VURO_TELL_UNSUPPORTED_CHECK, {}},
    };
    for (const auto &c : cases) {
        const run_result r = run_decoder(auto_decoder(c.flags), file);
        EXPECT_EQ(r.ret, VURO_STREAM_END) << c.flags;
        EXPECT_EQ(r.out, data) << c.flags;
        EXPECT_EQ(r.notices, c.notices) << c.flags;
    }
    // The notice comes before anything is consumed; the next call decodes.
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_auto_decoder(&strm, UINT64_MAX, VURO_TELL_NO_CHECK), VURO_OK);
    bytes out(data.size() + 1);
    strm.next_in = file.data();
    strm.avail_in = file.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_NO_CHECK);
    EXPECT_EQ(strm.total_in, 0u);
    EXPECT_EQ(vuro_get_check(&strm), VURO_CHECK_NONE);
    // The pointers are not set again: the notice took no input, so the same call simply continues
    // from the first byte.
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    EXPECT_EQ(strm.total_out, data.size());
    vuro_end(&strm);
}

TEST(AutoDecoder, Flags) {
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_auto_decoder(&strm, UINT64_MAX, 0x40), VURO_OPTIONS_ERROR);
    // A refused initialization leaves nothing allocated in a fresh handle, which is why the next
    // call can use it without vuro_end.
    EXPECT_EQ(strm.internal, nullptr);
    // 0x3F sets all six low bits, so 0x40 above is the first bit outside the accepted range.
    EXPECT_EQ(vuro_auto_decoder(&strm, UINT64_MAX, 0x3F), VURO_OK);
    vuro_end(&strm);
}

TEST(AutoDecoder, ConcatenatedLzmaMustEndTheInput) {
    const bytes data = sample_text(1000);
    const bytes file = alone_file_of(data);
    // Unlike .xz Streams, .lzma files do not chain: a single extra byte is an error, and so is a
    // second complete file.
    EXPECT_EQ(run_decoder(auto_decoder(), concat(file, {0})).ret, VURO_DATA_ERROR);
    EXPECT_EQ(run_decoder(auto_decoder(), concat(file, file)).ret, VURO_DATA_ERROR);
    // Without the flag the rest is left to the caller.
    const run_result r = run_decoder(auto_decoder(0), concat(file, {0}));
    EXPECT_EQ(r.ret, VURO_STREAM_END);
    EXPECT_EQ(r.in_used, file.size());

    // The end is reported only when the caller finishes.
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_auto_decoder(&strm, UINT64_MAX, VURO_CONCATENATED), VURO_OK);
    bytes out(data.size() + 1);
    strm.next_in = file.data();
    strm.avail_in = file.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    // All the output is already there, but with VURO_RUN more input could still follow and would
    // be an error, so the decoder cannot report the end yet.
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    EXPECT_EQ(strm.total_out, data.size());
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    vuro_end(&strm);
}

TEST(AutoDecoder, DataInNoneOfTheFormats) {
    const std::string text = "plain text, not compressed at all\n";
    // The 64 zero bytes parse as a 13-byte .lzma header with size 0, so what is left over breaks
    // the rule that .lzma ends the input. 255 is above 224, the highest valid properties byte. The
    // last two rows begin like the .xz and .lz magic bytes and then differ: 'Y' for 'Z', 'M' for
    // 'I'.
    struct {
        bytes in;
        vuro_ret ret;
    } cases[] = {
        {bytes(text.begin(), text.end()), VURO_FORMAT_ERROR}, // 'p': dictionary field "lain"
        // An empty .lzma file of known size, then bytes that are not part of it.
        {bytes(64, 0), VURO_DATA_ERROR},
        {bytes(64, 0xFF), VURO_FORMAT_ERROR}, // properties byte 255
        {{0xFD, '7', 'z', 'X', 'Y', 0, 0, 0, 0, 0, 0, 0}, VURO_FORMAT_ERROR},
        {{'L', 'Z', 'M', 'A'}, VURO_FORMAT_ERROR},
    };
    for (const auto &c : cases) {
        const run_result r = run_decoder(auto_decoder(), c.in);
        EXPECT_EQ(r.ret, c.ret) << int(c.in[0]);
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(AutoDecoder, MemoryLimitBeforeAndAfterTheChoice) {
    const bytes xz = read_fixture("text-crc32.xz");
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_auto_decoder(&strm, UINT64_MAX, 0), VURO_OK);
    // One below the 32768 already in use: the call fails and the old limit stays in force.
    EXPECT_EQ(vuro_memlimit_set(&strm, 32767), VURO_MEMLIMIT_ERROR);
    EXPECT_EQ(vuro_memlimit_get(&strm), UINT64_MAX);
    // Enough for the state before the choice but too little for the .xz decoder, so the failure
    // comes only once the format is known.
    ASSERT_EQ(vuro_memlimit_set(&strm, 40000), VURO_OK);
    EXPECT_EQ(vuro_memlimit_get(&strm), 40000u);

    // The chosen decoder starts with the limit set before, and takes a raised one.
    bytes out(1 << 17);
    strm.next_in = xz.data();
    strm.avail_in = xz.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_MEMLIMIT_ERROR);
    EXPECT_EQ(vuro_memlimit_get(&strm), 40000u);
    // After the failure this is the amount the decoder needs, which is more than the limit.
    // Setting the limit to exactly this value is enough.
    const uint64_t need = vuro_memusage(&strm);
    EXPECT_GT(need, 40000u);
    EXPECT_EQ(vuro_memlimit_set(&strm, need), VURO_OK);
    // Decoding resumes where it stopped. The input must not be offered from the start again,
    // because next_in and avail_in already account for what was read.
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    EXPECT_EQ(strm.total_out, 65536u);
    vuro_end(&strm);

    // A limit of 0 counts as 1: every format then stops at its first need.
    for (const char *name : {"text-crc32.xz", "text-lzip6.lz", "text-go.lzma"})
        EXPECT_EQ(run_decoder(auto_decoder(0, 0), read_fixture(name)).ret, VURO_MEMLIMIT_ERROR)
            << name;
}

TEST(AutoDecoder, HandleServesAnotherFormatNext) {
    const bytes text = read_fixture("text64k");
    vuro_stream strm = VURO_STREAM_INIT;
    // Neighbours in this list differ in format, so every run has to replace the decoder left by
    // the one before. The handle is not ended in between, and state carried over would show up in
    // the output.
    for (const char *name : {"text-crc64.xz", "text-lzip6.lz", "text-go.lzma", "text-crc32.xz",
                             "text-go.lzma", "text-lzip0.lz"}) {
        const run_result r =
            run_decoder(auto_decoder(), read_fixture(name), 0, 0, VURO_FINISH, 1 << 22, &strm);
        EXPECT_EQ(r.ret, VURO_STREAM_END) << name;
        EXPECT_EQ(r.out, text) << name;
    }
    vuro_end(&strm);
}

} // namespace
