// Listing the filters that the filter-chain text knows, optionally with the options and value
// ranges each accepts, for help texts.
#include "text/filter_string_tables.h"
#include "text/text_buffer.h"

namespace {

// Builds one string naming the filters in filter_name_table, in table order. vuro_str_list_filters
// checks its arguments, picks the rows that match the requested id and flags, and appends each
// name to a text_buffer; append_option_ranges adds the accepted values when encoder or decoder
// options are asked for. The buffer belongs to this code until text_buffer_finish is called, so an
// earlier exit has to free it.
constexpr uint32_t STR_LIST_FILTERS_FLAGS =
    VURO_STR_ALL_FILTERS | VURO_STR_ENCODER | VURO_STR_DECODER | VURO_STR_GETOPT_LONG;

void append_option_ranges(text_buffer *text, const filter_name_row &row, size_t rows,
                          char delimiter) {
    // The rows used are a prefix of optmap; with rows at 0 nothing follows the filter name.
    for (size_t i = 0; i < rows; ++i) {
        const option_row &opt = row.optmap[i];
        text_append_char(text, i == 0 ? delimiter : ',');
        text_append(text, opt.name);
        text_append(text, "=<");
        if (opt.type == OPT_PRESET) {
            text_append(text, "0-9[e]");
        } else if ((opt.flags & OPT_NAME_MAP) != 0) {
            // An entry with an empty name ends the map; the names before it are joined as a|b|c.
            for (const name_value *entry = opt.map; entry->name[0] != '\0'; ++entry) {
                if (entry != opt.map) text_append_char(text, '|');
                text_append(text, entry->name);
            }
        } else {
            const bool suffix = (opt.flags & OPT_BYTE_SUFFIX) != 0;
            text_append_number(text, opt.min, suffix);
            text_append_char(text, '-');
            text_append_number(text, opt.max, suffix);
        }
        text_append_char(text, '>');
    }
}

} // namespace

extern "C" VURO_API vuro_ret vuro_str_list_filters(char **str, vuro_vli filter_id, uint32_t flags,
                                                   const vuro_allocator *allocator) {
    if (str == nullptr) return VURO_PROG_ERROR;
    *str = nullptr;
    if ((flags & ~STR_LIST_FILTERS_FLAGS) != 0) return VURO_OPTIONS_ERROR;

    text_buffer text;
    if (!text_buffer_init(&text, allocator)) return VURO_MEM_ERROR;
    const char delimiter = (flags & VURO_STR_GETOPT_LONG) != 0 ? '=' : ':';
    const bool with_options = (flags & (VURO_STR_ENCODER | VURO_STR_DECODER)) != 0;

    bool listed = false;
    for (size_t i = 0; i < filter_name_count; ++i) {
        const filter_name_row &row = filter_name_table[i];
        // Without a specific id, rows at or above VURO_FILTER_RESERVED_START need
        // VURO_STR_ALL_FILTERS; a specific id matches its row whatever that flag says.
        const bool wanted = filter_id == VURO_VLI_UNKNOWN ? (flags & VURO_STR_ALL_FILTERS) != 0 ||
                                                                row.id < VURO_FILTER_RESERVED_START
                                                          : filter_id == row.id;
        if (!wanted) continue;

        if (listed) text_append_char(&text, with_options ? '\n' : ' ');
        listed = true;
        if ((flags & VURO_STR_GETOPT_LONG) != 0) text_append(&text, "--");
        text_append(&text, row.name);

        if (with_options) {
            // With both flags set, the encoder's count wins.
            const size_t rows =
                (flags & VURO_STR_ENCODER) != 0 ? row.strfy_encoder : row.strfy_decoder;
            append_option_ranges(&text, row, rows, delimiter);
        }
    }

    // No row matched, for instance because the id is absent from the table; *str is still null
    // here.
    if (!listed) {
        coder_free(text.buf, allocator);
        return VURO_OPTIONS_ERROR;
    }
    return text_buffer_finish(&text, str, allocator);
}
