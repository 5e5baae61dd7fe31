// The two constant tables behind the filter-chain text: the filter names with the parser and
// option table of each filter, and the option tables themselves. The parser, the printer and the
// lister are all driven by these rows, so a new filter or option is one row here.
#pragma once

#include "core/common.h"

// Longest filter, option or value name that can match a table row.
constexpr size_t TEXT_NAME_MAX = 11;

enum option_type : uint8_t {
    OPT_UINT32 = 0,
    OPT_MODE = 1,
    OPT_MATCH_FINDER = 2,
    // Applies a whole preset to the record; the only type handled differently from the others.
    OPT_PRESET = 3,
};

enum option_flags : uint8_t {
    OPT_NAME_MAP = 0x01,    // the value is a name from the row's map
    OPT_BYTE_SUFFIX = 0x02, // KiB, MiB and GiB are accepted and printed
    OPT_OMIT_ZERO = 0x04,   // not printed when the value is 0
};

// One entry of a name-value map; a map ends with an entry whose name is empty.
struct name_value {
    char name[TEXT_NAME_MAX + 1];
    uint32_t value;
};

struct option_row {
    char name[TEXT_NAME_MAX + 1];
    option_type type;
    uint8_t flags;
    // Byte offset of the unsigned 32-bit field of the options record that holds the value.
    uint16_t offset;
    uint32_t min;
    uint32_t max;
    const name_value *map;
    // A number must be a multiple of this (0 or 1: any number), as a branch converter's start
    // offset must be of its instruction alignment.
    uint32_t multiple;
};

// Parses the options text [*str, end) into a zero-filled options record, by the filter's option
// table. Returns null on success or a constant message, with *str left where the fault was found.
using option_parser = const char *(*)(const char **str, const char *end, const option_row *table,
                                      void *options);

struct filter_name_row {
    char name[TEXT_NAME_MAX + 1];
    uint32_t opts_size;
    vuro_vli id;
    option_parser parse;
    const option_row *optmap;
    // How many rows of optmap, counted from the first, an encoder or a decoder uses.
    uint8_t strfy_encoder;
    uint8_t strfy_decoder;
    // The filter may be printed without an options record.
    bool allow_null;
};

// Option tables, each ended by a row with an empty name.
extern const option_row lzma_option_table[];
// The start offset of the branch converters, one table for each instruction alignment: 1 (x86);
// 2 (ARM-Thumb, RISC-V); 4 (ARM, ARM64, PowerPC, SPARC); 16 (IA-64).
extern const option_row start_offset_option_table[];
extern const option_row start_offset_2_option_table[];
extern const option_row start_offset_4_option_table[];
extern const option_row start_offset_16_option_table[];
extern const option_row delta_option_table[];

extern const filter_name_row filter_name_table[];
extern const size_t filter_name_count;

const filter_name_row *filter_name_find(vuro_vli id);

// The parsers of the three kinds of options record (defined with the option parser).
const char *parse_lzma_options(const char **str, const char *end, const option_row *table,
                               void *options);
const char *parse_start_offset_options(const char **str, const char *end, const option_row *table,
                                       void *options);
const char *parse_delta_options(const char **str, const char *end, const option_row *table,
                                void *options);
