// The filter name table and the option tables of the filter-chain text.
#include "text/filter_string_tables.h"

#include <cstddef>

namespace {

// Constant rows tie each filter name to its id, record size, parser and option table, and each
// option name to a field offset, a range and flags. A lookup by id yields a filter row, whose
// optmap leads to the option rows, and rows with OPT_NAME_MAP lead on to the value names. Maps and
// option tables end with an empty name, whereas the filter table has no such row and is bounded by
// filter_name_count.
constexpr name_value mode_names[] = {
    {"fast", VURO_MODE_FAST},
    {"normal", VURO_MODE_NORMAL},
    {"", 0},
};

constexpr name_value match_finder_names[] = {
    {"hc3", VURO_MF_HC3}, {"hc4", VURO_MF_HC4}, {"bt2", VURO_MF_BT2},
    {"bt3", VURO_MF_BT3}, {"bt4", VURO_MF_BT4}, {"", 0},
};

} // namespace

// Rows hold an offset instead of a pointer, so one constant table serves every record. The cast
// would silently wrap an offset above 65535.
#define LZMA_FIELD(field) static_cast<uint16_t>(offsetof(vuro_options_lzma, field))

// The order matters: an encoder prints the first nine rows, an LZMA1 decoder the first five and
// an LZMA2 decoder the first two (the preset row is never printed).
const option_row lzma_option_table[] = {
    {"preset", OPT_PRESET, 0, 0, 0, 0, nullptr, 0},
    {"dict", OPT_UINT32, OPT_BYTE_SUFFIX, LZMA_FIELD(dict_size), VURO_DICT_SIZE_MIN,
     UINT32_C(1536) << 20, nullptr, 0},
    {"lc", OPT_UINT32, 0, LZMA_FIELD(lc), 0, VURO_LC_MAX, nullptr, 0},
    {"lp", OPT_UINT32, 0, LZMA_FIELD(lp), 0, VURO_LP_MAX, nullptr, 0},
    {"pb", OPT_UINT32, 0, LZMA_FIELD(pb), 0, VURO_PB_MAX, nullptr, 0},
    {"mode", OPT_MODE, OPT_NAME_MAP, LZMA_FIELD(mode), 0, 0, mode_names, 0},
    {"nice", OPT_UINT32, 0, LZMA_FIELD(nice_len), 2, 273, nullptr, 0},
    {"mf", OPT_MATCH_FINDER, OPT_NAME_MAP, LZMA_FIELD(mf), 0, 0, match_finder_names, 0},
    {"depth", OPT_UINT32, 0, LZMA_FIELD(depth), 0, UINT32_MAX, nullptr, 0},
    {"", OPT_UINT32, 0, 0, 0, 0, nullptr, 0},
};

#undef LZMA_FIELD

// The tables made here differ only in the multiple. With alignment 4, a start of 4096 fits
// (remainder 0) but 4098 does not (remainder 2).
#define START_OFFSET_TABLE(table, alignment)                                                       \
    const option_row table[] = {                                                                   \
        {"start", OPT_UINT32, OPT_BYTE_SUFFIX | OPT_OMIT_ZERO,                                     \
         static_cast<uint16_t>(offsetof(vuro_options_bcj, start_offset)), 0, UINT32_MAX, nullptr,  \
         alignment},                                                                               \
        {"", OPT_UINT32, 0, 0, 0, 0, nullptr, 0},                                                  \
    }

// A const array at namespace scope is private to its file by default; the extern declarations in
// the header give these tables external linkage.
START_OFFSET_TABLE(start_offset_option_table, 1);
START_OFFSET_TABLE(start_offset_2_option_table, 2);
START_OFFSET_TABLE(start_offset_4_option_table, 4);
START_OFFSET_TABLE(start_offset_16_option_table, 16);

#undef START_OFFSET_TABLE

const option_row delta_option_table[] = {
    {"dist", OPT_UINT32, 0, static_cast<uint16_t>(offsetof(vuro_options_delta, dist)),
     VURO_DELTA_DIST_MIN, VURO_DELTA_DIST_MAX, nullptr, 0},
    {"", OPT_UINT32, 0, 0, 0, 0, nullptr, 0},
};

namespace {

// Option rows describe these two enum fields as 32-bit values at an offset. With a smaller enum, a
// four-byte access there would spill into neighbouring bytes.
static_assert(sizeof(vuro_mode) == sizeof(uint32_t) &&
                  sizeof(vuro_match_finder) == sizeof(uint32_t),
              "mode and match-finder fields are stored as unsigned 32-bit values");

constexpr uint32_t LZMA_SIZE = sizeof(vuro_options_lzma);
constexpr uint32_t BCJ_SIZE = sizeof(vuro_options_bcj);
constexpr uint32_t DELTA_SIZE = sizeof(vuro_options_delta);

// Both row counts are 1 because a start offset table has a single row before its end row.
#define BCJ_ROW(name, id, table)                                                                   \
    { name, BCJ_SIZE, id, parse_start_offset_options, table, 1, 1, true }

} // namespace

// This order is also the order in which the filters are listed.
const filter_name_row filter_name_table[] = {
    {"lzma1", LZMA_SIZE, VURO_FILTER_LZMA1, parse_lzma_options, lzma_option_table, 9, 5, false},
    {"lzma2", LZMA_SIZE, VURO_FILTER_LZMA2, parse_lzma_options, lzma_option_table, 9, 2, false},
    BCJ_ROW("x86", VURO_FILTER_X86, start_offset_option_table),
    BCJ_ROW("arm", VURO_FILTER_ARM, start_offset_4_option_table),
    BCJ_ROW("armthumb", VURO_FILTER_ARMTHUMB, start_offset_2_option_table),
    BCJ_ROW("arm64", VURO_FILTER_ARM64, start_offset_4_option_table),
    BCJ_ROW("riscv", VURO_FILTER_RISCV, start_offset_2_option_table),
    BCJ_ROW("powerpc", VURO_FILTER_POWERPC, start_offset_4_option_table),
    BCJ_ROW("ia64", VURO_FILTER_IA64, start_offset_16_option_table),
    BCJ_ROW("sparc", VURO_FILTER_SPARC, start_offset_4_option_table),
    {"delta", DELTA_SIZE, VURO_FILTER_DELTA, parse_delta_options, delta_option_table, 1, 1, false},
};

#undef BCJ_ROW

// Must follow the table's definition: the header declares the array without a bound, so sizeof
// works only here.
const size_t filter_name_count = sizeof(filter_name_table) / sizeof(filter_name_table[0]);

// The result points into the constant table, so it stays valid for the whole run and is not to be
// freed.
const filter_name_row *filter_name_find(vuro_vli id) {
    for (size_t i = 0; i < filter_name_count; ++i)
        if (filter_name_table[i].id == id) return &filter_name_table[i];
    // An id without a row gives null, which callers must test for.
    return nullptr;
}
