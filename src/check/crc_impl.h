// The CRC implementations behind vuro_crc32 and vuro_crc64. Every variant returns exactly the
// value of the table-driven one; which one the exported functions call is chosen once, when the
// library is loaded, from what the processor offers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "check/cpu_features.h"

using crc32_fn = uint32_t (*)(const uint8_t *buf, size_t size, uint32_t crc);
using crc64_fn = uint64_t (*)(const uint8_t *buf, size_t size, uint64_t crc);

// Table-driven variants (slicing-by-8 and slicing-by-4); they run on every processor.
uint32_t crc32_generic(const uint8_t *buf, size_t size, uint32_t crc);
uint64_t crc64_generic(const uint8_t *buf, size_t size, uint64_t crc);

// The same tables over the raw register, without the inversion on entry and exit. The folding
// variants finish their last bytes with these.
uint32_t crc32_table_update(const uint8_t *buf, size_t size, uint32_t reg);
uint64_t crc64_table_update(const uint8_t *buf, size_t size, uint64_t reg);

#if defined(__aarch64__)
// ARMv8 CRC32 instructions.
uint32_t crc32_arm64(const uint8_t *buf, size_t size, uint32_t crc);
// Carry-less multiplication folding with PMULL.
uint64_t crc64_pmull(const uint8_t *buf, size_t size, uint64_t crc);
#endif

#if defined(__x86_64__)
// Carry-less multiplication folding with PCLMULQDQ.
uint32_t crc32_clmul(const uint8_t *buf, size_t size, uint32_t crc);
uint64_t crc64_clmul(const uint8_t *buf, size_t size, uint64_t crc);
// The same on 32-byte registers with VPCLMULQDQ and AVX2.
uint32_t crc32_vpclmul(const uint8_t *buf, size_t size, uint32_t crc);
uint64_t crc64_vpclmul(const uint8_t *buf, size_t size, uint64_t crc);
#endif

// The variants in use, set by a load-time constructor and never changed afterwards. Before the
// constructor runs they already point to the table-driven variants.
extern crc32_fn crc32_impl;
extern crc64_fn crc64_impl;
