/* Enumeration fields and arguments given any 32-bit value from C: the library must refuse the
 * values it does not know with the documented error, and do so without undefined behaviour (the
 * sanitizer build stops at the first such report). Values are stored with memcpy, as a C caller
 * that reads them from a file or a user would. */
#include <vuro.h>

#include <stdio.h>
#include <string.h>

/* Every public enumeration is 32 bits wide. */
typedef char enumerations_are_32_bits[sizeof(vuro_mode) == 4 && sizeof(vuro_match_finder) == 4 &&
                                              sizeof(vuro_delta_type) == 4 &&
                                              sizeof(vuro_action) == 4 && sizeof(vuro_ret) == 4 &&
                                              sizeof(vuro_index_iter_mode) == 4 &&
                                              sizeof(vuro_check) == 4
                                          ? 1
                                          : -1];

/* Failed expectations add up here instead of stopping the run, so one run reports every bad value;
   main turns the total into the exit status. */
static int failures = 0;

/* The cast to unsigned long matches %lX whatever type uint32_t is on the platform. */
static void expect(int ok, const char *what, uint32_t value) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s with 0x%lX\n", what, (unsigned long)value);
        ++failures;
    }
}

/* Copies four raw bytes, so field must point to an object of at least that size; the array typedef
   above stops the build if an enumeration has another width. Taking void * lets one helper serve
   every enumeration type. */
static void store(void *field, uint32_t value) {
    memcpy(field, &value, sizeof(value));
}

/* Each of these five tables ends with 0xFFFFFFFF, which reads as -1 in a signed 32-bit type and
   would slip past a test that only compares with an upper limit. */
static const uint32_t bad_modes[] = {0, 3, 9, 0x80000000U, 0xFFFFFFFFU};
static const uint32_t bad_match_finders[] = {0, 1, 0x05, 0x11, 0x15, 0xFF, 0x114, 0xFFFFFFFFU};
static const uint32_t bad_delta_types[] = {1, 2, 0xFFFFFFFFU};
static const uint32_t bad_actions[] = {5, 101, 0x80000000U, 0xFFFFFFFFU};
static const uint32_t bad_iter_modes[] = {4, 0xFFFFFFFFU};
/* Works on true arrays only; given a pointer it would divide the pointer's size instead. */
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* An encoder with these LZMA options is refused by every path that builds one. */
static void expect_lzma_refused(const vuro_options_lzma *opt, const char *what, uint32_t value) {
    const vuro_vli ids[] = {VURO_FILTER_LZMA1, VURO_FILTER_LZMA2};
    uint8_t out[256];
    size_t i;
    for (i = 0; i < COUNT(ids); ++i) {
        vuro_stream strm = VURO_STREAM_INIT;
        vuro_filter filters[2];
        size_t out_pos = 0;
        filters[0].id = ids[i];
        /* The cast only drops const to fit the options field. */
        filters[0].options = (void *)opt;
        filters[1].id = VURO_VLI_UNKNOWN;
        filters[1].options = NULL;
        /* Besides the error code, a refused setup must leave no internal state behind, which is
           why the same handle can be tried again below. */
        expect(vuro_raw_encoder(&strm, filters) == VURO_OPTIONS_ERROR && strm.internal == NULL,
               what, value);
        /* UINT64_MAX is how the memory estimate reports a chain it refuses. */
        expect(vuro_raw_encoder_memusage(filters) == UINT64_MAX, what, value);
        /* An LZMA1 chain cannot go into a Block Header, so the .xz encoders would return
           VURO_OPTIONS_ERROR for it even with good options, and the result would say nothing about
           the bad value. */
        if (ids[i] == VURO_FILTER_LZMA2) {
            expect(vuro_stream_encoder(&strm, filters, VURO_CHECK_CRC32) == VURO_OPTIONS_ERROR,
                   what, value);
            expect(vuro_stream_buffer_encode(filters, VURO_CHECK_CRC32, NULL, (const uint8_t *)"x",
                                             1, out, &out_pos, sizeof(out)) == VURO_OPTIONS_ERROR,
                   what, value);
        }
        vuro_end(&strm);
    }
}

