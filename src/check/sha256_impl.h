// The SHA-256 compression function in its portable form and in forms using the SHA instructions
// of the processor; all give the same hash words. The one in use is chosen when the library is
// loaded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "check/cpu_features.h"

// Compresses `count` consecutive 64-byte blocks into the eight hash words.
using sha256_blocks_fn = void (*)(uint32_t hash[8], const uint8_t *blocks, size_t count);

extern const uint32_t sha256_round_constants[64];

void sha256_blocks_generic(uint32_t hash[8], const uint8_t *blocks, size_t count);
#if defined(__x86_64__)
void sha256_blocks_shani(uint32_t hash[8], const uint8_t *blocks, size_t count);
#endif
#if defined(__aarch64__)
void sha256_blocks_arm64(uint32_t hash[8], const uint8_t *blocks, size_t count);
#endif

// Set by a load-time constructor and never changed afterwards; the portable form until then.
extern sha256_blocks_fn sha256_blocks_impl;
