// Stream Header and Stream Footer: exact byte layouts, the order of the three decoder failure
// classes, the comparison of header and footer flags, and the headers of real files.
#include <gtest/gtest.h>

#include "vuro.h"

#include "xz_test_support.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace xz_test;
using block12 = std::array<uint8_t, 12>;

// Exercises the 12-byte header and footer codecs by encoding flags built here, checking the bytes
// against literals, and decoding them again. The failure tests start from an encoded good block
// and damage a copy for each case, so cases do not affect one another. Where a changed flag must
// get past the checksum, the CRC32 is recomputed first, which separates damage from unsupported
// options. The last test runs both decoders over fixture files and encodes the results back.
vuro_stream_flags flags_of(vuro_check check, vuro_vli backward_size = VURO_VLI_UNKNOWN) {
    vuro_stream_flags f{};
    f.version = 0;
    f.check = check;
    f.backward_size = backward_size;
    return f;
}

// Recomputes the CRC32 of a header or footer after a test changed its flags.
void fix_header_crc(block12 &h) {
    // The CRC32 at offset 8 covers just the two flag bytes at 6 and 7. The magic in front of them
    // is outside it.
    put_le32(&h[8], vuro_crc32(&h[6], 2, 0));
}
void fix_footer_crc(block12 &f) {
    // The footer CRC32 comes first and covers bytes 4 to 9: the stored Backward Size and the
    // flags, but not the closing magic.
    put_le32(&f[0], vuro_crc32(&f[4], 6, 0));
}

TEST(StreamFlags, HeaderLayoutAndRoundTrip) {
    // Runs through reserved ids too, since the codec must carry an id whether or not a check is
    // defined for it.
    for (uint32_t check = 0; check <= VURO_CHECK_ID_MAX; ++check) {
        const vuro_stream_flags in = flags_of(static_cast<vuro_check>(check), 1234);
        block12 h{};
        ASSERT_EQ(vuro_stream_header_encode(&in, h.data()), VURO_OK);
        const uint8_t magic[] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
        EXPECT_EQ(0, std::memcmp(h.data(), magic, 6));
        EXPECT_EQ(h[6], 0x00);
        EXPECT_EQ(h[7], check);
        // The CRC32 is computed from these literals rather than from the encoder's output, so
        // wrong flag bytes cannot confirm themselves.
        const uint8_t flag_bytes[] = {0x00, uint8_t(check)};
        EXPECT_EQ(le32(&h[8]), vuro_crc32(flag_bytes, 2, 0));

        vuro_stream_flags out{};
        // Starting from 0 shows that the decoder itself stores VURO_VLI_UNKNOWN.
        out.backward_size = 0;
        ASSERT_EQ(vuro_stream_header_decode(&out, h.data()), VURO_OK) << check;
        EXPECT_EQ(out.version, 0u);
        EXPECT_EQ(uint32_t(out.check), check);
        EXPECT_EQ(out.backward_size, VURO_VLI_UNKNOWN) << "a header never knows it";
    }
}

TEST(StreamFlags, FooterLayoutAndRoundTrip) {
    struct row {
        vuro_vli backward_size;
        uint32_t stored;
    };
    // The stored field is size / 4 - 1, so 1024 becomes 256 - 1 = 255. The smallest size, 4, is
    // stored as 0, and the largest fills all 32 bits.
    const row rows[] = {{4, 0}, {8, 1}, {1024, 255}, {VURO_BACKWARD_SIZE_MAX, 0xFFFFFFFF}};
    for (const row &r : rows) {
        const vuro_stream_flags in = flags_of(VURO_CHECK_CRC64, r.backward_size);
        block12 f{};
        ASSERT_EQ(vuro_stream_footer_encode(&in, f.data()), VURO_OK);
        EXPECT_EQ(le32(&f[4]), r.stored);
        EXPECT_EQ(f[8], 0x00);
        EXPECT_EQ(f[9], 0x04);
        EXPECT_EQ(f[10], 'Y');
        EXPECT_EQ(f[11], 'Z');
        EXPECT_EQ(le32(&f[0]), vuro_crc32(&f[4], 6, 0));

        vuro_stream_flags out{};
        ASSERT_EQ(vuro_stream_footer_decode(&out, f.data()), VURO_OK);
        EXPECT_EQ(out.backward_size, r.backward_size);
        EXPECT_EQ(out.check, VURO_CHECK_CRC64);
        EXPECT_EQ(vuro_stream_flags_compare(&in, &out), VURO_OK);
    }
}

