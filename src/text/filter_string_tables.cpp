// The filter name table and the option tables of the filter-chain text.
#include "text/filter_string_tables.h"

#include <cstddef>

namespace {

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

#define LZMA_FIELD(field) static_cast<uint16_t>(offsetof(vuro_options_lzma, field))

// The order matters: an encoder prints the first nine rows, an LZMA1 decoder the first five and
// an LZMA2 decoder the first two (the preset row is never printed).
const option_row lzma_option_table[] = {
    {"preset", OPT_PRESET, 0, 0, 0, 0, nullptr},
    {"dict", OPT_UINT32, OPT_BYTE_SUFFIX, LZMA_FIELD(dict_size), VURO_DICT_SIZE_MIN,
     UINT32_C(1536) << 20, nullptr},
    {"lc", OPT_UINT32, 0, LZMA_FIELD(lc), 0, VURO_LC_MAX, nullptr},
    {"lp", OPT_UINT32, 0, LZMA_FIELD(lp), 0, VURO_LP_MAX, nullptr},
    {"pb", OPT_UINT32, 0, LZMA_FIELD(pb), 0, VURO_PB_MAX, nullptr},
    {"mode", OPT_MODE, OPT_NAME_MAP, LZMA_FIELD(mode), 0, 0, mode_names},
    {"nice", OPT_UINT32, 0, LZMA_FIELD(nice_len), 2, 273, nullptr},
    {"mf", OPT_MATCH_FINDER, OPT_NAME_MAP, LZMA_FIELD(mf), 0, 0, match_finder_names},
    {"depth", OPT_UINT32, 0, LZMA_FIELD(depth), 0, UINT32_MAX, nullptr},
    {"", OPT_UINT32, 0, 0, 0, 0, nullptr},
};

#undef LZMA_FIELD

const option_row start_offset_option_table[] = {
    {"start", OPT_UINT32, OPT_BYTE_SUFFIX | OPT_OMIT_ZERO,
     static_cast<uint16_t>(offsetof(vuro_options_bcj, start_offset)), 0, UINT32_MAX, nullptr},
    {"", OPT_UINT32, 0, 0, 0, 0, nullptr},
};

const option_row delta_option_table[] = {
    {"dist", OPT_UINT32, 0, static_cast<uint16_t>(offsetof(vuro_options_delta, dist)),
     VURO_DELTA_DIST_MIN, VURO_DELTA_DIST_MAX, nullptr},
    {"", OPT_UINT32, 0, 0, 0, 0, nullptr},
};

namespace {

static_assert(sizeof(vuro_mode) == sizeof(uint32_t) &&
                  sizeof(vuro_match_finder) == sizeof(uint32_t),
              "mode and match-finder fields are stored as unsigned 32-bit values");

constexpr uint32_t LZMA_SIZE = sizeof(vuro_options_lzma);
constexpr uint32_t BCJ_SIZE = sizeof(vuro_options_bcj);
constexpr uint32_t DELTA_SIZE = sizeof(vuro_options_delta);

#define BCJ_ROW(name, id)                                                                          \
    { name, BCJ_SIZE, id, parse_start_offset_options, start_offset_option_table, 1, 1, true }

} // namespace

// This order is also the order in which the filters are listed.
const filter_name_row filter_name_table[] = {
    {"lzma1", LZMA_SIZE, VURO_FILTER_LZMA1, parse_lzma_options, lzma_option_table, 9, 5, false},
    {"lzma2", LZMA_SIZE, VURO_FILTER_LZMA2, parse_lzma_options, lzma_option_table, 9, 2, false},
    BCJ_ROW("x86", VURO_FILTER_X86),
    BCJ_ROW("arm", VURO_FILTER_ARM),
    BCJ_ROW("armthumb", VURO_FILTER_ARMTHUMB),
    BCJ_ROW("arm64", VURO_FILTER_ARM64),
    BCJ_ROW("riscv", VURO_FILTER_RISCV),
    BCJ_ROW("powerpc", VURO_FILTER_POWERPC),
    BCJ_ROW("ia64", VURO_FILTER_IA64),
    BCJ_ROW("sparc", VURO_FILTER_SPARC),
    {"delta", DELTA_SIZE, VURO_FILTER_DELTA, parse_delta_options, delta_option_table, 1, 1, false},
};

#undef BCJ_ROW

const size_t filter_name_count = sizeof(filter_name_table) / sizeof(filter_name_table[0]);

const filter_name_row *filter_name_find(vuro_vli id) {
    for (size_t i = 0; i < filter_name_count; ++i)
        if (filter_name_table[i].id == id) return &filter_name_table[i];
    return nullptr;
}
