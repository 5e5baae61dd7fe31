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
    { NULL, 0, 0, NULL, 0, 0, NULL, NULL, NULL, NULL, NULL, NULL, 0, 0, 0, 0, 0, 0 }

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

/* Any 32-bit value may be passed as a check type (identifiers read from a file, or above
 * VURO_CHECK_ID_MAX); C++ gets a fixed underlying type so that such values are well-defined. */
typedef enum
#ifdef __cplusplus
    : unsigned int
#endif
{ VURO_CHECK_NONE = 0,
  VURO_CHECK_CRC32 = 1,
  VURO_CHECK_CRC64 = 4,
  VURO_CHECK_SHA256 = 10 } vuro_check;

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
VURO_API VURO_NODISCARD vuro_ret vuro_filters_update(vuro_stream *strm, const vuro_filter *filters);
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

/* True exactly for the five match finders VURO_MF_HC3, _HC4, _BT2, _BT3 and _BT4. */
VURO_API bool vuro_mf_is_supported(vuro_match_finder match_finder);

/* True exactly for VURO_MODE_FAST and VURO_MODE_NORMAL. */
VURO_API bool vuro_mode_is_supported(vuro_mode mode);

/* ===================================================================================== */
/* Delta filter                                                                          */
/* ===================================================================================== */

typedef enum { VURO_DELTA_TYPE_BYTE = 0 } vuro_delta_type;

#define VURO_DELTA_DIST_MIN 1
#define VURO_DELTA_DIST_MAX 256

/* Options of the Delta filter: each byte is replaced by its difference from the byte dist
 * positions earlier. 40 bytes on a 64-bit target. */
typedef struct {
    vuro_delta_type type;
    uint32_t dist;
    uint32_t reserved_int1;
    uint32_t reserved_int2;
    uint32_t reserved_int3;
    uint32_t reserved_int4;
    void *reserved_ptr1;
    void *reserved_ptr2;
} vuro_options_delta;

/* ===================================================================================== */
/* Branch converters                                                                     */
/* ===================================================================================== */

/* Options shared by all branch converters. start_offset is the address at which the first byte
 * of the data is loaded; it must be a multiple of the converter's instruction alignment
 * (x86 1; ARM-Thumb and RISC-V 2; ARM, ARM64, PowerPC and SPARC 4; IA-64 16). A null options
 * pointer means start_offset 0. */
typedef struct {
    uint32_t start_offset;
} vuro_options_bcj;

/* One-call converters working in place on a whole buffer. Each returns how many bytes from the
 * start were converted completely; the bytes after that must be presented again at the start of
 * the next piece, whose start_offset is advanced by the returned count. The x86 functions start
 * every call afresh, so cutting the input into pieces may convert differently from one call. */
VURO_API size_t vuro_bcj_x86_encode(uint32_t start_offset, uint8_t *buf, size_t size);
VURO_API size_t vuro_bcj_x86_decode(uint32_t start_offset, uint8_t *buf, size_t size);
VURO_API size_t vuro_bcj_arm64_encode(uint32_t start_offset, uint8_t *buf, size_t size);
VURO_API size_t vuro_bcj_arm64_decode(uint32_t start_offset, uint8_t *buf, size_t size);
VURO_API size_t vuro_bcj_riscv_encode(uint32_t start_offset, uint8_t *buf, size_t size);
VURO_API size_t vuro_bcj_riscv_decode(uint32_t start_offset, uint8_t *buf, size_t size);

/* ===================================================================================== */
/* Filter properties and Filter Flags                                                    */
/* ===================================================================================== */

/* Filter ids from here up are internal to the library and never appear in Filter Flags. */
#define VURO_FILTER_RESERVED_START (VURO_VLI_C(1) << 62)

VURO_API VURO_NODISCARD vuro_ret vuro_properties_size(uint32_t *size, const vuro_filter *filter);
VURO_API VURO_NODISCARD vuro_ret vuro_properties_encode(const vuro_filter *filter, uint8_t *props);
VURO_API VURO_NODISCARD vuro_ret vuro_properties_decode(vuro_filter *filter,
                                                        const vuro_allocator *allocator,
                                                        const uint8_t *props, size_t props_size);
VURO_API VURO_NODISCARD vuro_ret vuro_filter_flags_size(uint32_t *size, const vuro_filter *filter);
VURO_API VURO_NODISCARD vuro_ret vuro_filter_flags_encode(const vuro_filter *filter, uint8_t *out,
                                                          size_t *out_pos, size_t out_size);
