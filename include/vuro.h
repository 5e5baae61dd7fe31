/*
 * vuro: a lossless data-compression library.
 *
 * This header declares: LZMA1 and LZMA2 compression and decompression, the Delta filter, branch
 * converters for executable code (x86, PowerPC, IA-64, ARM, ARM-Thumb, ARM64, SPARC, RISC-V),
 * raw filter chains without a container, the .xz container (Stream Header and Footer, Blocks,
 * Index, Stream encoder and decoder, one-call buffer functions, the file-information decoder
 * and random access to byte ranges), threaded .xz compression and decompression, the legacy
 * .lzma format, lzip decoding, automatic format detection, MicroLZMA, compression presets,
 * filter chains as text, the CRC32, CRC64 and SHA-256 integrity checks, variable-length
 * integers, and version and hardware queries.
 *
 * It is the only public header, valid as C99 and as C++. Every exported function has the vuro_
 * prefix and every public constant the VURO_ prefix.
 *
 * Conventions that hold throughout:
 * - Results are vuro_ret codes (below); nothing is logged, nothing aborts, and no call reads
 *   environment variables or files. A null pointer where a record or a buffer is needed gives
 *   VURO_PROG_ERROR; functions of other result types give their failure value (0, true,
 *   UINT64_MAX or VURO_VLI_UNKNOWN, as said for each) or do nothing.
 * - Reserved fields of records must be zero (null for pointers); they keep room for later
 *   versions. vuro_code refuses a handle whose reserved fields are not zero with
 *   VURO_OPTIONS_ERROR.
 * - Buffer arguments come as (pointer, pointer to position, size): data is read or written from
 *   the position up to the size, and the position is advanced by what was used. A null buffer
 *   pointer is acceptable only where nothing is read from or written to it.
 * - Memory comes from the caller's vuro_allocator when one is given, otherwise from malloc and
 *   free. Records the library allocates for the caller (decoded filter options, copied filter
 *   chains, Indexes) are released with the matching function and the same allocator.
 * - Memory limits are in bytes. UINT64_MAX means no limit; a limit of 0 is taken as 1 byte, so
 *   anything that needs memory fails with VURO_MEMLIMIT_ERROR. Only the decoders that take a limit
 *   (the .xz Stream decoders, threaded or not, and their buffer function, the Index decoders,
 *   the file-information and random-access decoders, and the .lzma, lzip and automatic
 *   decoders) enforce one; raw, Block and MicroLZMA decoders and all encoders have none.
 * - Memory-usage estimates are formulas computed from the options, not measurements; they
 *   return UINT64_MAX for options that are invalid or unsupported (the preset functions
 *   UINT32_MAX).
 * - Threads: a vuro_stream handle, a vuro_index and a vuro_index_hash must be used by one thread
 *   at a time; distinct objects share nothing writable, so different threads may use different
 *   handles freely. Every other function may be called from any thread at any time. Only the
 *   threaded .xz encoder and decoder start threads (their workers); a caller's allocator given
 *   to them is called from those threads too and must be thread-safe.
 */
#ifndef VURO_H
#define VURO_H

#include <stddef.h>
#include <stdint.h>
#if !defined(__cplusplus)
#include <stdbool.h>
#endif

/* VURO_API marks the exported functions; the library itself is built with every other symbol
 * hidden. */
#if defined(VURO_BUILDING_LIBRARY)
#define VURO_API __attribute__((visibility("default")))
#else
#define VURO_API
#endif

/* VURO_NODISCARD: ignoring the result loses an error. VURO_PURE: the result depends only on the
 * arguments and the memory they point to; the function has no side effects. */
#if defined(__GNUC__) || defined(__clang__)
#define VURO_NODISCARD __attribute__((warn_unused_result))
#define VURO_PURE __attribute__((pure))
#else
#define VURO_NODISCARD
#define VURO_PURE
#endif

/* Every public enumeration is a 32-bit unsigned integer on both sides of the interface (in C the
 * compiler picks the type, which is unsigned int on the usual ABIs). C++ gets the fixed
 * underlying type explicitly, so that any 32-bit value a caller stores in such a field (an
 * identifier read from a file, a number from the user) is a valid value inside the library,
 * which refuses the ones it does not know with an error instead of having undefined behaviour. */
#ifdef __cplusplus
#define VURO_ENUM_BASE : unsigned int
#else
#define VURO_ENUM_BASE
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ===================================================================================== */
/* Stream handle and coding loop                                                         */
/* ===================================================================================== */

/* Result codes. vuro_ret_string gives a short English text for each. */
typedef enum VURO_ENUM_BASE {
    /* The call made progress, or completed without anything to report. */
    VURO_OK = 0,
    /* The end of the data was reached, or the flush or finish that was asked for is complete. */
    VURO_STREAM_END = 1,
    /* Notice from .xz decoders given VURO_TELL_NO_CHECK: the Stream just started has no
     * integrity check. Decoding continues with the next call. */
    VURO_NO_CHECK = 2,
    /* From .xz decoders given VURO_TELL_UNSUPPORTED_CHECK: the Stream's check cannot be verified
     * by this library; decoding continues without verifying it. From encoders: the check asked
     * for cannot be computed (an error then). */
    VURO_UNSUPPORTED_CHECK = 3,
    /* Notice from .xz decoders given VURO_TELL_ANY_CHECK: the Stream's check type is now known
     * and vuro_get_check tells it. Decoding continues with the next call. */
    VURO_GET_CHECK = 4,
    /* An allocation failed. */
    VURO_MEM_ERROR = 5,
    /* Decoding needs more memory than the limit allows; vuro_memusage tells how much. After
     * raising the limit with vuro_memlimit_set the same call can be repeated and continues. */
    VURO_MEMLIMIT_ERROR = 6,
    /* The input is not in the format the decoder reads (for .xz: no Stream Header magic). */
    VURO_FORMAT_ERROR = 7,
    /* Invalid or unsupported options, or input that uses a feature, version or filter this
     * library does not support. */
    VURO_OPTIONS_ERROR = 8,
    /* The input is corrupt: damaged, truncated or inconsistent data, or a check that does not
     * match. */
    VURO_DATA_ERROR = 9,
    /* No progress is possible: vuro_code was called twice in a row without consuming or
     * producing anything (typically input cut short, or no output space), or the output buffer
     * of a one-call function is too small. Not fatal for vuro_code. */
    VURO_BUF_ERROR = 10,
    /* The caller broke an argument or call-order rule (null pointer, wrong action, a function
     * used on the wrong kind of handle). */
    VURO_PROG_ERROR = 11,
    /* The caller must continue feeding input from the offset in vuro_stream.seek_pos (the
     * file-information and random-access decoders). */
    VURO_SEEK_NEEDED = 12,
    /* Internal only; never returned to the caller. */
    VURO_TIMED_OUT = 101
} vuro_ret;

/* Actions of vuro_code. Which ones a handle accepts depends on its initializer (said there);
 * any other is refused with VURO_PROG_ERROR. Once a flush or finish has been asked for, the same
 * action must be repeated, with avail_in as the library left it, until it returns
 * VURO_STREAM_END; only more output space may be given in between. */
typedef enum VURO_ENUM_BASE {
    /* Code as much as the buffers allow. Returns VURO_OK when the input is used up or the output
     * is full; a decoder returns VURO_STREAM_END at the end of its data. */
    VURO_RUN = 0,
    /* Encoders: make all input given so far decodable from the output, without resetting the
     * coder (compression ratio suffers a little). VURO_STREAM_END once done; the handle then
     * takes VURO_RUN again. Only chains of LZMA2 and Delta can flush: with LZMA1 or a branch
     * converter it fails with VURO_OPTIONS_ERROR. */
    VURO_SYNC_FLUSH = 1,
    /* .xz Stream encoder: finish the current Block, so that what follows starts a new one that
     * can be decoded on its own. VURO_STREAM_END once done; the handle then takes VURO_RUN
     * again. */
    VURO_FULL_FLUSH = 2,
    /* Finish the data: encoders write everything, including trailers; decoders are told that no
     * more input follows. VURO_STREAM_END once done; after that the handle returns
     * VURO_STREAM_END for every further call until it is initialised again or ended. */
    VURO_FINISH = 3,
    /* .xz Stream encoder: as VURO_FULL_FLUSH. */
    VURO_FULL_BARRIER = 4
} vuro_action;

/* Caller-supplied memory functions. Either pointer may be null: that operation then uses the C
 * library (malloc or calloc, free) while the other still goes to the caller. alloc is always
 * called with nmemb == 1 and returns null on failure; free must accept a null pointer. opaque is
 * passed to both unchanged. The record must stay valid while anything allocated through it is
 * alive. */
typedef struct {
    void *(*alloc)(void *opaque, size_t nmemb, size_t size);
    void (*free)(void *opaque, void *ptr);
    void *opaque;
} vuro_allocator;

/* Opaque state behind a handle. */
typedef struct vuro_internal_s vuro_internal;

/* Handle of a streaming coder, owned by the caller. Start from an all-zero record
 * (VURO_STREAM_INIT or memset), call one initializer (vuro_raw_encoder, vuro_stream_decoder,
 * vuro_easy_encoder, ...), then vuro_code until it returns VURO_STREAM_END, and finally
 * vuro_end. Only the fields documented as the caller's are to be written. */
