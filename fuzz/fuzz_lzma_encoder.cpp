// libFuzzer target for the LZMA1 and LZMA2 encoders: whatever the options, the data and the way
// it is fed, the output must decode to the input with our own decoder, and it must be the output
// of one call with all the input (and the same flushes), and the output of the same calls with a
// match-finder thread beside the encoder.
//
// Input layout (missing bytes read as zero):
//   byte 0  filter (LZMA1 or LZMA2), mode, whether the match-finder thread splits its finds
//           by how far the encoder lags, always or never (bits 2-3, mod 3), and whether a preset
//           gives the options (bit 7)
//   byte 1  match finder (mod 5), or the preset level (mod 10) and extreme flag (bit 4)
//   byte 2  nice length (2..273 in steps)
//   byte 3  search depth (0 = automatic; else 1..255)
//   byte 4  lc/lp/pb
//   byte 5  dictionary size: 4 KiB << (b & 7), or 1.5 times that (bit 3); bit 7: noise (shape
//           4) is 5 times the size of byte 7
//   byte 6  data shape (mod 6) and seed
//   byte 7  data size in KiB (mod 33), 0 = the rest of the input as it is
//   byte 8  input step, byte 9 output step, byte 10 where flushes happen (LZMA2 only)
//   the rest: the data itself (shape 0), or the seed bytes of the generated shapes
// Each input encodes at most 32 KiB, so that the fuzzer keeps a high rate of executions; only
// noise, which is quick to encode, may be up to 160 KiB: enough for whole stored blocks.
#include "lz/lz_encoder_helper.h"
#include "vuro.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t HEADER = 11;