static void lzma_options(void) {
    vuro_options_lzma opt;
    size_t i;
    for (i = 0; i < COUNT(bad_modes); ++i) {
        vuro_mode mode;
        store(&mode, bad_modes[i]);
        expect(!vuro_mode_is_supported(mode), "vuro_mode_is_supported", bad_modes[i]);
        /* Reloading the preset each round leaves the mode as the one bad field, so a refusal can
           only be due to it. */
        if (vuro_lzma_preset(&opt, 1)) return;
        store(&opt.mode, bad_modes[i]);
        expect_lzma_refused(&opt, "LZMA encoder with a bad mode", bad_modes[i]);
    }
    for (i = 0; i < COUNT(bad_match_finders); ++i) {
        vuro_match_finder mf;
        store(&mf, bad_match_finders[i]);
        expect(!vuro_mf_is_supported(mf), "vuro_mf_is_supported", bad_match_finders[i]);
        if (vuro_lzma_preset(&opt, 6)) return;
        store(&opt.mf, bad_match_finders[i]);
        expect_lzma_refused(&opt, "LZMA encoder with a bad match finder", bad_match_finders[i]);
    }
}

static void delta_options(void) {
    vuro_options_lzma lzma;
    vuro_options_delta delta;
    vuro_filter filters[3];
    size_t i;
    if (vuro_lzma_preset(&lzma, 1)) return;
    /* LZMA2 with preset options ends the chain properly, leaving Delta as the only cause of an
       error. The entries point at the local records, so each round's change to delta is seen
       without rebuilding the array. */
    filters[0].id = VURO_FILTER_DELTA;
    filters[0].options = &delta;
    filters[1].id = VURO_FILTER_LZMA2;
    filters[1].options = &lzma;
    filters[2].id = VURO_VLI_UNKNOWN;
    filters[2].options = NULL;
    for (i = 0; i < COUNT(bad_delta_types); ++i) {
        vuro_stream strm = VURO_STREAM_INIT;
        memset(&delta, 0, sizeof(delta));
        delta.dist = 1;
        store(&delta.type, bad_delta_types[i]);
        expect(vuro_raw_encoder(&strm, filters) == VURO_OPTIONS_ERROR, "Delta encoder",
               bad_delta_types[i]);
        expect(vuro_raw_decoder(&strm, filters) == VURO_OPTIONS_ERROR, "Delta decoder",
               bad_delta_types[i]);
        expect(vuro_raw_encoder_memusage(filters) == UINT64_MAX, "Delta encoder memory usage",
               bad_delta_types[i]);
        expect(strm.internal == NULL, "Delta coders end the handle", bad_delta_types[i]);
    }
}

/* An unknown action is a caller error that leaves the handle as it was. */
static void actions(void) {
    vuro_stream strm = VURO_STREAM_INIT;
    uint8_t out[64];
    size_t i;
    if (vuro_easy_encoder(&strm, 0, VURO_CHECK_NONE) != VURO_OK) {
        expect(0, "vuro_easy_encoder", 0);
        return;
    }
    /* No input is set, so finishing yields an empty Stream: 12 bytes of header, 8 of Index and 12
       of footer make 32, which fits in the 64 bytes of out. */
    strm.next_out = out;
    strm.avail_out = sizeof(out);
    for (i = 0; i < COUNT(bad_actions); ++i) {
        vuro_action action;
        store(&action, bad_actions[i]);
        expect(vuro_code(&strm, action) == VURO_PROG_ERROR, "vuro_code", bad_actions[i]);
    }
    /* total_out is tested before the && reaches the finishing call, so it shows that the refused
       actions wrote nothing. */
    expect(strm.total_out == 0 && vuro_code(&strm, VURO_FINISH) == VURO_STREAM_END,
           "the handle finishes after refused actions", 0);
    vuro_end(&strm);
}

