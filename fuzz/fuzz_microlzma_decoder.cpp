// libFuzzer target for the MicroLZMA decoder. Bytes 0-1: compressed size (little-endian, the
// rest of the input when larger); bytes 2-3: uncompressed size; byte 4: bit 0 exact size, bits
// 1-3 the dictionary size (4 KiB << n), bits 4-7 with byte 5 the piece sizes. The rest is the
// data.
#include "container_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t HEADER = 6;
    if (size < HEADER) return 0;
    const size_t in_size = size - HEADER;
    const uint64_t comp_size = std::min<uint64_t>(data[0] | uint32_t(data[1]) << 8, in_size);
    const uint64_t uncomp_size = data[2] | uint32_t(data[3]) << 8;
    const bool exact = (data[4] & 1) != 0;
    const uint32_t dict_size = 4096u << ((data[4] >> 1) & 7);
    auto start = [=](vuro_stream *s) {
        return vuro_microlzma_decoder(s, comp_size, uncomp_size, exact, dict_size);
    };
    container_fuzz::decode_both_ways(start, data + HEADER, in_size,
                                     container_fuzz::in_step_of(data[5]),
                                     1 + ((data[4] >> 4) | (data[5] & 0xF0)) * 2);
    return 0;
}
