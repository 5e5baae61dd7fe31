// libFuzzer target for the .xz Stream decoder. The first input byte picks the decoder flags and
// how the data is fed (one call, or small input and output pieces), so that resumption at every
// state boundary is exercised as well as damaged data. The memory limit is kept low enough that
// damaged headers cannot make the decoder allocate large dictionaries.
//
// On the piecewise paths the CRC32s of the Stream Header, the first Block Header and the Stream
// Footer are rewritten to match their bytes, so that mutated fields (sizes, flags, Backward Size)
// reach the checks behind the CRC32 instead of stopping at it. The one-call path keeps the data
// as it is, so damaged CRC32s are still seen.
#include "container_fuzz_support.h"
#include "vuro.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t FUZZ_MEMLIMIT = 64u << 20;
constexpr uint64_t FUZZ_MEMLIMIT_RAISED = 2 * FUZZ_MEMLIMIT;
constexpr size_t FUZZ_OUT_MAX = 8u << 20;

void put_crc32(uint8_t *at, const uint8_t *from, size_t size) {
    const uint32_t crc = vuro_crc32(from, size, 0);
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(crc >> (8 * i));
}

void repair_crcs(std::vector<uint8_t> &d) {
    static const uint8_t header_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    if (d.size() < 12 || std::memcmp(d.data(), header_magic, 6) != 0) return;
    put_crc32(&d[8], &d[6], 2);
    if (d.size() >= 24 && d[d.size() - 2] == 'Y' && d[d.size() - 1] == 'Z')
        put_crc32(&d[d.size() - 12], &d[d.size() - 8], 6);
    if (d.size() <= 12 || d[12] == 0x00) return;
    const size_t header_size = (size_t(d[12]) + 1) * 4;
    if (12 + header_size <= d.size()) put_crc32(&d[12 + header_size - 4], &d[12], header_size - 4);
}

// What a decoding run ended with: the result and every byte written.
struct outcome {
    vuro_ret ret;
    std::vector<uint8_t> out;
};

outcome decode_in_pieces(const uint8_t *data, size_t size, uint32_t flags, size_t in_step,
                         size_t out_step) {
    static std::vector<uint8_t> out(FUZZ_OUT_MAX);
    vuro_stream strm = VURO_STREAM_INIT;
    if (vuro_stream_decoder(&strm, FUZZ_MEMLIMIT, flags) != VURO_OK) std::abort();
    container_fuzz::piece_plan plan;
    plan.in_step = in_step;
    plan.out_step = out_step;
    // Raising the limit must let the decoder go on; stop when the need is too large.
    plan.memlimit_raised = FUZZ_MEMLIMIT_RAISED;
    const container_fuzz::piece_run run =
        container_fuzz::decode_in_pieces(strm, data, size, out.data(), out.size(), plan);
    vuro_end(&strm);
    return {run.ret, std::vector<uint8_t>(out.begin(), out.begin() + run.out_size)};
}

// One call over the whole input with the highest limit the piecewise run may reach.
outcome decode_in_one_call(const uint8_t *data, size_t size, uint32_t flags) {
    static std::vector<uint8_t> out(FUZZ_OUT_MAX);
    uint64_t memlimit = FUZZ_MEMLIMIT_RAISED;
    size_t in_pos = 0;
    size_t out_pos = 0;
    const vuro_ret ret = vuro_stream_buffer_decode(&memlimit, flags, nullptr, data, &in_pos, size,
                                                   out.data(), &out_pos, out.size());
    if (ret != VURO_OK && (in_pos != 0 || out_pos != 0)) std::abort();
    return {ret, std::vector<uint8_t>(out.begin(), out.begin() + out_pos)};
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
        (void)decode_in_one_call(data, size, flags & ~VURO_TELL_ANY_CHECK);
        return 0;
    }
    const size_t in_step = (mode & 0x40) != 0 ? 1 : 61;
    const size_t out_step = (mode & 0x80) != 0 ? 1 + (mode & 7) : 4096;
    std::vector<uint8_t> repaired(data, data + size);
    repair_crcs(repaired);
    const outcome pieces =
        decode_in_pieces(repaired.data(), repaired.size(), flags, in_step, out_step);
    if (pieces.out.size() >= FUZZ_OUT_MAX) return 0;

    // Any split of input and output must give the same result as a single call: the same
    // bytes on success, the same error otherwise. A piecewise run that stalls for want of
    // input is what one call reports as truncated data.
    // The notices stop a single call, so it runs without them.
    const uint32_t quiet_flags =
        flags & ~(VURO_TELL_NO_CHECK | VURO_TELL_UNSUPPORTED_CHECK | VURO_TELL_ANY_CHECK);
    const outcome whole = decode_in_one_call(repaired.data(), repaired.size(), quiet_flags);
    const vuro_ret expected = pieces.ret == VURO_STREAM_END  ? VURO_OK
                              : pieces.ret == VURO_BUF_ERROR ? VURO_DATA_ERROR
                                                             : pieces.ret;
    if (whole.ret != expected) std::abort();
    if (whole.ret == VURO_OK && whole.out != pieces.out) std::abort();
    return 0;
}
