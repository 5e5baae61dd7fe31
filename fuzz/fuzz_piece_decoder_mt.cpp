// libFuzzer target for the parallel decoders of seekable files (vuro_lzip_decoder_mt,
// vuro_file_decoder_mt, vuro_auto_decoder_mt). The first input byte picks the decoder, the
// thread count, whether Blocks or members may go to workers, and how the file is served; the
// rest is the file, served by position as the decoder asks. The result must be the
// single-threaded decoder's on the same bytes: the same result, and the same output when it
// succeeds (a prefix of one another when it fails).
#include "vuro.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t FUZZ_MEMLIMIT = 64u << 20;
constexpr uint64_t FUZZ_THREADING_LIMIT = 16u << 20;
constexpr size_t FUZZ_OUT_MAX = 8u << 20;

struct outcome {
    vuro_ret ret;
    std::vector<uint8_t> out;
    bool cut;
};

outcome decode(const uint8_t *data, size_t size, uint8_t mode, bool parallel) {
    const uint32_t format = mode % 3;
    const uint32_t flags = VURO_CONCATENATED | ((mode & 0x04) != 0 ? VURO_IGNORE_CHECK : 0) |
                           ((mode & 0x08) != 0 ? VURO_TELL_ANY_CHECK : 0);
    vuro_stream strm = VURO_STREAM_INIT;
    vuro_ret ret;
    if (parallel) {
        vuro_mt mt;
        std::memset(&mt, 0, sizeof(mt));
        mt.threads = 1 + ((mode >> 4) & 1) * 2;
        mt.flags = flags;
        mt.memlimit_stop = FUZZ_MEMLIMIT;
        mt.memlimit_threading = (mode & 0x20) != 0 ? 1 : FUZZ_THREADING_LIMIT;
        ret = format == 0   ? vuro_lzip_decoder_mt(&strm, &mt, size)
              : format == 1 ? vuro_file_decoder_mt(&strm, &mt, size)
                            : vuro_auto_decoder_mt(&strm, &mt, size);
    } else {
        ret = format == 0   ? vuro_lzip_decoder(&strm, FUZZ_MEMLIMIT, flags)
              : format == 1 ? vuro_stream_decoder(&strm, FUZZ_MEMLIMIT, flags)
                            : vuro_auto_decoder(&strm, FUZZ_MEMLIMIT, flags);
    }
    if (ret != VURO_OK) std::abort();
    const size_t in_step = !parallel || (mode & 0x40) != 0 ? 4096 : (mode & 0x80) != 0 ? 1 : size;
    const size_t out_step = (mode & 0x80) != 0 ? 1000 : 1 << 16;
    outcome result{VURO_OK, {}, false};
    std::vector<uint8_t> out(out_step);
    uint64_t pos = 0;
    size_t idle = 0;
    while (true) {
        if (strm.avail_in == 0 && pos < size) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(in_step, size - pos));
            strm.next_in = data + pos;
            strm.avail_in = n;
            pos += n;
        }
        strm.next_out = out.data();
        strm.avail_out = out.size();
        const uint64_t in_before = strm.total_in;
        ret = vuro_code(&strm, pos == size ? VURO_FINISH : VURO_RUN);
        const size_t produced = out.size() - strm.avail_out;
        result.out.insert(result.out.end(), out.data(), out.data() + produced);
        if (ret == VURO_SEEK_NEEDED) {
            if (!parallel || strm.seek_pos > size) std::abort();
            pos = strm.seek_pos;
            strm.avail_in = 0;
            continue;
        }
        if (ret == VURO_GET_CHECK) continue;
        result.ret = ret;
        if (ret != VURO_OK) break;
        if (result.out.size() > FUZZ_OUT_MAX) {
            result.cut = true;
            break;
        }
        idle = produced == 0 && strm.total_in == in_before ? idle + 1 : 0;
        if (idle > 1000000) std::abort(); // no progress and no error: a hang
    }
    vuro_end(&strm);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const outcome got = decode(data + 1, size - 1, mode, true);
    const outcome want = decode(data + 1, size - 1, mode, false);
    if (got.cut || want.cut) return 0;
    if (got.ret != want.ret) std::abort();
    const size_t common = std::min(got.out.size(), want.out.size());
    if (common > 0 && std::memcmp(got.out.data(), want.out.data(), common) != 0) std::abort();
    if (got.ret == VURO_STREAM_END && got.out.size() != want.out.size()) std::abort();
    return 0;
}
