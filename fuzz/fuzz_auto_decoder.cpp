// libFuzzer target for the automatic decoder. Byte 0 holds the decoder flags (bits 0-5), byte 1
// the piece sizes; the rest is the data, whose first byte chooses .xz, lzip or .lzma.
#include "container_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint32_t flags = data[0] & 0x3F;
    const uint8_t steps = data[1];
    auto start = [flags](vuro_stream *s) { return vuro_auto_decoder(s, 1u << 20, flags); };
    container_fuzz::decode_both_ways(start, data + 2, size - 2, container_fuzz::in_step_of(steps),
                                     container_fuzz::out_step_of(steps));
    return 0;
}
