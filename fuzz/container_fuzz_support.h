// Shared driver of the fuzz targets for the .lzma, lzip, automatic and MicroLZMA decoders: each
// input is decoded in one call and in small pieces of input and output, and the two runs must
// agree. Work per input is bounded by an output cap and, in the targets, by a memory limit.
#pragma once

#include "vuro.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace container_fuzz {

// Damaged data without a known size can decode to garbage for as long as it is read; in small
// output pieces that means many calls, so the cap stays well above what the seeds produce but low.
constexpr size_t OUT_CAP = 1 << 16;
// A limit that the memory-limit continuation may raise to; needs above it end the run.
constexpr uint64_t MEMLIMIT_RAISED = 8u << 20;

// The output of a run lives in one of two buffers that are allocated once: clearing a fresh
// megabyte for every run would cost more than decoding the small inputs does.
struct outcome {
    vuro_ret ret;
    const uint8_t *out;
    size_t out_size;
    bool capped;
};

// Decodes in with at most in_step input and out_step output bytes per call (0: all of it), and
// VURO_FINISH once all input is given. Notices are passed over; on VURO_MEMLIMIT_ERROR the limit
// is raised to the need when that is small enough. A stalled run ends in VURO_BUF_ERROR.
inline outcome decode(const std::function<vuro_ret(vuro_stream *)> &start, const uint8_t *in,
                      size_t in_size, size_t in_step, size_t out_step, int buffer) {
    static std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(OUT_CAP),
                                              std::vector<uint8_t>(OUT_CAP)};
    uint8_t *const out = buffers[buffer].data();
    outcome r{VURO_OK, out, 0, false};
    vuro_stream strm = VURO_STREAM_INIT;
    r.ret = start(&strm);
    if (r.ret != VURO_OK) return r;
    size_t in_pos = 0, out_pos = 0;
    for (;;) {
        const size_t n_in = in_step == 0 ? in_size - in_pos : std::min(in_step, in_size - in_pos);
        const size_t n_out =
            out_step == 0 ? OUT_CAP - out_pos : std::min(out_step, OUT_CAP - out_pos);
        strm.next_in = in + in_pos;
        strm.avail_in = n_in;
        strm.next_out = out + out_pos;
        strm.avail_out = n_out;
        r.ret = vuro_code(&strm, in_pos + n_in == in_size ? VURO_FINISH : VURO_RUN);
        in_pos += n_in - strm.avail_in;
        out_pos += n_out - strm.avail_out;
        if (r.ret == VURO_NO_CHECK || r.ret == VURO_GET_CHECK || r.ret == VURO_UNSUPPORTED_CHECK) {
            (void)vuro_get_check(&strm);
            continue;
        }
        if (r.ret == VURO_MEMLIMIT_ERROR) {
            const uint64_t need = vuro_memusage(&strm);
            if (need <= MEMLIMIT_RAISED && vuro_memlimit_set(&strm, need) == VURO_OK) continue;
        }
        if (r.ret != VURO_OK) break;
        if (out_pos == OUT_CAP) {
            r.capped = true;
            break;
        }
    }
    uint64_t progress_in = 0, progress_out = 0;
    vuro_get_progress(&strm, &progress_in, &progress_out);
    if (progress_in != in_pos || progress_out != out_pos) std::abort();
    vuro_end(&strm);
    r.out_size = out_pos;
    return r;
}

// Both runs give the same bytes as far as both went, and, unless one hit the output cap, the
// same result; complete, cut-short or refused data also the same amount of output. Damaged data
// may show its damage after a different amount of output in pieces than in one call.
inline void compare(const outcome &whole, const outcome &steps) {
    const size_t common = std::min(whole.out_size, steps.out_size);
    if (std::memcmp(whole.out, steps.out, common) != 0) std::abort();
    if (whole.capped || steps.capped) return;
    if (whole.ret != steps.ret) std::abort();
    if (whole.ret != VURO_DATA_ERROR && whole.out_size != steps.out_size) std::abort();
}

// One call and pieces of in_step input and out_step output bytes.
inline void decode_both_ways(const std::function<vuro_ret(vuro_stream *)> &start, const uint8_t *in,
                             size_t in_size, size_t in_step, size_t out_step) {
    compare(decode(start, in, in_size, 0, 0, 0), decode(start, in, in_size, in_step, out_step, 1));
}

// Piece sizes from one byte: input 1 to 22 bytes, output 1 to 259.
inline size_t in_step_of(uint8_t b) {
    return 1 + (b & 7) * 3;
}
inline size_t out_step_of(uint8_t b) {
    return 1 + (b >> 3) * 8;
}

} // namespace container_fuzz
