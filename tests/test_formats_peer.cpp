// Other programs' .lzma and lzip files decode, and 7zz decodes our .lzma files. The peers run as
// black boxes when they are installed (lzip.lzip, plzip, 7zz), and the tests skip otherwise.
//
// 7zz cannot write .lzma itself, so its LZMA1 data is taken from a .7z archive written with an
// uncompressed header: the one packed stream starts right after the 32-byte signature header and
// the coder's 5 property bytes follow its id (03 01 01) in the header. Wrapping them into a
// .lzma header, with the size stored or not, gives both forms of .lzma file.
#include "formats_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace formats_test;
using vuro_test::read_file;
using vuro_test::read_fixture;
using vuro_test::temp_file;
using vuro_test::write_file;

bool have_program(const std::string &name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

#define REQUIRE_PROGRAM(name)                                                                      \
    do {                                                                                           \
        if (!have_program(name)) GTEST_SKIP() << name << " is not installed";                      \
    } while (0)

// Runs "program options < in > out" and returns out; fails the test when the program does.
bytes run_peer(const std::string &program, const std::string &options, const bytes &in) {
    const temp_file input(".in"), output(".out");
    write_file(input.path, in);
    const std::string cmd =
        program + " " + options + " < '" + input.path + "' > '" + output.path + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file(output.path);
}

struct peer_inputs {
    const char *name;
    bytes data;
};

std::vector<peer_inputs> inputs() {
    return {{"empty", {}},
            {"one byte", {'A'}},
            {"text64k", read_fixture("text64k")},
            {"x86-64k", read_fixture("x86-64k")},
            {"text1m", read_fixture("text1m")}};
}

TEST(LzipPeer, SingleMemberFilesAtSeveralLevels) {
    REQUIRE_PROGRAM("lzip.lzip");
    for (const auto &in : inputs()) {
        for (const char *level : {"-0", "-1", "-3", "-6", "-9"}) {
            const bytes lz = run_peer("lzip.lzip", std::string(level) + " -c", in.data);
            SCOPED_TRACE(testing::Message() << "lzip.lzip " << level << " of " << in.name);
            EXPECT_TRUE(decodes_to(lzip_decoder(), lz, in.data));
            EXPECT_TRUE(decodes_to(auto_decoder(), lz, in.data));
        }
    }
}

// Whether the file holds more than one member: the decoder stops after the first without
// VURO_CONCATENATED.
bool has_several_members(const bytes &lz, size_t data_size) {
    const run_result first = run_decoder(lzip_decoder(0), lz);
    return first.ret == VURO_STREAM_END && first.out.size() < data_size;
}

TEST(LzipPeer, MultiMemberFiles) {
    REQUIRE_PROGRAM("lzip.lzip");
    REQUIRE_PROGRAM("plzip");
    const bytes text = read_fixture("text1m");
    struct {
        const char *program, *options;
    } cases[] = {
        // lzip's smallest member size is 100 kB, which text1m exceeds only at the low levels.
        {"lzip.lzip", "-0 -b 100KiB -c"},
        {"plzip", "-0 -B 64KiB -n 4 -c"},
        {"plzip", "-6 -B 64KiB -n 4 -c"},
        {"plzip", "-9 -B 200KiB -n 2 -c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.program << " " << c.options);
        const bytes lz = run_peer(c.program, c.options, text);
        EXPECT_TRUE(has_several_members(lz, text.size()));
        EXPECT_TRUE(decodes_to(lzip_decoder(), lz, text));
        EXPECT_TRUE(decodes_to(auto_decoder(), lz, text));
    }
    // Separate files joined together are members of one file too.
    const bytes x86 = read_fixture("x86-64k");
    const bytes joined =
        concat(run_peer("lzip.lzip", "-3 -c", x86), run_peer("plzip", "-9 -c", text));
    EXPECT_TRUE(decodes_to(lzip_decoder(), joined, concat(x86, text)));
}

TEST(LzipPeer, SharedFixtures) {
    const bytes text = read_fixture("text64k");
    for (const char *name : {"text-lzip0.lz", "text-lzip6.lz"}) {
        EXPECT_TRUE(decodes_to(lzip_decoder(), read_fixture(name), text)) << name;
        EXPECT_TRUE(decodes_to(lzip_decoder(VURO_IGNORE_CHECK), read_fixture(name), text)) << name;
    }
    EXPECT_TRUE(decodes_to(alone_decoder(), read_fixture("text-go.lzma"), text));
    EXPECT_TRUE(decodes_to(auto_decoder(), read_fixture("text-go.lzma"), text));
}

// The LZMA1 data and its properties from a one-file .7z with an uncompressed header.
bool lzma1_of_7z(const bytes &archive, bytes *props, bytes *data) {
    if (archive.size() < 32) return false;
    uint64_t packed = 0;
    for (int i = 0; i < 8; ++i)
        packed |= uint64_t(archive[12 + i]) << (8 * i);
    if (packed > archive.size() - 32) return false;
    const uint8_t coder[] = {0x23, 0x03, 0x01, 0x01, 0x05};
    const auto header = archive.begin() + 32 + packed;
    const auto at = std::search(header, archive.end(), coder, coder + sizeof coder);
    if (archive.end() - at < 10) return false;
    props->assign(at + 5, at + 10);
    data->assign(archive.begin() + 32, header);
    return true;
}

bytes sevenzip_lzma1_file(const bytes &in, const std::string &method, bool store_size, bool *ok) {
    const temp_file input(".in"), archive(".7z");
    write_file(input.path, in);
    const std::string cmd = "7zz a -t7z -mhc=off -mtc=off -mtm=off -mta=off " + method + " '" +
                            archive.path + "' '" + input.path + "' >/dev/null 2>&1";
    bytes props, data;
    *ok = std::system(cmd.c_str()) == 0 && lzma1_of_7z(read_file(archive.path), &props, &data);
    if (!*ok) return {};
    bytes file = props;
    put_le(file, store_size ? in.size() : UINT64_MAX, 8);
    return concat(file, data);
}

TEST(LzmaPeer, SevenZipLzmaData) {
    if (!vuro_test::have_7zz()) GTEST_SKIP() << "7zz not installed";
    struct {
        const char *method;
        bool end_marker;
    } cases[] = {
        {"-mx=1 -m0=lzma", false},           {"-mx=5 -m0=lzma", false},
        {"-mx=9 -m0=lzma", false},           {"-m0=lzma:d=1m:lc=0:lp=2:pb=0", false},
        {"-m0=lzma:d=1m:lc=4:pb=0", false},  {"-mx=5 -m0=lzma:eos", true},
        {"-mx=9 -m0=lzma:eos:fb=273", true},
    };
    for (const auto &in : inputs()) {
        if (in.data.empty()) continue; // 7zz stores an empty file without any coder
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "7zz " << c.method << " of " << in.name);
            bool ok = false;
            const bytes known = sevenzip_lzma1_file(in.data, c.method, true, &ok);
            ASSERT_TRUE(ok);
            EXPECT_TRUE(decodes_to(alone_decoder(), known, in.data));
            const bytes unknown = sevenzip_lzma1_file(in.data, c.method, false, &ok);
            ASSERT_TRUE(ok);
            if (c.end_marker) {
                EXPECT_TRUE(decodes_to(alone_decoder(), unknown, in.data));
            } else {
                EXPECT_NE(run_decoder(alone_decoder(), unknown).ret, VURO_STREAM_END);
            }
        }
    }
}

TEST(LzmaPeer, SevenZipDecodesOurFiles) {
    if (!vuro_test::have_7zz()) GTEST_SKIP() << "7zz not installed";
    for (const auto &in : inputs()) {
        for (uint32_t level : {0u, 6u, 9u | VURO_PRESET_EXTREME}) {
            vuro_stream strm = VURO_STREAM_INIT;
            const vuro_options_lzma opt = preset(level);
            ASSERT_EQ(vuro_alone_encoder(&strm, &opt), VURO_OK);
            bytes file(in.data.size() + in.data.size() / 8 + 128);
            strm.next_in = in.data.data();
            strm.avail_in = in.data.size();
            strm.next_out = file.data();
            strm.avail_out = file.size();
            ASSERT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
            file.resize(strm.total_out);
            vuro_end(&strm);
            EXPECT_TRUE(vuro_test::sevenzip_decodes(file, "lzma", in.data,
                                                    std::string(in.name) + " at preset " +
                                                        std::to_string(level & 0xF)));
        }
    }
}

} // namespace