typedef struct {
    /* Caller's input: next byte and the count readable there. vuro_code advances next_in and
     * decreases avail_in by what it consumed. next_in may be null while avail_in is 0. */
    const uint8_t *next_in;
    size_t avail_in;
    /* Bytes consumed since the last initializer call; kept by vuro_end. */
    uint64_t total_in;

    /* Caller's output space, advanced and decreased like the input. next_out may be null while
     * avail_out is 0. */
    uint8_t *next_out;
    size_t avail_out;
    /* Bytes produced since the last initializer call; kept by vuro_end. */
    uint64_t total_out;

    /* Memory functions for everything allocated for this handle; null for the C library. Set it
     * before the initializer and keep it unchanged until vuro_end. */
    const vuro_allocator *allocator;
    /* Library state; null before the first initializer and after vuro_end. */
    vuro_internal *internal;

    void *reserved_ptr1;
    void *reserved_ptr2;
    void *reserved_ptr3;
    void *reserved_ptr4;

    /* Input offset at which to continue after VURO_SEEK_NEEDED; never read by the library. */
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

/*
 * Runs the coder installed by the handle's initializer on next_in/avail_in and
 * next_out/avail_out with the given action, advancing both and adding to total_in and
 * total_out. Any split of the input and the output over calls gives the same result.
 *
 * Returns:
 * - VURO_OK: progress was made, or this is the first call in a row that made none. Call again
 *   with more input or output space.
 * - VURO_STREAM_END: the action is complete (see vuro_action); after VURO_FINISH, or at the end
 *   of a decoder's data, the handle is done.
 * - VURO_BUF_ERROR: the second consecutive call without progress: the input ended early (for a
 *   decoder given VURO_FINISH, a truncated file) or there was no output space. The handle stays
 *   usable; a later call that makes progress returns VURO_OK again.
 * - VURO_NO_CHECK, VURO_UNSUPPORTED_CHECK, VURO_GET_CHECK: notices from .xz decoders; call
 *   again to continue.
 * - VURO_MEMLIMIT_ERROR: raise the limit with vuro_memlimit_set, then call again.
 * - VURO_PROG_ERROR for a call the rules refuse (handle never initialised, null buffer with a
 *   non-zero count, an action the handle does not accept, a flush or finish not repeated as
 *   asked): nothing changes, and the caller may correct the call and go on.
 * - VURO_OPTIONS_ERROR when a reserved field of the handle is not zero, also without change.
 * - Any other error (VURO_MEM_ERROR, VURO_FORMAT_ERROR, VURO_OPTIONS_ERROR, VURO_DATA_ERROR,
 *   or VURO_PROG_ERROR from the coder itself) is final: every further call returns
 *   VURO_PROG_ERROR.
 * After the end or a final error, the handle may be given to any initializer again (which
 * reuses its memory where it can) or released with vuro_end.
 */
VURO_API VURO_NODISCARD vuro_ret vuro_code(vuro_stream *strm, vuro_action action);
/*
 * Releases everything behind the handle and sets internal to null; buffers and totals are left
 * as they are, and the handle may be initialised again. Harmless on a null or all-zero handle,
 * twice in a row, and after an initializer failed (a failing initializer has already released
 * the handle's state itself).
 */
VURO_API void vuro_end(vuro_stream *strm);
/* Stores the input consumed and the output produced so far: total_in and total_out for most
 * coders; the threaded coders count their workers' unfinished Blocks as well, so the figures
 * move while the output is still held back. Does nothing if any argument is null. */
VURO_API void vuro_get_progress(vuro_stream *strm, uint64_t *progress_in, uint64_t *progress_out);
/* Memory in use by a decoder that has a memory limit, by the estimate it checks against the
 * limit; 0 for a null or uninitialised handle and for coders without a limit (all encoders,
 * raw and Block decoders). */
VURO_API uint64_t vuro_memusage(const vuro_stream *strm);
/* The current memory limit of a decoder that has one; 0 when vuro_memusage gives 0. */
VURO_API uint64_t vuro_memlimit_get(const vuro_stream *strm);
/* Sets a new memory limit; 0 is taken as 1. Returns VURO_OK, VURO_MEMLIMIT_ERROR if the limit is
 * below the current usage (the old limit stays), or VURO_PROG_ERROR for a null or uninitialised
 * handle or a coder without a memory limit. */
VURO_API vuro_ret vuro_memlimit_set(vuro_stream *strm, uint64_t memlimit);

/* Returns a short English description of a result code, in lower case without a final full
 * stop, such as "compressed data is corrupt"; an unknown value gives "unknown result code". The
 * string is static: never null, never to be freed. */
VURO_API const char *vuro_ret_string(vuro_ret ret);

/* ===================================================================================== */
/* Variable-length integers                                                              */
/* ===================================================================================== */

/* Sizes, counts and filter ids of the .xz format: 0 to VURO_VLI_MAX, or VURO_VLI_UNKNOWN. Encoded
 * in 1 to VURO_VLI_BYTES_MAX bytes of 7 bits each, least significant first, bit 7 set on every
 * byte but the last; only the shortest encoding is valid. */
typedef uint64_t vuro_vli;

/* Largest value that can be encoded: 2^63 - 1. */
#define VURO_VLI_MAX (UINT64_MAX / 2)
/* An unknown size, or the end of a filter chain; never encoded. */
#define VURO_VLI_UNKNOWN UINT64_MAX
/* Longest encoding in bytes. */
#define VURO_VLI_BYTES_MAX 9
/* A vuro_vli constant. */
#define VURO_VLI_C(n) UINT64_C(n)
/* True for a value from 0 to VURO_VLI_MAX and for VURO_VLI_UNKNOWN. */
#define vuro_vli_is_valid(vli) ((vli) <= VURO_VLI_MAX || (vli) == VURO_VLI_UNKNOWN)

/* Length of the encoding of vli in bytes (1 to 9); 0 if vli is above VURO_VLI_MAX. */
VURO_API VURO_PURE uint32_t vuro_vli_size(vuro_vli vli);
/*
 * Writes vli at out + *out_pos and advances *out_pos.
 * Single-call mode (vli_pos null): the whole encoding must fit. VURO_OK when written;
 * VURO_PROG_ERROR when it does not fit (the bytes that fitted are written), when vli is above
 * VURO_VLI_MAX, or for a null out_pos (or null out with room in it).
 * Multi-call mode: *vli_pos counts the bytes of this integer written so far and must start at
 * 0. VURO_STREAM_END when the integer is complete; VURO_OK when the output filled up first (call
 * again with more space); VURO_BUF_ERROR when there was no space at all; VURO_PROG_ERROR as
 * above or for a count of 9 or more.
 */
VURO_API VURO_NODISCARD vuro_ret vuro_vli_encode(vuro_vli vli, size_t *vli_pos, uint8_t *out,
                                                 size_t *out_pos, size_t out_size);
/*
 * Reads an integer from in + *in_pos into *vli and advances *in_pos.
 * Single-call mode (vli_pos null): the whole integer must be in the input. VURO_OK when read;
 * VURO_DATA_ERROR when the input ends first, or the encoding is longer than 9 bytes or not the
 * shortest; VURO_PROG_ERROR for a null vli or in_pos (or null in with bytes to read).
 * Multi-call mode: *vli_pos counts the bytes read so far and must start at 0; *vli holds the
 * partial value between calls. VURO_STREAM_END when the integer is complete; VURO_OK when the
 * input ran out first; VURO_BUF_ERROR when there was no input at all; VURO_DATA_ERROR as above;
 * VURO_PROG_ERROR as above, or for a count or partial value that earlier calls cannot have left.
 */
VURO_API VURO_NODISCARD vuro_ret vuro_vli_decode(vuro_vli *vli, size_t *vli_pos, const uint8_t *in,
                                                 size_t *in_pos, size_t in_size);

/* ===================================================================================== */
/* Integrity checks                                                                      */
/* ===================================================================================== */

/* Check types of .xz. Ids 0 to VURO_CHECK_ID_MAX are valid in the format, of which these four
 * are defined and supported; any other 32-bit value may be passed and is refused. */
typedef enum VURO_ENUM_BASE {
    VURO_CHECK_NONE = 0,
    VURO_CHECK_CRC32 = 1,
    VURO_CHECK_CRC64 = 4,
    VURO_CHECK_SHA256 = 10
} vuro_check;

/* Largest check id the .xz format can carry. */
#define VURO_CHECK_ID_MAX 15
/* Largest size of a check value in bytes, for buffers such as vuro_block.raw_check. */
#define VURO_CHECK_SIZE_MAX 64

/* Check type of the Stream being decoded by the .xz Stream decoder, known once it has read the
 * Stream Header (it then returns VURO_GET_CHECK if asked to with VURO_TELL_ANY_CHECK);
 * VURO_CHECK_NONE for a null or uninitialised handle and for other coders. */
VURO_API vuro_check vuro_get_check(const vuro_stream *strm);
/* True if this library can compute and verify the check type: VURO_CHECK_NONE, _CRC32, _CRC64
 * and _SHA256. */
VURO_API bool vuro_check_is_supported(vuro_check check);
/* Size of the check value in bytes, for every id from 0 to 15 (0, 4, 8, 16, 32 or 64, by groups
 * of three ids), supported or not; UINT32_MAX above 15. */
VURO_API uint32_t vuro_check_size(vuro_check check);
/* CRC32 (the IEEE 802.3 polynomial, as in .xz) of size bytes continued from crc: start with 0
 * and pass each result to the next call to cover data in pieces. buf may be null if size is 0. */
VURO_API VURO_PURE uint32_t vuro_crc32(const uint8_t *buf, size_t size, uint32_t crc);
/* CRC64 (the ECMA-182 polynomial, as in .xz), chained the same way as vuro_crc32. */
VURO_API VURO_PURE uint64_t vuro_crc64(const uint8_t *buf, size_t size, uint64_t crc);

/* ===================================================================================== */
/* Version and hardware                                                                  */
/* ===================================================================================== */

/* Version of this header. VURO_VERSION is major * 10000000 + minor * 10000 + patch * 10 + a
 * release-kind digit, which is 2 for a stable release: 5.8.4 is 50080042. Compare it with
 * vuro_version_number() to see which library is loaded. */
#define VURO_VERSION_MAJOR 5
#define VURO_VERSION_MINOR 8
#define VURO_VERSION_PATCH 4
#define VURO_VERSION 50080042U
#define VURO_VERSION_STRING "5.8.4"

/* Version of the library in use, encoded as VURO_VERSION. */
VURO_API uint32_t vuro_version_number(void);
/* Version of the library in use as text, such as "5.8.4"; a static string. */
VURO_API const char *vuro_version_string(void);
/* Physical memory in bytes; 0 if it cannot be determined. */
VURO_API uint64_t vuro_physmem(void);
/* Number of processors the calling process may run on; 0 if it cannot be determined. */
VURO_API uint32_t vuro_cputhreads(void);

/* ===================================================================================== */
/* Filters and raw filter chains                                                         */
/* ===================================================================================== */

/* Filter ids and the options record each one takes (through vuro_filter.options).
 * LZMA1: raw LZMA data as in .lzma files, ended by an end marker; vuro_options_lzma. Raw chains
 * only (its id is internal, so it cannot appear in .xz).
 * LZMA1EXT: LZMA1 with a known uncompressed size (decoder: ext_size_low/high) and an optional
 * end marker (VURO_LZMA1EXT_ALLOW_EOPM in ext_flags); vuro_options_lzma. Raw chains only.
 * LZMA2: LZMA in chunks that may also be stored uncompressed, the usual filter of .xz;
 * vuro_options_lzma.
 * DELTA: vuro_options_delta. X86 to RISCV: branch converters for executable code of that
 * processor family; vuro_options_bcj or null. */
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

/* Most filters in one chain; a chain array of VURO_FILTERS_MAX + 1 entries always suffices. */
#define VURO_FILTERS_MAX 4

/* One filter of a chain. A chain is an array of these in the order the filters apply when
 * encoding, ended by an entry whose id is VURO_VLI_UNKNOWN. It holds one to four filters: up to
 * three of Delta and the branch converters, then exactly one of LZMA1, LZMA1EXT and LZMA2,
 * which must be last. Other chains are refused with VURO_OPTIONS_ERROR (a null or empty chain
 * with VURO_PROG_ERROR). The caller owns the array and the options. */
typedef struct {
    vuro_vli id;
    void *options;
} vuro_filter;

/* True if this library can encode, respectively decode, the filter with this id. */
VURO_API bool vuro_filter_encoder_is_supported(vuro_vli id);
VURO_API bool vuro_filter_decoder_is_supported(vuro_vli id);
/* Copies the chain src into the array dest (room for VURO_FILTERS_MAX + 1 entries), with new
 * copies of the options records allocated through allocator; null options stay null. Returns
 * VURO_OK; VURO_PROG_ERROR for a null argument; VURO_OPTIONS_ERROR for more than four filters
 * or an unknown id with options; VURO_MEM_ERROR. dest is unchanged on failure. Release the
 * copy with vuro_filters_free. */
VURO_API VURO_NODISCARD vuro_ret vuro_filters_copy(const vuro_filter *src, vuro_filter *dest,
                                                   const vuro_allocator *allocator);
/* Frees the options of every filter of the chain (at most four) through allocator and sets each
 * entry to id VURO_VLI_UNKNOWN with null options; the array itself is the caller's. Does nothing
 * for null. */
VURO_API void vuro_filters_free(vuro_filter *filters, const vuro_allocator *allocator);
/* Memory a raw encoder or decoder of the chain would use, in bytes; UINT64_MAX for an invalid
 * chain or invalid options. */
VURO_API uint64_t vuro_raw_encoder_memusage(const vuro_filter *filters);
VURO_API uint64_t vuro_raw_decoder_memusage(const vuro_filter *filters);
/* Initialise the handle as an encoder or decoder of the chain's data without any container.
 * The options records are read during the call only (but see preset_dict). The encoder accepts
 * VURO_RUN, VURO_SYNC_FLUSH and VURO_FINISH; the decoder VURO_RUN and VURO_FINISH. Return VURO_OK;
 * VURO_PROG_ERROR for a null handle or chain; VURO_OPTIONS_ERROR for an invalid chain or options
 * (an LZMA1 decoder gives VURO_PROG_ERROR for lc, lp or pb out of range); VURO_MEM_ERROR. On
 * failure the handle is ended. A decoder stops with VURO_STREAM_END when the
 * last filter's data ends (LZMA1: the end marker, LZMA1EXT: the known size, LZMA2: its end chunk).
 */
VURO_API VURO_NODISCARD vuro_ret vuro_raw_encoder(vuro_stream *strm, const vuro_filter *filters);
VURO_API VURO_NODISCARD vuro_ret vuro_raw_decoder(vuro_stream *strm, const vuro_filter *filters);
/* Changes the options of a running encoder (raw, Block or .xz Stream encoder) for the data that
 * follows. Between Blocks (before any input, or after VURO_FULL_FLUSH) the .xz Stream encoder
 * takes any valid chain for the next Block. Otherwise the chain must have the same filters in
 * the same order, and only LZMA2's lc, lp and pb can change, between LZMA2 chunks (before any
 * input or after a flush). Returns VURO_OK; VURO_PROG_ERROR for a handle that cannot be updated
 * (decoders), a different filter kind or count, or an update inside an LZMA2 chunk;
 * VURO_OPTIONS_ERROR for an invalid chain or options. On failure the old options stay. */
VURO_API VURO_NODISCARD vuro_ret vuro_filters_update(vuro_stream *strm, const vuro_filter *filters);
/* One-call raw encoding of in_size bytes to out + *out_pos. Returns VURO_OK with *out_pos
 * advanced; VURO_BUF_ERROR if the output does not fit; VURO_PROG_ERROR for null pointers or
 * *out_pos above out_size; the initializer's errors. On failure *out_pos is unchanged. */
VURO_API VURO_NODISCARD vuro_ret vuro_raw_buffer_encode(const vuro_filter *filters,
                                                        const vuro_allocator *allocator,
                                                        const uint8_t *in, size_t in_size,
                                                        uint8_t *out, size_t *out_pos,
                                                        size_t out_size);
/* One-call raw decoding of the data at in + *in_pos. Returns VURO_OK with both positions
 * advanced; VURO_DATA_ERROR for corrupt or truncated input; VURO_BUF_ERROR if the output does not
 * fit; VURO_PROG_ERROR for null pointers or positions above their sizes; the initializer's
 * errors. On failure both positions are unchanged. Input after the end of the data is left. */
VURO_API VURO_NODISCARD vuro_ret vuro_raw_buffer_decode(const vuro_filter *filters,
                                                        const vuro_allocator *allocator,
                                                        const uint8_t *in, size_t *in_pos,
                                                        size_t in_size, uint8_t *out,
                                                        size_t *out_pos, size_t out_size);
/* Preferred amount of uncompressed data per Block when the chain's data is cut into Blocks for
 * parallel coding: for LZMA2 three times the dictionary size, at least 1 MiB. UINT64_MAX for a
 * null or empty chain or one without LZMA2. */
VURO_API uint64_t vuro_mt_block_size(const vuro_filter *filters);

/* ===================================================================================== */
/* LZMA options                                                                          */
/* ===================================================================================== */

/* Encoder parsers: FAST looks at few candidates and decides quickly, NORMAL weighs the prices
 * of several ways to code the next bytes (slower, smaller output). */
typedef enum VURO_ENUM_BASE { VURO_MODE_FAST = 1, VURO_MODE_NORMAL = 2 } vuro_mode;

/* Encoder match finders: hash chains (HC) or binary trees (BT) over hashes of the first 2, 3 or
 * 4 bytes (the low digit of the id). Binary trees find better matches and need more memory. */
typedef enum VURO_ENUM_BASE {
    VURO_MF_HC3 = 0x03,
    VURO_MF_HC4 = 0x04,
    VURO_MF_BT2 = 0x12,
    VURO_MF_BT3 = 0x13,
    VURO_MF_BT4 = 0x14
} vuro_match_finder;

/* Smallest dictionary size; decoders raise smaller sizes to it. */
#define VURO_DICT_SIZE_MIN UINT32_C(4096)
/* Dictionary size of preset 6. */
#define VURO_DICT_SIZE_DEFAULT (UINT32_C(1) << 23)
/* Limits of lc + lp, of lc, lp and pb each, and their usual values. */
#define VURO_LCLP_MIN 0
#define VURO_LCLP_MAX 4
#define VURO_LC_MAX 4
#define VURO_LP_MAX 4
#define VURO_PB_MAX 4
#define VURO_LC_DEFAULT 3
#define VURO_LP_DEFAULT 0
#define VURO_PB_DEFAULT 2
/* Bit of ext_flags for LZMA1EXT: the encoder ends the data with an end marker; the decoder
 * accepts one after the known size. */
#define VURO_LZMA1EXT_ALLOW_EOPM UINT32_C(0x01)

/* Options of the LZMA1, LZMA1EXT and LZMA2 filters, for encoders and decoders alike; fill it
 * with vuro_lzma_preset and adjust. Invalid values are refused with an error (normally
 * VURO_OPTIONS_ERROR) when a coder is initialised. 112 bytes on a 64-bit target. */
typedef struct {
    /* Dictionary size in bytes: how far back matches may reach. Encoders take
     * VURO_DICT_SIZE_MIN to 1.5 GiB; decoders raise smaller values to VURO_DICT_SIZE_MIN and
     * need about this much memory. */
    uint32_t dict_size;
    /* Optional bytes that count as already coded history before the data (both sides must use
     * the same); in use when not null and preset_dict_size is not 0. Keep them valid while the
     * coder runs (the .xz Stream encoder reads them again for each Block). */
    const uint8_t *preset_dict;
    uint32_t preset_dict_size;
    /* Literal context bits (0 to 4), literal position bits (0 to 4, lc + lp at most 4) and
     * position bits (0 to 4). */
    uint32_t lc;
    uint32_t lp;
    uint32_t pb;
    /* Encoders only (decoders ignore these four): the parser, the match length at which the
     * search stops (2 to 273), the match finder, and its search depth (0 for automatic). */
    vuro_mode mode;
    uint32_t nice_len;
    vuro_match_finder mf;
    uint32_t depth;
    /* LZMA1EXT only: VURO_LZMA1EXT_ALLOW_EOPM or 0 (other bits give VURO_OPTIONS_ERROR), and for
     * the decoder the uncompressed size in two halves (all bits set: unknown, ended by the end
     * marker). */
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

/* The only Delta type: differences of bytes. */
typedef enum VURO_ENUM_BASE { VURO_DELTA_TYPE_BYTE = 0 } vuro_delta_type;

/* Range of vuro_options_delta.dist. */
#define VURO_DELTA_DIST_MIN 1
#define VURO_DELTA_DIST_MAX 256

/* Options of the Delta filter: each byte is replaced by its difference from the byte dist
 * positions earlier (use the size of one sample, such as 2 for 16-bit mono samples or 4 for
 * 32-bit pixels). Another type or a dist outside 1..256 is refused with VURO_OPTIONS_ERROR. 40
 * bytes on a 64-bit target. */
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
 * pointer means start_offset 0. Branch converters make executable code compress better by
 * turning relative branch targets into absolute ones; they cannot end a chain and cannot
 * flush (VURO_SYNC_FLUSH). */
typedef struct {
    uint32_t start_offset;
} vuro_options_bcj;

/* One-call converters working in place on a whole buffer. Each returns how many bytes from the
 * start were converted completely; the bytes after that must be presented again at the start of
 * the next piece, whose start_offset is advanced by the returned count. The x86 functions start
 * every call afresh, so cutting the input into pieces may convert differently from one call.
 * The ARM64 functions clear the two low bits of start_offset, the RISC-V functions the low
 * bit. */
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

/* Properties are the compact form of a filter's options stored in containers (for example the
 * 1 byte of LZMA2 or the 5 bytes of LZMA1); Filter Flags are the .xz record of a filter: its id,
 * the properties size and the properties. */

/* Stores the size of the filter's properties in bytes. Returns VURO_OK; VURO_OPTIONS_ERROR for a
 * valid id this library does not support; VURO_PROG_ERROR for an id above VURO_VLI_MAX. */
VURO_API VURO_NODISCARD vuro_ret vuro_properties_size(uint32_t *size, const vuro_filter *filter);
/* Writes the filter's properties to props, which must have room for vuro_properties_size bytes.
 * Returns VURO_OK; VURO_PROG_ERROR for an unsupported id or invalid options. */
VURO_API VURO_NODISCARD vuro_ret vuro_properties_encode(const vuro_filter *filter, uint8_t *props);
/* Decodes properties of the filter whose id is set into a new options record allocated through
 * allocator and stored in filter->options (null for filters whose properties are empty); the
 * caller frees it with vuro_filters_free or the allocator. Returns VURO_OK; VURO_OPTIONS_ERROR
 * for an unsupported id or invalid properties; VURO_MEM_ERROR. On failure options is null. */
VURO_API VURO_NODISCARD vuro_ret vuro_properties_decode(vuro_filter *filter,
                                                        const vuro_allocator *allocator,
                                                        const uint8_t *props, size_t props_size);
/* Stores the size of the filter's Filter Flags in bytes. Returns VURO_OK; VURO_PROG_ERROR for an
 * id of VURO_FILTER_RESERVED_START or more (LZMA1 and LZMA1EXT); the errors of
 * vuro_properties_size. */
VURO_API VURO_NODISCARD vuro_ret vuro_filter_flags_size(uint32_t *size, const vuro_filter *filter);
/* Writes the filter's Filter Flags at out + *out_pos and advances *out_pos. Returns VURO_OK;
 * VURO_PROG_ERROR for an internal id or too little room (size the output with
 * vuro_filter_flags_size; bytes written before a failure stay); VURO_OPTIONS_ERROR for an
 * unsupported filter. */
VURO_API VURO_NODISCARD vuro_ret vuro_filter_flags_encode(const vuro_filter *filter, uint8_t *out,
                                                          size_t *out_pos, size_t out_size);
/* Reads one Filter Flags record at in + *in_pos into filter (id and newly allocated options, as
 * vuro_properties_decode) and advances *in_pos. Returns VURO_OK; VURO_DATA_ERROR for truncated
 * or malformed bytes or an internal id; VURO_OPTIONS_ERROR for a filter this library does not
 * have or properties it rejects; VURO_MEM_ERROR. On failure options is null. */
VURO_API VURO_NODISCARD vuro_ret vuro_filter_flags_decode(vuro_filter *filter,
                                                          const vuro_allocator *allocator,
                                                          const uint8_t *in, size_t *in_pos,
                                                          size_t in_size);

/* ===================================================================================== */
/* Compression presets                                                                   */
/* ===================================================================================== */

/* A preset is a level 0..9 in bits 0..4, optionally with VURO_PRESET_EXTREME. Higher levels
 * compress better and need more memory and time: level 0 uses a 256 KiB dictionary, level 6 (the
 * default) 8 MiB, level 9 64 MiB. VURO_PRESET_EXTREME keeps the level's dictionary and searches
 * harder (slower, usually a little smaller). Any other bit makes the preset invalid. */
#define VURO_PRESET_DEFAULT UINT32_C(6)
#define VURO_PRESET_LEVEL_MASK UINT32_C(0x1F)
#define VURO_PRESET_EXTREME (UINT32_C(1) << 31)

/* Fills options from a preset. Returns false on success, true for an unsupported preset (the
 * record is then untouched). Only the fields the preset sets are written: dict_size,
 * preset_dict (null), preset_dict_size, lc, lp, pb, mode, nice_len, mf and depth. */
VURO_API bool vuro_lzma_preset(vuro_options_lzma *options, uint32_t preset);

/* The dictionary size to compress size bytes of data with, when dict_size is what the options
 * ask for: dict_size itself when the data is at least that large, otherwise the smallest size an
 * .xz or .lzma header states exactly (2^n or 3 * 2^(n-1), at least VURO_DICT_SIZE_MIN) that
 * holds the whole data, never above dict_size. The output decodes the same; both sides need
 * less memory. */
VURO_API VURO_PURE uint32_t vuro_dict_size_fit(uint32_t dict_size, uint64_t size);

/* .xz Stream encoder with one LZMA2 filter made from the preset; otherwise as
 * vuro_stream_encoder. VURO_OPTIONS_ERROR for an unsupported preset. */
VURO_API VURO_NODISCARD vuro_ret vuro_easy_encoder(vuro_stream *strm, uint32_t preset,
                                                   vuro_check check);
/* One-call form of vuro_easy_encoder; as vuro_stream_buffer_encode with that filter. */
VURO_API VURO_NODISCARD vuro_ret vuro_easy_buffer_encode(uint32_t preset, vuro_check check,
                                                         const vuro_allocator *allocator,
                                                         const uint8_t *in, size_t in_size,
                                                         uint8_t *out, size_t *out_pos,
                                                         size_t out_size);
/* Memory estimates for a preset's encoder and for a decoder of its output; UINT32_MAX (not
 * UINT64_MAX) for an unsupported preset. */
VURO_API uint64_t vuro_easy_encoder_memusage(uint32_t preset);
VURO_API uint64_t vuro_easy_decoder_memusage(uint32_t preset);

/* ===================================================================================== */
/* Filter-chain strings                                                                  */
/* ===================================================================================== */

/* Text syntax of a filter chain. A string is either a preset, a digit 0..9 with an optional
 * leading "-" and any number of trailing "e" (VURO_PRESET_EXTREME), as in "6" or "-9e", which
 * stands for LZMA2 with those options; or up to four filters separated by spaces or "--", each
 * a name optionally followed by ":" or "=" and comma-separated name=value options, as in
 * "x86 lzma2:preset=9e,dict=64MiB,lc=4,lp=0" or "--delta=dist=4 --lzma2".
 *
 * Filter names and their options (values are decimal; K, M and G with an optional "i" and "B",
 * such as 64MiB or 64M, multiply by 2^10, 2^20 and 2^30 where noted):
 *   lzma1, lzma2  preset=0-9[e]  applies a preset to every field (options apply left to right)
 *                 dict=4KiB-1536MiB (suffixes), lc=0-4, lp=0-4 (lc + lp at most 4), pb=0-4,
 *                 mode=fast|normal, nice=2-273, mf=hc3|hc4|bt2|bt3|bt4, depth=0-4294967295
 *                 (0: automatic). Options not given are those of preset 6.
 *   x86, arm, armthumb, arm64, riscv, powerpc, ia64, sparc
 *                 start=0-4294967295 (suffixes), the start offset; 0 when not given. It
 *                 must be a multiple of the converter's alignment (see vuro_options_bcj).
 *   delta         dist=1-256, 1 when not given
 * lzma1 is not part of the .xz format and is accepted only with VURO_STR_ALL_FILTERS. */

/* vuro_str_to_filters: also accept filters that cannot be used in .xz (lzma1).
 * vuro_str_list_filters: also list them. */
#define VURO_STR_ALL_FILTERS UINT32_C(0x01)
/* vuro_str_to_filters: do not check that the result is a valid chain (LZMA1 or LZMA2 last). */
#define VURO_STR_NO_VALIDATION UINT32_C(0x02)
/* Print or list the options an encoder uses (every option but preset). */
#define VURO_STR_ENCODER UINT32_C(0x10)
/* Print or list the options a decoder uses (for LZMA2 only dict; for LZMA1 dict, lc, lp and
 * pb). Ignored when VURO_STR_ENCODER is also given. */
#define VURO_STR_DECODER UINT32_C(0x20)
/* Command-line style: "--" before every filter name and "=" instead of ":" after it. */
#define VURO_STR_GETOPT_LONG UINT32_C(0x40)
/* vuro_str_from_filters: "--" instead of a space between filters. */
#define VURO_STR_NO_SPACES UINT32_C(0x80)

/* Parses str into filters, an array of at least VURO_FILTERS_MAX + 1 entries, with newly
 * allocated options records (through allocator, or malloc when it is null); release them with
 * vuro_filters_free. flags: VURO_STR_ALL_FILTERS and VURO_STR_NO_VALIDATION.
 *
 * Returns NULL on success, or a constant English message (owned by the library, never to be
 * freed) such as "Unknown option name". When error_pos is not NULL it receives the position in
 * str where parsing stopped: on failure the offending character (the start of the filter name
 * for name errors, the start of the value for out-of-range values), on success the end of the
 * text parsed. On failure filters is left untouched and nothing stays allocated. */
VURO_API VURO_NODISCARD const char *vuro_str_to_filters(const char *str, int *error_pos,
                                                        vuro_filter *filters, uint32_t flags,
                                                        const vuro_allocator *allocator);

/* Prints the chain filters (terminated by VURO_VLI_UNKNOWN) as text that vuro_str_to_filters
 * reads back into the same chain, and stores it in *str, allocated through allocator (or
 * malloc) and released by the caller with the same allocator's free. Without VURO_STR_ENCODER
 * or VURO_STR_DECODER only the filter names are printed; with them the options are read from
 * each record (a NULL record is accepted for the branch converters). flags: VURO_STR_ENCODER,
 * VURO_STR_DECODER, VURO_STR_GETOPT_LONG, VURO_STR_NO_SPACES.
 *
 * Returns VURO_OK; VURO_PROG_ERROR for a NULL argument or a text that would be too long;
 * VURO_OPTIONS_ERROR for unsupported flags, an empty or over-long chain, a filter without a
 * name or a missing options record; VURO_MEM_ERROR. *str is NULL on every failure. */
VURO_API VURO_NODISCARD vuro_ret vuro_str_from_filters(char **str, const vuro_filter *filters,
                                                       uint32_t flags,
                                                       const vuro_allocator *allocator);

/* Lists the filter named by filter_id, or with VURO_VLI_UNKNOWN every filter usable in .xz (all
 * with VURO_STR_ALL_FILTERS), into *str, allocated as by vuro_str_from_filters. Without
 * VURO_STR_ENCODER or VURO_STR_DECODER it is the names separated by spaces, such as "lzma2 x86
 * arm ..."; with them one line per filter with the options and their ranges, such as
 * "lzma2:preset=<0-9[e]>,dict=<4KiB-1536MiB>". flags: VURO_STR_ALL_FILTERS, VURO_STR_ENCODER,
 * VURO_STR_DECODER, VURO_STR_GETOPT_LONG.
 *
 * Returns VURO_OK; VURO_OPTIONS_ERROR for unsupported flags or when no filter matches;
 * VURO_PROG_ERROR for a NULL str; VURO_MEM_ERROR. */
VURO_API VURO_NODISCARD vuro_ret vuro_str_list_filters(char **str, vuro_vli filter_id,
                                                       uint32_t flags,
                                                       const vuro_allocator *allocator);

/* ===================================================================================== */
/* .xz Stream Header and Stream Footer                                                   */
/* ===================================================================================== */

/* Size of a Stream Header and of a Stream Footer in bytes. */
#define VURO_STREAM_HEADER_SIZE 12
/* Range of vuro_stream_flags.backward_size: a multiple of 4 from 4 to 16 GiB. */
#define VURO_BACKWARD_SIZE_MIN 4
#define VURO_BACKWARD_SIZE_MAX (VURO_VLI_C(1) << 34)

/* Stream Flags of a Stream Header or Footer. 56 bytes on a 64-bit target. */
typedef struct {
    /* Format version of the record; 0. */
    uint32_t version;
    /* Size of the Index field; VURO_VLI_UNKNOWN when not known (always after a header). */
    vuro_vli backward_size;
    /* Check type of the Stream's Blocks, 0 to VURO_CHECK_ID_MAX. */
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

/* Write a 12-byte Stream Header or Footer to out. Return VURO_OK; VURO_OPTIONS_ERROR for a
 * version other than 0; VURO_PROG_ERROR for a check id above 15 or, for the footer, an invalid
 * backward_size. */
VURO_API VURO_NODISCARD vuro_ret vuro_stream_header_encode(const vuro_stream_flags *options,
                                                           uint8_t *out);
VURO_API VURO_NODISCARD vuro_ret vuro_stream_footer_encode(const vuro_stream_flags *options,
                                                           uint8_t *out);
/* Read 12 bytes of a Stream Header or Footer into options. Return VURO_OK; VURO_FORMAT_ERROR
 * when the magic bytes are wrong (the data is not .xz, or not at a Stream boundary);
 * VURO_DATA_ERROR when the CRC32 does not match; VURO_OPTIONS_ERROR for flags of a later format
 * version. A header gives backward_size VURO_VLI_UNKNOWN. */
VURO_API VURO_NODISCARD vuro_ret vuro_stream_header_decode(vuro_stream_flags *options,
                                                           const uint8_t *in);
VURO_API VURO_NODISCARD vuro_ret vuro_stream_footer_decode(vuro_stream_flags *options,
                                                           const uint8_t *in);
/* Compares the flags of a Stream's header and footer. Returns VURO_OK when they agree (an
 * unknown backward_size matches any); VURO_DATA_ERROR when the checks or the known sizes differ;
 * VURO_OPTIONS_ERROR for a version other than 0; VURO_PROG_ERROR for a check id above 15 or an
 * invalid size. */
VURO_API VURO_NODISCARD VURO_PURE vuro_ret vuro_stream_flags_compare(const vuro_stream_flags *a,
                                                                     const vuro_stream_flags *b);

/* ===================================================================================== */
/* .xz Block Header, Block sizes and Block coders                                        */
/* ===================================================================================== */

/* Range of a Block Header's size in bytes (always a multiple of 4). */
#define VURO_BLOCK_HEADER_SIZE_MIN 8
#define VURO_BLOCK_HEADER_SIZE_MAX 1024
/* Largest Unpadded Size of a Block (header + compressed data + check). */
#define VURO_UNPADDED_SIZE_MAX (VURO_VLI_MAX & ~VURO_VLI_C(3))

/* Size of a Block Header in bytes from its first byte. */
#define vuro_block_header_size_decode(b) (((uint32_t)(b) + 1) * 4)

/* One .xz Block. Set version, check and filters (and known sizes) before encoding; before
 * decoding a header set version, check (the Stream's) and header_size (from the first byte) and
 * point filters to an array of VURO_FILTERS_MAX + 1 entries. On a 64-bit target ignore_check
 * sits at byte 200. */
typedef struct {
    /* Which fields the caller knows of: 0, or 1 to use ignore_check. Decoders lower higher
     * values to 1; encoders refuse them with VURO_OPTIONS_ERROR. */
    uint32_t version;
    /* Size of the Block Header in bytes: computed by vuro_block_header_size, or set by the
     * caller from the header's first byte before vuro_block_header_decode. */
    uint32_t header_size;
    /* Check type of the Block (that of its Stream), 0 to VURO_CHECK_ID_MAX. */
    vuro_check check;
    /* Size of the compressed data without Block Padding and check, and of the uncompressed
     * data; VURO_VLI_UNKNOWN when not known. The Block coders store both at the end; a decoder
     * given known sizes verifies them. */
    vuro_vli compressed_size;
    vuro_vli uncompressed_size;
    /* The filter chain: read by encoders; filled by vuro_block_header_decode with options
     * allocated for the caller (free them with vuro_filters_free). */
    vuro_filter *filters;
    /* The check value, stored by the Block coders at the end (vuro_check_size bytes). */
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

/* Computes the Block Header size of the block (its known sizes and filters) into header_size.
 * Returns VURO_OK; VURO_OPTIONS_ERROR for a version above 1 or an unsupported filter;
 * VURO_PROG_ERROR for invalid sizes or an empty or too long chain. */
VURO_API VURO_NODISCARD vuro_ret vuro_block_header_size(vuro_block *block);
/* Writes the Block Header of header_size bytes to out. Returns VURO_OK; VURO_PROG_ERROR for an
 * invalid block (sizes, header_size, chain); the errors of vuro_filter_flags_encode. */
VURO_API VURO_NODISCARD vuro_ret vuro_block_header_encode(const vuro_block *block, uint8_t *out);
/* Reads the Block Header of header_size bytes at in into block: sizes (VURO_VLI_UNKNOWN when
 * absent) and filters, whose options are allocated through allocator. Returns VURO_OK;
 * VURO_PROG_ERROR for null arguments or a header_size or check not set as described above;
 * VURO_DATA_ERROR for a CRC32 mismatch or invalid sizes; VURO_OPTIONS_ERROR for unsupported
 * filters or flags of a later format version; VURO_MEM_ERROR. On failure no options are left
 * allocated. */
VURO_API VURO_NODISCARD vuro_ret vuro_block_header_decode(vuro_block *block,
                                                          const vuro_allocator *allocator,
                                                          const uint8_t *in);
/* Sets compressed_size from the Block's Unpadded Size (from an Index). Returns VURO_OK;
 * VURO_DATA_ERROR when the size is too small or contradicts a known compressed_size;
 * VURO_PROG_ERROR for an invalid block. */
VURO_API VURO_NODISCARD vuro_ret vuro_block_compressed_size(vuro_block *block,
                                                            vuro_vli unpadded_size);
/* Unpadded Size (header + compressed data + check) and Total Size (that rounded up to a multiple
 * of 4) of the block; VURO_VLI_UNKNOWN when compressed_size is unknown; 0 for an invalid
 * block. */
VURO_API VURO_PURE vuro_vli vuro_block_unpadded_size(const vuro_block *block);
VURO_API VURO_PURE vuro_vli vuro_block_total_size(const vuro_block *block);

/* ---- Block coders ---- */

/* Streaming Block coders: they code what follows the Block Header (Compressed Data, Block
 * Padding, Check); the caller writes or reads the header itself. block must stay valid while
 * the handle codes; the coders store the sizes and the check value into it at the end.
 * The encoder accepts VURO_RUN, VURO_SYNC_FLUSH and VURO_FINISH, the decoder VURO_RUN and
 * VURO_FINISH. They return VURO_OK; VURO_PROG_ERROR for an invalid block; VURO_OPTIONS_ERROR for
 * a version above 1 (encoder) or an unsupported chain; VURO_UNSUPPORTED_CHECK from the encoder
 * for a check it cannot compute; VURO_MEM_ERROR. On failure the handle is ended. The decoder
 * returns VURO_DATA_ERROR from vuro_code for corrupt data, wrong sizes or a wrong check. */
VURO_API VURO_NODISCARD vuro_ret vuro_block_encoder(vuro_stream *strm, vuro_block *block);
VURO_API VURO_NODISCARD vuro_ret vuro_block_decoder(vuro_stream *strm, vuro_block *block);

/* Largest output of vuro_block_buffer_encode for uncompressed_size bytes; 0 when too large. */
VURO_API size_t vuro_block_buffer_bound(size_t uncompressed_size);
/* One-call Block encoding, header included; falls back to stored LZMA2 chunks when the data
 * does not shrink. Writes at out + *out_pos and advances *out_pos. Returns VURO_OK;
 * VURO_BUF_ERROR when the output is too small (vuro_block_buffer_bound always suffices);
 * VURO_PROG_ERROR for null pointers or an invalid block; VURO_OPTIONS_ERROR;
 * VURO_UNSUPPORTED_CHECK; VURO_MEM_ERROR. On failure *out_pos is unchanged. */
VURO_API VURO_NODISCARD vuro_ret vuro_block_buffer_encode(vuro_block *block,
                                                          const vuro_allocator *allocator,
                                                          const uint8_t *in, size_t in_size,
                                                          uint8_t *out, size_t *out_pos,
                                                          size_t out_size);
/* As vuro_block_buffer_encode, but always stores the data uncompressed (in LZMA2 chunks);
 * block->filters may be null. */
VURO_API VURO_NODISCARD vuro_ret vuro_block_uncomp_encode(vuro_block *block, const uint8_t *in,
                                                          size_t in_size, uint8_t *out,
                                                          size_t *out_pos, size_t out_size);
/* One-call decoding of a Block's body (after its header, which the caller has decoded into
 * block) at in + *in_pos. Returns VURO_OK with both positions advanced; VURO_DATA_ERROR for
 * corrupt or truncated data; VURO_BUF_ERROR when the output is too small; VURO_PROG_ERROR for
 * invalid arguments. On failure both positions are unchanged. */
VURO_API VURO_NODISCARD vuro_ret vuro_block_buffer_decode(vuro_block *block,
                                                          const vuro_allocator *allocator,
                                                          const uint8_t *in, size_t *in_pos,
                                                          size_t in_size, uint8_t *out,
                                                          size_t *out_pos, size_t out_size);

/* ===================================================================================== */
/* .xz Index, Index coders and Index hash                                                */
/* ===================================================================================== */

/* Opaque in-memory description of one or more .xz Streams and their Blocks: the sizes from which
 * offsets in the compressed and the uncompressed data are found. Created by vuro_index_init or
 * a decoder, freed with vuro_index_end through the same allocator. Records are added to the
 * last Stream; more Streams come from vuro_index_cat. */
typedef struct vuro_index_s vuro_index;

/* Steps of vuro_index_iter_next. */
typedef enum VURO_ENUM_BASE {
    /* The next Block, or the next Stream when the current one has no more Blocks (a Stream
     * without Blocks is reported once, with no Block). */
    VURO_INDEX_ITER_ANY = 0,
    /* The next Stream. */
    VURO_INDEX_ITER_STREAM = 1,
    /* The next Block, skipping Streams without Blocks. */
    VURO_INDEX_ITER_BLOCK = 2,
    /* The next Block whose uncompressed size is not 0. */
    VURO_INDEX_ITER_NONEMPTY_BLOCK = 3
} vuro_index_iter_mode;

/* Caller-owned iterator over the Streams and Blocks of an Index. Block numbers are 1-based;
 * stream offsets count from the start of the Stream (its Stream Header included), file
 * offsets from the start of the first Stream. The fields describe the current position after
 * a successful vuro_index_iter_next or vuro_index_iter_locate. */
typedef struct {
    struct {
        const vuro_stream_flags *flags; /* null when the Stream's flags were never set */
        const void *reserved_ptr1;
        const void *reserved_ptr2;
        const void *reserved_ptr3;
        vuro_vli number;              /* 1-based Stream number */
        vuro_vli block_count;         /* Blocks in this Stream */
        vuro_vli compressed_offset;   /* offset of the Stream Header in the file */
        vuro_vli uncompressed_offset; /* offset of the Stream's data in the uncompressed file */
        vuro_vli compressed_size;     /* whole Stream, header to footer, padding excluded */
        vuro_vli uncompressed_size;
        vuro_vli padding; /* Stream Padding after this Stream */
        vuro_vli reserved_vli1;
        vuro_vli reserved_vli2;
        vuro_vli reserved_vli3;
        vuro_vli reserved_vli4;
    } stream;

    struct {
        vuro_vli number_in_file;
        vuro_vli compressed_file_offset; /* offset of the Block Header */
        vuro_vli uncompressed_file_offset;
        vuro_vli number_in_stream;
        vuro_vli compressed_stream_offset;
        vuro_vli uncompressed_stream_offset;
        vuro_vli uncompressed_size;
        vuro_vli unpadded_size;
        vuro_vli total_size; /* unpadded_size rounded up to a multiple of 4 */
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

/* Memory an Index of that many Streams and Blocks needs; UINT64_MAX when impossible (0 Streams,
 * more than UINT32_MAX Streams, too many Blocks). */
VURO_API uint64_t vuro_index_memusage(vuro_vli streams, vuro_vli blocks);
/* vuro_index_memusage for the Streams and Blocks of i. */
VURO_API uint64_t vuro_index_memused(const vuro_index *i);
/* A new Index holding one Stream without Blocks; null when memory runs out. */
VURO_API vuro_index *vuro_index_init(const vuro_allocator *allocator);
/* Frees the Index; nothing for null. */
VURO_API void vuro_index_end(vuro_index *i, const vuro_allocator *allocator);
/* Adds a Block to the last Stream. Returns VURO_OK; VURO_PROG_ERROR for a null Index, an
 * Unpadded Size outside 5 to VURO_UNPADDED_SIZE_MAX or an Uncompressed Size above VURO_VLI_MAX;
 * VURO_DATA_ERROR when the file or the Index would grow past the format's limits;
 * VURO_MEM_ERROR. On failure the Index is unchanged. */
VURO_API VURO_NODISCARD vuro_ret vuro_index_append(vuro_index *i, const vuro_allocator *allocator,
                                                   vuro_vli unpadded_size,
                                                   vuro_vli uncompressed_size);
/* Copies the Stream Flags of the last Stream into the Index (to know its check type and
 * compare its footer later). Returns VURO_OK; VURO_PROG_ERROR for null arguments; the errors of
 * vuro_stream_flags_compare for invalid flags. */
VURO_API VURO_NODISCARD vuro_ret vuro_index_stream_flags(vuro_index *i,
                                                         const vuro_stream_flags *stream_flags);
/* Bit mask of the check types used in the Index: bit n is set for check id n, taken from the
 * Streams whose flags were set. */
VURO_API VURO_PURE uint32_t vuro_index_checks(const vuro_index *i);
/* Sets the size of the Stream Padding after the last Stream. Returns VURO_OK; VURO_PROG_ERROR for
 * a null Index or a padding that is not a multiple of 4 or above VURO_VLI_MAX; VURO_DATA_ERROR
 * when the file would become too large. */
VURO_API VURO_NODISCARD vuro_ret vuro_index_stream_padding(vuro_index *i, vuro_vli stream_padding);
/* Number of Streams and of Blocks in all Streams. */
VURO_API VURO_PURE vuro_vli vuro_index_stream_count(const vuro_index *i);
VURO_API VURO_PURE vuro_vli vuro_index_block_count(const vuro_index *i);
/* Size of the Index field a single Stream holding all the Blocks would carry. */
VURO_API VURO_PURE vuro_vli vuro_index_size(const vuro_index *i);
/* Size of such a single Stream: header, Blocks, Index field and footer. */
VURO_API VURO_PURE vuro_vli vuro_index_stream_size(const vuro_index *i);
/* Sum of the Total Sizes of all Blocks. */
VURO_API VURO_PURE vuro_vli vuro_index_total_size(const vuro_index *i);
/* Size of the whole file the Index describes, all Streams and Stream Padding included;
 * VURO_VLI_UNKNOWN when above VURO_VLI_MAX. */
VURO_API VURO_PURE vuro_vli vuro_index_file_size(const vuro_index *i);
/* Sum of the uncompressed sizes of all Blocks. */
VURO_API VURO_PURE vuro_vli vuro_index_uncompressed_size(const vuro_index *i);
/* Sets up iter on i, before the first Stream. The Index must outlive the iterator's use. */
VURO_API void vuro_index_iter_init(vuro_index_iter *iter, const vuro_index *i);
/* Moves the iterator back before the first Stream. */
VURO_API void vuro_index_iter_rewind(vuro_index_iter *iter);
/* Moves to the next position of the given kind and fills the iterator's fields. Returns false on
 * success; true (iterator unchanged) when there is none or the mode is unknown. */
VURO_API VURO_NODISCARD bool vuro_index_iter_next(vuro_index_iter *iter, vuro_index_iter_mode mode);
/* Moves to the Block that holds the uncompressed offset target (never an empty Block). Returns
 * false on success; true (iterator unchanged) when target is not below the uncompressed size. */
VURO_API VURO_NODISCARD bool vuro_index_iter_locate(vuro_index_iter *iter, vuro_vli target);
/* Appends the Streams of src after those of dest; src is freed on success (and kept on
 * failure), dest stays valid, as do iterators on it. Returns VURO_OK; VURO_PROG_ERROR for null
 * arguments; VURO_DATA_ERROR when the result would be too large; VURO_MEM_ERROR. */
VURO_API VURO_NODISCARD vuro_ret vuro_index_cat(vuro_index *dest, vuro_index *src,
                                                const vuro_allocator *allocator);
/* A deep copy of i allocated through allocator; null when memory runs out. */
VURO_API VURO_NODISCARD vuro_index *vuro_index_dup(const vuro_index *i,
                                                   const vuro_allocator *allocator);

/* Streaming encoder of the Index field for i, which must stay unchanged while it runs. Accepts
 * VURO_RUN and VURO_FINISH. Returns VURO_OK; VURO_PROG_ERROR for null arguments;
 * VURO_MEM_ERROR. */
VURO_API VURO_NODISCARD vuro_ret vuro_index_encoder(vuro_stream *strm, const vuro_index *i);
/* Streaming decoder of an Index field. *i is set to null now and receives the decoded Index
 * when vuro_code returns VURO_STREAM_END (the caller then owns it). memlimit bounds the Index's
 * memory (0 is taken as 1; VURO_MEMLIMIT_ERROR from vuro_code can be recovered from with
 * vuro_memlimit_set). Accepts VURO_RUN and VURO_FINISH. Returns VURO_OK; VURO_PROG_ERROR for a
 * null i; VURO_MEM_ERROR. vuro_code reports a corrupt field as VURO_DATA_ERROR. */
VURO_API VURO_NODISCARD vuro_ret vuro_index_decoder(vuro_stream *strm, vuro_index **i,
                                                    uint64_t memlimit);
/* One-call Index field encoding at out + *out_pos. Returns VURO_OK with *out_pos advanced;
 * VURO_BUF_ERROR when fewer than vuro_index_size bytes are free; VURO_PROG_ERROR for invalid
 * arguments. */
VURO_API VURO_NODISCARD vuro_ret vuro_index_buffer_encode(const vuro_index *i, uint8_t *out,
                                                          size_t *out_pos, size_t out_size);
/* One-call Index field decoding at in + *in_pos into a new Index stored in *i. Returns VURO_OK
 * with *in_pos advanced; VURO_DATA_ERROR for a corrupt or truncated field; VURO_MEMLIMIT_ERROR
 * with the needed amount stored in *memlimit; VURO_PROG_ERROR for invalid arguments;
 * VURO_MEM_ERROR. On failure *i is null and *in_pos unchanged. */
VURO_API VURO_NODISCARD vuro_ret vuro_index_buffer_decode(vuro_index **i, uint64_t *memlimit,
                                                          const vuro_allocator *allocator,
                                                          const uint8_t *in, size_t *in_pos,
                                                          size_t in_size);

/* Verifier that checks an Index field against the Blocks a decoder has seen, without building
 * an Index: append every Block, then feed it the Index field. */
typedef struct vuro_index_hash_s vuro_index_hash;

/* Resets index_hash for a new Stream, or allocates a new verifier when it is null. Returns the
 * verifier; null when allocation fails. */
VURO_API VURO_NODISCARD vuro_index_hash *vuro_index_hash_init(vuro_index_hash *index_hash,
                                                              const vuro_allocator *allocator);
/* Frees the verifier; nothing for null. */
VURO_API void vuro_index_hash_end(vuro_index_hash *index_hash, const vuro_allocator *allocator);
/* Records one Block seen by the decoder. Returns VURO_OK; VURO_PROG_ERROR for invalid sizes or
 * once the Index field has started; VURO_DATA_ERROR when the sums grow past the format's
 * limits. */
VURO_API VURO_NODISCARD vuro_ret vuro_index_hash_append(vuro_index_hash *index_hash,
                                                        vuro_vli unpadded_size,
                                                        vuro_vli uncompressed_size);
/* Reads the Index field at in + *in_pos, advancing *in_pos. Returns VURO_OK when more input is
 * needed; VURO_STREAM_END when the field is complete and matches the recorded Blocks;
 * VURO_DATA_ERROR when it is corrupt or does not match; VURO_BUF_ERROR when given no input. */
VURO_API VURO_NODISCARD vuro_ret vuro_index_hash_decode(vuro_index_hash *index_hash,
                                                        const uint8_t *in, size_t *in_pos,
                                                        size_t in_size);
/* Size in bytes the Index field must have for the Blocks recorded so far. */
VURO_API VURO_PURE vuro_vli vuro_index_hash_size(const vuro_index_hash *index_hash);

/* ===================================================================================== */
/* .xz Stream decoder, Stream encoder and Stream buffer functions                        */
/* ===================================================================================== */

/* Decoder flags, taken by every decoder that reads .xz; any other bit gives
 * VURO_OPTIONS_ERROR. */
/* Return VURO_NO_CHECK once after a Stream Header whose check is VURO_CHECK_NONE. */
#define VURO_TELL_NO_CHECK UINT32_C(0x01)
/* Return VURO_UNSUPPORTED_CHECK once after a Stream Header whose check this library cannot
 * verify (without it such Streams are decoded without verifying the check). */
#define VURO_TELL_UNSUPPORTED_CHECK UINT32_C(0x02)
/* Return VURO_GET_CHECK once after every Stream Header; vuro_get_check then tells the check. */
#define VURO_TELL_ANY_CHECK UINT32_C(0x04)
/* Decode concatenated Streams and Stream Padding until the input ends; only VURO_FINISH then
 * ends decoding (with VURO_RUN the decoder waits for more input). Without it the decoder stops
 * with VURO_STREAM_END after the first Stream and leaves what follows unread. */
#define VURO_CONCATENATED UINT32_C(0x08)
/* Do not verify the Blocks' checks (they are still read), to recover what damaged data still
 * holds. */
#define VURO_IGNORE_CHECK UINT32_C(0x10)
/* Report errors as early as possible. It matters only to threaded decoding
 * (vuro_stream_decoder_mt); the other decoders accept it and ignore it. */
#define VURO_FAIL_FAST UINT32_C(0x20)
/* Random access only (vuro_seekable_decoder): decode every Block the range touches to the
 * Block's end, so that its check is verified, while writing only the range. Other .xz decoders
 * refuse it with VURO_OPTIONS_ERROR. */
#define VURO_VERIFY_BLOCKS UINT32_C(0x40)

/* Initialises the handle as an .xz decoder with a memory limit (UINT64_MAX for none, 0 is taken
 * as 1) and decoder flags. Accepts VURO_RUN and VURO_FINISH. Returns VURO_OK; VURO_OPTIONS_ERROR
 * for unknown flags; VURO_PROG_ERROR for a null handle; VURO_MEM_ERROR. vuro_code then returns
 * VURO_FORMAT_ERROR for data that is not .xz, VURO_DATA_ERROR for corrupt data,
 * VURO_OPTIONS_ERROR for unsupported features and VURO_MEMLIMIT_ERROR for a Block that needs
 * more memory than the limit. */
VURO_API VURO_NODISCARD vuro_ret vuro_stream_decoder(vuro_stream *strm, uint64_t memlimit,
                                                     uint32_t flags);
/* One-call decoding of whole .xz data at in + *in_pos. Returns VURO_OK with both positions
 * advanced (without VURO_CONCATENATED, *in_pos stops after the first Stream);
 * VURO_DATA_ERROR for corrupt or truncated input; VURO_BUF_ERROR when the output is too small;
 * VURO_MEMLIMIT_ERROR with the memory needed stored in *memlimit; VURO_PROG_ERROR for invalid
 * arguments or VURO_TELL_ANY_CHECK; the other codes of vuro_code, including VURO_NO_CHECK and
 * VURO_UNSUPPORTED_CHECK when their flags are given and such a Stream is met. On failure both
 * positions are unchanged. */
VURO_API VURO_NODISCARD vuro_ret vuro_stream_buffer_decode(uint64_t *memlimit, uint32_t flags,
                                                           const vuro_allocator *allocator,
                                                           const uint8_t *in, size_t *in_pos,
                                                           size_t in_size, uint8_t *out,
                                                           size_t *out_pos, size_t out_size);

/* Initialises the handle as an .xz encoder of the filter chain (copied; see preset_dict) with
 * the given check. Accepts all five actions: VURO_FULL_FLUSH and VURO_FULL_BARRIER end the
 * current Block. Returns VURO_OK; VURO_PROG_ERROR for a null chain or a check id above 15;
 * VURO_UNSUPPORTED_CHECK for a check this library cannot compute; VURO_OPTIONS_ERROR for an
 * invalid chain or options; VURO_MEM_ERROR. On failure the handle is ended. */
VURO_API VURO_NODISCARD vuro_ret vuro_stream_encoder(vuro_stream *strm, const vuro_filter *filters,
                                                     vuro_check check);
/* Largest output of vuro_stream_buffer_encode for in_size bytes; 0 when too large. */
VURO_API size_t vuro_stream_buffer_bound(size_t uncompressed_size);
/* One-call .xz encoding of in_size bytes into a Stream of at most one Block, at out + *out_pos.
 * Returns VURO_OK with *out_pos advanced; VURO_BUF_ERROR when the output is too small
 * (vuro_stream_buffer_bound always suffices); VURO_PROG_ERROR for invalid arguments or a check
 * id above 15; VURO_UNSUPPORTED_CHECK; VURO_OPTIONS_ERROR; VURO_MEM_ERROR. On failure *out_pos
 * is unchanged. */
VURO_API VURO_NODISCARD vuro_ret vuro_stream_buffer_encode(
    const vuro_filter *filters, vuro_check check, const vuro_allocator *allocator,
    const uint8_t *in, size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size);

/* ===================================================================================== */
/* .xz file information                                                                  */
/* ===================================================================================== */

/* Installs a decoder that reads the combined Index of a whole .xz file of file_size bytes:
 * every Stream with its Stream Flags and Stream Padding, and every Block's sizes, without
 * decoding any Block. The file is read backwards from its end, so the caller serves input by
 * position:
 *   - start with input from file offset 0 and call vuro_code with VURO_RUN (or VURO_FINISH);
 *   - VURO_SEEK_NEEDED: the decoder wants input from file offset strm->seek_pos on. Discard
 *     the current input, give bytes from that offset and call again;
 *   - VURO_OK: more input is needed from where the last input ended;
 *   - VURO_STREAM_END: *dest_index holds the Index of the whole file; the caller owns it and
 *     frees it with vuro_index_end. *dest_index is written only then.
 * When the whole file is given in the first call, every seek happens inside that buffer and
 * VURO_SEEK_NEEDED is never returned. Otherwise a few seeks per Stream are asked for.
 *
 * memlimit bounds the memory of the Indexes (0 is taken as 1). When it is too small the decoder
 * returns VURO_MEMLIMIT_ERROR; vuro_memusage tells the need, and after vuro_memlimit_set the
 * same call can be repeated. Errors: VURO_PROG_ERROR for a null dest_index; from vuro_code,
 * VURO_FORMAT_ERROR when the file does not start with a Stream Header (or is under 12 bytes),
 * VURO_OPTIONS_ERROR for Stream Flags of a later format version, VURO_DATA_ERROR for every
 * structural fault found later (a size that is not a multiple of four, Stream Padding that is
 * not, a damaged footer, header or Index field, sizes pointing outside the file, header and
 * footer flags that differ), VURO_MEM_ERROR. The handle accepts VURO_RUN and VURO_FINISH. */
VURO_API VURO_NODISCARD vuro_ret vuro_file_info_decoder(vuro_stream *strm, vuro_index **dest_index,
                                                        uint64_t memlimit, uint64_t file_size);

/* ===================================================================================== */
/* .xz random access                                                                     */
/* ===================================================================================== */

/* Installs a decoder that writes only the uncompressed bytes [offset, offset + length) of a .xz
 * file, decoding just the Blocks that hold them. index is the file's combined Index, as read by
 * vuro_file_info_decoder; it must stay valid and unchanged while the handle is used. length
 * UINT64_MAX (or any length running past the end of the data) means up to the end.
 *
 * Like vuro_file_info_decoder it does no I/O: the first vuro_code call returns VURO_SEEK_NEEDED
 * with the file offset of the Block Header of the Block holding offset in strm->seek_pos; the
 * caller then serves the file from there on, and is asked again with VURO_SEEK_NEEDED whenever
 * the next Block is elsewhere (another Stream). The decoder decodes that Block from its start,
 * drops the bytes before offset, and writes the range across Block and Stream boundaries;
 * VURO_STREAM_END once all of it is written. An empty range gives VURO_STREAM_END at once.
 *
 * Every Block decoded to its end has its check verified (unless flags has VURO_IGNORE_CHECK).
 * By default a range that ends inside a Block stops there, so the check of that last Block is
 * NOT verified: its bytes come from data whose Block Header and sizes agree with the Index, but
 * damage in them cannot be detected. This is the cheaper, unverified mode. With
 * VURO_VERIFY_BLOCKS the decoder goes on to the end of that Block (dropping what follows the
 * range) and returns VURO_STREAM_END only after its check is verified; a damaged Block then
 * gives VURO_DATA_ERROR, after the range's bytes may already have been written. A range then
 * costs at most one Block more to decode. flags are the Stream decoder's and
 * VURO_VERIFY_BLOCKS: the VURO_TELL_* results come once for each Stream the range enters;
 * VURO_CONCATENATED and VURO_FAIL_FAST change nothing. memlimit bounds a Block's filter
 * chain as in vuro_stream_decoder: VURO_MEMLIMIT_ERROR, and after vuro_memlimit_set the same
 * call can be repeated.
 *
 * Returns VURO_PROG_ERROR for a null index, an index with a Stream whose flags are not set, or
 * offset above the uncompressed size; VURO_OPTIONS_ERROR for unknown flags; VURO_MEM_ERROR.
 * vuro_code gives VURO_DATA_ERROR for a damaged Block in the range or a Block Header that
 * disagrees with the Index, and the Block decoder's other errors. The handle accepts VURO_RUN
 * and VURO_FINISH.
 *
 * Intended use, the Index once and then any number of ranges:
 *
 *     vuro_index *index = NULL;
 *     vuro_file_info_decoder(&strm, &index, UINT64_MAX, file_size);
 *     ... vuro_code until VURO_STREAM_END, serving VURO_SEEK_NEEDED with pread ...
 *     vuro_seekable_decoder(&strm, index, offset, length, UINT64_MAX, 0);
 *     ... vuro_code until VURO_STREAM_END, the same way, collecting the output ...
 *     vuro_end(&strm);
 *     vuro_index_end(index, NULL);
 */
VURO_API VURO_NODISCARD vuro_ret vuro_seekable_decoder(vuro_stream *strm, const vuro_index *index,
                                                       uint64_t offset, uint64_t length,
                                                       uint64_t memlimit, uint32_t flags);

/* ===================================================================================== */
/* Other formats: legacy .lzma, lzip, automatic detection, MicroLZMA                     */
/* ===================================================================================== */

/* Compresses to the legacy .lzma format: a 13-byte header (the lc/lp/pb byte, the dictionary
 * size, the uncompressed size written as unknown) and raw LZMA1 data closed by an end-of-payload
 * marker. The header's dictionary size is options->dict_size rounded up to 2^n or 3 * 2^(n-1),
 * so that strict decoders accept it. Actions: VURO_RUN and VURO_FINISH.
 * Returns VURO_OK; VURO_OPTIONS_ERROR for invalid options (lc/lp/pb out of range, dict_size
 * below VURO_DICT_SIZE_MIN, or what the LZMA1 encoder refuses); VURO_PROG_ERROR for a null
 * options pointer; VURO_MEM_ERROR. On failure the handle is ended. */
VURO_API VURO_NODISCARD vuro_ret vuro_alone_encoder(vuro_stream *strm,
                                                    const vuro_options_lzma *options);

/* Decodes one .lzma file. A known uncompressed size ends the data there (an end marker right
 * after it is accepted too); an unknown size needs the end marker. Bytes after the end are left
 * unread. memlimit caps the memory the header may ask for (0 counts as 1); past it vuro_code
 * returns VURO_MEMLIMIT_ERROR and goes on after vuro_memlimit_set raised the limit (the
 * need is vuro_memusage). The format has no check: damage is found only where the LZMA data
 * becomes impossible. Actions: VURO_RUN and VURO_FINISH. Returns VURO_OK, VURO_MEM_ERROR, or
 * VURO_PROG_ERROR for a null strm. vuro_code errors: VURO_FORMAT_ERROR for an invalid properties
 * byte, VURO_DATA_ERROR for damaged data. */
VURO_API VURO_NODISCARD vuro_ret vuro_alone_decoder(vuro_stream *strm, uint64_t memlimit);

/* Decodes the lzip format: members of version 0 or 1, each verified against its trailer
 * (CRC32 of the data, data size, and for version 1 the member size). Flags: with
 * VURO_CONCATENATED all members are decoded and the data may end after any member, but not
 * inside the magic of a next one ("L", "LZ" or "LZI" at the end of the input is a member cut
 * short: VURO_DATA_ERROR with VURO_FINISH); whatever follows the last member and does not
 * start like a member header is left unread from the first byte that differs from the magic
 * (VURO_FINISH then ends with VURO_STREAM_END). Without it decoding stops after the first
 * member.
 * VURO_TELL_ANY_CHECK gives VURO_GET_CHECK at each member's start (the check is always
 * VURO_CHECK_CRC32); VURO_IGNORE_CHECK skips the CRC32 comparison but not the sizes. The other
 * decoder flags are accepted and have no effect. memlimit works as for vuro_alone_decoder.
 * Returns VURO_OPTIONS_ERROR for unknown flags, VURO_MEM_ERROR, otherwise VURO_OK.
 * vuro_code errors: VURO_FORMAT_ERROR when the
 * first member's magic is wrong, VURO_OPTIONS_ERROR for a member version above 1,
 * VURO_DATA_ERROR for an invalid dictionary byte, a trailer mismatch, a cut magic or damaged
 * data. */
VURO_API VURO_NODISCARD vuro_ret vuro_lzip_decoder(vuro_stream *strm, uint64_t memlimit,
                                                   uint32_t flags);

/* Decodes .xz, lzip or .lzma, chosen by the first input byte: 0xFD is .xz, 'L' is lzip, and
 * anything else is read as .lzma by a strict decoder that refuses unusual headers (dictionary
 * sizes other than 2^n or 3 * 2^(n-1), sizes of 256 GiB or more) with VURO_FORMAT_ERROR, which
 * is how data in none of the formats is usually reported. flags are the decoder flags
 * (VURO_TELL_*, VURO_CONCATENATED, VURO_IGNORE_CHECK, VURO_FAIL_FAST); for .lzma, which has
 * no check, VURO_TELL_NO_CHECK or else VURO_TELL_ANY_CHECK gives one VURO_NO_CHECK or
 * VURO_GET_CHECK notice before decoding. With VURO_CONCATENATED any input left after the end of
 * the file is VURO_DATA_ERROR, and the end is reported only with VURO_FINISH. vuro_get_check,
 * vuro_get_progress, vuro_memusage and the memory limit functions reach the chosen decoder
 * (vuro_get_check is VURO_CHECK_NONE before the first byte and for .lzma).
 * Returns VURO_OPTIONS_ERROR for unknown flags, VURO_MEM_ERROR, otherwise VURO_OK. */
VURO_API VURO_NODISCARD vuro_ret vuro_auto_decoder(vuro_stream *strm, uint64_t memlimit,
                                                   uint32_t flags);

/* Containers that vuro_container_probe tells apart. */
typedef enum VURO_ENUM_BASE {
    VURO_CONTAINER_UNKNOWN = 0,
    VURO_CONTAINER_XZ = 1,
    VURO_CONTAINER_LZMA = 2,
    VURO_CONTAINER_LZIP = 3
} vuro_container;

/* Bytes vuro_container_probe needs to see to recognise every container (a whole .lzma header);
 * fewer suffice at the end of the data. */
#define VURO_CONTAINER_PROBE_BYTES 13

/* The container of compressed data that starts with the size bytes at head: .xz and lzip by their
 * magic bytes (6 and 4 bytes), .lzma, which has none, when the first 13 bytes are a header a
 * .lzma encoder writes (a valid lc/lp/pb byte, a dictionary size of 2^n or 3 * 2^(n-1) or
 * all bits set, an uncompressed size below 256 GiB or unknown), as vuro_auto_decoder judges it.
 * VURO_CONTAINER_UNKNOWN for anything else, for too few bytes, and for a null head. */
VURO_API VURO_PURE vuro_container vuro_container_probe(const uint8_t *head, size_t size);

/* MicroLZMA encoder: compresses, in a single vuro_code call with VURO_FINISH, as much of the
 * input as fits into the output buffer (avail_out, at least 6 bytes) as raw LZMA1 data without
 * end marker whose first byte is the negated lc/lp/pb byte. On VURO_STREAM_END, total_out is
 * the compressed size and total_in the number of input bytes encoded (possibly fewer than were
 * offered); the caller keeps both sizes and the dictionary size for decoding. vuro_code returns
 * VURO_PROG_ERROR for an output buffer below 6 bytes or when the data does not end within the
 * call. Returns VURO_OPTIONS_ERROR for invalid options, VURO_PROG_ERROR for null options,
 * VURO_MEM_ERROR, otherwise VURO_OK. */
VURO_API VURO_NODISCARD vuro_ret vuro_microlzma_encoder(vuro_stream *strm,
                                                        const vuro_options_lzma *options);

/* MicroLZMA decoder. comp_size is the exact compressed size; at most that much input is read.
 * With uncomp_size_is_exact the data must end at uncomp_size bytes and use up comp_size
 * (else VURO_DATA_ERROR). Without it, uncomp_size is how many bytes are wanted, at most the real
 * size: decoding stops with VURO_STREAM_END once that many are out. dict_size is the dictionary
 * size the encoder used. Actions: VURO_RUN and VURO_FINISH. No memory limit applies.
 * Returns VURO_OPTIONS_ERROR for an uncomp_size above VURO_VLI_MAX, VURO_MEM_ERROR, otherwise
 * VURO_OK. vuro_code errors: VURO_OPTIONS_ERROR for an invalid first byte, VURO_DATA_ERROR. */
VURO_API VURO_NODISCARD vuro_ret vuro_microlzma_decoder(vuro_stream *strm, uint64_t comp_size,
                                                        uint64_t uncomp_size,
                                                        bool uncomp_size_is_exact,
                                                        uint32_t dict_size);

/* ===================================================================================== */
/* Threaded .xz coders                                                                   */
/* ===================================================================================== */

/* Largest thread count the threaded coders accept. */
#define VURO_THREADS_MAX 16384

/* Encoder flag of vuro_mt: every Block is encoded on its worker thread alone. Without it, a
 * Block runs its match finder on a second thread whenever one of the thread count is unused
 * (fewer Blocks in flight than threads, from the Block's start or from when another Block
 * ends) and gives it back when a new Block needs it, so that no more than `threads` threads
 * run at once; the output is the same either way. */
#define VURO_MT_NO_FINDER_THREAD UINT32_C(0x01)

/* Options of the threaded .xz encoder and decoder. Zero every field first (reserved fields
 * included), then set those that apply; VURO_MT_INIT below does both in one line.
 *
 * A record that is all zeros is not the usual choice: for the encoder it means preset 0 and no
 * integrity check (VURO_CHECK_NONE), for the decoder memory limits of 1 byte (0 counts as 1),
 * and it has no threads, which both refuse. Start from VURO_MT_INIT to get preset 6
 * (VURO_PRESET_DEFAULT), VURO_CHECK_CRC64, one thread and no memory limits, and change what
 * differs. */
typedef struct {
    /* Encoder: 0 or VURO_MT_NO_FINDER_THREAD. Decoder: the decoder flags (VURO_TELL_NO_CHECK
     * and the others). */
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

/* Initialiser of a vuro_mt with the usual settings, for C99 and C++ alike:
 *     vuro_mt mt = VURO_MT_INIT;
 *     mt.threads = 4;
 * gives preset 6, VURO_CHECK_CRC64, a block size picked from the filters, no timeout, no
 * decoder flags, memlimit_threading and memlimit_stop UINT64_MAX (no limit), one thread, and
 * every reserved field zero. */
#define VURO_MT_INIT                                                                               \
    {                                                                                              \
        0, 1, 0, 0, VURO_PRESET_DEFAULT, NULL, VURO_CHECK_CRC64, 0, 0, 0, 0, 0, 0, 0, UINT64_MAX,  \
            UINT64_MAX, 0, 0, NULL, NULL, NULL, NULL                                               \
    }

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
 * handle is re-initialised with the same thread count. A caller's allocator is
 * used from the worker threads too, so it must be thread-safe.
 *
 * Returns VURO_OK; VURO_PROG_ERROR for null options or a check id above 15;
 * VURO_OPTIONS_ERROR for non-zero flags, a thread count of 0 or above VURO_THREADS_MAX, an
 * unsupported preset or filter chain, or a block size of 2^50 or more;
 * VURO_UNSUPPORTED_CHECK for a check this library cannot compute; VURO_MEM_ERROR. */
VURO_API VURO_NODISCARD vuro_ret vuro_stream_encoder_mt(vuro_stream *strm, const vuro_mt *options);

/* Estimate of the memory the threaded encoder uses with these options at most: per thread an
 * input buffer of one Block, the filter chain's memory and two output buffers of the largest
 * Block size (and, where a Block may run its match finder on a second thread, the 1 MiB ring of
 * matches it hands over), plus fixed allowances. UINT64_MAX when the options are invalid or the
 * sum does not fit. */
VURO_API uint64_t vuro_stream_encoder_mt_memusage(const vuro_mt *options);

/* Threaded .xz decoder: installs on strm a decoder that gives each Block whose Block Header
 * states both its Compressed Size and its Uncompressed Size (as the threaded encoder writes
 * them) to a worker thread, up to options->threads at once, and delivers the output in order.
 * Other Blocks, Blocks whose buffers and filters would take memlimit_threading past its
 * value, and Blocks whose buffers cannot be allocated, are decoded on the caller's thread once
 * the threaded output before them is out; the output is the same either way, only slower. A
 * Block's window is never larger than the Block. Worker threads are created as Blocks need
 * them and kept when the handle is re-initialised with the same thread count.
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

/* file_size value for input that cannot seek (a pipe): the decoders below then never return
 * VURO_SEEK_NEEDED and decode as their single-pass counterparts do. */
#define VURO_FILE_SIZE_UNKNOWN UINT64_MAX

/* Threaded decoder of a whole seekable .xz file of file_size bytes. With VURO_CONCATENATED in
 * options->flags it reads the file's Index first (as vuro_file_info_decoder does) and then
 * decodes the Blocks on worker threads using the Index's sizes, whether or not the Block
 * Headers state them, across all Streams and Stream Padding; every Block Header must agree with
 * its Index Record. Like vuro_file_info_decoder it does no I/O: start with input from file
 * offset 0; VURO_SEEK_NEEDED asks for input from file offset strm->seek_pos on (discard the
 * current input, give bytes from that offset and call again); when the whole file is in the
 * first input buffer, VURO_SEEK_NEEDED is never returned. VURO_STREAM_END comes once the whole
 * file is decoded, with all input marked as used.
 *
 * The output and the results are those of vuro_stream_decoder_mt on the same file: when the
 * Index cannot be read (not .xz, trailing data, damage), when flags lack VURO_CONCATENATED, or
 * when file_size is VURO_FILE_SIZE_UNKNOWN, the file is decoded by that decoder from offset 0
 * (after one VURO_SEEK_NEEDED to offset 0 if the input has moved on); when a Block fails, the
 * output before it is delivered and that decoder takes over at the start of its Stream, so
 * that the caller sees the same error after the same output. The VURO_TELL_* notices come as
 * each Stream is reached (a notice may be repeated after such a take-over).
 *
 * options as for vuro_stream_decoder_mt: threads, timeout, flags, memlimit_threading (a Block
 * whose buffers and filters do not fit beside the Blocks in flight waits; one that does not fit
 * alone is decoded on the caller's thread) and memlimit_stop (VURO_MEMLIMIT_ERROR once the output
 * before the Block has been delivered; vuro_memlimit_set lets decoding continue). The caller's
 * allocator is used from the worker threads too and must be thread-safe.
 * Returns VURO_OK; VURO_PROG_ERROR for null options; VURO_OPTIONS_ERROR for threads 0 or above
 * VURO_THREADS_MAX or unknown flags; VURO_MEM_ERROR. The handle takes VURO_RUN and VURO_FINISH. */
VURO_API VURO_NODISCARD vuro_ret vuro_file_decoder_mt(vuro_stream *strm, const vuro_mt *options,
                                                      uint64_t file_size);

/* Threaded lzip decoder. With VURO_CONCATENATED and a known file_size it finds the members from
 * the file's end backwards (the trailer of a version-1 member states the member's size) and
 * decodes them on worker threads, delivering the output in order; seeking works as for
 * vuro_file_decoder_mt. Output and results are those of vuro_lzip_decoder on the same data:
 * input that cannot seek (file_size VURO_FILE_SIZE_UNKNOWN), a file without VURO_CONCATENATED,
 * with version-0 members or with trailing data is decoded by it from offset 0, and when a member
 * fails, the output before it is delivered and it takes over from that member's start.
 * VURO_TELL_ANY_CHECK gives VURO_GET_CHECK as each member is reached. options, limits and
 * returns as for vuro_file_decoder_mt (memlimit_stop bounds a member's dictionary as memlimit
 * does for vuro_lzip_decoder). */
VURO_API VURO_NODISCARD vuro_ret vuro_lzip_decoder_mt(vuro_stream *strm, const vuro_mt *options,
                                                      uint64_t file_size);

/* Threaded form of vuro_auto_decoder: the first byte chooses the format as there; .xz goes to
 * vuro_file_decoder_mt (vuro_stream_decoder_mt for input that cannot seek), lzip to
 * vuro_lzip_decoder_mt, and .lzma to the single-threaded .lzma decoder. With VURO_CONCATENATED
 * any input left after a file decoded in a single pass is VURO_DATA_ERROR, as in
 * vuro_auto_decoder; a file decoded in parallel ends at file_size. Arguments, seeking and
 * returns as for vuro_file_decoder_mt. */
VURO_API VURO_NODISCARD vuro_ret vuro_auto_decoder_mt(vuro_stream *strm, const vuro_mt *options,
                                                      uint64_t file_size);

#ifdef __cplusplus
}
#endif

#endif /* VURO_H */
