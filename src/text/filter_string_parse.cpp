// Parsing filter-chain text into a vuro_filter chain: presets such as "6e" and chains such as
// "x86 lzma2:preset=9e,dict=64MiB". Errors are constant English messages with the position of
// the fault; on failure nothing the parser allocated survives and the caller's chain is untouched.
#include "text/filter_string_tables.h"

#include <climits>

namespace {

// Turns text into filter ids with allocated option records. vuro_str_to_filters skips leading
// spaces and picks the preset or the chain form by the first characters. In the chain form, each
// name selects a table row whose parse function fills the record: parse_options splits at commas
// and parse_one_option stores each value. The parsing helpers return null on success or else a
// message, with *str left at or moved to the fault, and that position becomes error_pos.
const char MSG_NULL_ARGS[] = "Unexpected NULL pointer argument(s) to vuro_str_to_filters()";
const char MSG_BAD_FLAGS[] = "Unsupported flags to vuro_str_to_filters()";
const char MSG_EMPTY[] = "Empty string is not allowed, try '6' if a default value is needed";
const char MSG_BAD_PRESET[] = "Unsupported preset";
const char MSG_BAD_PRESET_FLAG[] = "Unsupported flag in the preset";
const char MSG_NO_MEMORY[] = "Memory allocation failed";
const char MSG_TOO_MANY[] = "The maximum number of filters is four";
const char MSG_NO_NAME[] = "Filter name is missing";
const char MSG_BAD_NAME[] = "Unknown filter name";
const char MSG_NOT_XZ[] = "This filter cannot be used in the .xz format";
const char MSG_BAD_CHAIN[] = "Invalid filter chain ('lzma2' missing at the end?)";
const char MSG_NOT_PAIR[] = "Options must be 'name=value' pairs separated with commas";
const char MSG_BAD_OPTION[] = "Unknown option name";
const char MSG_EMPTY_VALUE[] = "Option value cannot be empty";
const char MSG_BAD_VALUE[] = "Invalid option value";
const char MSG_NOT_NUMBER[] = "Value is not a non-negative decimal integer";
const char MSG_RANGE[] = "Value out of range";
const char MSG_NO_SUFFIX[] = "This option does not support any multiplier suffixes";
const char MSG_BAD_SUFFIX[] = "Invalid multiplier suffix (KiB, MiB, or GiB)";
const char MSG_LCLP[] = "The sum of lc and lp must not exceed 4";
const char MSG_NOT_MULTIPLE_2[] = "The start offset of this filter must be a multiple of 2";
const char MSG_NOT_MULTIPLE_4[] = "The start offset of this filter must be a multiple of 4";
const char MSG_NOT_MULTIPLE_16[] = "The start offset of this filter must be a multiple of 16";
const char MSG_NOT_MULTIPLE[] = "The value is not a multiple of what this option needs";

constexpr uint32_t STR_TO_FILTERS_FLAGS = VURO_STR_ALL_FILTERS | VURO_STR_NO_VALIDATION;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether [str, end) equals a NUL-terminated table name of at most TEXT_NAME_MAX characters.
bool name_equals(const char *str, const char *end, const char *name) {
    const size_t len = static_cast<size_t>(end - str);
    // Comparing lengths before memcmp keeps the read inside both strings and demands a full match:
    // "lzma" does not match "lzma2".
    return len <= TEXT_NAME_MAX && std::strlen(name) == len && std::memcmp(str, name, len) == 0;
}

// offset counts bytes from the start of the record, and the field there must be 32 bits wide,
// since four bytes are written.
void store_u32(void *record, uint16_t offset, uint32_t value) {
    std::memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof(value));
}

// A preset value such as "9e": one digit, then any number of "e" flags. [str, end) is not
// empty. On failure *str points at the fault.
const char *parse_preset(const char **str, const char *end, uint32_t *preset) {
    const char *p = *str;
    if (!is_digit(*p)) return MSG_BAD_PRESET;
    uint32_t value = static_cast<uint32_t>(*p - '0');
    for (++p; p < end; ++p) {
        if (*p != 'e') {
            *str = p;
            return MSG_BAD_PRESET_FLAG;
        }
        // OR makes repeats harmless: "9ee" gives the same value as "9e".
        value |= VURO_PRESET_EXTREME;
    }
    *preset = value;
    return nullptr;
}

