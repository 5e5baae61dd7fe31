// Helpers for the tests of the threaded .xz decoder: Streams built Block by Block (with or
// without the sizes in the Block Headers that let a Block go to a worker), a decoding loop with
// chosen input and output pieces.
#pragma once

#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace mt_decoder_test {

using vuro_test::bytes;

// Text-like bytes that compress moderately, different for each seed.
inline bytes text_data(size_t size, uint32_t seed) {
    static const char *const words[] = {"static ", "inline ", "return ", "struct ", "uint8_t ",
                                        "size_t ", "const ",  "if (",    "; ",      "\n    ",
                                        "{\n",     "}\n",     "++i",     "0x",      "for ("};
    bytes out;
    out.reserve(size);
    uint32_t x = seed * 2654435761u + 1;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        const char *w = words[(x >> 16) % 15];
        for (; *w != 0 && out.size() < size; ++w)
            out.push_back(static_cast<uint8_t>(*w));
        if ((x & 0x300) == 0) out.push_back(static_cast<uint8_t>('a' + (x >> 24) % 26));
    }
    return out;
}

inline bytes concat(const std::vector<bytes> &parts) {
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One Block of a built Stream.
struct block_plan {
    bytes data;
    // Whether the Block Header states Compressed Size and Uncompressed Size.
    bool sized = true;
    // LZMA2 dictionary size; the filter chain's memory need follows it.
    uint32_t dict_size = 1 << 16;
};

// Where a built Stream's Blocks lie, for damaging or cutting them.
struct stream_map {
    std::vector<size_t> block_start; // offset of each Block Header
    std::vector<size_t> header_size; // size of each Block Header
    std::vector<size_t> block_end;   // offset just past each Block's Check
    size_t index_start = 0;
};

inline bytes encode_block(const block_plan &plan, vuro_check check, vuro_vli *unpadded,
                          size_t *header_size) {
    vuro_options_lzma opt{};
    EXPECT_FALSE(vuro_lzma_preset(&opt, 1));
    opt.dict_size = plan.dict_size;
    vuro_filter filters[2] = {{VURO_FILTER_LZMA2, &opt}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_block block;
    std::memset(&block, 0, sizeof(block));
    block.check = check;
    block.filters = filters;
    bytes out(vuro_block_buffer_bound(plan.data.size()) + 1024);
    size_t pos = 0;
    if (plan.sized) {
        EXPECT_EQ(vuro_block_buffer_encode(&block, nullptr, plan.data.data(), plan.data.size(),
                                           out.data(), &pos, out.size()),
                  VURO_OK);
    } else {
        block.compressed_size = VURO_VLI_UNKNOWN;
        block.uncompressed_size = VURO_VLI_UNKNOWN;
        EXPECT_EQ(vuro_block_header_size(&block), VURO_OK);
        EXPECT_EQ(vuro_block_header_encode(&block, out.data()), VURO_OK);
        pos = block.header_size;
        vuro_stream strm = VURO_STREAM_INIT;
        EXPECT_EQ(vuro_block_encoder(&strm, &block), VURO_OK);
        strm.next_in = plan.data.data();
        strm.avail_in = plan.data.size();
        strm.next_out = out.data() + pos;
        strm.avail_out = out.size() - pos;
        EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
        pos += strm.total_out;
        vuro_end(&strm);
    }
    out.resize(pos);
    *unpadded = vuro_block_unpadded_size(&block);
    *header_size = block.header_size;
    return out;
}

// A .xz Stream of the given Blocks.
inline bytes build_stream(const std::vector<block_plan> &blocks,
                          vuro_check check = VURO_CHECK_CRC64, stream_map *map = nullptr) {
    vuro_stream_flags flags;
    std::memset(&flags, 0, sizeof(flags));
    flags.check = check;
    bytes out(12);
    EXPECT_EQ(vuro_stream_header_encode(&flags, out.data()), VURO_OK);
    vuro_index *index = vuro_index_init(nullptr);
    for (const block_plan &plan : blocks) {
        vuro_vli unpadded = 0;
        size_t header_size = 0;
        const bytes block = encode_block(plan, check, &unpadded, &header_size);
        if (map != nullptr) {
            map->block_start.push_back(out.size());
            map->header_size.push_back(header_size);
            map->block_end.push_back(out.size() + block.size());
        }
        out.insert(out.end(), block.begin(), block.end());
        EXPECT_EQ(vuro_index_append(index, nullptr, unpadded, plan.data.size()), VURO_OK);
    }
    if (map != nullptr) map->index_start = out.size();
    bytes field(vuro_index_size(index));
    size_t pos = 0;
    EXPECT_EQ(vuro_index_buffer_encode(index, field.data(), &pos, field.size()), VURO_OK);
    out.insert(out.end(), field.begin(), field.end());
    flags.backward_size = vuro_index_size(index);
    bytes footer(12);
    EXPECT_EQ(vuro_stream_footer_encode(&flags, footer.data()), VURO_OK);
    out.insert(out.end(), footer.begin(), footer.end());
    vuro_index_end(index, nullptr);
    return out;
}

// Blocks of the given sizes, each with its own text.
inline std::vector<block_plan> text_blocks(const std::vector<size_t> &sizes, bool sized = true) {
    std::vector<block_plan> blocks;
    for (size_t i = 0; i < sizes.size(); ++i)
        blocks.push_back({text_data(sizes[i], static_cast<uint32_t>(i + 1)), sized});
    return blocks;
}

inline bytes plain_of(const std::vector<block_plan> &blocks) {
    bytes out;
    for (const block_plan &b : blocks)
        out.insert(out.end(), b.data.begin(), b.data.end());
    return out;
}

// What the single-threaded decoder makes of the input in one call: its result and output.
inline vuro_ret single_threaded_decode(const bytes &in, uint32_t flags, bytes *out) {
    out->assign(64 << 20, 0);
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0;
    size_t out_pos = 0;
    const vuro_ret ret = vuro_stream_buffer_decode(&memlimit, flags, nullptr, in.data(), &in_pos,
                                                   in.size(), out->data(), &out_pos, out->size());
    out->resize(out_pos);
    return ret;
}

// ---- Decoding loop -----------------------------------------------------------------------------

struct mt_params {
    uint32_t threads = 4;
    uint32_t flags = 0;
    uint32_t timeout = 0;
    uint64_t memlimit_threading = UINT64_MAX;
    uint64_t memlimit_stop = UINT64_MAX;
    size_t in_step = SIZE_MAX;
    size_t out_step = 1 << 20;
    // Raise the limit to the reported need after VURO_MEMLIMIT_ERROR and go on.
    bool raise_memlimit = false;
    const vuro_allocator *allocator = nullptr;
};

inline vuro_mt mt_options(const mt_params &p) {
    vuro_mt mt;
    std::memset(&mt, 0, sizeof(mt));
    mt.threads = p.threads;
    mt.flags = p.flags;
    mt.timeout = p.timeout;
    mt.memlimit_threading = p.memlimit_threading;
    mt.memlimit_stop = p.memlimit_stop;
    return mt;
}

struct mt_result {
    // VURO_STREAM_END, or the error that ended decoding (VURO_BUF_ERROR: no progress possible).
    vuro_ret ret = VURO_OK;
    bytes out;
    std::vector<vuro_ret> notices;
    // Output delivered when each VURO_MEMLIMIT_ERROR came, and the need then reported.
    std::vector<size_t> out_at_memlimit;
    std::vector<uint64_t> need_at_memlimit;
    uint64_t progress_in = 0;
    uint64_t progress_out = 0;
};

// Decodes in with the threaded decoder on strm (initialised here, ended by the caller when
// given, else here), handing input in pieces of in_step bytes with VURO_FINISH once all is
// given, and output space in pieces of out_step bytes.
inline mt_result mt_decode(const bytes &in, const mt_params &p, vuro_stream *given = nullptr) {
    mt_result r;
    vuro_stream local = VURO_STREAM_INIT;
    vuro_stream *strm = given != nullptr ? given : &local;
    strm->allocator = p.allocator;
    const vuro_mt mt = mt_options(p);
    r.ret = vuro_stream_decoder_mt(strm, &mt);
    if (r.ret != VURO_OK) return r;
    strm->next_in = nullptr;
    strm->avail_in = 0;
    size_t given_in = 0;
    bytes buf(p.out_step);
    for (long calls = 0;; ++calls) {
        if (calls > 50000000) {
            ADD_FAILURE() << "decoding does not end";
            break;
        }
        if (strm->avail_in == 0 && given_in < in.size()) {
            const size_t n = std::min(p.in_step, in.size() - given_in);
            strm->next_in = in.data() + given_in;
            strm->avail_in = n;
            given_in += n;
        }
        strm->next_out = buf.data();
        strm->avail_out = buf.size();
        const vuro_ret ret = vuro_code(strm, given_in == in.size() ? VURO_FINISH : VURO_RUN);
        r.out.insert(r.out.end(), buf.data(), strm->next_out);
        if (ret == VURO_OK) continue;
        if (ret == VURO_NO_CHECK || ret == VURO_UNSUPPORTED_CHECK || ret == VURO_GET_CHECK) {
            r.notices.push_back(ret);
            continue;
        }
        if (ret == VURO_MEMLIMIT_ERROR && p.raise_memlimit) {
            r.out_at_memlimit.push_back(r.out.size());
            const uint64_t need = vuro_memusage(strm);
            r.need_at_memlimit.push_back(need);
            EXPECT_EQ(vuro_memlimit_set(strm, need), VURO_OK);
            continue;
        }
        r.ret = ret;
        break;
    }
    vuro_get_progress(strm, &r.progress_in, &r.progress_out);
    if (given == nullptr) vuro_end(strm);
    return r;
}

} // namespace mt_decoder_test
