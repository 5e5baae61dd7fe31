/* A program that uses names the library uses internally (CRC tables and their dispatch
 * pointers, check and stream set-up functions) and links the static library: the link must
 * succeed and the library must keep using its own definitions. The generated companion file
 * defines every other internal name of the library's objects as well. */
#include "vuro.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Wrong contents on purpose: the library computing with these would give wrong values. */
const uint32_t crc32_table[8][256] = {{1, 2, 3}};
const uint64_t crc64_table[4][256] = {{1, 2, 3}};
const uint32_t sha256_round_constants[64] = {1, 2, 3};
unsigned char price_table[128] = {1};
unsigned char dist_slot_table[1 << 13] = {1};

static void must_not_be_called(void) {
    fprintf(stderr, "the library called the program's function\n");
    abort();
}
void (*crc32_impl)(void) = must_not_be_called;
void (*crc64_impl)(void) = must_not_be_called;
void (*sha256_blocks_impl)(void) = must_not_be_called;
int check_init(void) {
    must_not_be_called();
    return 0;
}
int stream_init(void) {
    must_not_be_called();
    return 0;
}

extern unsigned clashing_name_count;

static int failures = 0;
static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

/* .xz round trip with the given check, through the easy encoder and the Stream decoder. */
static void round_trip(vuro_check check, const char *what) {
    static uint8_t data[100000];
    static uint8_t packed[sizeof(data) + 1024];
    static uint8_t unpacked[sizeof(data)];
    size_t i;
    size_t packed_size = 0;
    size_t in_pos = 0;
    size_t out_pos = 0;
    uint64_t memlimit = UINT64_MAX;
    uint32_t x = 12345;
    for (i = 0; i < sizeof(data); ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = (uint8_t)("abcdefgh"[(x >> 16) & 7]);
    }
    expect(vuro_easy_buffer_encode(6, check, NULL, data, sizeof(data), packed, &packed_size,
                                   sizeof(packed)) == VURO_OK,
           what);
    expect(packed_size < sizeof(data) / 2, what);
    expect(vuro_stream_buffer_decode(&memlimit, 0, NULL, packed, &in_pos, packed_size, unpacked,
                                     &out_pos, sizeof(unpacked)) == VURO_OK,
           what);
    expect(out_pos == sizeof(data) && memcmp(unpacked, data, sizeof(data)) == 0, what);
}

int main(void) {
    const uint8_t digits[] = "123456789";
    expect(vuro_crc32(digits, 9, 0) == UINT32_C(0xCBF43926), "CRC32 of 123456789");
    expect(vuro_crc64(digits, 9, 0) == UINT64_C(0x995DC9BBDF1939FA), "CRC64 of 123456789");
    round_trip(VURO_CHECK_CRC32, "round trip with CRC32");
    round_trip(VURO_CHECK_CRC64, "round trip with CRC64");
    round_trip(VURO_CHECK_SHA256, "round trip with SHA-256");
    if (failures == 0)
        printf("static link with %u further clashing names: ok\n", clashing_name_count);
    return failures == 0 ? 0 : 1;
}
