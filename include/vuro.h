/*
 * vuro: a lossless data-compression library (LZMA, LZMA2, Delta, branch converters,
 * the .xz container, legacy .lzma, lzip decoding, MicroLZMA and raw filter chains).
 *
 * This is the only public header. It is valid C99 and C++. Every exported function has the
 * vuro_ prefix; every public constant has the VURO_ prefix. Records that carry reserved fields
 * must have those fields set to zero by the caller.
 */
#ifndef VURO_H
#define VURO_H

#include <stddef.h>
#include <stdint.h>
#if !defined(__cplusplus)
#include <stdbool.h>
#endif

#if defined(VURO_BUILDING_LIBRARY)
#define VURO_API __attribute__((visibility("default")))
#else
#define VURO_API
#endif

#if defined(__GNUC__) || defined(__clang__)
#define VURO_NODISCARD __attribute__((warn_unused_result))
#define VURO_PURE __attribute__((pure))
#else
#define VURO_NODISCARD
#define VURO_PURE
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ===================================================================================== */
/* Stream handle and coding loop                                                         */
/* ===================================================================================== */

typedef enum {
    VURO_OK = 0,
    VURO_STREAM_END = 1,
    VURO_NO_CHECK = 2,
    VURO_UNSUPPORTED_CHECK = 3,
    VURO_GET_CHECK = 4,
    VURO_MEM_ERROR = 5,
    VURO_MEMLIMIT_ERROR = 6,
    VURO_FORMAT_ERROR = 7,
    VURO_OPTIONS_ERROR = 8,
    VURO_DATA_ERROR = 9,
    VURO_BUF_ERROR = 10,
    VURO_PROG_ERROR = 11,
    VURO_SEEK_NEEDED = 12,
    /* Internal only; never returned to the caller. */
    VURO_TIMED_OUT = 101
} vuro_ret;

typedef enum {
    VURO_RUN = 0,
    VURO_SYNC_FLUSH = 1,
    VURO_FULL_FLUSH = 2,
    VURO_FINISH = 3,
    VURO_FULL_BARRIER = 4
} vuro_action;

/* Caller-supplied memory functions. Either pointer may be null: that operation then uses the
 * C library. The library always passes nmemb == 1. free must accept a null pointer. */
typedef struct {
    void *(*alloc)(void *opaque, size_t nmemb, size_t size);
    void (*free)(void *opaque, void *ptr);
    void *opaque;
} vuro_allocator;

typedef struct vuro_internal_s vuro_internal;

typedef struct {
    const uint8_t *next_in;
    size_t avail_in;
    uint64_t total_in;

    uint8_t *next_out;
    size_t avail_out;
    uint64_t total_out;

    const vuro_allocator *allocator;
    vuro_internal *internal;

    void *reserved_ptr1;
    void *reserved_ptr2;
    void *reserved_ptr3;
    void *reserved_ptr4;

    /* Written by the file-information decoder just before it returns VURO_SEEK_NEEDED. */
    uint64_t seek_pos;

    uint64_t reserved_u64;
    size_t reserved_size1;
    size_t reserved_size2;
    uint32_t reserved_enum1;
    uint32_t reserved_enum2;
} vuro_stream;

/* Initialiser for a fresh handle: every field zero. */
#define VURO_STREAM_INIT                                                                           \
    {                                                                                              \
        NULL, 0, 0, NULL, 0, 0, NULL, NULL, NULL, NULL, NULL, NULL, 0, 0, 0, 0, 0, 0               \
    }

VURO_API VURO_NODISCARD vuro_ret vuro_code(vuro_stream *strm, vuro_action action);
VURO_API void vuro_end(vuro_stream *strm);
VURO_API void vuro_get_progress(vuro_stream *strm, uint64_t *progress_in, uint64_t *progress_out);
VURO_API uint64_t vuro_memusage(const vuro_stream *strm);
VURO_API uint64_t vuro_memlimit_get(const vuro_stream *strm);
VURO_API vuro_ret vuro_memlimit_set(vuro_stream *strm, uint64_t memlimit);

/* ===================================================================================== */
/* Variable-length integers                                                              */
/* ===================================================================================== */

typedef uint64_t vuro_vli;