VURO_API VURO_NODISCARD vuro_ret vuro_filter_flags_decode(vuro_filter *filter,
                                                          const vuro_allocator *allocator,
                                                          const uint8_t *in, size_t *in_pos,
                                                          size_t in_size);

/* ===================================================================================== */
/* Compression presets                                                                   */
/* ===================================================================================== */

/* A preset is a level 0..9 in bits 0..4, optionally with VURO_PRESET_EXTREME. */
#define VURO_PRESET_DEFAULT UINT32_C(6)
#define VURO_PRESET_LEVEL_MASK UINT32_C(0x1F)
#define VURO_PRESET_EXTREME (UINT32_C(1) << 31)

/* Fills options from a preset. Returns false on success, true for an unsupported preset (the
 * record is then untouched). */
VURO_API bool vuro_lzma_preset(vuro_options_lzma *options, uint32_t preset);

/* .xz Stream encoder with one LZMA2 filter made from the preset. */
VURO_API VURO_NODISCARD vuro_ret vuro_easy_encoder(vuro_stream *strm, uint32_t preset,
                                                   vuro_check check);
VURO_API VURO_NODISCARD vuro_ret vuro_easy_buffer_encode(uint32_t preset, vuro_check check,
                                                         const vuro_allocator *allocator,
                                                         const uint8_t *in, size_t in_size,
                                                         uint8_t *out, size_t *out_pos,
                                                         size_t out_size);
/* Memory estimates for a preset; UINT32_MAX for an unsupported preset. */
VURO_API uint64_t vuro_easy_encoder_memusage(uint32_t preset);
VURO_API uint64_t vuro_easy_decoder_memusage(uint32_t preset);

/* ===================================================================================== */
/* .xz Stream Header and Stream Footer                                                   */
/* ===================================================================================== */

#define VURO_STREAM_HEADER_SIZE 12
#define VURO_BACKWARD_SIZE_MIN 4
#define VURO_BACKWARD_SIZE_MAX (VURO_VLI_C(1) << 34)

/* Stream Flags of a Stream Header or Footer. 56 bytes on a 64-bit target. */
typedef struct {
    uint32_t version;
    /* Size of the Index field; VURO_VLI_UNKNOWN when not known (always after a header). */
    vuro_vli backward_size;
    vuro_check check;

    uint32_t reserved_enum1;
    uint32_t reserved_enum2;
    uint32_t reserved_enum3;
    uint32_t reserved_enum4;
    bool reserved_bool1;
    bool reserved_bool2;
    bool reserved_bool3;
    bool reserved_bool4;
    bool reserved_bool5;
    bool reserved_bool6;
    bool reserved_bool7;
    bool reserved_bool8;
    uint32_t reserved_int1;
    uint32_t reserved_int2;
} vuro_stream_flags;

VURO_API VURO_NODISCARD vuro_ret vuro_stream_header_encode(const vuro_stream_flags *options,
                                                           uint8_t *out);
VURO_API VURO_NODISCARD vuro_ret vuro_stream_footer_encode(const vuro_stream_flags *options,
                                                           uint8_t *out);
VURO_API VURO_NODISCARD vuro_ret vuro_stream_header_decode(vuro_stream_flags *options,
                                                           const uint8_t *in);
VURO_API VURO_NODISCARD vuro_ret vuro_stream_footer_decode(vuro_stream_flags *options,
                                                           const uint8_t *in);
VURO_API VURO_NODISCARD VURO_PURE vuro_ret vuro_stream_flags_compare(const vuro_stream_flags *a,
                                                                     const vuro_stream_flags *b);

/* ===================================================================================== */
/* .xz Block Header, Block sizes and Block coders                                        */
/* ===================================================================================== */

#define VURO_BLOCK_HEADER_SIZE_MIN 8
#define VURO_BLOCK_HEADER_SIZE_MAX 1024
#define VURO_UNPADDED_SIZE_MAX (VURO_VLI_MAX & ~VURO_VLI_C(3))

/* Size of a Block Header in bytes from its first byte. */
#define vuro_block_header_size_decode(b) (((uint32_t)(b) + 1) * 4)