// Only start offsets have a required multiple: their filter's instruction alignment.
const char *not_multiple_message(uint32_t multiple) {
    switch (multiple) {
    case 2:
        return MSG_NOT_MULTIPLE_2;
    case 4:
        return MSG_NOT_MULTIPLE_4;
    case 16:
        return MSG_NOT_MULTIPLE_16;
    default:
        return MSG_NOT_MULTIPLE;
    }
}

// A decimal value with an optional KiB, MiB or GiB suffix, checked against the row's range and
// required multiple.
const char *parse_number(const char **str, const char *end, const option_row &row,
                         uint32_t *result) {
    const char *const value_start = *str;
    const char *p = value_start;
    // At least one digit is required, so a sign or a bare suffix such as "MiB" is rejected with
    // *str still at the value.
    if (!is_digit(*p)) return MSG_NOT_NUMBER;

    uint32_t value = 0;
    for (; p < end && is_digit(*p); ++p) {
        const uint32_t digit = static_cast<uint32_t>(*p - '0');
        // Tested before multiplying, since the unsigned result would wrap silently. At 429496729
        // with digit 5 the limit is 429496729, so 4294967295 is accepted; with digit 6 the limit
        // drops to 429496728 and the value is refused.
        if (value > (UINT32_MAX - digit) / 10) return MSG_RANGE;
        value = value * 10 + digit;
    }

    if (p < end) {
        if ((row.flags & OPT_BYTE_SUFFIX) == 0) {
            *str = p;
            return MSG_NO_SUFFIX;
        }
        unsigned shift;
        switch (*p) {
        case 'k':
        case 'K':
            shift = 10;
            break;
        case 'm':
        case 'M':
            shift = 20;
            break;
        case 'g':
        case 'G':
            shift = 30;
            break;
        default:
            *str = p;
            return MSG_BAD_SUFFIX;
        }
        // "i" and "B" are each optional and case-sensitive, so "K", "Ki", "KB" and "KiB" all mean
        // a shift of 10; leftover characters are an error.
        ++p;
        if (p < end && *p == 'i') ++p;
        if (p < end && *p == 'B') ++p;
        if (p < end) {
            *str = p;
            return MSG_BAD_SUFFIX;
        }
        // No bits may be shifted out. For GiB the limit is 3, so 4GiB is out of range, while 64MiB
        // passes (64 <= 4095) and becomes 67108864.
        if (value > (UINT32_MAX >> shift)) return MSG_RANGE;
        value <<= shift;
    }

    if (value < row.min || value > row.max) return MSG_RANGE;
    if (row.multiple > 1 && value % row.multiple != 0) return not_multiple_message(row.multiple);
    *result = value;
    return nullptr;
}

// One "name=value" option, [*str, end) without commas, applied to the record.
const char *parse_one_option(const char **str, const char *end, void *record,
                             const option_row *table) {
    const char *const name = *str;
    const char *equals =
        static_cast<const char *>(std::memchr(name, '=', static_cast<size_t>(end - name)));
    // Both a missing "=" and an empty name end here; *str stays at the start of the option.
    if (equals == nullptr || equals == name) return MSG_NOT_PAIR;

    // A row with an empty name ends the table. On a miss *str still marks the option's name; it
    // moves to the value only once the row is found.
    const option_row *row = table;
    while (row->name[0] != '\0' && !name_equals(name, equals, row->name))
        ++row;
    if (row->name[0] == '\0') return MSG_BAD_OPTION;

    *str = equals + 1;
    if (*str == end) return MSG_EMPTY_VALUE;

    if (row->type == OPT_PRESET) {
        uint32_t preset = 0;
        const char *msg = parse_preset(str, end, &preset);
        if (msg != nullptr) return msg;
        // A true result means failure. The preset is applied to the whole record, not to one
        // field, so the row's offset is not used.
        if (vuro_lzma_preset(static_cast<vuro_options_lzma *>(record), preset))
            return MSG_BAD_PRESET;
        return nullptr;
    }

    if ((row->flags & OPT_NAME_MAP) != 0) {
        const name_value *entry = row->map;
        while (entry->name[0] != '\0' && !name_equals(*str, end, entry->name))
            ++entry;
        if (entry->name[0] == '\0') return MSG_BAD_VALUE;
        store_u32(record, row->offset, entry->value);
        return nullptr;
    }

    uint32_t value = 0;
    const char *msg = parse_number(str, end, *row, &value);
    if (msg != nullptr) return msg;
    store_u32(record, row->offset, value);
    return nullptr;
}