TEST(StreamFlags, EncoderArgumentErrors) {
    block12 out{};
    vuro_stream_flags f = flags_of(VURO_CHECK_CRC32, 8);

    f.version = 1;
    EXPECT_EQ(vuro_stream_header_encode(&f, out.data()), VURO_OPTIONS_ERROR);
    EXPECT_EQ(vuro_stream_footer_encode(&f, out.data()), VURO_OPTIONS_ERROR);

    // Starting again from version 0 leaves the check id as the sole error. 16 does not fit the
    // four-bit id, which counts as a caller mistake rather than an unsupported option.
    f = flags_of(static_cast<vuro_check>(16), 8);
    EXPECT_EQ(vuro_stream_header_encode(&f, out.data()), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_stream_footer_encode(&f, out.data()), VURO_PROG_ERROR);

    // 0 is below the minimum of 4, while 2 and 6 are not multiples of four. The maximum plus 4 is
    // a multiple, but would need a stored value of 2^32, one more than the field holds.
    for (vuro_vli bad :
         {vuro_vli(0), vuro_vli(2), vuro_vli(6), VURO_BACKWARD_SIZE_MAX + 4, VURO_VLI_UNKNOWN}) {
        f = flags_of(VURO_CHECK_CRC32, bad);
        EXPECT_EQ(vuro_stream_footer_encode(&f, out.data()), VURO_PROG_ERROR) << bad;
        // The header does not look at the Backward Size at all.
        EXPECT_EQ(vuro_stream_header_encode(&f, out.data()), VURO_OK);
    }
}

// Damage is reported before "newer version", and "not .xz" before both.
TEST(StreamFlags, HeaderDecodeFailureClasses) {
    block12 good{};
    const vuro_stream_flags in = flags_of(VURO_CHECK_CRC32);
    ASSERT_EQ(vuro_stream_header_encode(&in, good.data()), VURO_OK);

    vuro_stream_flags out{};
    // The magic is outside the CRC32, so these headers still have a matching checksum and fail on
    // the magic alone.
    for (size_t i = 0; i < 6; ++i) {
        block12 h = good;
        h[i] ^= 0x01;
        EXPECT_EQ(vuro_stream_header_decode(&out, h.data()), VURO_FORMAT_ERROR) << i;
    }
    // The CRC32 of two zero bytes is not zero, so this block has a wrong magic and a wrong
    // checksum. The magic decides the result.
    const block12 zeros{};
    EXPECT_EQ(vuro_stream_header_decode(&out, zeros.data()), VURO_FORMAT_ERROR);

    // Bytes 6 and 7 no longer match the stored CRC32, and bytes 8 to 11 are the CRC32 itself.
    // Flipping 0x20 in a flag byte also sets a reserved bit, yet the checksum failure is what gets
    // reported.
    for (size_t i = 6; i < 12; ++i) {
        block12 h = good;
        h[i] ^= 0x20;
        EXPECT_EQ(vuro_stream_header_decode(&out, h.data()), VURO_DATA_ERROR) << i;
    }

    struct row {
        uint8_t byte6, byte7;
    };
    // Each row sets reserved bits: a nonzero first byte or a nonzero high half of the second. 0xF4
    // has the valid id 4 in its low half and must still be refused.
    for (const row r : {row{0x00, 0x10}, row{0x01, 0x01}, row{0x80, 0x00}, row{0x00, 0xF4}}) {
        block12 h = good;
        h[6] = r.byte6;
        h[7] = r.byte7;
        EXPECT_EQ(vuro_stream_header_decode(&out, h.data()), VURO_DATA_ERROR)
            << "CRC32 not yet fixed";
        fix_header_crc(h);
        EXPECT_EQ(vuro_stream_header_decode(&out, h.data()), VURO_OPTIONS_ERROR);
    }

    // A reserved check id is still a valid header.
    block12 h = good;
    h[7] = 5;
    fix_header_crc(h);
    ASSERT_EQ(vuro_stream_header_decode(&out, h.data()), VURO_OK);
    EXPECT_EQ(uint32_t(out.check), 5u);
}

TEST(StreamFlags, FooterDecodeFailureClasses) {
    block12 good{};
    const vuro_stream_flags in = flags_of(VURO_CHECK_SHA256, 64);
    ASSERT_EQ(vuro_stream_footer_encode(&in, good.data()), VURO_OK);
    vuro_stream_flags out{};

    // The footer magic is its last two bytes, so these flips leave the CRC32 matching.
    for (size_t i = 10; i < 12; ++i) {
        block12 f = good;
        f[i] ^= 0x01;
        EXPECT_EQ(vuro_stream_footer_decode(&out, f.data()), VURO_FORMAT_ERROR) << i;
    }
    for (size_t i = 0; i < 10; ++i) {
        block12 f = good;
        f[i] ^= 0x40;
        EXPECT_EQ(vuro_stream_footer_decode(&out, f.data()), VURO_DATA_ERROR) << i;
    }
    for (uint8_t b8 : {uint8_t(0x01), uint8_t(0x00)}) {
        block12 f = good;
        f[8] = b8;
        // Each pass breaks one flag byte: 0x01 with the valid SHA-256 id 0x0A, then 0x00 with
        // 0x1A, the same id plus a reserved bit.
        f[9] = b8 == 0 ? 0x1A : 0x0A;
        fix_footer_crc(f);
        EXPECT_EQ(vuro_stream_footer_decode(&out, f.data()), VURO_OPTIONS_ERROR);
    }
}

