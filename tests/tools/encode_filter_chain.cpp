// Test tool: compresses standard input to .xz with the library alone,
//   encode_filter_chain CHAIN CHECK-ID STREAM-OUT BUFFER-OUT THREADED-OUT
// where CHAIN is in the filter-chain syntax. STREAM-OUT receives what the streaming encoder
// writes, BUFFER-OUT what the one-call encoder writes (it also stores the Block's sizes in its
// header) and THREADED-OUT what the threaded encoder writes with its default block size (the
// same for every thread count). The command's tests check that the command writes one of them.
#include "vuro.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool write_file(const char *path, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Encodes with the threaded encoder when threaded is set, else with the streaming encoder.
bool stream_encode(const vuro_filter *filters, vuro_check check, const std::vector<uint8_t> &in,
                   std::vector<uint8_t> &out, bool threaded) {
    vuro_stream strm = VURO_STREAM_INIT;
    vuro_mt mt;
    std::memset(&mt, 0, sizeof mt);
    mt.threads = 2;
    mt.filters = filters;
    mt.check = check;
    if ((threaded ? vuro_stream_encoder_mt(&strm, &mt)
                  : vuro_stream_encoder(&strm, filters, check)) != VURO_OK)
        return false;
    strm.next_in = in.data();
    strm.avail_in = in.size();
    uint8_t buf[4096];
    vuro_ret ret;
    do {
        strm.next_out = buf;
        strm.avail_out = sizeof(buf);
        ret = vuro_code(&strm, VURO_FINISH);
        out.insert(out.end(), buf, buf + (sizeof(buf) - strm.avail_out));
    } while (ret == VURO_OK);
    vuro_end(&strm);
    return ret == VURO_STREAM_END;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s CHAIN CHECK-ID STREAM-OUT BUFFER-OUT THREADED-OUT\n",
                     argv[0]);
        return 2;
    }
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    int pos = 0;
    const char *msg = vuro_str_to_filters(argv[1], &pos, filters, 0, nullptr);
    if (msg != nullptr) {
        std::fprintf(stderr, "%s at %d\n", msg, pos);
        return 1;
    }
    const auto check = static_cast<vuro_check>(std::atoi(argv[2]));

    std::vector<uint8_t> in;
    int c;
    while ((c = std::getchar()) != EOF)
        in.push_back(static_cast<uint8_t>(c));

    std::vector<uint8_t> streamed;
    std::vector<uint8_t> threaded;
    std::vector<uint8_t> buffered(vuro_stream_buffer_bound(in.size()));
    size_t buffered_size = 0;
    const bool ok =
        stream_encode(filters, check, in, streamed, false) &&
        stream_encode(filters, check, in, threaded, true) &&
        vuro_stream_buffer_encode(filters, check, nullptr, in.data(), in.size(), buffered.data(),
                                  &buffered_size, buffered.size()) == VURO_OK;
    vuro_filters_free(filters, nullptr);
    if (!ok) {
        std::fprintf(stderr, "encoding failed\n");
        return 1;
    }
    return write_file(argv[3], streamed.data(), streamed.size()) &&
                   write_file(argv[4], buffered.data(), buffered_size) &&
                   write_file(argv[5], threaded.data(), threaded.size())
               ? 0
               : 1;
}
