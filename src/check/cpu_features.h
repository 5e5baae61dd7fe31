// Processor features the check implementations can use, as reported by the processor (x86-64
// CPUID) or the kernel (64-bit ARM AT_HWCAP). Each query is cheap enough for load-time selection.
#pragma once

#if defined(__aarch64__)
bool cpu_has_arm_crc32(); // AT_HWCAP bit 7
bool cpu_has_pmull();     // AT_HWCAP bit 4
bool cpu_has_arm_sha2();  // AT_HWCAP bit 6
#endif

#if defined(__x86_64__)
bool cpu_has_clmul();   // PCLMULQDQ and SSE4.1
bool cpu_has_vpclmul(); // the above, AVX2 and VPCLMULQDQ with the AVX state enabled by the OS
bool cpu_has_sha_ni();  // SHA extensions, SSSE3 and SSE4.1
#endif
