/*
 * Compresses a buffer to the .xz format with the streaming interface, decompresses it again
 * and checks that the bytes came back. Build:
 *     cc roundtrip.c $(pkg-config --cflags --libs vuro) -o roundtrip
 */
#include <vuro.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs an initialised coder over all of `in`, appending its output to a growing buffer. */
static vuro_ret run(vuro_stream *strm, const uint8_t *in, size_t in_size, uint8_t **out,
                    size_t *out_size) {
    size_t capacity = 4096;
    uint8_t *buf = malloc(capacity);
    if (buf == NULL) return VURO_MEM_ERROR;
    strm->next_in = in;
    strm->avail_in = in_size;
    strm->next_out = buf;
    strm->avail_out = capacity;
    for (;;) {
        /* All input is given at once, so the coder may finish straight away. */
        vuro_ret ret = vuro_code(strm, VURO_FINISH);
        if (ret == VURO_STREAM_END) break;
        if (ret != VURO_OK) {
            free(buf);
            return ret;
        }
        if (strm->avail_out == 0) {
            size_t used = capacity;
            uint8_t *bigger = realloc(buf, capacity * 2);
            if (bigger == NULL) {
                free(buf);
                return VURO_MEM_ERROR;
            }
            buf = bigger;
            capacity *= 2;
            strm->next_out = buf + used;
            strm->avail_out = capacity - used;
        }
    }
    *out = buf;
    *out_size = capacity - strm->avail_out;
    return VURO_OK;
}

int main(void) {
    /* Some compressible input: repeated text with a counter in it. */
    size_t plain_size = 0;
    static uint8_t plain[200000];
    while (plain_size + 64 < sizeof plain)
        plain_size += (size_t)sprintf((char *)plain + plain_size, "line %zu of the example\n",
                                      plain_size / 24);

    vuro_stream strm = VURO_STREAM_INIT;
    uint8_t *packed = NULL, *unpacked = NULL;
    size_t packed_size = 0, unpacked_size = 0;

    vuro_ret ret = vuro_easy_encoder(&strm, VURO_PRESET_DEFAULT, VURO_CHECK_CRC64);
    if (ret == VURO_OK) ret = run(&strm, plain, plain_size, &packed, &packed_size);
    vuro_end(&strm);
    if (ret != VURO_OK) {
        fprintf(stderr, "compression failed: result %d\n", (int)ret);
        return 1;
    }

    /* No memory limit; accept several concatenated .xz streams as one file. */
    ret = vuro_stream_decoder(&strm, UINT64_MAX, VURO_CONCATENATED);
    if (ret == VURO_OK) ret = run(&strm, packed, packed_size, &unpacked, &unpacked_size);
    vuro_end(&strm);
    if (ret != VURO_OK) {
        fprintf(stderr, "decompression failed: result %d\n", (int)ret);
        free(packed);
        return 1;
    }

    int same = unpacked_size == plain_size && memcmp(unpacked, plain, plain_size) == 0;
    printf("vuro %s: %zu bytes -> %zu bytes -> %zu bytes, %s\n", vuro_version_string(), plain_size,
           packed_size, unpacked_size, same ? "identical" : "DIFFERENT");
    free(packed);
    free(unpacked);
    return same ? 0 : 1;
}
