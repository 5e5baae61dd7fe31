// Helpers for the tests of the .lzma, lzip, automatic and MicroLZMA coders: a driver that runs
// any decoder handle over its input in pieces, and builders that write .lzma files and lzip
// members from the formats' definitions around raw LZMA1 data from our own encoder.
#pragma once

#include "test_support.h"
#include "vuro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace formats_test {

using vuro_test::bytes;

// Sets up a decoder on a fresh handle.
using decoder_start = std::function<vuro_ret(vuro_stream *)>;

inline decoder_start alone_decoder(uint64_t memlimit = UINT64_MAX) {
    return [=](vuro_stream *s) { return vuro_alone_decoder(s, memlimit); };
}
inline decoder_start lzip_decoder(uint32_t flags = VURO_CONCATENATED,
                                  uint64_t memlimit = UINT64_MAX) {
    return [=](vuro_stream *s) { return vuro_lzip_decoder(s, memlimit, flags); };
}
inline decoder_start auto_decoder(uint32_t flags = VURO_CONCATENATED,
                                  uint64_t memlimit = UINT64_MAX) {
    return [=](vuro_stream *s) { return vuro_auto_decoder(s, memlimit, flags); };
}

struct run_result {
    vuro_ret ret = VURO_OK;
    bytes out;
    size_t in_used = 0;
    std::vector<vuro_ret> notices; // VURO_NO_CHECK, VURO_GET_CHECK, VURO_UNSUPPORTED_CHECK
};

// Runs a decoder over in, offering at most in_step input and out_step output bytes per call
// (0: all of it), and final_action once all input has been offered. Notices are recorded and
// decoding goes on. Ends at the first other result than VURO_OK, when the output reaches
// out_cap, or when the handle stops moving (vuro_code then says VURO_BUF_ERROR). With reuse,
// the decoder is set up again on that handle, which stays open for the next run.
inline run_result run_decoder(const decoder_start &start, const bytes &in, size_t in_step = 0,
                              size_t out_step = 0, vuro_action final_action = VURO_FINISH,
                              size_t out_cap = 1 << 22, vuro_stream *reuse = nullptr) {
    run_result r;
    vuro_stream own = VURO_STREAM_INIT;
    vuro_stream &strm = reuse != nullptr ? *reuse : own;
    r.ret = start(&strm);
    if (r.ret != VURO_OK) return r;
    r.out.resize(out_cap);
    size_t in_pos = 0, out_pos = 0;
    for (int idle = 0; idle < 4;) {
        const size_t n_in =
            in_step == 0 ? in.size() - in_pos : std::min(in_step, in.size() - in_pos);
        const size_t n_out =
            out_step == 0 ? out_cap - out_pos : std::min(out_step, out_cap - out_pos);
        strm.next_in = in.data() + in_pos;
        strm.avail_in = n_in;
        strm.next_out = r.out.data() + out_pos;
        strm.avail_out = n_out;
        const vuro_action action = in_pos + n_in == in.size() ? final_action : VURO_RUN;
        r.ret = vuro_code(&strm, action);
        const size_t used_in = n_in - strm.avail_in, used_out = n_out - strm.avail_out;
        in_pos += used_in;
        out_pos += used_out;
        if (r.ret == VURO_NO_CHECK || r.ret == VURO_GET_CHECK || r.ret == VURO_UNSUPPORTED_CHECK) {
            r.notices.push_back(r.ret);
            idle = 0;
            continue;
        }
        if (r.ret != VURO_OK || out_pos == out_cap) break;
        idle = used_in == 0 && used_out == 0 ? idle + 1 : 0;
    }
    if (reuse == nullptr) vuro_end(&strm);
    r.out.resize(out_pos);
    r.in_used = in_pos;
    return r;
}

