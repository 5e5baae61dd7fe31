// Raw LZMA1 and LZMA2 output checked by an independent decoder: the data is wrapped in a .lzma
// header or in a minimal .xz file and handed to the 7zz program, which must reproduce the input.
#include "test_support.h"
#include "vuro.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace vuro_test;

// The output limit is one and a half times the input plus 1024, leaving room for data that does
// not compress and for the bytes that even empty input produces.
bytes encode_raw(const vuro_options_lzma &opt, const bytes &in, vuro_vli id) {
    return raw_buffer_encode(lzma_chain(opt, id).filters, in, in.size() + in.size() / 2 + 1024);
}

// .lzma: the lc/lp/pb byte, the dictionary size, an unknown size, then the data with the end
// marker.
bytes wrap_lzma(const vuro_options_lzma &opt, const bytes &raw) {
    bytes file;
    file.push_back(uint8_t((opt.pb * 5 + opt.lp) * 9 + opt.lc));
    // Lowest byte first: a dictionary of 1 << 16 is stored as 00 00 01 00.
    for (int i = 0; i < 4; ++i)
        file.push_back(uint8_t(opt.dict_size >> (8 * i)));
    for (int i = 0; i < 8; ++i)
        file.push_back(0xFF);
    file.insert(file.end(), raw.begin(), raw.end());
    return file;
}

void put_vli(bytes *out, uint64_t v) {
    while (v >= 0x80) {
        // The cast keeps the low seven bits and the set top bit says that more follow: 300 becomes
        // AC 02. Zero skips the loop and is written as one 0 byte.
        out->push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out->push_back(uint8_t(v));
}

void put_crc32(bytes *out, size_t from) {
    // Computed before anything is appended, so the checksum covers the bytes from the given offset
    // to the current end and not itself.
    const uint32_t crc = vuro_crc32(out->data() + from, out->size() - from, 0);
    for (int i = 0; i < 4; ++i)
        out->push_back(uint8_t(crc >> (8 * i)));
}

void pad4(bytes *out, size_t from) {
    // Alignment counts from the given offset, not from the start of the file; an aligned length
    // gets no padding.
    while ((out->size() - from) % 4 != 0)
        out->push_back(0);
}

// A one-Block .xz file without a check around raw LZMA2 data, written by hand so that the test
// depends on nothing but the LZMA2 encoder.
bytes wrap_xz(const vuro_options_lzma &opt, const bytes &raw, size_t unc_size) {
    bytes file = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x00};
    // The header's CRC32 covers the two flag bytes only, so it starts after the six magic bytes.
    put_crc32(&file, 6);

    const size_t block_start = file.size();
    uint8_t props = 0;
    // Finds the smallest property whose size holds the dictionary: 4096 stops at 0, and 1 << 23 at
    // 22, as 2 << 22 is 8 MiB.
    while (props < 40 && (uint64_t(2 | (props & 1)) << (props / 2 + 11)) < opt.dict_size)
        ++props;
    // The first byte stores the header size as size / 4 - 1: these 8 bytes and the CRC32 make 12,
    // hence 2. Then come flags for a single filter without size fields, the LZMA2 id 0x21, its
    // property length and value, and zero padding.
    file.insert(file.end(), {0x02, 0x00, 0x21, 0x01, props, 0x00, 0x00, 0x00});
    put_crc32(&file, block_start);
    const size_t header_size = file.size() - block_start;
    file.insert(file.end(), raw.begin(), raw.end());
    pad4(&file, block_start);

    const size_t index_start = file.size();
    file.push_back(0x00);
    put_vli(&file, 1);
    // The Index records the Block size without its padding, so this uses the raw length and not
    // the distance to the current end of the file.
    put_vli(&file, header_size + raw.size());
    put_vli(&file, unc_size);
    pad4(&file, index_start);
    put_crc32(&file, index_start);
    // Must follow the padding and CRC32 of the Index, since both count: an Index of 12 bytes is
    // stored as 2.
    const size_t backward = (file.size() - index_start) / 4 - 1;

    const size_t footer_start = file.size();
    for (int i = 0; i < 4; ++i)
        file.push_back(uint8_t(backward >> (8 * i)));
    file.insert(file.end(), {0x00, 0x00});
    // put_crc32 can only append, so the footer fields are moved to a buffer of their own, from
    // which the checksum is then copied ahead of them.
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

// The name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
struct peer_case {
    const char *name;
    vuro_options_lzma options;
};

class LzmaPeer : public ::testing::TestWithParam<peer_case> {};

TEST_P(LzmaPeer, SevenZipDecodesOurOutput) {
    if (!have_7zz()) GTEST_SKIP() << "7zz is not on PATH";
    const vuro_options_lzma &opt = GetParam().options;

    bytes random(20000);
    // The fixed seed makes each run use the same bytes. The generator carries on in the long
    // random input below.
    std::mt19937 rng(7);
    for (uint8_t &b : random)
        b = uint8_t(rng());
    bytes mixed = read_fixture("x86-64k");
    // Keeps the first 16384 bytes of the fixture, then adds a long run of one byte and 3000 random
    // bytes, so that the kind of data changes within one stream.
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
             // Extends the 20000 random bytes to 150000, more than two LZMA2 chunks of 64 KiB can
             // store uncompressed, before compressible text follows.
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
        ASSERT_TRUE(sevenzip_extract(wrap_lzma(opt, raw), "lzma", &decoded));
        // Compared inside EXPECT_TRUE so that a mismatch reports the two sizes and not the
        // contents.
        EXPECT_TRUE(decoded == data)
            << "7zz output differs (" << decoded.size() << " vs " << data.size() << " bytes)";

        const bytes raw2 = encode_raw(opt, data, VURO_FILTER_LZMA2);
        // Unlike the .lzma wrapper, this one states the uncompressed size, so it needs the input
        // length, which is 0 for the empty case.
        ASSERT_TRUE(sevenzip_extract(wrap_xz(opt, raw2, data.size()), "xz", &decoded));
        EXPECT_TRUE(decoded == data) << "7zz output of LZMA2 differs (" << decoded.size() << " vs "
                                     << data.size() << " bytes)";
    }
}

// Each case runs all the inputs through both formats. The 4096 dictionary is far smaller than the
// larger inputs, so matches there must stay within a short distance.
INSTANTIATE_TEST_SUITE_P(
    Modes, LzmaPeer,
    ::testing::Values(peer_case{"fast_hc4", lzma_options(1 << 20, VURO_MODE_FAST, VURO_MF_HC4, 128,
                                                         8, 3, 0, 2)},
                      peer_case{"fast_hc3_lp",
                                lzma_options(1 << 16, VURO_MODE_FAST, VURO_MF_HC3, 32, 4, 0, 2, 0)},
                      peer_case{"normal_bt4", lzma_options(1 << 23, VURO_MODE_NORMAL, VURO_MF_BT4,
                                                           64, 0, 3, 0, 2)},
                      peer_case{"normal_bt2_pb4",
                                lzma_options(4096, VURO_MODE_NORMAL, VURO_MF_BT2, 273, 0, 4, 0, 4)},
                      peer_case{"normal_hc4_lc0", lzma_options(1 << 18, VURO_MODE_NORMAL,
                                                               VURO_MF_HC4, 16, 0, 0, 4, 1)}),
    [](const ::testing::TestParamInfo<peer_case> &info) { return std::string(info.param.name); });

} // namespace
