// Filter properties and Filter Flags: sizes, byte layouts, round trips through the registries
// and the error classes of damaged or unsupported records.
#include <gtest/gtest.h>

#include "vuro.h"

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Gets the size first, then encodes into a buffer of that size plus spare room and trims it to
// what was written. The status of the last call made lands in *ret; callers must check it before
// reading the result, which is empty when the size call fails.
bytes encode_flags(const vuro_filter &filter, vuro_ret *ret) {
    uint32_t size = 0;
    *ret = vuro_filter_flags_size(&size, &filter);
    if (*ret != VURO_OK) return {};
    // With exactly size bytes, an encoder that writes too much would just report an error. The
    // eight spare bytes let it finish, so the comparison of pos with size exposes the excess.
    bytes out(size + 8, 0xAA);
    size_t pos = 0;
    *ret = vuro_filter_flags_encode(&filter, out.data(), &pos, out.size());
    EXPECT_EQ(pos, size) << "the encoder must write exactly what the size function promised";
    out.resize(pos);
    return out;
}

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body and not in a helper. The do/while makes it one statement that works after an unbraced if.
#define REQUIRE_ENCODER(id)                                                                        \
    do {                                                                                           \
        if (!vuro_filter_encoder_is_supported(id))                                                 \
            GTEST_SKIP() << "filter " << (id) << " is not in this build";                          \
    } while (0)

TEST(FilterFlags, SizesOfCommonFilters) {
    REQUIRE_ENCODER(VURO_FILTER_LZMA2);
    REQUIRE_ENCODER(VURO_FILTER_X86);
    REQUIRE_ENCODER(VURO_FILTER_DELTA);

    vuro_options_lzma lzma{};
    ASSERT_FALSE(vuro_lzma_preset(&lzma, 6));
    vuro_options_bcj bcj0{};
    vuro_options_bcj bcj16{};
    bcj16.start_offset = 16;
    vuro_options_delta delta{};
    delta.type = VURO_DELTA_TYPE_BYTE;
    delta.dist = 4;

    // For these ids flags_size is props_size plus two, one byte for the id and one for the
    // property size. A start offset of 16 takes four property bytes, so its record has 1 + 1 + 4 =
    // 6.
    struct row {
        vuro_filter filter;
        uint32_t props_size;
        uint32_t flags_size;
    };
    const row rows[] = {
        {{VURO_FILTER_LZMA2, &lzma}, 1, 3},  {{VURO_FILTER_X86, &bcj0}, 0, 2},
        {{VURO_FILTER_X86, nullptr}, 0, 2},  {{VURO_FILTER_X86, &bcj16}, 4, 6},
        {{VURO_FILTER_DELTA, &delta}, 1, 3},
    };
    for (const row &r : rows) {
        uint32_t size = 99;
        EXPECT_EQ(vuro_properties_size(&size, &r.filter), VURO_OK);
        EXPECT_EQ(size, r.props_size) << "id " << r.filter.id;
        size = 99;
        EXPECT_EQ(vuro_filter_flags_size(&size, &r.filter), VURO_OK);
        EXPECT_EQ(size, r.flags_size) << "id " << r.filter.id;
    }
}

TEST(FilterFlags, SizeErrors) {
    uint32_t size = 0;
    const vuro_filter unknown = {0x0C, nullptr};
    const vuro_filter terminator = {VURO_VLI_UNKNOWN, nullptr};
    const vuro_filter lzma1 = {VURO_FILTER_LZMA1, nullptr};
    const vuro_filter huge = {VURO_VLI_MAX, nullptr};

    EXPECT_EQ(vuro_properties_size(&size, &unknown), VURO_OPTIONS_ERROR);
    EXPECT_EQ(vuro_properties_size(&size, &huge), VURO_OPTIONS_ERROR);
    EXPECT_EQ(vuro_properties_size(&size, &terminator), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_filter_flags_size(&size, &unknown), VURO_OPTIONS_ERROR);
    // Ids at or above the reserved start cannot be stored, supported or not.
    EXPECT_EQ(vuro_filter_flags_size(&size, &lzma1), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_filter_flags_size(&size, &terminator), VURO_PROG_ERROR);
}

