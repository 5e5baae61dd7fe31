// Helpers for tests that read whole .xz files by position: files with many Blocks and Streams
// made with our own encoder, synthetic Streams whose Blocks are only placeholders, and a
// simulated file that serves a decoder's input in pieces and follows its seek requests.
#pragma once

#include "xz_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace xz_test {

// One .xz Stream holding `data` in Blocks of block_size bytes (the last one shorter), written by
// the streaming encoder with a full flush between Blocks.
inline bytes encode_blocks(const bytes &data, size_t block_size,
                           vuro_check check = VURO_CHECK_CRC32, uint32_t preset = 0) {
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_easy_encoder(&strm, preset, check), VURO_OK);
    bytes out(data.size() + data.size() / 8 + 4096);
    strm.next_out = out.data();
    strm.avail_out = out.size();
    size_t pos = 0;
    do {
        const size_t end = block_size == 0 ? data.size() : std::min(data.size(), pos + block_size);
        strm.next_in = data.data() + pos;
        strm.avail_in = end - pos;
        const vuro_action action = end == data.size() ? VURO_FINISH : VURO_FULL_FLUSH;
        vuro_ret ret;
        while ((ret = vuro_code(&strm, action)) == VURO_OK) {
        }
        EXPECT_EQ(ret, VURO_STREAM_END);
        pos = end;
    } while (pos < data.size());
    out.resize(strm.total_out);
    vuro_end(&strm);
    return out;
}

// A Stream whose Index lists Blocks of the given (Unpadded Size, Uncompressed Size); the Block
// area is zero bytes. Only readers of the Index (never the Blocks) can use it.
inline bytes synthetic_stream(const std::vector<std::pair<vuro_vli, vuro_vli>> &records,
                              vuro_check check = VURO_CHECK_CRC32) {
    vuro_index *index = vuro_index_init(nullptr);
    EXPECT_NE(index, nullptr);
    for (const auto &r : records)
        EXPECT_EQ(vuro_index_append(index, nullptr, r.first, r.second), VURO_OK);
    vuro_stream_flags flags{};
    flags.check = check;
    bytes out(VURO_STREAM_HEADER_SIZE);
    EXPECT_EQ(vuro_stream_header_encode(&flags, out.data()), VURO_OK);
    out.resize(out.size() + vuro_index_total_size(index), 0);
    const size_t field_start = out.size();
    out.resize(field_start + vuro_index_size(index));
    size_t out_pos = field_start;
    EXPECT_EQ(vuro_index_buffer_encode(index, out.data(), &out_pos, out.size()), VURO_OK);
    flags.backward_size = vuro_index_size(index);
    out.resize(out.size() + VURO_STREAM_HEADER_SIZE);
    EXPECT_EQ(vuro_stream_footer_encode(&flags, out.data() + out.size() - 12), VURO_OK);
    vuro_index_end(index, nullptr);
    return out;
}

inline bytes zeros(size_t n) {
    return bytes(n, 0);
}

inline bytes join(const std::vector<bytes> &parts) {
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Drives a handle over `file` as a reader of a seekable file would: input in pieces of `chunk`
// bytes (0: the whole rest of the file at once), moving to seek_pos after VURO_SEEK_NEEDED.
// Output, if any, is appended to *out. Returns the last result other than VURO_OK and
// VURO_SEEK_NEEDED; VURO_BUF_ERROR when the handle stopped making progress.
struct seeking_reader {
    const bytes &file;
    size_t chunk;
    size_t seeks = 0;
    size_t calls = 0;
    uint64_t pos = 0;
    bytes *out = nullptr;
    // Offsets asked for by the seeks, in order.
    std::vector<uint64_t> seek_offsets;

    seeking_reader(const bytes &f, size_t c) : file(f), chunk(c) {}

    vuro_ret run(vuro_stream &strm, vuro_action action = VURO_RUN) {
        uint8_t buf[4096];
        while (true) {
            const uint64_t left = pos < file.size() ? file.size() - pos : 0;
            const size_t n = chunk == 0 ? static_cast<size_t>(left)
                                        : static_cast<size_t>(std::min<uint64_t>(chunk, left));
            strm.next_in = file.data() + pos;
            strm.avail_in = n;
            strm.next_out = buf;
            strm.avail_out = sizeof(buf);
            const vuro_ret ret = vuro_code(&strm, n == left ? action : VURO_RUN);
            ++calls;
            if (out != nullptr) out->insert(out->end(), buf, buf + (sizeof(buf) - strm.avail_out));
            if (ret == VURO_SEEK_NEEDED) {
                ++seeks;
                seek_offsets.push_back(strm.seek_pos);
                pos = strm.seek_pos;
                continue;
            }
            pos += n - strm.avail_in;
            if (ret != VURO_OK) return ret;
            if (calls > 10 * file.size() + 100000) return VURO_BUF_ERROR;
        }
    }
};

// The combined Index of `file` read by the file-information decoder (see seeking_reader);
// *ret receives its final result, the Index is null unless it is VURO_STREAM_END.
inline vuro_index *read_file_info(const bytes &file, size_t chunk, vuro_ret *ret,
                                  size_t *seeks = nullptr, uint64_t memlimit = UINT64_MAX,
                                  uint64_t file_size = UINT64_MAX) {
    vuro_stream strm = VURO_STREAM_INIT;
    vuro_index *index = nullptr;
    EXPECT_EQ(vuro_file_info_decoder(&strm, &index, memlimit,
                                     file_size == UINT64_MAX ? file.size() : file_size),
              VURO_OK);
    seeking_reader reader(file, chunk);
    *ret = reader.run(strm);
    if (seeks != nullptr) *seeks = reader.seeks;
    vuro_end(&strm);
    if (*ret != VURO_STREAM_END) {
        EXPECT_EQ(index, nullptr);
    }
    return index;
}

} // namespace xz_test