/* One .xz Block. On a 64-bit target ignore_check sits at byte 200. */
typedef struct {
    uint32_t version;
    uint32_t header_size;
    vuro_check check;
    vuro_vli compressed_size;
    vuro_vli uncompressed_size;
    vuro_filter *filters;
    uint8_t raw_check[VURO_CHECK_SIZE_MAX];

    void *reserved_ptr1;
    void *reserved_ptr2;
    void *reserved_ptr3;
    uint32_t reserved_int1;
    uint32_t reserved_int2;
    vuro_vli reserved_int3;
    vuro_vli reserved_int4;
    vuro_vli reserved_int5;
    vuro_vli reserved_int6;
    vuro_vli reserved_int7;
    vuro_vli reserved_int8;
    uint32_t reserved_enum1;
    uint32_t reserved_enum2;
    uint32_t reserved_enum3;
    uint32_t reserved_enum4;

    /* version 1: the Block decoder neither computes nor verifies the check. */
    bool ignore_check;

    bool reserved_bool2;
    bool reserved_bool3;
    bool reserved_bool4;
    bool reserved_bool5;
    bool reserved_bool6;
    bool reserved_bool7;
    bool reserved_bool8;
} vuro_block;

VURO_API VURO_NODISCARD vuro_ret vuro_block_header_size(vuro_block *block);
VURO_API VURO_NODISCARD vuro_ret vuro_block_header_encode(const vuro_block *block, uint8_t *out);
VURO_API VURO_NODISCARD vuro_ret vuro_block_header_decode(vuro_block *block,
                                                          const vuro_allocator *allocator,
                                                          const uint8_t *in);
VURO_API VURO_NODISCARD vuro_ret vuro_block_compressed_size(vuro_block *block,
                                                            vuro_vli unpadded_size);
VURO_API VURO_PURE vuro_vli vuro_block_unpadded_size(const vuro_block *block);
VURO_API VURO_PURE vuro_vli vuro_block_total_size(const vuro_block *block);

/* ---- Block coders ---- */

/* Streaming Block coders: they code what follows the Block Header (Compressed Data, Block
 * Padding, Check); the caller writes or reads the header itself. block must stay valid while
 * the handle codes; the coders store the sizes and the check value into it at the end. */
VURO_API VURO_NODISCARD vuro_ret vuro_block_encoder(vuro_stream *strm, vuro_block *block);
VURO_API VURO_NODISCARD vuro_ret vuro_block_decoder(vuro_stream *strm, vuro_block *block);

/* Largest output of vuro_block_buffer_encode for uncompressed_size bytes; 0 when too large. */
VURO_API size_t vuro_block_buffer_bound(size_t uncompressed_size);
/* One-call Block encoding, header included; falls back to stored LZMA2 chunks when the data
 * does not shrink. */
VURO_API VURO_NODISCARD vuro_ret vuro_block_buffer_encode(vuro_block *block,
                                                          const vuro_allocator *allocator,
                                                          const uint8_t *in, size_t in_size,
                                                          uint8_t *out, size_t *out_pos,
                                                          size_t out_size);
/* As vuro_block_buffer_encode, but always stores the data uncompressed. */
VURO_API VURO_NODISCARD vuro_ret vuro_block_uncomp_encode(vuro_block *block, const uint8_t *in,
                                                          size_t in_size, uint8_t *out,
                                                          size_t *out_pos, size_t out_size);
VURO_API VURO_NODISCARD vuro_ret vuro_block_buffer_decode(vuro_block *block,
                                                          const vuro_allocator *allocator,
                                                          const uint8_t *in, size_t *in_pos,
                                                          size_t in_size, uint8_t *out,
                                                          size_t *out_pos, size_t out_size);

/* ===================================================================================== */
/* .xz Index, Index coders and Index hash                                                */
/* ===================================================================================== */

/* Opaque in-memory description of one or more .xz Streams and their Blocks. */
typedef struct vuro_index_s vuro_index;

typedef enum {
    VURO_INDEX_ITER_ANY = 0,
    VURO_INDEX_ITER_STREAM = 1,
    VURO_INDEX_ITER_BLOCK = 2,
    VURO_INDEX_ITER_NONEMPTY_BLOCK = 3
} vuro_index_iter_mode;

/* Caller-owned iterator over the Streams and Blocks of an Index. Block numbers are 1-based;
 * stream offsets count from the start of the Stream (its Stream Header included), file
 * offsets from the start of the first Stream. */