TEST(FilterFlags, EncodeRefusesInternalIdsWithoutWriting) {
    // LZMA1 and LZMA1EXT get valid options, so the refusal must come from the id and not from a
    // missing record. VURO_FILTER_RESERVED_START itself tests the lower edge of the refused range.
    vuro_options_lzma lzma{};
    ASSERT_FALSE(vuro_lzma_preset(&lzma, 1));
    const vuro_filter ids[] = {{VURO_FILTER_LZMA1, &lzma},
                               {VURO_FILTER_LZMA1EXT, &lzma},
                               {VURO_FILTER_RESERVED_START, nullptr}};
    for (const vuro_filter &f : ids) {
        uint8_t out[16] = {};
        size_t pos = 0;
        EXPECT_EQ(vuro_filter_flags_encode(&f, out, &pos, sizeof(out)), VURO_PROG_ERROR);
        EXPECT_EQ(pos, 0u);
    }
}

TEST(FilterFlags, EncodeIntoTooSmallOutputIsProgError) {
    REQUIRE_ENCODER(VURO_FILTER_X86);
    vuro_options_bcj bcj{};
    bcj.start_offset = 0x12345678;
    const vuro_filter f = {VURO_FILTER_X86, &bcj};
    // Each prefix of the 6-byte record is too small; the first byte that does not fit stops it.
    for (size_t room = 0; room < 6; ++room) {
        uint8_t out[8] = {};
        size_t pos = 0;
        EXPECT_EQ(vuro_filter_flags_encode(&f, out, &pos, room), VURO_PROG_ERROR) << room;
        // Bytes that fitted may already have been written, so pos can be above 0 after the error;
        // the test demands just that it stays within the room given.
        EXPECT_LE(pos, room);
    }
    uint8_t out[6];
    size_t pos = 0;
    ASSERT_EQ(vuro_filter_flags_encode(&f, out, &pos, sizeof(out)), VURO_OK);
    // Id 4, property size 4, then the offset 0x12345678 with its lowest byte first.
    const uint8_t expected[] = {0x04, 0x04, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(0, std::memcmp(out, expected, sizeof(expected)));
}

TEST(FilterFlags, RoundTripOfEverySupportedFilter) {
    vuro_options_lzma lzma{};
    ASSERT_FALSE(vuro_lzma_preset(&lzma, 6));
    lzma.dict_size = 3u << 20; // 3 MiB: representable exactly by the one-byte property
    vuro_options_bcj bcj{};
    bcj.start_offset = 0x1000;
    vuro_options_delta delta{};
    delta.type = VURO_DELTA_TYPE_BYTE;
    // 256 is the largest distance and too big for the single property byte as it stands; it
    // survives the trip because the byte holds the distance minus one.
    delta.dist = 256;

    const vuro_filter filters[] = {
        {VURO_FILTER_LZMA2, &lzma},   {VURO_FILTER_DELTA, &delta},  {VURO_FILTER_X86, &bcj},
        {VURO_FILTER_POWERPC, &bcj},  {VURO_FILTER_IA64, &bcj},     {VURO_FILTER_ARM, &bcj},
        {VURO_FILTER_ARMTHUMB, &bcj}, {VURO_FILTER_ARM64, &bcj},    {VURO_FILTER_SPARC, &bcj},
        {VURO_FILTER_RISCV, &bcj},    {VURO_FILTER_ARM64, nullptr},
    };
    int tested = 0;
    for (const vuro_filter &f : filters) {
        // Skips one filter rather than the whole test, so a build with few filters still checks
        // those it has. Both directions are needed for a round trip.
        if (!vuro_filter_encoder_is_supported(f.id) || !vuro_filter_decoder_is_supported(f.id))
            continue;
        ++tested;
        vuro_ret ret;
        const bytes flags = encode_flags(f, &ret);
        ASSERT_EQ(ret, VURO_OK) << "id " << f.id;
        EXPECT_EQ(flags[0], f.id) << "ids below 0x80 take one byte";

        // Starting with a bad pointer shows that the decoder sets options itself. For the ARM64
        // entry without a record, a pointer left in place would reach encode_flags below.
        vuro_filter decoded = {VURO_VLI_UNKNOWN, reinterpret_cast<void *>(1)};
        size_t pos = 0;
        ASSERT_EQ(vuro_filter_flags_decode(&decoded, nullptr, flags.data(), &pos, flags.size()),
                  VURO_OK)
            << "id " << f.id;
        EXPECT_EQ(pos, flags.size());
        EXPECT_EQ(decoded.id, f.id);

        // Encoding the decoded options again must give the same record.
        const bytes again = encode_flags(decoded, &ret);
        EXPECT_EQ(ret, VURO_OK);
        EXPECT_EQ(again, flags) << "id " << f.id;

        // The LZMA2 property carries nothing but the dictionary size, so the other fields of the
        // decoded record are not compared with lzma.
        if (f.id == VURO_FILTER_LZMA2) {
            ASSERT_NE(decoded.options, nullptr);
            EXPECT_EQ(static_cast<vuro_options_lzma *>(decoded.options)->dict_size, 3u << 20);
        } else if (f.id == VURO_FILTER_DELTA) {
            ASSERT_NE(decoded.options, nullptr);
            EXPECT_EQ(static_cast<vuro_options_delta *>(decoded.options)->dist, 256u);
        } else if (f.options != nullptr) {
            ASSERT_NE(decoded.options, nullptr);
            EXPECT_EQ(static_cast<vuro_options_bcj *>(decoded.options)->start_offset, 0x1000u);
        }
        vuro_filter chain[2] = {decoded, {VURO_VLI_UNKNOWN, nullptr}};
        vuro_filters_free(chain, nullptr);
    }
    if (tested == 0) GTEST_SKIP() << "no filters registered yet";
}

TEST(FilterFlags, DecodeLzma2FromBytes) {
    // 0xEE lies behind the three-byte record and must not be consumed: pos has to stop at 1 + 1 +
    // 1 = 3, as set by the size byte 0x01.
    const uint8_t in[] = {0x21, 0x01, 0x16, 0xEE};
    vuro_filter f = {};
    size_t pos = 0;
    ASSERT_EQ(vuro_filter_flags_decode(&f, nullptr, in, &pos, sizeof(in)), VURO_OK);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(f.id, VURO_FILTER_LZMA2);
    ASSERT_NE(f.options, nullptr);
    EXPECT_EQ(static_cast<vuro_options_lzma *>(f.options)->dict_size, 8u << 20);
    vuro_filter chain[2] = {f, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_filters_free(chain, nullptr);
}

TEST(FilterFlags, DecodeErrors) {
    struct row {
        const char *what;
        bytes in;
        vuro_ret ret;
        // For a complete record that is refused, pos still has to end up behind its properties:
        // 0x0C with size 2 gives 1 + 1 + 2 = 4.
        size_t pos_after; // SIZE_MAX: not checked
        bool needs_delta;
    };
    // Two ids need working out. Eight 0x80 bytes followed by 0x40 put 0x40 at bit 56, which is
    // 2^62. 0xA1 0x00 carries 0x21 in two bytes where one would do, and such a form is refused
    // although its value is the LZMA2 id.
    const row rows[] = {
        {"empty input", {}, VURO_DATA_ERROR, SIZE_MAX, false},
        {"truncated id", {0x80}, VURO_DATA_ERROR, SIZE_MAX, false},
        {"id 2^62 is reserved",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0x00},
         VURO_DATA_ERROR,
         SIZE_MAX,
         false},
        {"overlong id", {0xA1, 0x00, 0x01, 0x16}, VURO_DATA_ERROR, SIZE_MAX, false},
        {"missing size", {0x21}, VURO_DATA_ERROR, SIZE_MAX, false},
        {"properties cut short", {0x21, 0x05, 0x16}, VURO_DATA_ERROR, SIZE_MAX, false},
        {"unknown id without properties", {0x0C, 0x00}, VURO_OPTIONS_ERROR, 2, false},
        {"unknown id with properties", {0x0C, 0x02, 0x01, 0x02}, VURO_OPTIONS_ERROR, 4, false},
        {"delta with two property bytes", {0x03, 0x02, 0x00, 0x00}, VURO_OPTIONS_ERROR, 4, true},
        {"delta with none", {0x03, 0x00}, VURO_OPTIONS_ERROR, 2, true},
    };
    for (const row &r : rows) {
        if (r.needs_delta && !vuro_filter_decoder_is_supported(VURO_FILTER_DELTA)) continue;
        // On failure the decoder must replace this bad pointer by null, or a caller that frees
        // options after an error would free garbage.
        vuro_filter f = {0, reinterpret_cast<void *>(1)};
        size_t pos = 0;
        const uint8_t dummy = 0;
        // data() of an empty vector may be null; the dummy keeps this row a test of zero length
        // and not of a null pointer.
        const uint8_t *data = r.in.empty() ? &dummy : r.in.data();
        EXPECT_EQ(vuro_filter_flags_decode(&f, nullptr, data, &pos, r.in.size()), r.ret) << r.what;
        EXPECT_EQ(f.options, nullptr) << r.what;
        if (r.pos_after != SIZE_MAX) {
            EXPECT_EQ(pos, r.pos_after) << r.what;
        }
    }
}

TEST(FilterFlags, DecodeBcjProperties) {
    if (!vuro_filter_decoder_is_supported(VURO_FILTER_X86)) GTEST_SKIP();
    const uint8_t props[] = {0x10, 0x00, 0x00, 0x00};
    vuro_filter f = {VURO_FILTER_X86, reinterpret_cast<void *>(1)};
    // One four-byte array serves three cases through the size argument: 0 and 4 are valid lengths,
    // 3 is not.
    EXPECT_EQ(vuro_properties_decode(&f, nullptr, props, 0), VURO_OK);
    EXPECT_EQ(f.options, nullptr) << "no properties means start offset 0 and no record";
    EXPECT_EQ(vuro_properties_decode(&f, nullptr, props, 3), VURO_OPTIONS_ERROR);
    EXPECT_EQ(f.options, nullptr);
    ASSERT_EQ(vuro_properties_decode(&f, nullptr, props, 4), VURO_OK);
    ASSERT_NE(f.options, nullptr);
    EXPECT_EQ(static_cast<vuro_options_bcj *>(f.options)->start_offset, 16u);
    free(f.options);

    vuro_filter unknown = {0x0C, reinterpret_cast<void *>(1)};
    EXPECT_EQ(vuro_properties_decode(&unknown, nullptr, props, 0), VURO_OPTIONS_ERROR);
    EXPECT_EQ(unknown.options, nullptr);
}

// Every allocation of a decoded options record goes through the caller's allocator.
TEST(FilterFlags, DecodeUsesCallersAllocator) {
    if (!vuro_filter_decoder_is_supported(VURO_FILTER_DELTA)) GTEST_SKIP();
    struct counts {
        int allocs = 0;
        int frees = 0;
    } c;
    // Lambdas without captures convert to plain function pointers, so the counters have to travel
    // through opaque. Null frees are not counted, which keeps frees comparable with allocs.
    vuro_allocator a = {[](void *opaque, size_t n, size_t size) -> void * {
                            ++static_cast<counts *>(opaque)->allocs;
                            return malloc(n * size);
                        },
                        [](void *opaque, void *ptr) {
                            if (ptr != nullptr) ++static_cast<counts *>(opaque)->frees;
                            free(ptr);
                        },
                        &c};
    const uint8_t in[] = {0x03, 0x01, 0x00};
    vuro_filter chain[2] = {{}, {VURO_VLI_UNKNOWN, nullptr}};
    size_t pos = 0;
    ASSERT_EQ(vuro_filter_flags_decode(&chain[0], &a, in, &pos, sizeof(in)), VURO_OK);
    EXPECT_EQ(c.allocs, 1);
    vuro_filters_free(chain, &a);
    EXPECT_EQ(c.frees, 1);
}

} // namespace
