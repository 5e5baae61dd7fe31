// libFuzzer target for the threaded .xz Stream decoder. The first input byte picks the thread
// count (2 to 4), some decoder flags, how the data is fed, and whether Blocks may go to workers
// at all; the rest is the .xz data. The result is checked against the single-threaded decoder
// on the same data: the same bytes when that succeeds, an error when it fails (the same error
// unless VURO_FAIL_FAST lets a later one come first).
//
// memlimit_threading stays low so that a damaged Block Header cannot make the workers allocate
// huge buffers; larger Blocks are then decoded on the caller's thread, which checks that path.
#include "container_fuzz_support.h"
#include "vuro.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t FUZZ_MEMLIMIT = 64u << 20;
constexpr uint64_t FUZZ_THREADING_LIMIT = 16u << 20;
constexpr size_t FUZZ_OUT_MAX = 8u << 20;
// Output taken a few bytes per call stops earlier, to keep runs quick.
constexpr size_t FUZZ_OUT_MAX_SMALL_STEPS = 256u << 10;

struct outcome {
    vuro_ret ret;
    std::vector<uint8_t> out;
    // Stopped at the output cap before the end: nothing to compare.
    bool cut;
};

outcome decode_threaded(const uint8_t *data, size_t size, uint8_t mode) {
    vuro_mt mt;
    std::memset(&mt, 0, sizeof(mt));
    mt.threads = 2 + (mode & 3) % 3;
    mt.flags = ((mode & 0x04) != 0 ? VURO_CONCATENATED : 0) |
               ((mode & 0x08) != 0 ? VURO_IGNORE_CHECK : 0) |
               ((mode & 0x10) != 0 ? VURO_FAIL_FAST : 0);
    mt.memlimit_stop = FUZZ_MEMLIMIT;
    mt.memlimit_threading = (mode & 0x20) != 0 ? 1 : FUZZ_THREADING_LIMIT;
    // Piecewise runs sometimes use a short timeout, so that calls also return while workers
    // are busy.
    const bool pieces = (mode & 0xC0) != 0;
    mt.timeout = pieces && (mode & 0x01) != 0 ? 1 : 0;
    const size_t in_step = !pieces ? size : (mode & 0x40) != 0 ? 1 : 509;
    const size_t out_step = !pieces ? FUZZ_OUT_MAX : (mode & 0x80) != 0 ? 1 + (mode & 7) : 4096;

    static std::vector<uint8_t> out(FUZZ_OUT_MAX);
    vuro_stream strm = VURO_STREAM_INIT;
    if (vuro_stream_decoder_mt(&strm, &mt) != VURO_OK) std::abort();
    container_fuzz::piece_plan plan;
    plan.in_step = in_step;
    plan.out_step = out_step;
    const size_t out_max = out_step < 4096 ? FUZZ_OUT_MAX_SMALL_STEPS : FUZZ_OUT_MAX;
    const container_fuzz::piece_run run =
        container_fuzz::decode_in_pieces(strm, data, size, out.data(), out_max, plan);
    vuro_end(&strm);
    return {run.ret, std::vector<uint8_t>(out.begin(), out.begin() + run.out_size), run.capped};
}

outcome decode_single_threaded(const uint8_t *data, size_t size, uint32_t flags) {
    static std::vector<uint8_t> out(FUZZ_OUT_MAX + 1);
    uint64_t memlimit = FUZZ_MEMLIMIT;
    size_t in_pos = 0;
    size_t out_pos = 0;
    const vuro_ret ret = vuro_stream_buffer_decode(&memlimit, flags, nullptr, data, &in_pos, size,
                                                   out.data(), &out_pos, out.size());
    return {ret, std::vector<uint8_t>(out.begin(), out.begin() + out_pos), false};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const outcome threaded = decode_threaded(data, size, mode);
    if (threaded.cut) return 0;

    const uint32_t flags =
        ((mode & 0x04) != 0 ? VURO_CONCATENATED : 0) | ((mode & 0x08) != 0 ? VURO_IGNORE_CHECK : 0);
    const outcome single = decode_single_threaded(data, size, flags);
    if (single.ret == VURO_BUF_ERROR) return 0; // more output than this harness keeps
    if (single.ret == VURO_OK) {
        if (threaded.ret != VURO_STREAM_END || threaded.out != single.out) std::abort();
        return 0;
    }
    if (threaded.ret == VURO_STREAM_END) std::abort();
    // Running out of input is no progress for a streaming caller and an error for one call.
    const vuro_ret seen = threaded.ret == VURO_BUF_ERROR ? VURO_DATA_ERROR : threaded.ret;
    if ((mode & 0x10) == 0 && seen != single.ret) std::abort();
    return 0;
}
