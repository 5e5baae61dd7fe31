// Block Header: size computation, byte layout, round trips, failure classes of every damaged
// field, the Block size arithmetic, and the Block Headers of files from another encoder.
#include <gtest/gtest.h>

#include "vuro.h"
#include "xz_test_support.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace xz_test;

// Builds a header from its fields (size byte, flags, payload), zero-padded to header_size with
// a correct CRC32, so that each test can damage exactly one thing.
bytes make_header(uint32_t header_size, uint8_t flags, const bytes &payload) {
    // The header starts as zeros, so the bytes between the payload and the CRC32 are valid padding
    // without further work. The payload may be longer than the header_size - 6 bytes of field
    // space: the CRC32 is written last and replaces whatever reached its four bytes.
    // DecodeFailureClasses relies on that to cut fields off in the middle.
    bytes h(header_size, 0);
    // The size byte counts four-byte units minus one: 8 gives 1, 12 gives 2 and 1024 gives 255.
    // header_size must therefore be a multiple of 4 from 8 to 1024.
    h[0] = uint8_t(header_size / 4 - 1);
    h[1] = flags;
    std::memcpy(&h[2], payload.data(), payload.size());
    // This has to come after the size, flags and payload are in place, because the CRC32 covers
    // everything before itself.
    put_le32(&h[header_size - 4], vuro_crc32(h.data(), header_size - 4, 0));
    return h;
}

// Owns the filter array that a decode fills, and releases the decoded options when it goes out of
// scope. The block member points into this same object, so an implicit copy would still refer to
// the filters of the original.
struct decoded_block {
    vuro_block block{};
    // One slot more than the longest chain, for the VURO_VLI_UNKNOWN terminator.
    vuro_filter filters[VURO_FILTERS_MAX + 1];

    // Starts from an id and a pointer that no decode would produce, so a slot the decoder forgot
    // to write shows up in only_terminators() instead of passing as an empty one.
    decoded_block() {
        for (vuro_filter &f : filters)
            f = {0x1234, reinterpret_cast<void *>(1)}; // garbage the decoder must overwrite
        block.filters = filters;
    }
    // Passes the array itself and not block.filters, because DecodeArgumentErrors sets
    // block.filters to null for a while. The decoder must have replaced the garbage pointers by
    // now, on failure as well as on success.
    ~decoded_block() { vuro_filters_free(filters, nullptr); }

    // Decodes with a header_size taken from the first byte, as a reader of a file would do, so the
    // size check cannot fail here and the result depends on the rest of the header. A first byte
    // of 1 gives (1 + 1) * 4 = 8.
    vuro_ret decode(const bytes &h, vuro_check check = VURO_CHECK_CRC32) {
        block.version = 1;
        block.check = check;
        block.header_size = (uint32_t(h[0]) + 1) * 4;
        return vuro_block_header_decode(&block, nullptr, h.data());
    }

    // Looks at the whole array and not just the first slot, since a chain that failed at its
    // second filter could leave options behind in an earlier or later slot.
    bool only_terminators() const {
        for (const vuro_filter &f : filters)
            if (f.id != VURO_VLI_UNKNOWN || f.options != nullptr) return false;
        return true;
    }
};

