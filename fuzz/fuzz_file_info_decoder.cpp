// libFuzzer target for the file-information decoder. The first input byte picks a memory limit
// and a piece size; the rest is the file, served through simulated seeks over the buffer. The
// decoder must finish or fail within a bounded number of calls, never read outside the bytes it
// was given, agree with itself between pieces and the whole file at once, and only ever return
// an Index that describes exactly the file it read.
#include "vuro.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok) {
    if (!ok) abort();
}

struct outcome {
    vuro_ret ret;
    vuro_index *index;
    size_t seeks;
    bool raised; // the memory limit was raised once
};

// Runs the decoder over file[0..size), handing out at most `piece` bytes per call (0: all that
// is left) and following every seek request. A too-small memory limit is raised once to what
// the decoder reports, which exercises continuation.
outcome run(const uint8_t *file, size_t size, size_t piece, uint64_t memlimit) {
    outcome o{VURO_OK, nullptr, 0, false};
    vuro_stream strm = VURO_STREAM_INIT;
    o.ret = vuro_file_info_decoder(&strm, &o.index, memlimit, size);
    check(o.ret == VURO_OK);
    uint64_t pos = 0;
    for (size_t calls = 0;; ++calls) {
        // Each call makes progress or seeks; a bounded count catches a decoder that loops.
        check(calls < 4 * size + 1000);
        check(pos <= size);
        const size_t left = size - static_cast<size_t>(pos);
        const size_t n = piece == 0 || piece > left ? left : piece;
        strm.next_in = file + pos;
        strm.avail_in = n;
        o.ret = vuro_code(&strm, n == left ? VURO_FINISH : VURO_RUN);
        if (o.ret == VURO_SEEK_NEEDED) {
            // Only offsets inside the file are ever asked for.
            check(strm.seek_pos < size);
            ++o.seeks;
            pos = strm.seek_pos;
            continue;
        }
        pos += n - strm.avail_in;
        if (o.ret == VURO_MEMLIMIT_ERROR && !o.raised) {
            o.raised = true;
            const uint64_t need = vuro_memusage(&strm);
            check(need > vuro_memlimit_get(&strm));
            if (need <= (64u << 20) && vuro_memlimit_set(&strm, need) == VURO_OK) continue;
        }
        if (o.ret != VURO_OK) break;
    }
    vuro_end(&strm);
    if (o.ret != VURO_STREAM_END) check(o.index == nullptr);
    return o;
}

bool same_index(const vuro_index *a, const vuro_index *b) {
    if (vuro_index_stream_count(a) != vuro_index_stream_count(b) ||
        vuro_index_block_count(a) != vuro_index_block_count(b) ||
        vuro_index_uncompressed_size(a) != vuro_index_uncompressed_size(b))
        return false;
    vuro_index_iter x, y;
    vuro_index_iter_init(&x, a);
    vuro_index_iter_init(&y, b);
    while (true) {
        const bool ex = vuro_index_iter_next(&x, VURO_INDEX_ITER_BLOCK);
        const bool ey = vuro_index_iter_next(&y, VURO_INDEX_ITER_BLOCK);
        if (ex != ey) return false;
        if (ex) return true;
        if (x.block.compressed_file_offset != y.block.compressed_file_offset ||
            x.block.unpadded_size != y.block.unpadded_size ||
            x.block.uncompressed_size != y.block.uncompressed_size ||
            x.stream.padding != y.stream.padding)
            return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    const uint8_t *file = data + 1;
    size -= 1;

    const uint64_t limits[4] = {1, 20000, 1u << 20, 64u << 20};
    const uint64_t memlimit = limits[control & 3];
    const size_t pieces[8] = {1, 3, 12, 64, 511, 4096, 9000, 0};
    const size_t piece = pieces[(control >> 2) & 7];

    const outcome whole = run(file, size, 0, memlimit);
    // Everything was given at once: no seek was needed, unless a refused limit ended the first
    // call early (the next one starts later in the buffer).
    check(whole.seeks == 0 || whole.raised);
    const outcome split = run(file, size, piece, memlimit);
    check((whole.ret == VURO_STREAM_END) == (split.ret == VURO_STREAM_END));

    if (whole.ret == VURO_STREAM_END) {
        // The Index accounts for every byte of the file, and each Stream's Header begins with
        // the magic bytes where the Index puts it.
        check(vuro_index_file_size(whole.index) == size);
        check(same_index(whole.index, split.index));
        vuro_index_iter it;
        vuro_index_iter_init(&it, whole.index);
        while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_STREAM)) {
            check(it.stream.compressed_offset + 12 <= size);
            vuro_stream_flags flags;
            check(vuro_stream_header_decode(&flags, file + it.stream.compressed_offset) == VURO_OK);
        }
    }
    vuro_index_end(whole.index, nullptr);
    vuro_index_end(split.index, nullptr);
    return 0;
}
