// Branch converters inside .xz files: 7-Zip's files decode, and 7-Zip accepts vuro's.
#include "filters_test_support.h"

using namespace filters_test;
using vuro_test::xz_buffer_decode;

namespace {

struct xz_case {
    const char *fixture;
    vuro_vli id;
    const char *name;
};

const xz_case CASES[] = {
    {"x86-BCJ.xz", VURO_FILTER_X86, "x86"},
    {"x86-ARM.xz", VURO_FILTER_ARM, "arm"},
    {"x86-ARMT.xz", VURO_FILTER_ARMTHUMB, "armthumb"},
    {"x86-ARM64.xz", VURO_FILTER_ARM64, "arm64"},
    {"x86-PPC.xz", VURO_FILTER_POWERPC, "powerpc"},
    {"x86-SPARC.xz", VURO_FILTER_SPARC, "sparc"},
    {"x86-IA64.xz", VURO_FILTER_IA64, "ia64"},
    {"x86-RISCV.xz", VURO_FILTER_RISCV, "riscv"},
};

TEST(BcjXz, SevenZipFilesDecode) {
    const bytes expected = read_fixture("x86-64k");
    ASSERT_EQ(expected.size(), 65536u);
    for (const xz_case &c : CASES) {
        vuro_ret ret;
        const bytes out = xz_buffer_decode(read_fixture(c.fixture), &ret);
        EXPECT_EQ(ret, VURO_OK) << c.fixture;
        EXPECT_TRUE(out == expected) << c.fixture;
    }
}

// vuro writes a .xz file with each converter (with and without a start offset) in front of
// LZMA2; 7-Zip tests it and extracts the original bytes, and vuro reads it back.
TEST(BcjXz, SevenZipAcceptsVuroFiles) {
    const bool peer = vuro_test::have_7zz();
    vuro_options_lzma lzma{};
    ASSERT_FALSE(vuro_lzma_preset(&lzma, 6));
    lzma.dict_size = 1u << 20;
    const bytes input = read_fixture("x86-64k");

    for (const xz_case &c : CASES) {
        // 0x10000 is aligned for every converter and makes the properties 4 bytes long.
        for (uint32_t offset : {0u, 0x10000u}) {
            SCOPED_TRACE(std::string(c.name) + " offset " + std::to_string(offset));
            vuro_options_bcj bcj{offset};
            const vuro_filter filters[] = {{c.id, offset != 0 ? &bcj : nullptr},
                                           {VURO_FILTER_LZMA2, &lzma},
                                           {VURO_VLI_UNKNOWN, nullptr}};
            bytes xz(vuro_stream_buffer_bound(input.size()));
            size_t xz_size = 0;
            ASSERT_EQ(vuro_stream_buffer_encode(filters, VURO_CHECK_CRC64, nullptr, input.data(),
                                                input.size(), xz.data(), &xz_size, xz.size()),
                      VURO_OK);
            xz.resize(xz_size);

            vuro_ret ret;
            EXPECT_TRUE(xz_buffer_decode(xz, &ret) == input);
            EXPECT_EQ(ret, VURO_OK);

            if (peer) {
                EXPECT_TRUE(vuro_test::sevenzip_decodes(xz, "xz", input, c.name));
            }
        }
    }
    if (!peer) GTEST_SKIP() << "7zz is not installed; only vuro's own decoder checked the files";
}

} // namespace