typedef struct {
    struct {
        const vuro_stream_flags *flags; /* null when the Stream's flags were never set */
        const void *reserved_ptr1;
        const void *reserved_ptr2;
        const void *reserved_ptr3;
        vuro_vli number;
        vuro_vli block_count;
        vuro_vli compressed_offset;
        vuro_vli uncompressed_offset;
        vuro_vli compressed_size;
        vuro_vli uncompressed_size;
        vuro_vli padding;
        vuro_vli reserved_vli1;
        vuro_vli reserved_vli2;
        vuro_vli reserved_vli3;
        vuro_vli reserved_vli4;
    } stream;

    struct {
        vuro_vli number_in_file;
        vuro_vli compressed_file_offset;
        vuro_vli uncompressed_file_offset;
        vuro_vli number_in_stream;
        vuro_vli compressed_stream_offset;
        vuro_vli uncompressed_stream_offset;
        vuro_vli uncompressed_size;
        vuro_vli unpadded_size;
        vuro_vli total_size;
        vuro_vli reserved_vli1;
        vuro_vli reserved_vli2;
        vuro_vli reserved_vli3;
        vuro_vli reserved_vli4;
        const void *reserved_ptr1;
        const void *reserved_ptr2;
        const void *reserved_ptr3;
        const void *reserved_ptr4;
    } block;

    /* Internal state; not to be touched by the caller. */
    union {
        const void *p;
        size_t s;
        vuro_vli v;
    } internal[6];
} vuro_index_iter;

VURO_API uint64_t vuro_index_memusage(vuro_vli streams, vuro_vli blocks);
VURO_API uint64_t vuro_index_memused(const vuro_index *i);
VURO_API vuro_index *vuro_index_init(const vuro_allocator *allocator);
VURO_API void vuro_index_end(vuro_index *i, const vuro_allocator *allocator);
VURO_API VURO_NODISCARD vuro_ret vuro_index_append(vuro_index *i, const vuro_allocator *allocator,
                                                   vuro_vli unpadded_size,
                                                   vuro_vli uncompressed_size);
VURO_API VURO_NODISCARD vuro_ret vuro_index_stream_flags(vuro_index *i,
                                                         const vuro_stream_flags *stream_flags);
VURO_API VURO_PURE uint32_t vuro_index_checks(const vuro_index *i);
VURO_API VURO_NODISCARD vuro_ret vuro_index_stream_padding(vuro_index *i, vuro_vli stream_padding);
VURO_API VURO_PURE vuro_vli vuro_index_stream_count(const vuro_index *i);
VURO_API VURO_PURE vuro_vli vuro_index_block_count(const vuro_index *i);
VURO_API VURO_PURE vuro_vli vuro_index_size(const vuro_index *i);
VURO_API VURO_PURE vuro_vli vuro_index_stream_size(const vuro_index *i);
VURO_API VURO_PURE vuro_vli vuro_index_total_size(const vuro_index *i);
VURO_API VURO_PURE vuro_vli vuro_index_file_size(const vuro_index *i);
VURO_API VURO_PURE vuro_vli vuro_index_uncompressed_size(const vuro_index *i);
VURO_API void vuro_index_iter_init(vuro_index_iter *iter, const vuro_index *i);
VURO_API void vuro_index_iter_rewind(vuro_index_iter *iter);
VURO_API VURO_NODISCARD bool vuro_index_iter_next(vuro_index_iter *iter, vuro_index_iter_mode mode);
VURO_API VURO_NODISCARD bool vuro_index_iter_locate(vuro_index_iter *iter, vuro_vli target);
VURO_API VURO_NODISCARD vuro_ret vuro_index_cat(vuro_index *dest, vuro_index *src,
                                                const vuro_allocator *allocator);
VURO_API VURO_NODISCARD vuro_index *vuro_index_dup(const vuro_index *i,
                                                   const vuro_allocator *allocator);

VURO_API VURO_NODISCARD vuro_ret vuro_index_encoder(vuro_stream *strm, const vuro_index *i);
VURO_API VURO_NODISCARD vuro_ret vuro_index_decoder(vuro_stream *strm, vuro_index **i,
                                                    uint64_t memlimit);
VURO_API VURO_NODISCARD vuro_ret vuro_index_buffer_encode(const vuro_index *i, uint8_t *out,
                                                          size_t *out_pos, size_t out_size);
VURO_API VURO_NODISCARD vuro_ret vuro_index_buffer_decode(vuro_index **i, uint64_t *memlimit,
                                                          const vuro_allocator *allocator,
                                                          const uint8_t *in, size_t *in_pos,
                                                          size_t in_size);