#define VURO_VLI_MAX (UINT64_MAX / 2)
#define VURO_VLI_UNKNOWN UINT64_MAX
#define VURO_VLI_BYTES_MAX 9
#define VURO_VLI_C(n) UINT64_C(n)
#define vuro_vli_is_valid(vli) ((vli) <= VURO_VLI_MAX || (vli) == VURO_VLI_UNKNOWN)

VURO_API VURO_PURE uint32_t vuro_vli_size(vuro_vli vli);
VURO_API VURO_NODISCARD vuro_ret vuro_vli_encode(vuro_vli vli, size_t *vli_pos, uint8_t *out,
                                                 size_t *out_pos, size_t out_size);
VURO_API VURO_NODISCARD vuro_ret vuro_vli_decode(vuro_vli *vli, size_t *vli_pos, const uint8_t *in,
                                                 size_t *in_pos, size_t in_size);

/* ===================================================================================== */
/* Integrity checks                                                                      */
/* ===================================================================================== */

typedef enum {
    VURO_CHECK_NONE = 0,
    VURO_CHECK_CRC32 = 1,
    VURO_CHECK_CRC64 = 4,
    VURO_CHECK_SHA256 = 10
} vuro_check;

#define VURO_CHECK_ID_MAX 15
#define VURO_CHECK_SIZE_MAX 64

VURO_API vuro_check vuro_get_check(const vuro_stream *strm);
VURO_API bool vuro_check_is_supported(vuro_check check);
VURO_API uint32_t vuro_check_size(vuro_check check);
VURO_API VURO_PURE uint32_t vuro_crc32(const uint8_t *buf, size_t size, uint32_t crc);
VURO_API VURO_PURE uint64_t vuro_crc64(const uint8_t *buf, size_t size, uint64_t crc);

/* ===================================================================================== */
/* Version and hardware                                                                  */
/* ===================================================================================== */

#define VURO_VERSION_MAJOR 5
#define VURO_VERSION_MINOR 8
#define VURO_VERSION_PATCH 4
#define VURO_VERSION 50080042U
#define VURO_VERSION_STRING "5.8.4"

VURO_API uint32_t vuro_version_number(void);
VURO_API const char *vuro_version_string(void);
VURO_API uint64_t vuro_physmem(void);
VURO_API uint32_t vuro_cputhreads(void);

/* ===================================================================================== */
/* Filters and raw filter chains                                                         */
/* ===================================================================================== */

#define VURO_FILTER_LZMA1 VURO_VLI_C(0x4000000000000001)
#define VURO_FILTER_LZMA1EXT VURO_VLI_C(0x4000000000000002)
#define VURO_FILTER_LZMA2 VURO_VLI_C(0x21)
#define VURO_FILTER_DELTA VURO_VLI_C(0x03)
#define VURO_FILTER_X86 VURO_VLI_C(0x04)
#define VURO_FILTER_POWERPC VURO_VLI_C(0x05)
#define VURO_FILTER_IA64 VURO_VLI_C(0x06)
#define VURO_FILTER_ARM VURO_VLI_C(0x07)
#define VURO_FILTER_ARMTHUMB VURO_VLI_C(0x08)
#define VURO_FILTER_SPARC VURO_VLI_C(0x09)
#define VURO_FILTER_ARM64 VURO_VLI_C(0x0A)
#define VURO_FILTER_RISCV VURO_VLI_C(0x0B)

#define VURO_FILTERS_MAX 4

typedef struct {
    vuro_vli id;
    void *options;
} vuro_filter;

VURO_API bool vuro_filter_encoder_is_supported(vuro_vli id);
VURO_API bool vuro_filter_decoder_is_supported(vuro_vli id);
VURO_API VURO_NODISCARD vuro_ret vuro_filters_copy(const vuro_filter *src, vuro_filter *dest,
                                                   const vuro_allocator *allocator);