// Comma-separated options, applied from left to right.
const char *parse_options(const char **str, const char *end, void *record,
                          const option_row *table) {
    while (*str < end) {
        // Empty items are skipped, so leading, doubled and trailing commas are allowed.
        if (**str == ',') {
            ++*str;
            continue;
        }
        const char *comma =
            static_cast<const char *>(std::memchr(*str, ',', static_cast<size_t>(end - *str)));
        const char *option_end = comma != nullptr ? comma : end;
        // Repeating an option is not an error; the later value is stored over the earlier one.
        const char *msg = parse_one_option(str, option_end, record, table);
        if (msg != nullptr) return msg;
        *str = option_end;
    }
    return nullptr;
}

const filter_name_row *filter_name_row_by_text(const char *str, const char *end) {
    for (size_t i = 0; i < filter_name_count; ++i)
        if (name_equals(str, end, filter_name_table[i].name)) return &filter_name_table[i];
    return nullptr;
}

// count must cover only entries whose options pointer has been set; the later slots of the local
// chain hold nothing usable.
void release_chain(vuro_filter *chain, size_t count, const vuro_allocator *allocator) {
    for (size_t i = 0; i < count; ++i)
        coder_free(chain[i].options, allocator);
}

// The preset form of the whole text, starting at its digit; *str ends where the preset ends.
const char *parse_preset_text(const char **str, vuro_filter *filters,
                              const vuro_allocator *allocator) {
    const char *const preset_start = *str;
    const char *preset_end = std::strchr(preset_start, ' ');
    if (preset_end == nullptr) {
        preset_end = preset_start + std::strlen(preset_start);
    } else {
        // Spaces after the preset are accepted, but further text is not: in "6 x86" the error
        // points at the "x".
        const char *rest = preset_end;
        while (*rest == ' ')
            ++rest;
        if (*rest != '\0') {
            *str = rest;
            return MSG_BAD_PRESET;
        }
    }

    uint32_t preset = 0;
    const char *msg = parse_preset(str, preset_end, &preset);
    if (msg != nullptr) return msg;

    auto *options =
        static_cast<vuro_options_lzma *>(coder_alloc(sizeof(vuro_options_lzma), allocator));
    if (options == nullptr) return MSG_NO_MEMORY;
    // The record is filled field by field, so start from zeros: no reserved field is left
    // holding whatever the allocator returned.
    std::memset(options, 0, sizeof(*options));
    if (vuro_lzma_preset(options, preset)) {
        coder_free(options, allocator);
        return MSG_BAD_PRESET;
    }

    // Two entries are written: the LZMA2 filter, whose options the caller now owns, and the
    // terminator.
    filters[0].id = VURO_FILTER_LZMA2;
    filters[0].options = options;
    filters[1].id = VURO_VLI_UNKNOWN;
    filters[1].options = nullptr;
    *str = preset_end;
    return nullptr;
}