/* Verifier that checks an Index field against the Blocks a decoder has seen. */
typedef struct vuro_index_hash_s vuro_index_hash;

VURO_API VURO_NODISCARD vuro_index_hash *vuro_index_hash_init(vuro_index_hash *index_hash,
                                                              const vuro_allocator *allocator);
VURO_API void vuro_index_hash_end(vuro_index_hash *index_hash, const vuro_allocator *allocator);
VURO_API VURO_NODISCARD vuro_ret vuro_index_hash_append(vuro_index_hash *index_hash,
                                                        vuro_vli unpadded_size,
                                                        vuro_vli uncompressed_size);
VURO_API VURO_NODISCARD vuro_ret vuro_index_hash_decode(vuro_index_hash *index_hash,
                                                        const uint8_t *in, size_t *in_pos,
                                                        size_t in_size);
VURO_API VURO_PURE vuro_vli vuro_index_hash_size(const vuro_index_hash *index_hash);

/* ===================================================================================== */
/* .xz Stream decoder, Stream encoder and Stream buffer functions                        */
/* ===================================================================================== */

/* Decoder flags, taken by every decoder that reads .xz. */
#define VURO_TELL_NO_CHECK UINT32_C(0x01)
#define VURO_TELL_UNSUPPORTED_CHECK UINT32_C(0x02)
#define VURO_TELL_ANY_CHECK UINT32_C(0x04)
#define VURO_CONCATENATED UINT32_C(0x08)
#define VURO_IGNORE_CHECK UINT32_C(0x10)
#define VURO_FAIL_FAST UINT32_C(0x20)

VURO_API VURO_NODISCARD vuro_ret vuro_stream_decoder(vuro_stream *strm, uint64_t memlimit,
                                                     uint32_t flags);
/* One-call decoding of whole .xz data. On VURO_MEMLIMIT_ERROR *memlimit receives the need. */
VURO_API VURO_NODISCARD vuro_ret vuro_stream_buffer_decode(uint64_t *memlimit, uint32_t flags,
                                                           const vuro_allocator *allocator,
                                                           const uint8_t *in, size_t *in_pos,
                                                           size_t in_size, uint8_t *out,
                                                           size_t *out_pos, size_t out_size);

VURO_API VURO_NODISCARD vuro_ret vuro_stream_encoder(vuro_stream *strm, const vuro_filter *filters,
                                                     vuro_check check);
/* Largest output of vuro_stream_buffer_encode for in_size bytes; 0 when too large. */
VURO_API size_t vuro_stream_buffer_bound(size_t uncompressed_size);
VURO_API VURO_NODISCARD vuro_ret vuro_stream_buffer_encode(
    const vuro_filter *filters, vuro_check check, const vuro_allocator *allocator,
    const uint8_t *in, size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size);

/* ===================================================================================== */
/* Threaded .xz coders                                                                   */
/* ===================================================================================== */

/* Largest thread count the threaded coders accept. */
#define VURO_THREADS_MAX 16384

/* Options of the threaded .xz encoder and decoder. Zero every field first (reserved fields
 * included), then set those that apply. */
typedef struct {
    /* Encoder: must be 0. Decoder: the decoder flags (VURO_TELL_NO_CHECK and the others). */
    uint32_t flags;
    /* Worker threads, 1 to VURO_THREADS_MAX. */
    uint32_t threads;
    /* Encoder: uncompressed bytes per Block; 0 picks a size suited to the filters
     * (vuro_mt_block_size), which is three times the LZMA2 dictionary size, at least 1 MiB. */
    uint64_t block_size;
    /* Milliseconds a vuro_code call may wait for a worker before it returns VURO_OK to let the
     * caller do something else; 0 waits as long as needed. */
    uint32_t timeout;
    /* Encoder: preset level and flags, used only when filters is null. */
    uint32_t preset;
    /* Encoder: the filter chain of every Block, or null to use preset. */
    const vuro_filter *filters;
    /* Encoder: the integrity check of every Block. */
    vuro_check check;

    uint32_t reserved_enum1;
    uint32_t reserved_enum2;
    uint32_t reserved_enum3;
    uint32_t reserved_int1;
    uint32_t reserved_int2;
    uint32_t reserved_int3;
    uint32_t reserved_int4;

    /* Decoder only: above this much memory the decoder works on the caller's thread alone. */
    uint64_t memlimit_threading;
    /* Decoder only: the hard memory limit (VURO_MEMLIMIT_ERROR beyond it). */
    uint64_t memlimit_stop;

    uint64_t reserved_int7;
    uint64_t reserved_int8;
    void *reserved_ptr1;
    void *reserved_ptr2;
    void *reserved_ptr3;
    void *reserved_ptr4;
} vuro_mt;