TEST(BlockHeader, SingleLzma2Layout) {
    vuro_options_lzma lzma{};
    // The property byte follows from the dictionary size: for 0x16 = 22, an even value, it is 2 <<
    // (22 / 2 + 11), which is 2 << 22 or 8 MiB.
    ASSERT_FALSE(vuro_lzma_preset(&lzma, 6)); // 8 MiB: property byte 0x16
    vuro_filter filters[] = {{VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_block block{};
    block.check = VURO_CHECK_CRC64;
    // The zero from the initializer would not mean "absent": a Compressed Size of 0 is an error
    // and an Uncompressed Size of 0 is a real value that gets stored. Leaving the fields out takes
    // VURO_VLI_UNKNOWN.
    block.compressed_size = VURO_VLI_UNKNOWN;
    block.uncompressed_size = VURO_VLI_UNKNOWN;
    block.filters = filters;

    ASSERT_EQ(vuro_block_header_size(&block), VURO_OK);
    // Size byte, flags, three bytes for the filter and four for the CRC32 make 9, rounded up to a
    // multiple of 4.
    EXPECT_EQ(block.header_size, 12u);
    uint8_t out[12];
    ASSERT_EQ(vuro_block_header_encode(&block, out), VURO_OK);
    // In order: size byte 12 / 4 - 1 = 2, flags for one filter and no sizes, filter id 0x21, one
    // byte of properties, the property byte 0x16, then three bytes of padding.
    const uint8_t expected[8] = {0x02, 0x00, 0x21, 0x01, 0x16, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(out, expected, 8));
    EXPECT_EQ(le32(out + 8), vuro_crc32(out, 8, 0));

    // Two bytes of Compressed Size still fit in the same 12 bytes.
    block.compressed_size = 0x80;
    ASSERT_EQ(vuro_block_header_size(&block), VURO_OK);
    EXPECT_EQ(block.header_size, 12u);
    ASSERT_EQ(vuro_block_header_encode(&block, out), VURO_OK);
    // Flag 0x40 announces the Compressed Size. 0x80 = 128 needs two bytes of seven bits each, low
    // bits first: 0x80 carries zero with the continuation bit, 0x01 carries 1 << 7. The fields now
    // take 11 bytes, so a single padding byte is left.
    const uint8_t with_size[8] = {0x02, 0x40, 0x80, 0x01, 0x21, 0x01, 0x16, 0x00};
    EXPECT_EQ(0, std::memcmp(out, with_size, 8));
}

TEST(BlockHeader, RoundTrips) {
    vuro_options_lzma lzma{};
    ASSERT_FALSE(vuro_lzma_preset(&lzma, 1));
    vuro_options_delta delta{};
    delta.dist = 7;
    vuro_options_bcj bcj{};
    bcj.start_offset = 0x40000;

    vuro_filter one[] = {{VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_filter four[] = {{VURO_FILTER_DELTA, &delta},
                          {VURO_FILTER_X86, &bcj},
                          {VURO_FILTER_ARM64, nullptr},
                          {VURO_FILTER_LZMA2, &lzma},
                          {VURO_VLI_UNKNOWN, nullptr}};
    // The four-filter row needs these decoders in the library under test. Where one is absent the
    // row is passed over and the LZMA2 rows still run.
    const bool have_all = vuro_filter_decoder_is_supported(VURO_FILTER_DELTA) &&
                          vuro_filter_decoder_is_supported(VURO_FILTER_X86) &&
                          vuro_filter_decoder_is_supported(VURO_FILTER_ARM64);
    struct row {
        vuro_filter *filters;
        vuro_vli compressed, uncompressed;
        vuro_check check;
        // Must be a multiple of 4 and keep the total within 1024. The row with 1000 goes from 12
        // to 28 bytes; the row with 123456789 has a four-byte size field, so it goes from 16 to
        // 1016.
        uint32_t extra; // header_size grown by this many bytes before encoding
    };
    // Check id 15 is not a computed type, yet a header can be coded for it. The near-maximum
    // Compressed Size leaves 1024 + 64 bytes free, enough for the largest header and the largest
    // check, so the sum stays within the limit that the size functions enforce.
    const row rows[] = {
        {one, VURO_VLI_UNKNOWN, VURO_VLI_UNKNOWN, VURO_CHECK_NONE, 0},
        {one, 1, 0, VURO_CHECK_CRC32, 0},
        {one, VURO_VLI_MAX - 1024 - 64, VURO_VLI_MAX, VURO_CHECK_SHA256, 0},
        {one, 1000, VURO_VLI_UNKNOWN, static_cast<vuro_check>(15), 16},
        {one, VURO_VLI_UNKNOWN, 123456789, VURO_CHECK_CRC64, 1012 - 12},
        {four, 77777, 88888, VURO_CHECK_CRC64, 0},
    };
    for (const row &r : rows) {
        if (r.filters == four && !have_all) continue;
        vuro_block block{};
        block.check = r.check;
        block.compressed_size = r.compressed;
        block.uncompressed_size = r.uncompressed;
        block.filters = r.filters;
        ASSERT_EQ(vuro_block_header_size(&block), VURO_OK);
        // vuro_block_header_size has stored the smallest size that fits. A larger one is legal
        // too, and the encoder has to fill the difference with zeros, or the decoder would reject
        // the padding.
        block.header_size += r.extra;
        bytes h(block.header_size);
        ASSERT_EQ(vuro_block_header_encode(&block, h.data()), VURO_OK);

        // A new object for each row brings the garbage filters back, so nothing decoded in an
        // earlier row can satisfy the checks.
        decoded_block d;
        d.block.version = 7; // lowered to 1
        d.block.check = r.check;
        d.block.header_size = (uint32_t(h[0]) + 1) * 4;
        ASSERT_EQ(d.block.header_size, block.header_size);
        ASSERT_EQ(vuro_block_header_decode(&d.block, nullptr, h.data()), VURO_OK);
        EXPECT_EQ(d.block.version, 1u);
        EXPECT_FALSE(d.block.ignore_check);
        EXPECT_EQ(d.block.compressed_size, r.compressed);
        EXPECT_EQ(d.block.uncompressed_size, r.uncompressed);
        size_t n = 0;
        // After the loop n is the length of the original chain, so the line that follows it proves
        // the decoded chain ends at the same place. Only ids are compared here, not the options.
        for (; r.filters[n].id != VURO_VLI_UNKNOWN; ++n)
            EXPECT_EQ(d.filters[n].id, r.filters[n].id);
        EXPECT_EQ(d.filters[n].id, VURO_VLI_UNKNOWN);
    }
}

TEST(BlockHeader, SizeAndEncodeArgumentErrors) {
    vuro_filter x86[] = {{VURO_FILTER_X86, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_filter none[] = {{VURO_VLI_UNKNOWN, nullptr}};
    // One more filter than the longest chain that RoundTrips encodes.
    vuro_filter five[] = {{VURO_FILTER_X86, nullptr}, {VURO_FILTER_X86, nullptr},
                          {VURO_FILTER_X86, nullptr}, {VURO_FILTER_X86, nullptr},
                          {VURO_FILTER_X86, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_filter lzma1[] = {{VURO_FILTER_LZMA1, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_filter unknown[] = {{0x0C, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};

    struct row {
        const char *what;
        uint32_t version;
        vuro_vli compressed, uncompressed;
        vuro_filter *filters;
        vuro_ret ret;
    };
    // Two kinds of failure are told apart: VURO_PROG_ERROR for arguments that can never be right,
    // VURO_OPTIONS_ERROR for a version or filter id that this library does not support.
    const row rows[] = {
        {"version 2", 2, VURO_VLI_UNKNOWN, VURO_VLI_UNKNOWN, x86, VURO_OPTIONS_ERROR},
        {"compressed 0", 0, 0, VURO_VLI_UNKNOWN, x86, VURO_PROG_ERROR},
        {"compressed too big", 0, VURO_VLI_MAX + 1, VURO_VLI_UNKNOWN, x86, VURO_PROG_ERROR},
        {"uncompressed too big", 0, VURO_VLI_UNKNOWN, VURO_VLI_MAX + 1, x86, VURO_PROG_ERROR},
        {"no filters", 0, VURO_VLI_UNKNOWN, VURO_VLI_UNKNOWN, nullptr, VURO_PROG_ERROR},
        {"empty chain", 0, VURO_VLI_UNKNOWN, VURO_VLI_UNKNOWN, none, VURO_PROG_ERROR},
        {"five filters", 0, VURO_VLI_UNKNOWN, VURO_VLI_UNKNOWN, five, VURO_PROG_ERROR},
        {"internal id", 0, VURO_VLI_UNKNOWN, VURO_VLI_UNKNOWN, lzma1, VURO_PROG_ERROR},
        {"unsupported id", 0, VURO_VLI_UNKNOWN, VURO_VLI_UNKNOWN, unknown, VURO_OPTIONS_ERROR},
    };
    for (const row &r : rows) {
        vuro_block block{};
        block.version = r.version;
        block.check = VURO_CHECK_CRC32;
        block.compressed_size = r.compressed;
        block.uncompressed_size = r.uncompressed;
        block.filters = r.filters;
        // On failure there is no usable header_size, which is why a plausible one is set by hand
        // before the encoder is called.
        EXPECT_EQ(vuro_block_header_size(&block), r.ret) << r.what;

        // The encoder sees the same faults (as argument errors or the filter's own error).
        block.header_size = 64;
        uint8_t out[64];
        const vuro_ret enc = vuro_block_header_encode(&block, out);
        EXPECT_NE(enc, VURO_OK) << r.what;
    }

    // An encoder given a header_size too small for its fields refuses instead of overflowing.
    vuro_block block{};
    // Both sizes need nine bytes, so the header would be 2 + 9 + 9 + 2 + 4 = 26 bytes, rounded up
    // to 28. The output array has exactly the 8 bytes promised by header_size, so a write past
    // them would be a real overflow.
    block.check = VURO_CHECK_CRC32;
    block.compressed_size = VURO_VLI_MAX - 2000;
    block.uncompressed_size = VURO_VLI_MAX;
    block.filters = x86;
    block.header_size = 8;
    uint8_t out[8];
    EXPECT_EQ(vuro_block_header_encode(&block, out), VURO_PROG_ERROR);
    // 10 is not a multiple of 4 and has no size byte that could express it. It also exceeds the
    // array, so the refusal must come before anything is written beyond 8 bytes.
    block.header_size = 10;
    EXPECT_EQ(vuro_block_header_encode(&block, out), VURO_PROG_ERROR);
}

TEST(BlockHeader, DecodeFailureClasses) {
    // 0x04 0x00 is the x86 filter without properties: a minimal valid chain.
    struct row {
        const char *what;
        bytes header;
        vuro_ret ret;
    };
    // An 8-byte header has just two bytes between the flags and the CRC32, which this filter fills
    // exactly.
    bytes bad_crc = make_header(8, 0x00, {0x04, 0x00});
    bad_crc[7] ^= 1;
    bytes damaged_field = make_header(8, 0x00, {0x04, 0x00});
    // With a stale CRC32 the result is VURO_DATA_ERROR, whatever the new id would mean.
    damaged_field[2] = 0x05; // CRC32 left as it was
    // Apart from the two rows with a damaged CRC32, the checksum is correct, so the failure comes
    // from the field itself. Unsupported features (reserved flags, unknown ids, odd properties,
    // non-zero padding) give VURO_OPTIONS_ERROR; impossible contents give VURO_DATA_ERROR.
    // Examples of the latter: 0x80 0x00 spells zero in two bytes where one is enough, flag 0x01
    // promises a second filter although the CRC32 starts at offset 4, and the nine-byte id is 0x40
    // << 56 = 2^62, in the reserved range.
    const row rows[] = {
        {"valid", make_header(8, 0x00, {0x04, 0x00}), VURO_OK},
        {"wrong CRC32", bad_crc, VURO_DATA_ERROR},
        {"changed field", damaged_field, VURO_DATA_ERROR},
        {"reserved bit 0x04", make_header(8, 0x04, {0x04, 0x00}), VURO_OPTIONS_ERROR},
        {"reserved bit 0x20", make_header(8, 0x20, {0x04, 0x00}), VURO_OPTIONS_ERROR},
        {"non-zero padding", make_header(12, 0x00, {0x04, 0x00, 0x00, 0x00, 0x00, 0x01}),
         VURO_OPTIONS_ERROR},
        {"compressed size 0", make_header(12, 0x40, {0x00, 0x04, 0x00}), VURO_DATA_ERROR},
        {"compressed size too big",
         make_header(16, 0x40, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x04, 0x00}),
         VURO_DATA_ERROR},
        {"size runs into CRC32", make_header(8, 0x80, {0x80, 0x80, 0x80, 0x80}), VURO_DATA_ERROR},
        {"overlong size", make_header(12, 0x80, {0x80, 0x00, 0x04, 0x00}), VURO_DATA_ERROR},
        {"filter flags run into CRC32", make_header(8, 0x01, {0x04, 0x00, 0x04, 0x00}),
         VURO_DATA_ERROR},
        {"unknown filter", make_header(8, 0x00, {0x0C, 0x00}), VURO_OPTIONS_ERROR},
        {"unknown second filter", make_header(12, 0x01, {0x04, 0x00, 0x0C, 0x00}),
         VURO_OPTIONS_ERROR},
        {"reserved filter id",
         make_header(16, 0x00, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0x00}),
         VURO_DATA_ERROR},
        {"bad x86 properties", make_header(12, 0x00, {0x04, 0x01, 0x00}), VURO_OPTIONS_ERROR},
    };
    for (const row &r : rows) {
        decoded_block d;
        EXPECT_EQ(d.decode(r.header), r.ret) << r.what;
        if (r.ret != VURO_OK) {
            // A caller may free the chain after any result, so a failed decode must leave neither
            // garbage nor options from filters it had already decoded.
            EXPECT_TRUE(d.only_terminators()) << r.what;
        }
    }
}

TEST(BlockHeader, DecodeArgumentErrors) {
    const bytes h = make_header(8, 0x00, {0x04, 0x00});
    decoded_block d;
    d.block.check = VURO_CHECK_CRC32;
    // The first byte is 1, which stands for 8 bytes. The disagreement is the caller's mistake and
    // not damage in the file, hence VURO_PROG_ERROR.
    d.block.header_size = 12; // does not match the first byte
    EXPECT_EQ(vuro_block_header_decode(&d.block, nullptr, h.data()), VURO_PROG_ERROR);
    EXPECT_TRUE(d.only_terminators());
    d.block.header_size = 8;
    // Check ids end at 15, so 16 is the first invalid one.
    d.block.check = static_cast<vuro_check>(16);
    EXPECT_EQ(vuro_block_header_decode(&d.block, nullptr, h.data()), VURO_PROG_ERROR);
    d.block.check = VURO_CHECK_CRC32;
    d.block.filters = nullptr;
    EXPECT_EQ(vuro_block_header_decode(&d.block, nullptr, h.data()), VURO_PROG_ERROR);
    // Restored so that the next call can fail only because of the size byte.
    d.block.filters = d.filters;
    // 0x00 in the size position is the Index Indicator, never a header.
    const bytes index_start = {0x00, 0x00, 0x00, 0x00};
    // 4 is what the formula gives for a first byte of 0, so the two agree and it is the zero byte
    // itself that is refused.
    d.block.header_size = 4;
    EXPECT_EQ(vuro_block_header_decode(&d.block, nullptr, index_start.data()), VURO_PROG_ERROR);
}

TEST(BlockHeader, LargestHeader) {
    // Flags 0xC0 announce both sizes, stored here as the single bytes 5 and 6 ahead of the x86
    // filter. The other 1014 bytes before the CRC32 are padding that the decoder has to walk
    // through.
    const bytes h = make_header(1024, 0xC0, {0x05, 0x06, 0x04, 0x00});
    ASSERT_EQ(h[0], 0xFF);
    decoded_block d;
    ASSERT_EQ(d.decode(h), VURO_OK);
    EXPECT_EQ(d.block.header_size, 1024u);
    EXPECT_EQ(d.block.compressed_size, 5u);
    EXPECT_EQ(d.block.uncompressed_size, 6u);
    EXPECT_EQ(d.filters[0].id, VURO_FILTER_X86);
}

TEST(BlockSizes, UnpaddedTotalAndCompressed) {
    struct row {
        uint32_t version, header_size;
        // A plain integer, so that the table can hold ids without a name, such as 15 and the
        // invalid 16.
        uint32_t check;
        vuro_vli compressed;
        vuro_vli unpadded, total;
    };
    const vuro_vli U = VURO_VLI_UNKNOWN;
    // The unpadded size is header + data + check: 12 + 5 + 4 = 21, and the total rounds it up to a
    // multiple of 4, 24. Check 15 takes 64 bytes: 12 + 3 + 64 = 79, then 80. With CRC64 the
    // overhead is 12 + 8 = 20, so VURO_UNPADDED_SIZE_MAX - 20 lands exactly on the limit and one
    // byte more is invalid. An unknown Compressed Size is no error and stays unknown.
    const row rows[] = {
        {0, 12, VURO_CHECK_CRC32, 5, 21, 24},
        {1, 8, VURO_CHECK_NONE, 1, 9, 12},
        {0, 1024, VURO_CHECK_SHA256, 4, 1060, 1060},
        {0, 12, 15, 3, 79, 80},
        {0, 12, VURO_CHECK_CRC64, U, U, U},
        {0, 12, VURO_CHECK_CRC64, VURO_UNPADDED_SIZE_MAX - 20, VURO_UNPADDED_SIZE_MAX,
         VURO_UNPADDED_SIZE_MAX},
        // Invalid records give 0.
        {0, 12, VURO_CHECK_CRC64, VURO_UNPADDED_SIZE_MAX - 19, 0, 0},
        {0, 12, VURO_CHECK_CRC32, 0, 0, 0},
        {0, 12, VURO_CHECK_CRC32, VURO_VLI_MAX + 1, 0, 0},
        {2, 12, VURO_CHECK_CRC32, 5, 0, 0},
        {0, 4, VURO_CHECK_CRC32, 5, 0, 0},
        {0, 14, VURO_CHECK_CRC32, 5, 0, 0},
        {0, 1028, VURO_CHECK_CRC32, 5, 0, 0},
        {0, 12, 16, 5, 0, 0},
    };
    for (const row &r : rows) {
        // No filters are set: the size arithmetic works from the version, header size, check and
        // Compressed Size alone.
        vuro_block b{};
        b.version = r.version;
        b.header_size = r.header_size;
        b.check = static_cast<vuro_check>(r.check);
        b.compressed_size = r.compressed;
        EXPECT_EQ(vuro_block_unpadded_size(&b), r.unpadded) << r.header_size << "/" << r.compressed;
        EXPECT_EQ(vuro_block_total_size(&b), r.total) << r.header_size << "/" << r.compressed;
    }
    // 0 can serve as the error value because a valid Block has at least an 8-byte header and one
    // byte of data.
    EXPECT_EQ(vuro_block_unpadded_size(nullptr), 0u);
    EXPECT_EQ(vuro_block_total_size(nullptr), 0u);
}

TEST(BlockSizes, CompressedSizeFromUnpadded) {
    vuro_block b{};
    b.header_size = 12;
    b.check = VURO_CHECK_CRC32;
    b.compressed_size = VURO_VLI_UNKNOWN;
    // 12 bytes of header and 4 of CRC32 use up all 16, which would leave a Compressed Size of 0.
    // The field must stay untouched on failure.
    EXPECT_EQ(vuro_block_compressed_size(&b, 16), VURO_DATA_ERROR) << "no room for data";
    EXPECT_EQ(b.compressed_size, VURO_VLI_UNKNOWN);
    // Sizes no Block can have would leave a Compressed Size beyond VURO_VLI_MAX behind.
    for (vuro_vli too_large : {VURO_UNPADDED_SIZE_MAX + 1, VURO_VLI_UNKNOWN}) {
        EXPECT_EQ(vuro_block_compressed_size(&b, too_large), VURO_DATA_ERROR) << too_large;
        EXPECT_EQ(b.compressed_size, VURO_VLI_UNKNOWN);
    }
    ASSERT_EQ(vuro_block_compressed_size(&b, VURO_UNPADDED_SIZE_MAX), VURO_OK);
    EXPECT_EQ(vuro_block_unpadded_size(&b), VURO_UNPADDED_SIZE_MAX);
    // A known size is compared and not replaced, so it has to be cleared before another one can be
    // derived.
    b.compressed_size = VURO_VLI_UNKNOWN;
    ASSERT_EQ(vuro_block_compressed_size(&b, 21), VURO_OK);
    // 21 - 12 - 4 = 5.
    EXPECT_EQ(b.compressed_size, 5u);
    EXPECT_EQ(vuro_block_compressed_size(&b, 21), VURO_OK) << "agreeing with the known size";
    // 22 would mean 6 bytes of data against the stored 5. The stored value survives the mismatch.
    EXPECT_EQ(vuro_block_compressed_size(&b, 22), VURO_DATA_ERROR) << "disagreeing";
    EXPECT_EQ(b.compressed_size, 5u);

    b.header_size = 10;
    // A malformed header size is the caller's error, unlike the size mismatches above, which a
    // damaged file can cause.
    EXPECT_EQ(vuro_block_compressed_size(&b, 100), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_block_compressed_size(nullptr, 100), VURO_PROG_ERROR);
}

// The Block Headers of files from another encoder decode, re-encode to the same bytes, and
// their sizes agree with the Index records at the end of the file.
TEST(BlockHeader, FixturesFromAnotherEncoder) {
    struct row {
        const char *file;
        vuro_check check;
        size_t blocks;
        uint32_t dict_size;
    };
    for (const row &r : {row{"text-crc64.xz", VURO_CHECK_CRC64, 1, 0},
                         row{"text1m-multiblock.xz", VURO_CHECK_CRC32, 2, 0}}) {
        const bytes file = read_fixture(r.file);
        vuro_index *index = index_of_file(file);
        ASSERT_NE(index, nullptr) << r.file;
        ASSERT_EQ(vuro_index_block_count(index), r.blocks);

        vuro_index_iter it;
        vuro_index_iter_init(&it, index);
        size_t seen = 0;
        // The iterator returns false while it finds another Block and true at the end, hence the
        // negation.
        while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK)) {
            ++seen;
            // The offset of a Block in the Index is that of its header, so h[0] is the size byte.
            const uint8_t *h = file.data() + it.block.compressed_file_offset;
            decoded_block d;
            ASSERT_EQ(d.decode(bytes(h, h + (h[0] + 1) * 4), r.check), VURO_OK) << r.file;
            EXPECT_EQ(d.filters[0].id, VURO_FILTER_LZMA2);
            EXPECT_EQ(d.filters[1].id, VURO_VLI_UNKNOWN);
            // The header stores no Compressed Size, so it is derived here from the Index record.
            // Without this step the two size functions below would return VURO_VLI_UNKNOWN.
            ASSERT_EQ(vuro_block_compressed_size(&d.block, it.block.unpadded_size), VURO_OK);
            EXPECT_EQ(vuro_block_unpadded_size(&d.block), it.block.unpadded_size);
            EXPECT_EQ(vuro_block_total_size(&d.block), it.block.total_size);

            // Same fields, same bytes: this encoder stores no sizes in the header.
            vuro_block again = d.block;
            // Removes the size derived above; otherwise the encoder would store it and the bytes
            // would differ from the file.
            again.compressed_size = VURO_VLI_UNKNOWN;
            again.uncompressed_size = VURO_VLI_UNKNOWN;
            ASSERT_EQ(vuro_block_header_size(&again), VURO_OK);
            // The recomputed size is the smallest possible, so equality also shows that the other
            // encoder added no extra padding.
            ASSERT_EQ(again.header_size, d.block.header_size);
            bytes out(again.header_size);
            ASSERT_EQ(vuro_block_header_encode(&again, out.data()), VURO_OK);
            EXPECT_EQ(0, std::memcmp(out.data(), h, out.size())) << r.file;
        }
        // Without this count, an iterator that ended at once would let the loop pass with nothing
        // checked.
        EXPECT_EQ(seen, r.blocks);
        vuro_index_end(index, nullptr);
    }
}

} // namespace
