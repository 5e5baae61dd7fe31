// libFuzzer target for raw LZMA1, LZMA1EXT and LZMA2 decoding.
//
// Input layout: byte 0 picks the filter (mod 3) and the input/output step sizes; byte 1 is the
// lc/lp/pb byte (LZMA1, LZMA1EXT); byte 2 the dictionary size (4 KiB << (b & 7)) and a preset
// dictionary length (b >> 3, taken from the following bytes); bytes 3-4 an LZMA1EXT size
// (0xFFFF = unknown) and byte 5 its flags; the rest is the compressed data.
//
// The data is decoded twice: in one call, and in small steps of input and output. Both must
// give the same result and agreeing bytes, and neither may crash, hang or read out of bounds.
#include "vuro.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t HEADER = 6;
constexpr size_t OUT_CAP = 1 << 18;

struct outcome {
    vuro_ret ret;
    std::vector<uint8_t> out;
    bool capped;
};

outcome decode(const vuro_filter *filters, const uint8_t *in, size_t in_size, size_t in_step,
               size_t out_step) {
    outcome r{VURO_OK, std::vector<uint8_t>(OUT_CAP), false};
    vuro_stream strm = VURO_STREAM_INIT;
    r.ret = vuro_raw_decoder(&strm, filters);
    if (r.ret != VURO_OK) {
        r.out.clear();
        return r;
    }
    size_t in_pos = 0, out_pos = 0;
    for (;;) {
        const size_t n_in = in_step == 0 ? in_size - in_pos : std::min(in_step, in_size - in_pos);
        const size_t n_out =
            out_step == 0 ? OUT_CAP - out_pos : std::min(out_step, OUT_CAP - out_pos);
        strm.next_in = in + in_pos;
        strm.avail_in = n_in;
        strm.next_out = r.out.data() + out_pos;
        strm.avail_out = n_out;
        r.ret = vuro_code(&strm, in_pos == in_size ? VURO_FINISH : VURO_RUN);
        const size_t used_in = n_in - strm.avail_in, used_out = n_out - strm.avail_out;
        in_pos += used_in;
        out_pos += used_out;
        if (r.ret != VURO_OK) break;
        if (out_pos == OUT_CAP) {
            r.capped = true;
            break;
        }
        if (used_in == 0 && used_out == 0 && in_pos == in_size) {
            r.ret = VURO_BUF_ERROR; // stalled: the data is cut short
            break;
        }
    }
    vuro_end(&strm);
    r.out.resize(out_pos);
    if (r.ret == VURO_BUF_ERROR)
        r.ret = VURO_OK; // a stall is the same outcome however it was reached
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < HEADER) return 0;
    static const vuro_vli ids[3] = {VURO_FILTER_LZMA1, VURO_FILTER_LZMA1EXT, VURO_FILTER_LZMA2};
    const vuro_vli id = ids[data[0] % 3];

    vuro_options_lzma opt;
    std::memset(&opt, 0, sizeof(opt));
    const uint8_t b = data[1];
    opt.lc = b % 9;
    opt.lp = (b / 9) % 5;
    opt.pb = (b / 45) % 5;
    if (opt.lc + opt.lp > 4) opt.lc = 4 - opt.lp;
    opt.dict_size = 4096u << (data[2] & 7);
    const uint32_t size16 = uint32_t(data[3]) << 8 | data[4];
    if (size16 == 0xFFFF) {
        opt.ext_size_low = UINT32_MAX;
        opt.ext_size_high = UINT32_MAX;
    } else {
        opt.ext_size_low = size16 * 7;
    }
    opt.ext_flags = data[5] & 1;

    const uint8_t *in = data + HEADER;
    size_t in_size = size - HEADER;
    const size_t preset = std::min<size_t>(data[2] >> 3, in_size);
    if (preset != 0) {
        opt.preset_dict = in;
        opt.preset_dict_size = uint32_t(preset);
        in += preset;
        in_size -= preset;
    }

    vuro_filter filters[2] = {{id, &opt}, {VURO_VLI_UNKNOWN, nullptr}};
    const size_t in_step = 1 + ((data[0] / 3) & 7) * 3;
    const size_t out_step = 1 + ((data[0] / 24) % 11) * 37;

    const outcome whole = decode(filters, in, in_size, 0, 0);
    const outcome steps = decode(filters, in, in_size, in_step, out_step);

    const size_t common = std::min(whole.out.size(), steps.out.size());
    if (std::memcmp(whole.out.data(), steps.out.data(), common) != 0) std::abort();
    // Damaged data may yield a different amount of output before the error is noticed (LZMA2
    // checks a chunk's size after the LZMA decoder has used the input it was given), but the
    // result must agree, and complete or cut-short data must give the same bytes.
    if (!whole.capped && !steps.capped &&
        (whole.ret != steps.ret ||
         (whole.ret != VURO_DATA_ERROR && whole.out.size() != steps.out.size())))
        std::abort();
    return 0;
}
