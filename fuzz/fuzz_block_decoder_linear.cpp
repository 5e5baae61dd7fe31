// libFuzzer target for Blocks decoded into the caller's linear window, against the usual window.
//
// Input layout: byte 0 picks the filter chain (LZMA2 alone, Delta + LZMA2, a branch converter
// + LZMA2) and the output step; bytes 1-2 the Block's Uncompressed Size (little-endian, 0 to
// 65535); byte 3 the dictionary size (4 KiB << (b & 3)); the rest is the Block's Compressed
// Data (LZMA2 chunks, then Block Padding), with no check.
//
// Both decoders must give the same result (but where the usual one stalls on data that wants
// more than the Block holds, the linear one may fail) and, when the Block ends, the same bytes
// (where a chain with a converter does not end, what both handed out agrees but for its last
// few bytes), the linear one must write nothing outside its window, and neither may crash,
// hang or read out of bounds.
#include "lz/lz_decoder.h"
#include "vuro.h"
#include "xz/block_coders.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t HEADER = 4;
constexpr size_t CANARY = 32;
constexpr uint8_t CANARY_BYTE = 0x5A;

struct outcome {
    vuro_ret ret;
    std::vector<uint8_t> out;
};

outcome decode(vuro_block block, const uint8_t *in, size_t in_size, size_t out_step, bool linear) {
    const size_t size = size_t(block.uncompressed_size);
    std::vector<uint8_t> window(CANARY + LZ_LINEAR_FRONT + size + CANARY, CANARY_BYTE);
    uint8_t *const front = window.data() + CANARY;
    std::vector<uint8_t> own(size);
    uint8_t *const out = linear ? front + LZ_LINEAR_FRONT : own.data();

    outcome r{VURO_OK, {}};
    coder_node node = CODER_NODE_INIT;
    r.ret = linear
                ? block_decoder_init_linear(&node, nullptr, &block, front, LZ_LINEAR_FRONT + size)
                : block_decoder_init(&node, nullptr, &block);
    size_t in_pos = 0, out_pos = 0;
    for (int idle = 0; r.ret == VURO_OK && idle < 4;) {
        const size_t out_end = out_step == 0 ? size : std::min(size, out_pos + out_step);
        const size_t in_before = in_pos, out_before = out_pos;
        r.ret = node.code(node.coder, nullptr, in, &in_pos, in_size, out, &out_pos, out_end,
                          VURO_FINISH);
        idle = in_pos == in_before && out_pos == out_before ? idle + 1 : 0;
    }
    // All the input was given with VURO_FINISH and nothing moves: the Block cannot end. The
    // threaded decoder's workers, which hold a Block's whole input, report this as corrupt data,
    // and it is how a decoder stands that stopped on a full window where the other saw a bad
    // symbol beyond it.
    if (r.ret == VURO_OK && in_pos == in_size) r.ret = VURO_DATA_ERROR;
    node_end(&node, nullptr);
    r.out.assign(out, out + out_pos);
    if (linear) {
        for (size_t i = 0; i < CANARY + LZ_LINEAR_FRONT - WINDOW_GUARD; ++i)
            if (window[i] != CANARY_BYTE) std::abort();
        for (size_t i = CANARY + LZ_LINEAR_FRONT + size; i < window.size(); ++i)
            if (window[i] != CANARY_BYTE) std::abort();
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < HEADER) return 0;
    static const vuro_vli first_filters[] = {VURO_VLI_UNKNOWN, VURO_FILTER_DELTA,
                                             VURO_FILTER_X86,  VURO_FILTER_ARM64,
                                             VURO_FILTER_IA64, VURO_FILTER_RISCV};
    static const size_t steps[] = {0, 1, 7, 4096};
    const vuro_vli first = first_filters[(data[0] & 0x0F) % 6];
    const size_t out_step = steps[data[0] >> 6];

    vuro_options_lzma lzma;
    std::memset(&lzma, 0, sizeof(lzma));
    lzma.dict_size = uint32_t(4096) << (data[3] & 3);
    vuro_options_delta delta;
    std::memset(&delta, 0, sizeof(delta));
    delta.type = VURO_DELTA_TYPE_BYTE;
    delta.dist = 1 + (data[3] >> 2);
    vuro_filter filters[3] = {
        {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    if (first != VURO_VLI_UNKNOWN) {
        filters[0] = {first, first == VURO_FILTER_DELTA ? static_cast<void *>(&delta) : nullptr};
        filters[1] = {VURO_FILTER_LZMA2, &lzma};
    }

    vuro_block block;
    std::memset(&block, 0, sizeof(block));
    block.version = 1;
    block.check = VURO_CHECK_NONE;
    block.filters = filters;
    block.header_size = 64;
    block.compressed_size = VURO_VLI_UNKNOWN;
    block.uncompressed_size = uint32_t(data[1]) | uint32_t(data[2]) << 8;

    const outcome usual = decode(block, data + HEADER, size - HEADER, out_step, false);
    const outcome linear = decode(block, data + HEADER, size - HEADER, out_step, true);
    // Data that wants more than the Block holds can leave a converter of the usual chain
    // waiting forever for bytes past the Block, where the full linear window reports it.
    const bool overrun =
        usual.ret == VURO_OK && linear.ret == VURO_DATA_ERROR && first != VURO_VLI_UNKNOWN;
    if (usual.ret != linear.ret && !overrun) std::abort();
    if (usual.ret == VURO_STREAM_END || first == VURO_VLI_UNKNOWN) {
        if (usual.out != linear.out) std::abort();
    } else {
        // A converter in the chain converts the linear window in place, so where the Block
        // does not end, the linear decoder hands out at other moments: bytes that matches could
        // still read wait, and on an error those decoded ahead go out unconverted. What both
        // have handed out agrees up to the converter's last few bytes.
        const size_t n = std::min(usual.out.size(), linear.out.size());
        const size_t agreed = n > 32 ? n - 32 : 0;
        if (!std::equal(linear.out.begin(), linear.out.begin() + agreed, usual.out.begin()))
            std::abort();
    }
    return 0;
}