static void index_iterator(void) {
    vuro_index *index = vuro_index_init(NULL);
    vuro_index_iter iter;
    size_t i;
    if (index == NULL || vuro_index_append(index, NULL, 16, 1) != VURO_OK) {
        expect(0, "building an Index", 0);
        vuro_index_end(index, NULL);
        return;
    }
    vuro_index_iter_init(&iter, index);
    for (i = 0; i < COUNT(bad_iter_modes); ++i) {
        vuro_index_iter_mode mode;
        store(&mode, bad_iter_modes[i]);
        /* The iterator returns true when it has no entry to give, so true is the expected refusal
           even though the Index holds one Block. */
        expect(vuro_index_iter_next(&iter, mode), "vuro_index_iter_next fails", bad_iter_modes[i]);
    }
    /* The refused calls did not move the iterator. */
    expect(!vuro_index_iter_next(&iter, VURO_INDEX_ITER_BLOCK) && iter.block.number_in_file == 1,
           "the iterator still starts at the first Block", 0);
    vuro_index_end(index, NULL);
}

/* Check ids: 0 to 15 are valid in the format (supported or not), anything above is a caller
 * error. */
static void checks(void) {
    /* Ids 2 and 15 have a size fixed by the format, 4 and 64 bytes, although the library cannot
       compute them; from 16 on there is no size and the error becomes VURO_PROG_ERROR. */
    static const struct {
        uint32_t value;
        uint32_t size;
        vuro_ret encode;
    } cases[] = {{2, 4, VURO_UNSUPPORTED_CHECK},
                 {15, 64, VURO_UNSUPPORTED_CHECK},
                 {16, UINT32_MAX, VURO_PROG_ERROR},
                 {0xFFFFFFFFU, UINT32_MAX, VURO_PROG_ERROR}};
    uint8_t out[256];
    size_t i;
    for (i = 0; i < COUNT(cases); ++i) {
        vuro_check check;
        size_t out_pos = 0;
        store(&check, cases[i].value);
        expect(!vuro_check_is_supported(check), "vuro_check_is_supported", cases[i].value);
        expect(vuro_check_size(check) == cases[i].size, "vuro_check_size", cases[i].value);
        expect(vuro_easy_buffer_encode(0, check, NULL, (const uint8_t *)"x", 1, out, &out_pos,
                                       sizeof(out)) == cases[i].encode,
               "vuro_easy_buffer_encode", cases[i].value);
    }
}

/* Every result code has its own message; anything else gets one generic message. */
static void result_messages(void) {
    const uint32_t known[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 101};
    /* 13, 100 and 102 lie right beside known codes, so a lookup that is off by one shows up. */
    const uint32_t unknown[] = {13, 100, 102, 0x80000000U, 0xFFFFFFFFU};
    const char *generic;
    vuro_ret ret;
    size_t i, j;
    /* The message for 13 serves as the reference that the other unknown codes must equal and the
       known ones must differ from. */
    store(&ret, unknown[0]);
    generic = vuro_ret_string(ret);
    for (i = 0; i < COUNT(unknown); ++i) {
        const char *s;
        store(&ret, unknown[i]);
        s = vuro_ret_string(ret);
        expect(s != NULL && s[0] != '\0' && strcmp(s, generic) == 0, "generic message", unknown[i]);
    }
    for (i = 0; i < COUNT(known); ++i) {
        const char *s;
        store(&ret, known[i]);
        s = vuro_ret_string(ret);
        expect(s != NULL && s[0] != '\0' && strcmp(s, generic) != 0, "own message", known[i]);
        /* Comparing only with earlier codes covers each pair once: 14 codes give 91 pairs. The
           NULL test keeps strcmp from running on a message that already failed above. */
        for (j = 0; s != NULL && j < i; ++j) {
            vuro_ret other;
            store(&other, known[j]);
            expect(strcmp(s, vuro_ret_string(other)) != 0, "distinct message", known[i]);
        }
    }
}

int main(void) {
    lzma_options();
    delta_options();
    actions();
    index_iterator();
    checks();
    result_messages();
    /* Returns a plain 1, not the count, since a platform that keeps only the low 8 bits of the
       status would turn 256 failures into success. */
    if (failures != 0) return 1;
    printf("out-of-range values from C: all refused\n");
    return 0;
}
