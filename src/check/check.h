// Incremental integrity check over the data of a Block or an Index: one state record for all
// check types, initialised, fed any number of times, then finished into `buffer`.
#pragma once

#include "vuro.h"

#include <cstddef>
#include <cstdint>

struct check_state {
    // SHA-256 input block while hashing; after check_finish, the check value as stored in the
    // .xz format, starting at byte 0 (vuro_check_size(type) bytes).
    union {
        uint8_t u8[64];
        uint32_t u32[16];
        uint64_t u64[8];
    } buffer;

    // Running value of the selected check.
    union {
        uint32_t crc32;
        uint64_t crc64;
        struct {
            uint32_t hash[8];
            uint64_t size; // bytes hashed so far
        } sha256;
    } state;
};

// Types other than CRC32, CRC64 and SHA-256 are accepted and ignored by all three functions: it is
// up to the caller whether an uncomputed check is acceptable.
void check_init(check_state *check, vuro_check type);
void check_update(check_state *check, vuro_check type, const uint8_t *buf, size_t size);
void check_finish(check_state *check, vuro_check type);

// SHA-256 pieces, used by check_* and exposed for tests.
void sha256_init(check_state *check);
void sha256_update(check_state *check, const uint8_t *buf, size_t size);
void sha256_finish(check_state *check);
