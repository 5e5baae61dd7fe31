// Recognising the container of compressed data from its first bytes, and fitting a preset's
// dictionary to the size of the data.
#include "vuro.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A .lzma header: properties byte, dictionary size, uncompressed size (little endian).
std::vector<uint8_t> lzma_header(uint8_t props, uint32_t dict_size, uint64_t size) {
    // The header is 13 bytes: 1 for the properties, 4 for the dictionary size and 8 for the
    // uncompressed size.
    std::vector<uint8_t> h(13);
    h[0] = props;
    // Byte i takes bits 8i to 8i + 7, whatever the byte order of the machine. A dictionary of 1 <<
    // 23 (0x00800000) is stored as 00 00 80 00.
    for (int i = 0; i < 4; ++i)
        h[1 + i] = static_cast<uint8_t>(dict_size >> (8 * i));
    for (int i = 0; i < 8; ++i)
        h[5 + i] = static_cast<uint8_t>(size >> (8 * i));
    return h;
}

// The probe is given head with its exact length, so a truncated header is simply a shorter vector.
struct probe_case {
    const char *what;
    std::vector<uint8_t> head;
    vuro_container expected;
};

TEST(ContainerProbe, TellsEachContainerAndRefusesLookalikes) {
    const std::vector<uint8_t> xz = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x04};
    const std::vector<uint8_t> lzip = {'L', 'Z', 'I', 'P', 0x01, 0x0C};
    // The properties byte is lc + 9 * (lp + 5 * pb). 0x5D is 93 = 3 + 9 * (0 + 5 * 2), so lc 3, lp
    // 0, pb 2. The largest possible value is 8 + 9 * (4 + 5 * 4) = 224, which makes 225 the first
    // impossible one. 3 + 9 * 2 is a possible byte, but its lc 3 and lp 2 add up to 5. A size of
    // all ones stands for "unknown" and has to pass, although 2^38 is already refused.
    const probe_case cases[] = {
        {"xz magic", xz, VURO_CONTAINER_XZ},
        {"xz magic cut short", {0xFD, '7', 'z', 'X', 'Z'}, VURO_CONTAINER_UNKNOWN},
        {"xz magic with a wrong last byte",
         {0xFD, '7', 'z', 'X', 'Z', 0x01, 0, 0},
         VURO_CONTAINER_UNKNOWN},
        {"lzip magic", lzip, VURO_CONTAINER_LZIP},
        {"lzip magic alone", {'L', 'Z', 'I', 'P'}, VURO_CONTAINER_LZIP},
        {"lzip magic cut short", {'L', 'Z', 'I'}, VURO_CONTAINER_UNKNOWN},
        {".lzma, unknown size", lzma_header(0x5D, 1u << 23, UINT64_MAX), VURO_CONTAINER_LZMA},
        {".lzma, 3 * 2^n dictionary", lzma_header(0x5D, 3u << 20, 1000), VURO_CONTAINER_LZMA},
        {".lzma, dictionary all ones", lzma_header(0x5D, UINT32_MAX, 0), VURO_CONTAINER_LZMA},
        {".lzma, odd dictionary", lzma_header(0x5D, (1u << 23) + 1, 10), VURO_CONTAINER_UNKNOWN},
        {".lzma, size of 256 GiB", lzma_header(0x5D, 1u << 23, uint64_t(1) << 38),
         VURO_CONTAINER_UNKNOWN},
        {".lzma, impossible properties", lzma_header(225, 1u << 23, 10), VURO_CONTAINER_UNKNOWN},
        {".lzma, lc + lp above 4", lzma_header(3 + 9 * 2, 1u << 23, 10), VURO_CONTAINER_UNKNOWN},
        {".lzma header cut short", std::vector<uint8_t>(12, 0x5D), VURO_CONTAINER_UNKNOWN},
        {"text",
         {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '\n'},
         VURO_CONTAINER_UNKNOWN},
        {"nothing", {}, VURO_CONTAINER_UNKNOWN},
    };
    for (const probe_case &c : cases)
        EXPECT_EQ(vuro_container_probe(c.head.data(), c.head.size()), c.expected) << c.what;
    // The length would be enough for a .lzma header, so here it is the null pointer alone that has
    // to give the unknown result.
    EXPECT_EQ(vuro_container_probe(nullptr, 13), VURO_CONTAINER_UNKNOWN);
}

// What the probe calls .lzma is what the automatic decoder decodes as .lzma.
TEST(ContainerProbe, AgreesWithTheAutomaticDecoderOnLzma) {
    const std::vector<uint8_t> data(5000, 'a');
    vuro_options_lzma lzma;
    // Clearing the options first leaves no field indeterminate, whatever the preset does not set.
    std::memset(&lzma, 0, sizeof lzma);
    // The preset function returns true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(vuro_lzma_preset(&lzma, 1));
    // For 5000 bytes 4096 is too small and 6144 (3 * 2^11) is the next candidate, provided the
    // preset asks for at least that much. The result goes into the header that the probe judges
    // below.
    lzma.dict_size = vuro_dict_size_fit(lzma.dict_size, data.size());
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_alone_encoder(&strm, &lzma), VURO_OK);
    std::vector<uint8_t> packed(8192);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = packed.data();
    strm.avail_out = packed.size();
    ASSERT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    // The probe and the decoder both take packed.size() as the length, so the unused tail has to
    // go first.
    packed.resize(strm.total_out);
    vuro_end(&strm);
    ASSERT_EQ(vuro_container_probe(packed.data(), packed.size()), VURO_CONTAINER_LZMA);

    std::vector<uint8_t> out(data.size());
    // The handle that encoded is used again as a decoder, after vuro_end released the encoder.
    // UINT64_MAX keeps the memory limit from playing a part.
    ASSERT_EQ(vuro_auto_decoder(&strm, UINT64_MAX, VURO_CONCATENATED), VURO_OK);
    strm.next_in = packed.data();
    strm.avail_in = packed.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    vuro_end(&strm);
    EXPECT_EQ(out, data);
}

struct fit_case {
    uint32_t dict_size;
    uint64_t size;
    uint32_t expected;
};

TEST(DictSizeFit, SmallestStatableSizeThatHoldsTheData) {
    // Candidates are 2^n and 3 * 2^n, from 4096 up, and the asked size is the ceiling. For 40000
    // bytes 2^15 = 32768 is too small and 3 * 2^14 = 49152 is enough. For 4097 bytes the candidate
    // would be 6144, but an asked size of 5000 caps it.
    const fit_case cases[] = {
        {1u << 23, 0, 4096},                     // empty data: the smallest dictionary
        {1u << 23, 4096, 4096},                  // exactly the minimum
        {1u << 23, 4097, 6144},                  // 3 * 2^11
        {1u << 23, 6145, 8192},                  // 2^13
        {1u << 23, 100000, 131072},              // 3 * 2^15 is too small, 2^17 holds it
        {1u << 23, (3u << 20), 3u << 20},        // exactly 3 * 2^20
        {1u << 23, (1u << 23) - 1, 1u << 23},    // just below: the asked size itself
        {1u << 23, uint64_t(1) << 40, 1u << 23}, // larger data keeps the asked size
        {5000, 4097, 5000},                      // never above what was asked for
        {65536, 40000, 49152},                   // 3 * 2^14 fits below the asked size
    };
    for (const fit_case &c : cases)
        EXPECT_EQ(vuro_dict_size_fit(c.dict_size, c.size), c.expected)
            << c.dict_size << " for " << c.size;
}

} // namespace