// The chain form: up to four filters, each "name" or "name:options" / "name=options",
// separated by spaces or "--". Parsed into a local chain that reaches the caller only whole.
const char *parse_chain_text(const char **str, vuro_filter *filters, uint32_t flags,
                             const vuro_allocator *allocator) {
    vuro_filter chain[VURO_FILTERS_MAX + 1];
    size_t count = 0;
    const char *p = *str;
    const char *msg = nullptr;

    do {
        // Tested before parsing another filter, so a fifth one is refused with p at its start and
        // the last slot stays free for the terminator.
        if (count == VURO_FILTERS_MAX) {
            msg = MSG_TOO_MANY;
            break;
        }
        // The "--" is optional before each filter, so "--x86 --lzma2", "x86--lzma2" and "x86
        // lzma2" split the same way. With no name after it, as in "x86--", the name is reported
        // missing.
        if (p[0] == '-' && p[1] == '-') p += 2;

        const char *filter_end = p;
        while (*filter_end != '\0' && *filter_end != ' ' &&
               !(filter_end[0] == '-' && filter_end[1] == '-'))
            ++filter_end;
        if (filter_end == p) {
            msg = MSG_NO_NAME;
            break;
        }

        // The first "=" or ":" ends the name, so "lzma2=dict=64MiB" has the name "lzma2" and the
        // option text "dict=64MiB". A separator with nothing after it, as in "x86:", gives an
        // empty option list.
        const char *name_end = p;
        while (name_end < filter_end && *name_end != '=' && *name_end != ':')
            ++name_end;
        const filter_name_row *row = filter_name_row_by_text(p, name_end);
        if (row == nullptr) {
            msg = MSG_BAD_NAME;
            break;
        }
        if ((flags & VURO_STR_ALL_FILTERS) == 0 && row->id >= VURO_FILTER_RESERVED_START) {
            msg = MSG_NOT_XZ;
            break;
        }

        // Zeroed so that fields no option mentions start at 0. parse_start_offset_options relies
        // on this, as it sets no defaults itself.
        void *options = coder_alloc_zero(row->opts_size, allocator);
        if (options == nullptr) {
            msg = MSG_NO_MEMORY;
            break;
        }
        const char *opts = name_end < filter_end ? name_end + 1 : filter_end;
        msg = row->parse(&opts, filter_end, row->optmap, options);
        // This record is not in count yet, so release_chain would miss it and it is freed here.
        // opts holds the position of the fault, which p takes over for the error report.
        if (msg != nullptr) {
            coder_free(options, allocator);
            p = opts;
            break;
        }

        chain[count].id = row->id;
        chain[count].options = options;
        ++count;

        p = filter_end;
        while (*p == ' ')
            ++p;
    } while (*p != '\0');

    // validate_chain gets no count, so the terminator goes in first. A chain it refuses is
    // reported at the end of the text, where p already stands.
    if (msg == nullptr) {
        chain[count].id = VURO_VLI_UNKNOWN;
        chain[count].options = nullptr;
        size_t validated = 0;
        if ((flags & VURO_STR_NO_VALIDATION) == 0 && validate_chain(chain, &validated) != VURO_OK)
            msg = MSG_BAD_CHAIN;
    }

    *str = p;
    if (msg != nullptr) {
        release_chain(chain, count, allocator);
        return msg;
    }
    // Ownership of the options records passes to the caller here. filters needs room for count + 1
    // entries, so up to VURO_FILTERS_MAX + 1.
    std::memcpy(filters, chain, (count + 1) * sizeof(chain[0]));
    return nullptr;
}

} // namespace

const char *parse_lzma_options(const char **str, const char *end, const option_row *table,
                               void *options) {
    auto *opt = static_cast<vuro_options_lzma *>(options);
    // The defaults go in first so that the options can override them; in the other order they
    // would overwrite what the text set.
    vuro_lzma_preset(opt, VURO_PRESET_DEFAULT);
    const char *msg = parse_options(str, end, options, table);
    if (msg != nullptr) return msg;
    // The sum is checked only after the last option, since a later one may still change lc or lp.
    // *str is then at the end of this filter's text.
    if (opt->lc + opt->lp > VURO_LCLP_MAX) return MSG_LCLP;
    return nullptr;
}

const char *parse_start_offset_options(const char **str, const char *end, const option_row *table,
                                       void *options) {
    return parse_options(str, end, options, table);
}

const char *parse_delta_options(const char **str, const char *end, const option_row *table,
                                void *options) {
    auto *opt = static_cast<vuro_options_delta *>(options);
    // Defaults for a filter written without options, whose distance is then VURO_DELTA_DIST_MIN.
    opt->type = VURO_DELTA_TYPE_BYTE;
    opt->dist = VURO_DELTA_DIST_MIN;
    return parse_options(str, end, options, table);
}

extern "C" VURO_API const char *vuro_str_to_filters(const char *str, int *error_pos,
                                                    vuro_filter *filters, uint32_t flags,
                                                    const vuro_allocator *allocator) {
    if (error_pos != nullptr) *error_pos = 0;
    if (str == nullptr || filters == nullptr) return MSG_NULL_ARGS;
    if ((flags & ~STR_TO_FILTERS_FLAGS) != 0) return MSG_BAD_FLAGS;

    const char *p = str;
    while (*p == ' ')
        ++p;

    const char *msg;
    if (*p == '\0') {
        msg = MSG_EMPTY;
    } else if (is_digit(p[0]) || (p[0] == '-' && is_digit(p[1]))) {
        // A single dash before the digit is dropped, so "-6e" reads as "6e"; text starting with
        // two dashes goes to the chain form. Past the check above, flags matter only to that form.
        if (*p == '-') ++p;
        msg = parse_preset_text(&p, filters, allocator);
    } else {
        msg = parse_chain_text(&p, filters, flags, allocator);
    }

    if (error_pos != nullptr) {
        // Counted from str itself, leading spaces included: "  9x" gives 3. On success it is where
        // parsing stopped. The clamp is there because ptrdiff_t can exceed the range of int.
        const ptrdiff_t pos = p - str;
        *error_pos = pos > INT_MAX ? INT_MAX : static_cast<int>(pos);
    }
    return msg;
}
