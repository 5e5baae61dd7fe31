// libFuzzer target for the .xz Stream decoder. The first input byte picks the decoder flags and
// how the data is fed (one call, or small input and output pieces), so that resumption at every
// state boundary is exercised as well as damaged data. The memory limit is kept low enough that
// damaged headers cannot make the decoder allocate large dictionaries.
#include "vuro.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint64_t FUZZ_MEMLIMIT = 64u << 20;
constexpr size_t FUZZ_OUT_MAX = 8u << 20;

void decode_in_pieces(const uint8_t *data, size_t size, uint32_t flags, size_t in_step,
                      size_t out_step) {
    vuro_stream strm = VURO_STREAM_INIT;
    if (vuro_stream_decoder(&strm, FUZZ_MEMLIMIT, flags) != VURO_OK) std::abort();
    std::vector<uint8_t> out(out_step);
    size_t given = 0;
    size_t total_out = 0;
    while (true) {
        if (strm.avail_in == 0 && given < size) {
            const size_t n = size - given < in_step ? size - given : in_step;
            strm.next_in = data + given;
            strm.avail_in = n;
            given += n;
        }
        strm.next_out = out.data();
        strm.avail_out = out.size();
        const vuro_ret ret = vuro_code(&strm, given == size ? VURO_FINISH : VURO_RUN);
        total_out += out.size() - strm.avail_out;
        if (ret == VURO_NO_CHECK || ret == VURO_UNSUPPORTED_CHECK || ret == VURO_GET_CHECK) {
            (void)vuro_get_check(&strm);
            continue;
        }
        if (ret == VURO_MEMLIMIT_ERROR) {
            // Raising the limit must let the decoder go on; stop when the need is too large.
            const uint64_t need = vuro_memusage(&strm);
            if (need > 2 * FUZZ_MEMLIMIT || vuro_memlimit_set(&strm, need) != VURO_OK) break;
            continue;
        }
        if (ret != VURO_OK || total_out > FUZZ_OUT_MAX) break;
    }
    vuro_end(&strm);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    // Bits 0-5: decoder flags (VURO_TELL_ANY_CHECK is kept out of the one-call path).
    const uint32_t flags = mode & 0x3F;
    if ((mode & 0xC0) == 0) {
        static std::vector<uint8_t> out(FUZZ_OUT_MAX);
        uint64_t memlimit = FUZZ_MEMLIMIT;
        size_t in_pos = 0;
        size_t out_pos = 0;
        const vuro_ret ret =
            vuro_stream_buffer_decode(&memlimit, flags & ~VURO_TELL_ANY_CHECK, nullptr, data,
                                      &in_pos, size, out.data(), &out_pos, out.size());
        if (ret != VURO_OK && (in_pos != 0 || out_pos != 0)) std::abort();
    } else {
        const size_t in_step = (mode & 0x40) != 0 ? 1 : 61;
        const size_t out_step = (mode & 0x80) != 0 ? 1 + (mode & 7) : 4096;
        decode_in_pieces(data, size, flags, in_step, out_step);
    }
    return 0;
}
