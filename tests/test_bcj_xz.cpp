// Branch converters inside .xz files: 7-Zip's files decode, and 7-Zip accepts vuro's.
#include "filters_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace filters_test;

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

bytes stream_decode(const bytes &xz, vuro_ret *ret) {
    bytes out(4 * 1024 * 1024);
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    *ret = vuro_stream_buffer_decode(&memlimit, 0, nullptr, xz.data(), &in_pos, xz.size(),
                                     out.data(), &out_pos, out.size());
    out.resize(out_pos);
    return out;
}

TEST(BcjXz, SevenZipFilesDecode) {
    const bytes expected = read_fixture("x86-64k");
    ASSERT_EQ(expected.size(), 65536u);
    for (const xz_case &c : CASES) {
        vuro_ret ret;
        const bytes out = stream_decode(read_fixture(c.fixture), &ret);
        EXPECT_EQ(ret, VURO_OK) << c.fixture;
        EXPECT_TRUE(out == expected) << c.fixture;
    }
}

bool have_7zz() {
    return std::system("7zz i > /dev/null 2>&1") == 0;
}

// vuro writes a .xz file with each converter (with and without a start offset) in front of
// LZMA2; 7-Zip tests it and extracts the original bytes, and vuro reads it back.
TEST(BcjXz, SevenZipAcceptsVuroFiles) {
    const bool peer = have_7zz();
    vuro_options_lzma lzma{};
    ASSERT_FALSE(vuro_lzma_preset(&lzma, 6));
    lzma.dict_size = 1u << 20;
    const bytes input = read_fixture("x86-64k");
    const auto dir =
        std::filesystem::temp_directory_path() / ("vuro-bcj-xz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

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
            EXPECT_TRUE(stream_decode(xz, &ret) == input);
            EXPECT_EQ(ret, VURO_OK);

            if (!peer) continue;
            const auto file = dir / (std::string(c.name) + "-" + std::to_string(offset) + ".xz");
            const auto extracted = dir / "out";
            {
                std::ofstream f(file, std::ios::binary);
                f.write(reinterpret_cast<const char *>(xz.data()), std::streamsize(xz.size()));
            }
            const std::string test_cmd = "7zz t '" + file.string() + "' > /dev/null 2>&1";
            EXPECT_EQ(std::system(test_cmd.c_str()), 0) << test_cmd;
            const std::string extract_cmd =
                "7zz x -so '" + file.string() + "' > '" + extracted.string() + "' 2>/dev/null";
            EXPECT_EQ(std::system(extract_cmd.c_str()), 0) << extract_cmd;
            std::ifstream f(extracted, std::ios::binary);
            const bytes theirs((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
            EXPECT_TRUE(theirs == input) << "7-Zip extracted something else";
        }
    }
    std::filesystem::remove_all(dir);
    if (!peer) GTEST_SKIP() << "7zz is not installed; only vuro's own decoder checked the files";
}

} // namespace
