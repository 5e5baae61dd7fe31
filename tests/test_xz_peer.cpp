// Our .xz output checked by an independent decoder: 7-Zip's `7zz`, run as a black-box program.
// Skipped when 7zz is not installed.
#include "test_support.h"
#include "vuro.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using vuro_test::bytes;
using vuro_test::have_7zz;

// The fixed seed makes the result depend on size alone, so a failing case can be run again with
// the same bytes. Repeated words give the encoder matches to find, and about one word in fifty is
// followed by up to 20 random bytes that break the pattern.
bytes sample_text(size_t size) {
    static const char *words[] = {"stream ",  "block ", "index ",   "footer ", "header ",
                                  "padding ", "check ", "filter\n", "lzma2 ",  "{ } ; "};
    bytes out;
    out.reserve(size);
    std::mt19937 rng(42);
    while (out.size() < size) {
        const char *w = words[rng() % 10];
        // Both inner loops check the size as well, so the last word or random run is cut short and
        // the result has exactly size bytes.
        while (*w != '\0' && out.size() < size)
            out.push_back(static_cast<uint8_t>(*w++));
        if (rng() % 50 == 0)
            for (int i = 0; i < 20 && out.size() < size; ++i)
                out.push_back(static_cast<uint8_t>(rng()));
    }
    return out;
}

// 7zz tests the .xz file and extracts exactly the expected bytes from it.
testing::AssertionResult peer_decodes(const bytes &xz, const bytes &expected,
                                      const std::string &name) {
    return vuro_test::sevenzip_decodes(xz, "xz", expected, name);
}

// The offset counts from the start of the input, and the action applies once all bytes before it
// have been given. Offsets in a list must not decrease or pass the input's end, because
// encode_stream subtracts them as unsigned values.
struct flush_point {
    size_t offset;
    vuro_action action;
};

// Encodes with the streaming encoder, giving the flush actions at the listed input offsets.
bytes encode_stream(const bytes &input, uint32_t preset, vuro_check check,
                    const std::vector<flush_point> &flushes = {}) {
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_easy_encoder(&strm, preset, check), VURO_OK);
    // The output pointer is set only once, so this buffer must hold the whole Stream, including
    // what the flushes add. For 200000 input bytes it has room for 304096, and for empty input
    // 4096.
    bytes out(input.size() + input.size() / 2 + 4096);
    strm.next_out = out.data();
    strm.avail_out = out.size();
    size_t pos = 0;
    // Encodes the input from pos up to end with one action, repeating the call until it returns
    // something other than VURO_OK. A flush or finish must end in VURO_STREAM_END, while plain
    // VURO_RUN ends in VURO_BUF_ERROR once its input is used up.
    auto run = [&](size_t end, vuro_action action) {
        strm.next_in = input.data() + pos;
        strm.avail_in = end - pos;
        vuro_ret ret;
        while ((ret = vuro_code(&strm, action)) == VURO_OK) {
        }
        EXPECT_EQ(ret, action == VURO_RUN ? VURO_BUF_ERROR : VURO_STREAM_END);
        pos = end;
    };
    // The "mixed" case, for example, gives pieces of 30000, 40000 and 50000 bytes, and the
    // finishing call below gets the last 30000.
    for (const flush_point &f : flushes)
        run(f.offset, f.action);
    run(input.size(), VURO_FINISH);
    out.resize(strm.total_out);
    vuro_end(&strm);
    return out;
}

TEST(XzPeer, PresetsAndChecksAreAcceptedBy7zz) {
    if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
    const bytes text = sample_text(200000);
    const struct {
        uint32_t preset;
        vuro_check check;
        const char *name;
    } cases[] = {
        {0, VURO_CHECK_CRC64, "p0"},
        {6, VURO_CHECK_CRC64, "p6"},
        {9 | VURO_PRESET_EXTREME, VURO_CHECK_CRC64, "p9e"},
        {1, VURO_CHECK_NONE, "none"},
        {1, VURO_CHECK_CRC32, "crc32"},
        {1, VURO_CHECK_SHA256, "sha256"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(peer_decodes(encode_stream(text, c.preset, c.check), text, c.name));

        // The one-call encoder, too.
        bytes buf(vuro_stream_buffer_bound(text.size()));
        // Serves as the write position, so it must start at zero; after success it is the encoded
        // length used to trim the buffer.
        size_t size = 0;
        ASSERT_EQ(vuro_easy_buffer_encode(c.preset, c.check, nullptr, text.data(), text.size(),
                                          buf.data(), &size, buf.size()),
                  VURO_OK);
        buf.resize(size);
        EXPECT_TRUE(peer_decodes(buf, text, std::string(c.name) + "-buf"));
    }
}

TEST(XzPeer, EmptyAndOneByteInput) {
    if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
    for (const bytes &input : {bytes{}, bytes{'x'}}) {
        // Both inputs share the same names, so the size tells them apart in a failure message.
        SCOPED_TRACE(input.size());
        EXPECT_TRUE(peer_decodes(encode_stream(input, 6, VURO_CHECK_CRC64), input, "small"));
        bytes buf(vuro_stream_buffer_bound(input.size()));
        size_t size = 0;
        ASSERT_EQ(vuro_easy_buffer_encode(6, VURO_CHECK_CRC32, nullptr, input.data(), input.size(),
                                          buf.data(), &size, buf.size()),
                  VURO_OK);
        buf.resize(size);
        EXPECT_TRUE(peer_decodes(buf, input, "small-buf"));
    }
}

TEST(XzPeer, FlushesInTheMiddle) {
    if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
    bytes input = sample_text(150000);
    // Some incompressible bytes make the LZMA2 encoder write stored chunks as well.
    std::mt19937 rng(3);
    // The flushes at 70000 and 80000 below fall inside this random range.
    for (size_t i = 60000; i < 90000; ++i)
        input[i] = static_cast<uint8_t>(rng());
    // Offsets next to each other, such as 50000 and 50001, leave one byte between flushes. The
    // repeated 1000 asks for a full flush with no new input, and 149999 leaves a single byte for
    // the finish.
    const struct {
        std::vector<flush_point> flushes;
        const char *name;
    } cases[] = {
        {{{1, VURO_SYNC_FLUSH}, {50000, VURO_SYNC_FLUSH}, {50001, VURO_SYNC_FLUSH}}, "sync"},
        {{{1000, VURO_FULL_FLUSH}, {1000, VURO_FULL_FLUSH}, {80000, VURO_FULL_FLUSH}}, "full"},
        {{{30000, VURO_SYNC_FLUSH}, {70000, VURO_FULL_FLUSH}, {120000, VURO_FULL_BARRIER}},
         "mixed"},
        {{{149999, VURO_FULL_FLUSH}}, "last-byte"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(
            peer_decodes(encode_stream(input, 1, VURO_CHECK_CRC32, c.flushes), input, c.name));
    }
}

} // namespace
