/*
 * Compresses a buffer to .xz on several threads, decompresses it on several threads and checks
 * that the bytes came back. The threaded encoder cuts the input into Blocks that are
 * compressed in parallel; its output is the same for every thread count. The threaded decoder
 * hands those Blocks to its workers. Build:
 *     cc threaded.c $(pkg-config --cflags --libs vuro) -o threaded
 */
#include <vuro.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs an initialised coder over all of `in` into `out`; returns the output size, or 0. */
static size_t run(vuro_stream *strm, const uint8_t *in, size_t in_size, uint8_t *out,
                  size_t out_size) {
    vuro_ret ret;
    strm->next_in = in;
    strm->avail_in = in_size;
    strm->next_out = out;
    strm->avail_out = out_size;
    do {
        ret = vuro_code(strm, VURO_FINISH);
    } while (ret == VURO_OK);
    if (ret != VURO_STREAM_END) {
        fprintf(stderr, "coding failed: %s\n", vuro_ret_string(ret));
        return 0;
    }
    return out_size - strm->avail_out;
}

int main(void) {
    enum { PLAIN_SIZE = 8 << 20 };
    uint8_t *plain = malloc(PLAIN_SIZE);
    uint8_t *packed = malloc(PLAIN_SIZE + PLAIN_SIZE / 8 + 65536);
    uint8_t *unpacked = malloc(PLAIN_SIZE);
    if (plain == NULL || packed == NULL || unpacked == NULL) return 1;
    for (size_t i = 0; i < PLAIN_SIZE; ++i)
        plain[i] = (uint8_t)("threads share the work "[i % 23] ^ (i % 4099 == 0));

    /* VURO_MT_INIT: preset 6, CRC64, no memory limits. Then four workers and 1 MiB Blocks,
     * so that eight Blocks keep them busy. */
    vuro_mt mt = VURO_MT_INIT;
    mt.threads = 4;
    mt.block_size = 1 << 20;

    vuro_stream strm = VURO_STREAM_INIT;
    size_t packed_size = 0, unpacked_size = 0;
    if (vuro_stream_encoder_mt(&strm, &mt) == VURO_OK)
        packed_size = run(&strm, plain, PLAIN_SIZE, packed, PLAIN_SIZE + PLAIN_SIZE / 8 + 65536);
    vuro_end(&strm);

    /* The decoder reads flags, threads, timeout and the two memory limits from the same
     * record: above memlimit_threading it decodes on this thread alone. */
    mt.flags = VURO_CONCATENATED;
    if (packed_size != 0 && vuro_stream_decoder_mt(&strm, &mt) == VURO_OK)
        unpacked_size = run(&strm, packed, packed_size, unpacked, PLAIN_SIZE);
    vuro_end(&strm);

    int same = unpacked_size == PLAIN_SIZE && memcmp(unpacked, plain, PLAIN_SIZE) == 0;
    printf("vuro %s, %u threads: %d bytes -> %zu bytes -> %zu bytes, %s\n", vuro_version_string(),
           (unsigned)mt.threads, PLAIN_SIZE, packed_size, unpacked_size,
           same ? "identical" : "DIFFERENT");
    free(plain);
    free(packed);
    free(unpacked);
    return same ? 0 : 1;
}
