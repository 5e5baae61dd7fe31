// libFuzzer target for the Index field decoder. The first input byte picks a memory limit and a
// chunk size; the rest is the field. Every accepted field must encode back to the same bytes
// and be accepted by the verifier fed with its own records; the streaming decoder in chunks
// must agree with the one-call decoder.
#include "vuro.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Verifies an Index decoded from field[0..size) against the other coders.
void cross_check(const vuro_index *i, const uint8_t *field, size_t size) {
    check(vuro_index_size(i) == size);
    uint8_t *out = static_cast<uint8_t *>(malloc(size));
    size_t out_pos = 0;
    check(vuro_index_buffer_encode(i, out, &out_pos, size) == VURO_OK);
    check(out_pos == size && memcmp(out, field, size) == 0);
    free(out);

    vuro_index_hash *h = vuro_index_hash_init(nullptr, nullptr);
    check(h != nullptr);
    vuro_index_iter it;
    vuro_index_iter_init(&it, i);
    while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK))
        check(vuro_index_hash_append(h, it.block.unpadded_size, it.block.uncompressed_size) ==
              VURO_OK);
    size_t pos = 0;
    check(vuro_index_hash_decode(h, field, &pos, size) == VURO_STREAM_END && pos == size);
    vuro_index_hash_end(h, nullptr);

    // Locating every Block's first byte finds a Block that contains it.
    vuro_index_iter_init(&it, i);
    vuro_index_iter probe;
    vuro_index_iter_init(&probe, i);
    while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_NONEMPTY_BLOCK)) {
        check(!vuro_index_iter_locate(&probe, it.block.uncompressed_file_offset));
        check(probe.block.number_in_file == it.block.number_in_file);
    }
}

// Runs the streaming decoder over the field in chunks; returns its final result.
vuro_ret stream_decode(const uint8_t *in, size_t size, size_t chunk, uint64_t memlimit,
                       vuro_index **out) {
    vuro_stream strm = VURO_STREAM_INIT;
    vuro_ret ret = vuro_index_decoder(&strm, out, memlimit);
    if (ret != VURO_OK) return ret;
    size_t pos = 0;
    while (ret == VURO_OK) {
        const size_t n = chunk < size - pos ? chunk : size - pos;
        strm.next_in = in + pos;
        strm.avail_in = n;
        ret = vuro_code(&strm, pos + n == size ? VURO_FINISH : VURO_RUN);
        pos += n - strm.avail_in;
    }
    vuro_end(&strm);
    return ret;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    const uint8_t *field = data + 1;
    size -= 1;

    // Limits from "nothing fits" to generous, so both the refusal and the decode run. Without a
    // limit the decoder would trust any declared count and allocate its group at once, which
    // is the caller's choice to make, not a fault.
    const uint64_t limits[4] = {1, 9000, 1u << 20, 64u << 20};
    uint64_t memlimit = limits[control & 3];
    const size_t chunk = 1 + (control >> 2);

    vuro_index *i = nullptr;
    size_t pos = 0;
    vuro_vli blocks = 0;
    const vuro_ret ret = vuro_index_buffer_decode(&i, &memlimit, nullptr, field, &pos, size);
    if (ret == VURO_OK) {
        check(i != nullptr && pos <= size);
        cross_check(i, field, pos);
        blocks = vuro_index_block_count(i);
        vuro_index_end(i, nullptr);
    } else {
        check(i == nullptr && pos == 0);
        check(ret == VURO_DATA_ERROR || ret == VURO_MEMLIMIT_ERROR);
        if (ret == VURO_MEMLIMIT_ERROR) check(memlimit > limits[control & 3]);
    }

    // The streaming decoder allows larger counts than the input can hold (it cannot know the
    // input's end), but it must agree on every field that the one-call decoder accepts or
    // refuses for its memory use, and can never accept what that decoder refused.
    vuro_index *s = nullptr;
    const vuro_ret sret = stream_decode(field, size, chunk, limits[control & 3], &s);
    if (ret == VURO_OK)
        check(sret == VURO_STREAM_END && s != nullptr && vuro_index_block_count(s) == blocks);
    else if (ret == VURO_MEMLIMIT_ERROR)
        check(sret == VURO_MEMLIMIT_ERROR && s == nullptr);
    else
        check(sret != VURO_STREAM_END && s == nullptr);
    vuro_index_end(s, nullptr);
    return 0;
}