/* Installs the threaded .xz encoder. The input is cut into Blocks of options->block_size bytes
 * (a full flush, a full barrier and the finish also end a Block), each compressed on a worker
 * thread; the output comes out in Block order and is the same for every thread count and every
 * way of splitting the input and output. Every Block Header records the Block's compressed and
 * uncompressed sizes, so that the file can be decoded in parallel.
 *
 * Actions: VURO_RUN, VURO_FULL_FLUSH (ends the Block and returns VURO_STREAM_END once all
 * output so far has been written), VURO_FULL_BARRIER (ends the Block and returns
 * VURO_STREAM_END as soon as it has been handed to a worker; its output follows in later calls)
 * and VURO_FINISH; VURO_SYNC_FLUSH is refused with VURO_PROG_ERROR. With a timeout, vuro_code
 * returns VURO_OK after about that long even when nothing could be done. vuro_filters_update is
 * accepted between Blocks (the new chain applies from the next Block) and refused with
 * VURO_PROG_ERROR once input of a Block has been given. vuro_get_progress reports the input and
 * output bytes processed so far, the workers' unfinished Blocks included.
 *
 * Worker threads are created as Blocks need them, up to options->threads, and kept when the
 * handle is re-initialised with the same thread count and block size. A caller's allocator is
 * used from the worker threads too, so it must be thread-safe.
 *
 * Returns VURO_OK; VURO_PROG_ERROR for null options or a check id above 15;
 * VURO_OPTIONS_ERROR for non-zero flags, a thread count of 0 or above VURO_THREADS_MAX, an
 * unsupported preset or filter chain, or a block size of 2^50 or more;
 * VURO_UNSUPPORTED_CHECK for a check this library cannot compute; VURO_MEM_ERROR. */
VURO_API VURO_NODISCARD vuro_ret vuro_stream_encoder_mt(vuro_stream *strm, const vuro_mt *options);

/* Estimate of the memory the threaded encoder uses with these options at most: per thread an
 * input buffer of one Block, the filter chain's memory and two output buffers of the largest
 * Block size, plus fixed allowances. UINT64_MAX when the options are invalid or the sum does not
 * fit. */
VURO_API uint64_t vuro_stream_encoder_mt_memusage(const vuro_mt *options);

/* Threaded .xz decoder: installs on strm a decoder that gives each Block whose Block Header
 * states both its Compressed Size and its Uncompressed Size (as the threaded encoder writes
 * them) to a worker thread, up to options->threads at once, and delivers the output in order.
 * Other Blocks, and Blocks whose buffers and filters would take memlimit_threading past its
 * value, are decoded on the caller's thread once the threaded output before them is out; the
 * output is the same either way, only slower.
 *
 * Used fields: flags (the decoder flags; VURO_FAIL_FAST returns errors as soon as they are
 * known instead of after all output decoded before the damage), threads, timeout,
 * memlimit_threading and memlimit_stop (0 counts as 1; memlimit_threading is lowered to
 * memlimit_stop). A Block whose filters need more than memlimit_stop gives VURO_MEMLIMIT_ERROR
 * once the output before it has been delivered; vuro_memusage then tells the need, and after
 * vuro_memlimit_set (which sets memlimit_stop) decoding continues with that Block. The handle
 * takes VURO_RUN and VURO_FINISH. A call waits for the workers when finishing, when it brings no
 * new input and the previous call did not fill the output, and when it could otherwise return
 * nothing; with a timeout it returns VURO_OK after at most about that long.
 *
 * Returns VURO_OK; VURO_OPTIONS_ERROR for threads 0 or above VURO_THREADS_MAX or unknown flags;
 * VURO_PROG_ERROR for null arguments; VURO_MEM_ERROR. The caller's allocator, if any, is called
 * from the worker threads too and must be thread-safe. */
VURO_API VURO_NODISCARD vuro_ret vuro_stream_decoder_mt(vuro_stream *strm, const vuro_mt *options);

#ifdef __cplusplus
}
#endif

#endif /* VURO_H */