// Whether the decoder, run in one call and in several pieces, ends with VURO_STREAM_END and
// exactly the expected bytes. On a slow target, output of more than 64 KiB is not decoded a
// single byte at a time (a million calls for the largest fixture); the smaller inputs are.
inline testing::AssertionResult decodes_to(const decoder_start &start, const bytes &in,
                                           const bytes &expected) {
    static const size_t steps[][2] = {{0, 0}, {1, 0}, {0, 1}, {7, 13}, {4096, 333}};
    for (const auto &step : steps) {
        if (vuro_test::SLOW_TARGET && expected.size() > (64 << 10) &&
            (step[0] == 1 || step[1] == 1))
            continue;
        const run_result r = run_decoder(start, in, step[0], step[1]);
        if (r.ret != VURO_STREAM_END || r.out != expected)
            return testing::AssertionFailure()
                   << "with input steps " << step[0] << " and output steps " << step[1]
                   << ": result " << r.ret << ", " << r.out.size() << " bytes, expected "
                   << expected.size();
    }
    return testing::AssertionSuccess();
}

inline bytes concat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline vuro_options_lzma preset(uint32_t level) {
    vuro_options_lzma opt{};
    EXPECT_FALSE(vuro_lzma_preset(&opt, level));
    return opt;
}

// Raw LZMA1 data of in: with an end marker (VURO_FILTER_LZMA1) or without (LZMA1EXT, flags 0).
inline bytes lzma1_data(const bytes &in, const vuro_options_lzma &options, bool end_marker) {
    vuro_options_lzma opt = options;
    opt.ext_flags = 0;
    const vuro_filter filters[2] = {{end_marker ? VURO_FILTER_LZMA1 : VURO_FILTER_LZMA1EXT, &opt},
                                    {VURO_VLI_UNKNOWN, nullptr}};
    return vuro_test::raw_buffer_encode(filters, in, in.size() + in.size() / 8 + 64);
}

inline void put_le(bytes &out, uint64_t value, int count) {
    for (int i = 0; i < count; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// A .lzma file written by hand: properties byte, dictionary field, size field, then LZMA1 data
// (with the end marker when asked or when the size is not stored).
inline bytes alone_file(const bytes &in, const vuro_options_lzma &options, bool store_size,
                        bool end_marker, uint32_t dict_field = 0) {
    bytes file{uint8_t((options.pb * 5 + options.lp) * 9 + options.lc)};
    put_le(file, dict_field != 0 ? dict_field : options.dict_size, 4);
    put_le(file, store_size ? in.size() : UINT64_MAX, 8);
    return concat(file, lzma1_data(in, options, end_marker || !store_size));
}

// The dictionary byte of an lzip header for 2^b2log bytes less fracnum sixteenths of it.
constexpr uint8_t lzip_dict_byte(uint32_t b2log, uint32_t fracnum = 0) {
    return uint8_t(b2log | (fracnum << 5));
}

inline uint32_t lzip_dict_size(uint8_t byte) {
    const uint32_t b2log = byte & 0x1F;
    return (uint32_t(1) << b2log) - (byte >> 5) * (uint32_t(1) << (b2log - 4));
}

// One lzip member of in: "LZIP", version, dictionary byte, LZMA1 data with lc 3, lp 0, pb 2
// and an end marker, then CRC32, data size and (version 1) member size.
inline bytes lzip_member(const bytes &in, uint8_t version = 1,
                         uint8_t dict_byte = lzip_dict_byte(16), uint32_t level = 6) {
    vuro_options_lzma opt = preset(level);
    opt.dict_size = lzip_dict_size(dict_byte);
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    bytes member{'L', 'Z', 'I', 'P', version, dict_byte};
    member = concat(member, lzma1_data(in, opt, true));
    put_le(member, vuro_crc32(in.data(), in.size(), 0), 4);
    put_le(member, in.size(), 8);
    if (version == 1) put_le(member, member.size() + 8, 8);
    return member;
}

// Text with enough repetition to give matches of all kinds.
inline bytes sample_text(size_t size) {
    bytes text = vuro_test::read_fixture("text64k");
    text.resize(std::min(size, text.size()));
    return text;
}

} // namespace formats_test
