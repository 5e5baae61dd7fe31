/* Compiled as strict C99: the public header must be usable from C, and the library callable. */
#include <vuro.h>

#include <stdio.h>
#include <string.h>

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
    return 0;
}
