// Printing a filter chain as text that vuro_str_to_filters reads back into the same chain.
#include "text/filter_string_tables.h"
#include "text/text_buffer.h"

namespace {

// Turns a filter chain into text, the counterpart of the parser. vuro_str_from_filters walks the
// array up to VURO_VLI_UNKNOWN, finds each id's row and appends its name; append_options then
// reads the option record by the byte offsets in the row's option table. The text gathers in one
// text_buffer, which each error exit in the loop has to free before returning.
constexpr uint32_t STR_FROM_FILTERS_FLAGS =
    VURO_STR_ENCODER | VURO_STR_DECODER | VURO_STR_GETOPT_LONG | VURO_STR_NO_SPACES;

uint32_t load_u32(const void *record, uint16_t offset) {
    uint32_t value;
    std::memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof(value));
    return value;
}

// A value without a map entry prints as UNKNOWN and does not stop the printing.
const char *map_name(const name_value *map, uint32_t value) {
    for (; map->name[0] != '\0'; ++map)
        if (map->value == value) return map->name;
    return "UNKNOWN";
}

void append_options(text_buffer *text, const filter_name_row &row, const void *options, size_t rows,
                    char delimiter) {
    bool first = true;
    for (size_t i = 0; i < rows; ++i) {
        const option_row &opt = row.optmap[i];
        // Parsing a preset fills the record through vuro_lzma_preset, so this row has no single
        // field to print.
        if (opt.type == OPT_PRESET) continue;
        const uint32_t value = load_u32(options, opt.offset);
        if ((opt.flags & OPT_OMIT_ZERO) != 0 && value == 0) continue;

        // Rows can be skipped above, so first, not i, decides when the delimiter is due; a skipped
        // row at index 0 must not use it up.
        text_append_char(text, first ? delimiter : ',');
        first = false;
        text_append(text, opt.name);
        text_append_char(text, '=');
        if ((opt.flags & OPT_NAME_MAP) != 0)
            text_append(text, map_name(opt.map, value));
        else
            text_append_number(text, value, (opt.flags & OPT_BYTE_SUFFIX) != 0);
    }
}

} // namespace

extern "C" VURO_API vuro_ret vuro_str_from_filters(char **str, const vuro_filter *filters,
                                                   uint32_t flags,
                                                   const vuro_allocator *allocator) {
    if (str == nullptr) return VURO_PROG_ERROR;
    *str = nullptr;
    if (filters == nullptr) return VURO_PROG_ERROR;
    if ((flags & ~STR_FROM_FILTERS_FLAGS) != 0 || filters[0].id == VURO_VLI_UNKNOWN)
        return VURO_OPTIONS_ERROR;

    text_buffer text;
    if (!text_buffer_init(&text, allocator)) return VURO_MEM_ERROR;
    const char delimiter = (flags & VURO_STR_GETOPT_LONG) != 0 ? '=' : ':';
    const bool with_options = (flags & (VURO_STR_ENCODER | VURO_STR_DECODER)) != 0;

    for (size_t i = 0; filters[i].id != VURO_VLI_UNKNOWN; ++i) {
        // The index is tested before the lookup, so an array without a terminator is read no
        // further than entry VURO_FILTERS_MAX, and a chain that is too long fails like an unknown
        // id.
        const filter_name_row *row =
            i < VURO_FILTERS_MAX ? filter_name_find(filters[i].id) : nullptr;
        if (row == nullptr) {
            coder_free(text.buf, allocator);
            return VURO_OPTIONS_ERROR;
        }
        if (i > 0 && (flags & VURO_STR_NO_SPACES) == 0) text_append_char(&text, ' ');
        // "--" is the getopt prefix or, without spaces, the separator: "--x86 --lzma2" or
        // "x86--lzma2".
        if ((flags & VURO_STR_GETOPT_LONG) != 0 || (i > 0 && (flags & VURO_STR_NO_SPACES) != 0))
            text_append(&text, "--");
        text_append(&text, row->name);

        if (!with_options) continue;
        if (filters[i].options == nullptr) {
            // A null options pointer matters only when options are requested; a row with
            // allow_null then prints its name alone.
            if (row->allow_null) continue;
            coder_free(text.buf, allocator);
            return VURO_OPTIONS_ERROR;
        }
        const size_t rows =
            (flags & VURO_STR_ENCODER) != 0 ? row->strfy_encoder : row->strfy_decoder;
        append_options(&text, *row, filters[i].options, rows, delimiter);
    }

    return text_buffer_finish(&text, str, allocator);
}
