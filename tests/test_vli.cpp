// Variable-length integers: encoding, size, single-call and multi-call reading and writing,
// and the rejection of truncated, overlong and non-shortest encodings.
#include "vuro.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct encoding_case {
    vuro_vli value;
    bytes encoded;
};

const encoding_case encodings[] = {
    {0, {0x00}},
    {1, {0x01}},
    {127, {0x7F}},
    {128, {0x80, 0x01}},
    {300, {0xAC, 0x02}},
    {16383, {0xFF, 0x7F}},
    {16384, {0x80, 0x80, 0x01}},
    {UINT64_C(1) << 56, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
    {VURO_VLI_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
};

TEST(Vli, SingleCallRoundTrip) {
    for (const auto &c : encodings) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(vuro_vli_size(c.value), c.encoded.size());

        // Written after a prefix, into exactly the room it needs.
        bytes out(2 + c.encoded.size(), 0xEE);
        size_t out_pos = 2;
        ASSERT_EQ(vuro_vli_encode(c.value, nullptr, out.data(), &out_pos, out.size()), VURO_OK);
        EXPECT_EQ(out_pos, out.size());
        EXPECT_EQ(bytes(out.begin() + 2, out.end()), c.encoded);

        // Read back followed by trailing data, which must stay unread.
        bytes in = c.encoded;
        in.push_back(0x42);
        vuro_vli value = 12345;
        size_t in_pos = 0;
        ASSERT_EQ(vuro_vli_decode(&value, nullptr, in.data(), &in_pos, in.size()), VURO_OK);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(in_pos, c.encoded.size());
    }
}

TEST(Vli, SizeOfUnencodableValuesIsZero) {
    EXPECT_EQ(vuro_vli_size(VURO_VLI_MAX + 1), 0u);
    EXPECT_EQ(vuro_vli_size(VURO_VLI_UNKNOWN), 0u);
}

// Every way of splitting the input between two calls, and one byte per call, ends with the same
// value; every call before the last one reports progress without finishing.
TEST(Vli, MultiCallDecodeAcrossAnySplit) {
    for (const auto &c : encodings) {
        SCOPED_TRACE(c.value);
        for (size_t split = 1; split < c.encoded.size(); ++split) {
            vuro_vli value = 999;
            size_t vli_pos = 0, in_pos = 0;
            ASSERT_EQ(vuro_vli_decode(&value, &vli_pos, c.encoded.data(), &in_pos, split), VURO_OK);
            EXPECT_EQ(in_pos, split);
            ASSERT_EQ(
                vuro_vli_decode(&value, &vli_pos, c.encoded.data(), &in_pos, c.encoded.size()),
                VURO_STREAM_END);
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(vli_pos, c.encoded.size());
        }

        vuro_vli value = 0;
        size_t vli_pos = 0;
        for (size_t i = 0; i < c.encoded.size(); ++i) {
            size_t in_pos = 0;
            const vuro_ret ret = vuro_vli_decode(&value, &vli_pos, &c.encoded[i], &in_pos, 1);
            ASSERT_EQ(ret, i + 1 == c.encoded.size() ? VURO_STREAM_END : VURO_OK) << i;
            EXPECT_EQ(in_pos, 1u);
        }
        EXPECT_EQ(value, c.value);
    }
}

// One more byte of output per call: VURO_OK until the last byte, then VURO_STREAM_END.
TEST(Vli, MultiCallEncodeOneByteAtATime) {
    for (const auto &c : encodings) {
        SCOPED_TRACE(c.value);
        bytes out(c.encoded.size(), 0xEE);
        size_t vli_pos = 0, out_pos = 0;
        for (size_t room = 1; room <= out.size(); ++room) {
            const vuro_ret ret = vuro_vli_encode(c.value, &vli_pos, out.data(), &out_pos, room);
            ASSERT_EQ(ret, room == out.size() ? VURO_STREAM_END : VURO_OK) << room;
            EXPECT_EQ(out_pos, room);
            EXPECT_EQ(vli_pos, room);
        }
        EXPECT_EQ(out, c.encoded);
    }
}

TEST(Vli, EncodeErrors) {
    uint8_t out[VURO_VLI_BYTES_MAX] = {};
    size_t out_pos = 0;

    // Values that may not be encoded.
    for (vuro_vli v : {VURO_VLI_MAX + 1, VURO_VLI_UNKNOWN}) {
        size_t vli_pos = 0;
        EXPECT_EQ(vuro_vli_encode(v, nullptr, out, &out_pos, sizeof(out)), VURO_PROG_ERROR);
        EXPECT_EQ(vuro_vli_encode(v, &vli_pos, out, &out_pos, sizeof(out)), VURO_PROG_ERROR);
        EXPECT_EQ(out_pos, 0u);
    }

    // No room at all: the caller's sizing was wrong in single-call mode, while a multi-call
    // caller only made no progress.
    out_pos = 4;
    EXPECT_EQ(vuro_vli_encode(1, nullptr, out, &out_pos, 4), VURO_PROG_ERROR);
    size_t vli_pos = 0;
    EXPECT_EQ(vuro_vli_encode(1, &vli_pos, out, &out_pos, 4), VURO_BUF_ERROR);
    EXPECT_EQ(out_pos, 4u);
    EXPECT_EQ(vli_pos, 0u);

    // A counter that no encoding reaches.
    out_pos = 0;
    vli_pos = VURO_VLI_BYTES_MAX;
    EXPECT_EQ(vuro_vli_encode(1, &vli_pos, out, &out_pos, sizeof(out)), VURO_PROG_ERROR);
    EXPECT_EQ(out_pos, 0u);

    // Single-call output too small: the bytes that fitted stay written.
    uint8_t one[1] = {};
    out_pos = 0;
    EXPECT_EQ(vuro_vli_encode(128, nullptr, one, &out_pos, 1), VURO_PROG_ERROR);
    EXPECT_EQ(out_pos, 1u);
    EXPECT_EQ(one[0], 0x80);
}

TEST(Vli, SingleCallDecodeRejectsMalformedInput) {
    struct {
        const char *what;
        bytes in;
        size_t in_pos_after;
    } const cases[] = {
        {"empty input", {}, 0},
        {"truncated", {0x80}, 1},
        {"truncated long", {0xFF, 0xFF, 0xFF}, 3},
        {"non-shortest zero end", {0x80, 0x00}, 2},
        {"non-shortest after several", {0xFF, 0x80, 0x00}, 3},
        {"continuation on ninth byte",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
         9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vuro_vli value = 7;
        size_t in_pos = 0;
        EXPECT_EQ(vuro_vli_decode(&value, nullptr, c.in.data(), &in_pos, c.in.size()),
                  VURO_DATA_ERROR);
        EXPECT_EQ(in_pos, c.in_pos_after);
    }
}

TEST(Vli, MultiCallDecodeErrors) {
    const uint8_t in[2] = {0x81, 0x01};
    vuro_vli value = 0;
    size_t vli_pos = 0, in_pos = 2;

    // Nothing to read yet.
    EXPECT_EQ(vuro_vli_decode(&value, &vli_pos, in, &in_pos, 2), VURO_BUF_ERROR);

    // A counter past the longest encoding.
    in_pos = 0;
    vli_pos = VURO_VLI_BYTES_MAX;
    EXPECT_EQ(vuro_vli_decode(&value, &vli_pos, in, &in_pos, 2), VURO_PROG_ERROR);

    // A partial value with bits above those the counter says were read.
    vli_pos = 1;
    value = 0x80;
    EXPECT_EQ(vuro_vli_decode(&value, &vli_pos, in, &in_pos, 2), VURO_PROG_ERROR);
    EXPECT_EQ(in_pos, 0u);

    // A consistent partial value continues; a non-shortest ending is still caught across calls.
    vli_pos = 1;
    value = 0x7F;
    EXPECT_EQ(vuro_vli_decode(&value, &vli_pos, in + 1, &in_pos, 1), VURO_STREAM_END);
    EXPECT_EQ(value, 0xFFu);

    const uint8_t overlong[2] = {0x80, 0x00};
    value = 0;
    vli_pos = 0;
    in_pos = 0;
    EXPECT_EQ(vuro_vli_decode(&value, &vli_pos, overlong, &in_pos, 1), VURO_OK);
    EXPECT_EQ(vuro_vli_decode(&value, &vli_pos, overlong, &in_pos, 2), VURO_DATA_ERROR);
    EXPECT_EQ(in_pos, 2u);
    EXPECT_EQ(vli_pos, 2u);
}

TEST(Vli, NullPointersAreRefused) {
    uint8_t buf[VURO_VLI_BYTES_MAX] = {0x05};
    vuro_vli value = 7;
    size_t pos = 0, counter = 0;
    // Single-call and multi-call mode alike; a null buffer is refused when there is room in it.
    for (size_t *vli_pos : {static_cast<size_t *>(nullptr), &counter}) {
        EXPECT_EQ(vuro_vli_encode(1, vli_pos, nullptr, &pos, sizeof(buf)), VURO_PROG_ERROR);
        EXPECT_EQ(vuro_vli_encode(1, vli_pos, buf, nullptr, sizeof(buf)), VURO_PROG_ERROR);
        EXPECT_EQ(vuro_vli_decode(nullptr, vli_pos, buf, &pos, sizeof(buf)), VURO_PROG_ERROR);
        EXPECT_EQ(vuro_vli_decode(&value, vli_pos, nullptr, &pos, sizeof(buf)), VURO_PROG_ERROR);
        EXPECT_EQ(vuro_vli_decode(&value, vli_pos, buf, nullptr, sizeof(buf)), VURO_PROG_ERROR);
        EXPECT_EQ(pos, 0u);
        EXPECT_EQ(counter, 0u);
        EXPECT_EQ(value, 7u);
    }
}

} // namespace