VURO_API void vuro_filters_free(vuro_filter *filters, const vuro_allocator *allocator);
VURO_API uint64_t vuro_raw_encoder_memusage(const vuro_filter *filters);
VURO_API uint64_t vuro_raw_decoder_memusage(const vuro_filter *filters);
VURO_API VURO_NODISCARD vuro_ret vuro_raw_encoder(vuro_stream *strm, const vuro_filter *filters);
VURO_API VURO_NODISCARD vuro_ret vuro_raw_decoder(vuro_stream *strm, const vuro_filter *filters);
VURO_API VURO_NODISCARD vuro_ret vuro_filters_update(vuro_stream *strm,
                                                     const vuro_filter *filters);
VURO_API VURO_NODISCARD vuro_ret vuro_raw_buffer_encode(const vuro_filter *filters,
                                                        const vuro_allocator *allocator,
                                                        const uint8_t *in, size_t in_size,
                                                        uint8_t *out, size_t *out_pos,
                                                        size_t out_size);
VURO_API VURO_NODISCARD vuro_ret vuro_raw_buffer_decode(const vuro_filter *filters,
                                                        const vuro_allocator *allocator,
                                                        const uint8_t *in, size_t *in_pos,
                                                        size_t in_size, uint8_t *out,
                                                        size_t *out_pos, size_t out_size);
VURO_API uint64_t vuro_mt_block_size(const vuro_filter *filters);

/* ===================================================================================== */
/* LZMA options                                                                          */
/* ===================================================================================== */

typedef enum { VURO_MODE_FAST = 1, VURO_MODE_NORMAL = 2 } vuro_mode;

typedef enum {
    VURO_MF_HC3 = 0x03,
    VURO_MF_HC4 = 0x04,
    VURO_MF_BT2 = 0x12,
    VURO_MF_BT3 = 0x13,
    VURO_MF_BT4 = 0x14
} vuro_match_finder;

#define VURO_DICT_SIZE_MIN UINT32_C(4096)
#define VURO_DICT_SIZE_DEFAULT (UINT32_C(1) << 23)
#define VURO_LCLP_MIN 0
#define VURO_LCLP_MAX 4
#define VURO_LC_MAX 4
#define VURO_LP_MAX 4
#define VURO_PB_MAX 4
#define VURO_LC_DEFAULT 3
#define VURO_LP_DEFAULT 0
#define VURO_PB_DEFAULT 2
#define VURO_LZMA1EXT_ALLOW_EOPM UINT32_C(0x01)

/* Shared by the LZMA1, LZMA1EXT and LZMA2 filters. 112 bytes on a 64-bit target. */
typedef struct {
    uint32_t dict_size;
    const uint8_t *preset_dict;
    uint32_t preset_dict_size;
    uint32_t lc;
    uint32_t lp;
    uint32_t pb;
    vuro_mode mode;
    uint32_t nice_len;
    vuro_match_finder mf;
    uint32_t depth;
    uint32_t ext_flags;
    uint32_t ext_size_low;
    uint32_t ext_size_high;
    uint32_t reserved_int4;
    uint32_t reserved_int5;
    uint32_t reserved_int6;
    uint32_t reserved_int7;
    uint32_t reserved_int8;
    uint32_t reserved_enum1;
    uint32_t reserved_enum2;
    uint32_t reserved_enum3;
    uint32_t reserved_enum4;
    void *reserved_ptr1;
    void *reserved_ptr2;
} vuro_options_lzma;

/* ---- LZMA options: further declarations (property helpers, mode and match-finder queries) --- */

/* ===================================================================================== */
/* Delta filter                                                                          */
/* ===================================================================================== */

/* ===================================================================================== */
/* Branch converters                                                                     */
/* ===================================================================================== */

/* ===================================================================================== */
/* Filter properties and Filter Flags                                                    */
/* ===================================================================================== */

/* ===================================================================================== */
/* Compression presets                                                                   */
/* ===================================================================================== */

/* ===================================================================================== */
/* .xz Stream Header and Stream Footer                                                   */
/* ===================================================================================== */

/* ===================================================================================== */
/* .xz Block Header, Block sizes and Block coders                                        */
/* ===================================================================================== */

/* ===================================================================================== */
/* .xz Index, Index coders and Index hash                                                */
/* ===================================================================================== */

/* ===================================================================================== */
/* .xz Stream decoder, Stream encoder and Stream buffer functions                        */
/* ===================================================================================== */

#ifdef __cplusplus
}
#endif

#endif /* VURO_H */
