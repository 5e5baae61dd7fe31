// Shared driver of the decoders' fuzz targets. decode_in_pieces is the one loop that feeds any
// started decoder in pieces of input and output. The .lzma, lzip, automatic and MicroLZMA
// targets decode each input in one call and in small pieces through decode_both_ways, and the
// two runs must agree; the .xz Stream targets compare their piecewise runs with a one-call
// decoder. Work per input is bounded by an output cap and, in the targets, by a memory limit.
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

// How a decoder already started on a handle is fed by decode_in_pieces.
struct piece_plan {
    size_t in_step = 0;  // input bytes per call; 0: all that is left
    size_t out_step = 0; // output bytes per call; 0: all the room that is left
    // On VURO_MEMLIMIT_ERROR the limit is raised to the need when the need is at most this
    // (0: never), and decoding goes on.
    uint64_t memlimit_raised = 0;
};

struct piece_run {
    vuro_ret ret;    // the result that ended the run (VURO_OK when the output cap ended it)
    size_t in_used;  // input bytes consumed
    size_t out_size; // output bytes written to out
    bool capped;     // out_max bytes were written before the decoder ended
};

// The decode-in-pieces loop every target shares: feeds in (VURO_FINISH once all of it has been
// given) and collects up to out_max bytes into out. The notices VURO_NO_CHECK, VURO_GET_CHECK and
// VURO_UNSUPPORTED_CHECK are passed over; a stalled run ends in the library's VURO_BUF_ERROR.
inline piece_run decode_in_pieces(vuro_stream &strm, const uint8_t *in, size_t in_size,
                                  uint8_t *out, size_t out_max, const piece_plan &plan) {
    piece_run r{VURO_OK, 0, 0, false};
    for (;;) {
        const size_t left_in = in_size - r.in_used;
        const size_t left_out = out_max - r.out_size;
        const size_t n_in = plan.in_step == 0 ? left_in : std::min(plan.in_step, left_in);
        const size_t n_out = plan.out_step == 0 ? left_out : std::min(plan.out_step, left_out);
        strm.next_in = in + r.in_used;
        strm.avail_in = n_in;
        strm.next_out = out + r.out_size;
        strm.avail_out = n_out;
        r.ret = vuro_code(&strm, r.in_used + n_in == in_size ? VURO_FINISH : VURO_RUN);
        r.in_used += n_in - strm.avail_in;
        r.out_size += n_out - strm.avail_out;
        if (r.ret == VURO_NO_CHECK || r.ret == VURO_GET_CHECK || r.ret == VURO_UNSUPPORTED_CHECK) {
            (void)vuro_get_check(&strm);
            continue;
        }
        if (r.ret == VURO_MEMLIMIT_ERROR) {
            const uint64_t need = vuro_memusage(&strm);
            if (need <= plan.memlimit_raised && vuro_memlimit_set(&strm, need) == VURO_OK) continue;
        }
        if (r.ret != VURO_OK) break;
        if (r.out_size == out_max) {
            r.capped = true;
            break;
        }
    }
    return r;
}

// Decodes in with at most in_step input and out_step output bytes per call (0: all of it), with
// the limit raised up to MEMLIMIT_RAISED. The handle's progress figures must match what was
// consumed and written.
inline outcome decode(const std::function<vuro_ret(vuro_stream *)> &start, const uint8_t *in,
                      size_t in_size, size_t in_step, size_t out_step, int buffer) {
    static std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(OUT_CAP),
                                              std::vector<uint8_t>(OUT_CAP)};
    uint8_t *const out = buffers[buffer].data();
    outcome r{VURO_OK, out, 0, false};
    vuro_stream strm = VURO_STREAM_INIT;
    r.ret = start(&strm);
    if (r.ret != VURO_OK) return r;
    piece_plan plan;
    plan.in_step = in_step;
    plan.out_step = out_step;
    plan.memlimit_raised = MEMLIMIT_RAISED;
    const piece_run run = decode_in_pieces(strm, in, in_size, out, OUT_CAP, plan);
    uint64_t progress_in = 0, progress_out = 0;
    vuro_get_progress(&strm, &progress_in, &progress_out);
    if (progress_in != run.in_used || progress_out != run.out_size) std::abort();
    vuro_end(&strm);
    r.ret = run.ret;
    r.out_size = run.out_size;
    r.capped = run.capped;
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
