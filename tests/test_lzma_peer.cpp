// Raw LZMA1 and LZMA2 output checked by an independent decoder: the data is wrapped in a .lzma
// header or in a minimal .xz file and handed to the 7zz program, which must reproduce the input.
#include "vuro.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes read_fixture(const char *name) {
    std::ifstream in(std::string(VURO_FIXTURES_DIR) + "/" + name, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool have_7zz() {
    return std::system("command -v 7zz >/dev/null 2>&1") == 0;
}

vuro_options_lzma make_options(uint32_t dict, uint32_t lc, uint32_t lp, uint32_t pb, vuro_mode mode,
                               vuro_match_finder mf, uint32_t nice, uint32_t depth) {
    vuro_options_lzma opt{};
    opt.dict_size = dict;
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    opt.mode = mode;
    opt.mf = mf;
    opt.nice_len = nice;
    opt.depth = depth;
    return opt;
}

bytes encode_raw(const vuro_options_lzma &opt, const bytes &in, vuro_vli id) {
    vuro_filter filters[] = {{id, const_cast<vuro_options_lzma *>(&opt)},
                             {VURO_VLI_UNKNOWN, nullptr}};
    bytes out(in.size() + in.size() / 2 + 1024);
    size_t out_pos = 0;
    const vuro_ret ret = vuro_raw_buffer_encode(filters, nullptr, in.data(), in.size(), out.data(),
                                                &out_pos, out.size());
    EXPECT_EQ(ret, VURO_OK);
    out.resize(out_pos);
    return out;
}

// .lzma: the lc/lp/pb byte, the dictionary size, an unknown size, then the data with the end
// marker.
bytes wrap_lzma(const vuro_options_lzma &opt, const bytes &raw) {
    bytes file;
    file.push_back(uint8_t((opt.pb * 5 + opt.lp) * 9 + opt.lc));
    for (int i = 0; i < 4; ++i)
        file.push_back(uint8_t(opt.dict_size >> (8 * i)));
    for (int i = 0; i < 8; ++i)
        file.push_back(0xFF);
    file.insert(file.end(), raw.begin(), raw.end());
    return file;
}

void put_vli(bytes *out, uint64_t v) {
    while (v >= 0x80) {
        out->push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out->push_back(uint8_t(v));
}

void put_crc32(bytes *out, size_t from) {
    const uint32_t crc = vuro_crc32(out->data() + from, out->size() - from, 0);
    for (int i = 0; i < 4; ++i)
        out->push_back(uint8_t(crc >> (8 * i)));
}

void pad4(bytes *out, size_t from) {
    while ((out->size() - from) % 4 != 0)
        out->push_back(0);
}

// A one-Block .xz file without a check around raw LZMA2 data, written by hand so that the test
// depends on nothing but the LZMA2 encoder.
bytes wrap_xz(const vuro_options_lzma &opt, const bytes &raw, size_t unc_size) {
    bytes file = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x00};
    put_crc32(&file, 6);

    const size_t block_start = file.size();
    uint8_t props = 0;
    while (props < 40 && (uint64_t(2 | (props & 1)) << (props / 2 + 11)) < opt.dict_size)
        ++props;
    file.insert(file.end(), {0x02, 0x00, 0x21, 0x01, props, 0x00, 0x00, 0x00});
    put_crc32(&file, block_start);
    const size_t header_size = file.size() - block_start;
    file.insert(file.end(), raw.begin(), raw.end());
    pad4(&file, block_start);

    const size_t index_start = file.size();
    file.push_back(0x00);
    put_vli(&file, 1);
    put_vli(&file, header_size + raw.size());
    put_vli(&file, unc_size);
    pad4(&file, index_start);
    put_crc32(&file, index_start);
    const size_t backward = (file.size() - index_start) / 4 - 1;

    const size_t footer_start = file.size();
    for (int i = 0; i < 4; ++i)
        file.push_back(uint8_t(backward >> (8 * i)));
    file.insert(file.end(), {0x00, 0x00});
    bytes footer;
    footer.assign(file.begin() + ptrdiff_t(footer_start), file.end());
    file.resize(footer_start);
    put_crc32(&footer, 0);
    // The footer's CRC32 comes first and covers the fields after it.
    file.insert(file.end(), footer.end() - 4, footer.end());
    file.insert(file.end(), footer.begin(), footer.end() - 4);
    file.insert(file.end(), {'Y', 'Z'});
    return file;
}

bool peer_decode(const bytes &file, bytes *out, const char *type = "lzma") {
    char path[] = "/tmp/vuro-peer-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const bool written = write(fd, file.data(), file.size()) == ssize_t(file.size());
    close(fd);
    std::string lzma_path = std::string(path) + "." + type;
    std::rename(path, lzma_path.c_str());
    bool ok = false;
    if (written) {
        const std::string cmd =
            std::string("7zz e -t") + type + " -so '" + lzma_path + "' 2>/dev/null";
        FILE *pipe = popen(cmd.c_str(), "r");
        if (pipe != nullptr) {
            out->clear();
            uint8_t buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
                out->insert(out->end(), buf, buf + n);
            ok = pclose(pipe) == 0;
        }
    }
    std::remove(lzma_path.c_str());
    return ok;
}

struct peer_case {
    const char *name;
    vuro_options_lzma options;
};

class LzmaPeer : public ::testing::TestWithParam<peer_case> {};

TEST_P(LzmaPeer, SevenZipDecodesOurOutput) {
    if (!have_7zz()) GTEST_SKIP() << "7zz is not on PATH";
    const vuro_options_lzma &opt = GetParam().options;

    bytes random(20000);
    std::mt19937 rng(7);
    for (uint8_t &b : random)
        b = uint8_t(rng());
    bytes mixed = read_fixture("x86-64k");
    mixed.resize(16384);
    mixed.insert(mixed.end(), 5000, 'a');
    mixed.insert(mixed.end(), random.begin(), random.begin() + 3000);

    const std::vector<std::pair<const char *, bytes>> inputs = {
        {"text64k", read_fixture("text64k")},
        {"x86-64k", read_fixture("x86-64k")},
        {"random", random},
        {"mixed", mixed},
        {"random then text",
         [&] {
             bytes d = random;
             d.resize(150000, 0);
             for (size_t i = 20000; i < 150000; ++i)
                 d[i] = uint8_t(rng());
             const bytes text = read_fixture("text64k");
             d.insert(d.end(), text.begin(), text.end());
             return d;
         }()},
        {"one byte", bytes{0x42}},
        {"empty", bytes{}},
    };
    for (const auto &[label, data] : inputs) {
        SCOPED_TRACE(label);
        const bytes raw = encode_raw(opt, data, VURO_FILTER_LZMA1);
        bytes decoded;
        ASSERT_TRUE(peer_decode(wrap_lzma(opt, raw), &decoded));
        EXPECT_TRUE(decoded == data)
            << "7zz output differs (" << decoded.size() << " vs " << data.size() << " bytes)";

        const bytes raw2 = encode_raw(opt, data, VURO_FILTER_LZMA2);
        ASSERT_TRUE(peer_decode(wrap_xz(opt, raw2, data.size()), &decoded, "xz"));
        EXPECT_TRUE(decoded == data) << "7zz output of LZMA2 differs (" << decoded.size() << " vs "
                                     << data.size() << " bytes)";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LzmaPeer,
    ::testing::Values(peer_case{"fast_hc4", make_options(1 << 20, 3, 0, 2, VURO_MODE_FAST,
                                                         VURO_MF_HC4, 128, 8)},
                      peer_case{"fast_hc3_lp",
                                make_options(1 << 16, 0, 2, 0, VURO_MODE_FAST, VURO_MF_HC3, 32, 4)},
                      peer_case{"normal_bt4", make_options(1 << 23, 3, 0, 2, VURO_MODE_NORMAL,
                                                           VURO_MF_BT4, 64, 0)},
                      peer_case{"normal_bt2_pb4",
                                make_options(4096, 4, 0, 4, VURO_MODE_NORMAL, VURO_MF_BT2, 273, 0)},
                      peer_case{"normal_hc4_lc0", make_options(1 << 18, 0, 4, 1, VURO_MODE_NORMAL,
                                                               VURO_MF_HC4, 16, 0)}),
    [](const ::testing::TestParamInfo<peer_case> &info) { return std::string(info.param.name); });

} // namespace
