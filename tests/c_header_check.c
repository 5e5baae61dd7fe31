/* Compiled as strict C99: the public header must be usable from C, and the library callable. */
#include <vuro.h>

#include <stdio.h>
#include <string.h>

/* Runs a threaded coder over in with VURO_FINISH; returns the output size, or 0 on failure. */
static size_t code_all(vuro_stream *strm, const uint8_t *in, size_t in_size, uint8_t *out,
                       size_t out_size) {
    vuro_ret ret;
    size_t out_used;
    strm->next_in = in;
    strm->avail_in = in_size;
    strm->next_out = out;
    strm->avail_out = out_size;
    do {
        ret = vuro_code(strm, VURO_FINISH);
    } while (ret == VURO_OK);
    out_used = out_size - strm->avail_out;
    vuro_end(strm);
    return ret == VURO_STREAM_END ? out_used : 0;
}

/* VURO_MT_INIT compiles as C99 and gives the usual settings: the file it makes is the one of a
 * zeroed record set to preset 6, CRC64 and one thread, and a decoder set up with it reads the
 * file back. */
static int check_mt_init(void) {
    static uint8_t text[100000], packed[110000], packed_explicit[110000], unpacked[100001];
    vuro_stream strm = VURO_STREAM_INIT;
    vuro_mt mt = VURO_MT_INIT;
    vuro_mt explicit_mt;
    size_t i, packed_size, explicit_size;

    for (i = 0; i < sizeof(text); ++i)
        text[i] = (uint8_t)("the quick brown fox "[i % 20] + (i % 997 == 0));
    if (vuro_stream_encoder_mt(&strm, &mt) != VURO_OK) return 0;
    packed_size = code_all(&strm, text, sizeof(text), packed, sizeof(packed));

    memset(&explicit_mt, 0, sizeof(explicit_mt));
    explicit_mt.preset = 6;
    explicit_mt.check = VURO_CHECK_CRC64;
    explicit_mt.threads = 1;
    if (vuro_stream_encoder_mt(&strm, &explicit_mt) != VURO_OK) return 0;
    explicit_size = code_all(&strm, text, sizeof(text), packed_explicit, sizeof(packed_explicit));
    if (packed_size == 0 || packed_size != explicit_size ||
        memcmp(packed, packed_explicit, packed_size) != 0)
        return 0;
    /* The Stream Header's check byte. */
    if (packed[7] != VURO_CHECK_CRC64) return 0;

    if (vuro_stream_decoder_mt(&strm, &mt) != VURO_OK) return 0;
    return code_all(&strm, packed, packed_size, unpacked, sizeof(unpacked)) == sizeof(text) &&
           memcmp(unpacked, text, sizeof(text)) == 0;
}

int main(void) {
    vuro_stream strm = VURO_STREAM_INIT;
    vuro_filter filters[2];
    const uint8_t digits[] = "123456789";

    if (vuro_version_number() != VURO_VERSION ||
        strcmp(vuro_version_string(), VURO_VERSION_STRING) != 0) {
        fprintf(stderr, "version mismatch\n");
        return 1;
    }
    if (vuro_crc32(digits, 9, 0) != 0xCBF43926U) {
        fprintf(stderr, "crc32 mismatch\n");
        return 1;
    }
    /* A handle that was never initialised refuses to code. */
    if (vuro_code(&strm, VURO_RUN) != VURO_PROG_ERROR) {
        fprintf(stderr, "vuro_code on a fresh handle must fail\n");
        return 1;
    }
    filters[0].id = VURO_FILTER_DELTA;
    filters[0].options = NULL;
    filters[1].id = VURO_VLI_UNKNOWN;
    filters[1].options = NULL;
    /* Delta alone cannot end a chain. */
    if (vuro_raw_decoder(&strm, filters) != VURO_OPTIONS_ERROR || strm.internal != NULL) {
        fprintf(stderr, "a chain of Delta alone must be refused\n");
        return 1;
    }
    vuro_end(&strm);
    if (!check_mt_init()) {
        fprintf(stderr, "VURO_MT_INIT must give preset 6, CRC64 and one thread\n");
        return 1;
    }
    return 0;
}
