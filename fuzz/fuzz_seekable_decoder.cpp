// libFuzzer target for the seekable (random-access) decoder. The first two input bytes pick the
// range and the piece size; the rest is a .xz file. Its Index is read with the file-information
// decoder; then a range is decoded through simulated seeks. Whenever the whole file decodes
// cleanly, the range must decode to exactly the same slice; otherwise it may fail, but what it
// returns on success must have the requested length. One control bit asks for whole Blocks to be
// verified (VURO_VERIFY_BLOCKS).
#include "vuro.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Largest decompressed size this target looks at, so that a tiny file cannot ask for gigabytes.
constexpr uint64_t OUTPUT_MAX = 8u << 20;

// Runs an installed decoder over file[0..size), `piece` bytes of input per call (0: all that is
// left), following seek requests; output goes to *out (at most OUTPUT_MAX bytes).
vuro_ret drive(vuro_stream &strm, const uint8_t *file, size_t size, size_t piece,
               std::vector<uint8_t> *out) {
    uint8_t buf[4096];
    uint64_t pos = 0;
    for (size_t calls = 0;; ++calls) {
        check(calls < 8 * size + 4 * OUTPUT_MAX / sizeof(buf) + 1000);
        const size_t left = pos < size ? size - static_cast<size_t>(pos) : 0;
        const size_t n = piece == 0 || piece > left ? left : piece;
        strm.next_in = file + pos;
        strm.avail_in = n;
        strm.next_out = buf;
        strm.avail_out = sizeof(buf);
        const vuro_ret ret = vuro_code(&strm, n == left ? VURO_FINISH : VURO_RUN);
        out->insert(out->end(), buf, buf + (sizeof(buf) - strm.avail_out));
        if (out->size() > OUTPUT_MAX) return VURO_BUF_ERROR;
        if (ret == VURO_SEEK_NEEDED) {
            check(strm.seek_pos < size);
            pos = strm.seek_pos;
            continue;
        }
        pos += n - strm.avail_in;
        if (ret != VURO_OK) return ret;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t where = data[0];
    const uint8_t control = data[1];
    const uint8_t *file = data + 2;
    size -= 2;

    vuro_stream strm = VURO_STREAM_INIT;
    vuro_index *index = nullptr;
    check(vuro_file_info_decoder(&strm, &index, 64u << 20, size) == VURO_OK);
    std::vector<uint8_t> none;
    const vuro_ret info = drive(strm, file, size, 0, &none);
    vuro_end(&strm);
    if (info != VURO_STREAM_END) return 0;
    const uint64_t usize = vuro_index_uncompressed_size(index);
    if (usize > OUTPUT_MAX) {
        vuro_index_end(index, nullptr);
        return 0;
    }

    std::vector<uint8_t> full;
    check(vuro_stream_decoder(&strm, 64u << 20, VURO_CONCATENATED) == VURO_OK);
    const bool clean = drive(strm, file, size, 0, &full) == VURO_STREAM_END && full.size() == usize;
    vuro_end(&strm);

    const uint64_t offset = usize * where / 255;
    const uint64_t lengths[8] = {0, 1, 2, 100, 4096, 65537, usize / 2, UINT64_MAX};
    const uint64_t length = lengths[control & 7];
    const size_t pieces[4] = {0, 1, 77, 4096};
    const size_t piece = pieces[(control >> 3) & 3];
    const uint64_t want = length < usize - offset ? length : usize - offset;

    const uint32_t flags = (control & 0x20) != 0 ? VURO_VERIFY_BLOCKS : 0;
    std::vector<uint8_t> got;
    check(vuro_seekable_decoder(&strm, index, offset, length, 64u << 20, flags) == VURO_OK);
    const vuro_ret ret = drive(strm, file, size, piece, &got);
    vuro_end(&strm);
    if (clean) {
        check(ret == VURO_STREAM_END);
        check(got.size() == want);
        check(want == 0 || memcmp(got.data(), full.data() + offset, want) == 0);
    } else if (ret == VURO_STREAM_END) {
        check(got.size() == want);
    }
    // Verifying whole Blocks only adds reasons to fail: what it accepts, the cheaper mode
    // accepts with the same bytes.
    if (flags != 0 && ret == VURO_STREAM_END) {
        std::vector<uint8_t> unverified;
        check(vuro_seekable_decoder(&strm, index, offset, length, 64u << 20, 0) == VURO_OK);
        check(drive(strm, file, size, piece, &unverified) == VURO_STREAM_END);
        vuro_end(&strm);
        check(unverified == got);
    }
    vuro_index_end(index, nullptr);
    return 0;
}