TEST(StreamFlags, Compare) {
    struct row {
        const char *what;
        vuro_stream_flags a, b;
        vuro_ret ret;
    };
    vuro_stream_flags v1 = flags_of(VURO_CHECK_CRC32, 8);
    v1.version = 1;
    // An unknown size on either side skips both the range check and the comparison of sizes, which
    // is why 6 passes against an unknown size but not against another 6. The last row has a bad
    // version and a bad check id, and the version wins.
    const row rows[] = {
        {"header vs footer", flags_of(VURO_CHECK_CRC32), flags_of(VURO_CHECK_CRC32, 8), VURO_OK},
        {"same sizes", flags_of(VURO_CHECK_NONE, 12), flags_of(VURO_CHECK_NONE, 12), VURO_OK},
        {"other check", flags_of(VURO_CHECK_CRC32), flags_of(VURO_CHECK_CRC64), VURO_DATA_ERROR},
        {"other size", flags_of(VURO_CHECK_CRC32, 8), flags_of(VURO_CHECK_CRC32, 12),
         VURO_DATA_ERROR},
        {"invalid size", flags_of(VURO_CHECK_CRC32, 6), flags_of(VURO_CHECK_CRC32, 6),
         VURO_PROG_ERROR},
        {"invalid size ignored when other unknown", flags_of(VURO_CHECK_CRC32, 6),
         flags_of(VURO_CHECK_CRC32), VURO_OK},
        {"check above 15", flags_of(static_cast<vuro_check>(16)),
         flags_of(static_cast<vuro_check>(16)), VURO_PROG_ERROR},
        {"version 1", v1, flags_of(VURO_CHECK_CRC32, 8), VURO_OPTIONS_ERROR},
        {"version before check", v1, flags_of(static_cast<vuro_check>(99)), VURO_OPTIONS_ERROR},
    };
    for (const row &r : rows) {
        EXPECT_EQ(vuro_stream_flags_compare(&r.a, &r.b), r.ret) << r.what;
        // The result must not depend on which argument comes from the header.
        EXPECT_EQ(vuro_stream_flags_compare(&r.b, &r.a), r.ret) << r.what << " (swapped)";
    }
}

// Headers written by another encoder: the check id, the CRC32s and the Backward Size must agree
// with the file, and the footer must point back at an Index field that starts with 0x00.
TEST(StreamFlags, FixturesFromAnotherEncoder) {
    struct row {
        const char *file;
        vuro_check check;
    };
    for (const row &r :
         {row{"text-crc64.xz", VURO_CHECK_CRC64}, row{"text-crc32.xz", VURO_CHECK_CRC32},
          row{"text-sha256.xz", VURO_CHECK_SHA256}, row{"text-nocheck.xz", VURO_CHECK_NONE},
          row{"text1m-multiblock.xz", VURO_CHECK_CRC32}, row{"empty.xz", VURO_CHECK_CRC32}}) {
        const std::vector<uint8_t> file = read_fixture(r.file);
        // 32 bytes is the smallest Stream: a 12-byte header, an 8-byte empty Index and a 12-byte
        // footer. It also keeps the subtraction of 12 below from wrapping.
        ASSERT_GE(file.size(), 32u) << r.file;
        vuro_stream_flags header{};
        vuro_stream_flags footer{};
        ASSERT_EQ(vuro_stream_header_decode(&header, file.data()), VURO_OK) << r.file;
        ASSERT_EQ(vuro_stream_footer_decode(&footer, file.data() + file.size() - 12), VURO_OK)
            << r.file;
        EXPECT_EQ(header.check, r.check) << r.file;
        EXPECT_EQ(vuro_stream_flags_compare(&header, &footer), VURO_OK) << r.file;
        // Keeps the next subscript at 12 or more, past the header. In a 32-byte file with Backward
        // Size 8, it is 32 - 12 - 8 = 12.
        ASSERT_LE(footer.backward_size + 24, file.size()) << r.file;
        EXPECT_EQ(file[file.size() - 12 - footer.backward_size], 0x00)
            << r.file << ": Backward Size must lead to the Index Indicator";

        // Re-encoding the decoded flags reproduces the original bytes.
        block12 h{}, f{};
        // The decoded header has an unknown Backward Size, which the header encoder accepts. The
        // footer encoder needs the real one from the decoded footer.
        ASSERT_EQ(vuro_stream_header_encode(&header, h.data()), VURO_OK);
        ASSERT_EQ(vuro_stream_footer_encode(&footer, f.data()), VURO_OK);
        EXPECT_EQ(0, std::memcmp(h.data(), file.data(), 12)) << r.file;
        EXPECT_EQ(0, std::memcmp(f.data(), file.data() + file.size() - 12, 12)) << r.file;
    }
}

} // namespace
