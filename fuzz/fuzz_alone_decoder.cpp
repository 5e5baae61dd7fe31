// libFuzzer target for the .lzma decoder. Byte 0 picks the piece sizes; the rest is the file.
#include "container_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    // A low limit keeps damaged headers from allocating large dictionaries; the driver raises
    // it for needs of a few MiB, which exercises the continuation.
    auto start = [](vuro_stream *s) { return vuro_alone_decoder(s, 1u << 20); };
    container_fuzz::decode_both_ways(start, data + 1, size - 1, container_fuzz::in_step_of(mode),
                                     container_fuzz::out_step_of(mode));
    return 0;
}