struct rng {
    uint64_t s;
    uint32_t next() {
        s = s * UINT64_C(6364136223846793005) + UINT64_C(1442695040888963407);
        return uint32_t(s >> 33);
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
};

// Data of the given shape: text-like words, copies from many distances, runs, noise, or a mix.
std::vector<uint8_t> make_data(uint32_t shape, size_t size, rng &r, const uint8_t *seed,
                               size_t seed_size) {
    std::vector<uint8_t> d;
    d.reserve(size);
    static const char *const words[] = {"the ",    "int ",  "return ", "vuro_",  "\n",
                                        "{\n    ", "}\n",   "static ", "(void)", "0x1F, ",
                                        "match ",  "dict ", "struct ", "; ",     "if ("};
    while (d.size() < size) {
        const uint32_t kind = shape == 5 ? r.below(5) : shape;
        const size_t piece = 1 + r.below(shape == 5 ? 2048 : uint32_t(size));
        const size_t stop = std::min(size, d.size() + piece);
        switch (kind) {
        case 0: // the fuzzer's own bytes, over and over
            if (seed_size == 0) {
                d.push_back(uint8_t(r.next()));
                break;
            }
            while (d.size() < stop)
                d.push_back(seed[d.size() % seed_size]);
            break;
        case 1:
            while (d.size() < stop) {
                const char *w = words[r.below(sizeof words / sizeof words[0])];
                while (*w != '\0' && d.size() < stop)
                    d.push_back(uint8_t(*w++));
            }
            break;
        case 2: { // copies from distances small and large
            if (d.empty()) d.push_back(uint8_t(r.next()));
            while (d.size() < stop) {
                const uint32_t bits = r.below(16);
                const size_t dist = 1 + r.below(std::min<uint32_t>(uint32_t(d.size()), 1u << bits));
                const size_t len = 2 + r.below(r.below(4) == 0 ? 300 : 12);
                for (size_t k = 0; k < len && d.size() < stop; ++k)
                    d.push_back(d[d.size() - dist]);
                if (r.below(3) == 0) d.push_back(uint8_t(r.next()));
            }
            break;
        }
        case 3: // runs
            while (d.size() < stop) {
                const uint8_t b = uint8_t(r.below(4) == 0 ? r.next() : r.below(3));
                const size_t len = 1 + r.below(r.below(8) == 0 ? 5000 : 40);
                for (size_t k = 0; k < len && d.size() < stop; ++k)
                    d.push_back(b);
            }
            break;
        default: // noise
            while (d.size() < stop)
                d.push_back(uint8_t(r.next() >> 8));
            break;
        }
    }
    d.resize(size);
    return d;
}

// Encodes in steps with a sync flush every flush_every bytes; false when the encoder refused the
// options (not a fault).
bool encode(const vuro_filter *filters, const std::vector<uint8_t> &in, size_t in_step,
            size_t out_step, uint32_t flush_every, bool can_flush, std::vector<uint8_t> *out,
            bool finder_thread = false) {
    vuro_stream strm = VURO_STREAM_INIT;
    vuro_ret init;
    {
        const helper_permit permit(finder_thread, true);
        init = vuro_raw_encoder(&strm, filters);
    }
    if (init != VURO_OK) {
        vuro_end(&strm);
        return false;
    }
    uint8_t buf[4096];
    size_t in_pos = 0;
    size_t flush_at = can_flush && flush_every != 0 ? flush_every : SIZE_MAX;
    size_t target = 0; // end of the input that the running flush or finish covers
    vuro_action action = VURO_RUN;
    for (;;) {
        size_t n_in = std::min(in_step, in.size() - in_pos);
        if (action == VURO_RUN) {
            if (flush_at < in.size() && in_pos + n_in >= flush_at) {
                action = VURO_SYNC_FLUSH;
                target = flush_at;
            } else if (in_pos + n_in == in.size()) {
                action = VURO_FINISH;
                target = in.size();
            }
        }
        // A flush or finish is given the rest of its input on every call until it completes.
        if (action != VURO_RUN) n_in = target - in_pos;
        strm.next_in = in.data() + in_pos;
        strm.avail_in = n_in;
        strm.next_out = buf;
        strm.avail_out = std::min(out_step, sizeof buf);
        const vuro_ret ret = vuro_code(&strm, action);
        in_pos += n_in - strm.avail_in;
        out->insert(out->end(), buf, strm.next_out);
        if (ret == VURO_STREAM_END) {
            if (action == VURO_FINISH) break;
            if (in_pos != target) std::abort(); // a flush completes only with all its input
            action = VURO_RUN;
            flush_at += flush_every;
            continue;
        }
        if (ret != VURO_OK) {
            fprintf(stderr, "ret %d action %d in_pos %zu target %zu\n", int(ret), int(action),
                    in_pos, target);
            std::abort(); // valid options never fail later
        }
    }
    vuro_end(&strm);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t h[HEADER] = {};
    if (size > 0) std::memcpy(h, data, std::min(size, HEADER));
    const uint8_t *rest = size > HEADER ? data + HEADER : data;
    const size_t rest_size = size > HEADER ? size - HEADER : 0;

    const bool lzma2 = (h[0] & 1) != 0;
    vuro_options_lzma opt;
    std::memset(&opt, 0, sizeof opt);
    if ((h[0] & 0x80) != 0) {
        const uint32_t preset = (h[1] % 10) | ((h[1] & 0x10) != 0 ? VURO_PRESET_EXTREME : 0);
        if (vuro_lzma_preset(&opt, preset)) std::abort();
    } else {
        static const vuro_match_finder finders[5] = {VURO_MF_HC3, VURO_MF_HC4, VURO_MF_BT2,
                                                     VURO_MF_BT3, VURO_MF_BT4};
        opt.mf = finders[h[1] % 5];
        opt.mode = (h[0] & 2) != 0 ? VURO_MODE_NORMAL : VURO_MODE_FAST;
        opt.nice_len = 2 + uint32_t(h[2]) * 271 / 255;
        opt.depth = h[3];
        opt.lc = h[4] % 5;
        opt.lp = (h[4] / 5) % (5 - opt.lc);
        opt.pb = (h[4] / 25) % 5;
    }
    // Small dictionaries make the window move and the ring wrap within a small input.
    opt.dict_size = 4096u << (h[5] & 7);
    if ((h[5] & 8) != 0) opt.dict_size += opt.dict_size / 2;

    std::vector<uint8_t> in;
    const size_t kib = (h[7] % 33) * ((h[5] & 0x80) != 0 && h[6] % 6 == 4 ? 5 : 1);
    if (kib == 0) {
        in.assign(rest, rest + std::min<size_t>(rest_size, 32768));
    } else {
        rng r{uint64_t(h[6]) * 0x9E3779B97F4A7C15u + rest_size};
        in = make_data(h[6] % 6, kib * 1024, r, rest, rest_size);
    }

    const vuro_filter filters[2] = {{lzma2 ? VURO_FILTER_LZMA2 : VURO_FILTER_LZMA1, &opt},
                                    {VURO_VLI_UNKNOWN, nullptr}};
    const size_t in_step = h[8] < 128 ? 1 + size_t(h[8]) * 37 : in.size() + 1;
    const size_t out_step = h[9] < 128 ? 1 + size_t(h[9]) * 29 : 4096;
    const uint32_t flush_every = h[10] == 0 ? 0 : 1 + uint32_t(h[10]) * 97;

    std::vector<uint8_t> packed;
    if (!encode(filters, in, in_step, out_step, flush_every, lzma2, &packed)) return 0;
    std::vector<uint8_t> whole;
    if (!encode(filters, in, in.size() + 1, 4096, flush_every, lzma2, &whole) || whole != packed)
        std::abort(); // the split of the input or the output changed the encoder's decisions
    std::vector<uint8_t> threaded;
    static const helper_split splits[3] = {helper_split::by_lag, helper_split::always,
                                           helper_split::never};
    helper_set_split(splits[((h[0] >> 2) & 3) % 3]);
    if (!encode(filters, in, in_step, out_step, flush_every, lzma2, &threaded, true) ||
        threaded != packed)
        std::abort(); // the match-finder thread changed the output

    std::vector<uint8_t> back(in.size() + 1);
    size_t in_pos = 0;
    size_t out_pos = 0;
    const vuro_ret ret = vuro_raw_buffer_decode(filters, nullptr, packed.data(), &in_pos,
                                                packed.size(), back.data(), &out_pos, back.size());
    if (ret != VURO_OK && ret != VURO_STREAM_END) std::abort();
    if (out_pos != in.size() ||
        (!in.empty() && std::memcmp(back.data(), in.data(), in.size()) != 0))
        std::abort();
    return 0;
}
