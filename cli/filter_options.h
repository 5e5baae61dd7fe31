// Custom filter chains: --filters=STRING and the options that add one filter each (--x86,
// --delta, --lzma2=OPTS, ...). The chain is kept as text in the library's chain syntax and
// parsed by the library, so that its messages and their positions reach the user unchanged.
#pragma once

#include "options.h"

#include <vuro.h>

#include <string>

namespace cli {

// --filters=STRING: replaces any custom chain given before. False after reporting a bad string.
bool set_filter_chain(cli_options &opts, const char *text);

// --NAME[=OPTS] of one filter: appends it to the custom chain. False after reporting an error.
bool add_filter(cli_options &opts, const char *name, const char *filter_options);

// A preset option given later than the chain wins over it.
void drop_filter_chain(cli_options &opts);

// After all options: checks the whole custom chain for the format it will be written in.
bool check_filter_chain(const cli_options &opts);

// --filters-help.
void print_filters_help();

// The chain an encoder or raw decoder uses: the custom chain when there is one. Owns the
// options records the library allocated.
struct filter_chain {
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    filter_chain() { filters[0] = {VURO_VLI_UNKNOWN, nullptr}; }
    ~filter_chain() { vuro_filters_free(filters, nullptr); }
    filter_chain(const filter_chain &) = delete;
    filter_chain &operator=(const filter_chain &) = delete;
};

// Parses the custom chain of opts into chain; false when there is none (or it cannot be
// parsed, which check_filter_chain has already reported).
bool load_filter_chain(const cli_options &opts, filter_chain &chain);

// "preset 6e" or "the custom filter chain": what the encoder settings come from.
std::string encoder_settings_name(const cli_options &opts);

// The chain the encoder uses with every option, after the preset it comes from if any:
// "preset 6, filters lzma2:dict=8MiB,lc=3,..." or "filters x86 lzma2:dict=1MiB,...".
std::string encoder_settings_text(const cli_options &opts);

} // namespace cli
