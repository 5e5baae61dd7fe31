// Handlers of the filter-chain options and the chain they build, in the library's text syntax.
#include "filter_options.h"

#include "codec.h"
#include "messages.h"

#include <cstdio>
#include <cstdlib>

namespace cli {
namespace {

// .xz cannot hold LZMA1; raw files can.
uint32_t parse_flags(const cli_options &opts) {
    return encode_container(opts) == container::raw ? VURO_STR_ALL_FILTERS : 0;
}

// "MESSAGE", then the text and a caret under the position the library reported.
void report(const std::string &text, const char *msg, int pos) {
    std::string caret_line;
    for (int i = 0; i < pos && static_cast<size_t>(i) < text.size(); ++i)
        caret_line += text[static_cast<size_t>(i)] == '\t' ? '\t' : ' ';
    caret_line += '^';
    const std::string prefix = std::string(program_name()) + ": ";
    error("", std::string(msg) + "\n" + prefix + text + "\n" + prefix + caret_line);
}

// Parses text and reports what the library refuses; the chain itself is not kept.
bool check_text(const std::string &text, uint32_t flags) {
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    int pos = 0;
    const char *msg = vuro_str_to_filters(text.c_str(), &pos, filters, flags, nullptr);
    if (msg != nullptr) {
        report(text, msg, pos);
        return false;
    }
    vuro_filters_free(filters, nullptr);
    return true;
}

} // namespace

bool set_filter_chain(cli_options &opts, const char *text) {
    // The chain may still be completed by the options that follow, so only its syntax is
    // checked here; check_filter_chain checks the finished chain.
    if (!check_text(text, VURO_STR_ALL_FILTERS | VURO_STR_NO_VALIDATION)) return false;
    opts.filter_chain = text;
    return true;
}

bool add_filter(cli_options &opts, const char *name, const char *filter_options) {
    // Written the way the user wrote it, which the chain syntax also reads, so that a caret
    // lands under the user's own text.
    std::string piece = std::string("--") + name;
    if (filter_options != nullptr) piece += std::string("=") + filter_options;
    if (!check_text(piece, VURO_STR_ALL_FILTERS | VURO_STR_NO_VALIDATION)) return false;
    if (!opts.filter_chain.empty()) opts.filter_chain += ' ';
    opts.filter_chain += piece;
    return true;
}

void drop_filter_chain(cli_options &opts) {
    opts.filter_chain.clear();
}

bool check_filter_chain(const cli_options &opts) {
    if (opts.filter_chain.empty()) return true;
    const container c = encode_container(opts);
    // Decompressing .xz reads the chain from each Block; only raw data needs ours.
    if (opts.op != operation::compress && c != container::raw) return true;
    if (c != container::xz && c != container::raw) {
        error("", "custom filter chains can be used only with the xz and raw formats");
        return false;
    }
    return check_text(opts.filter_chain, parse_flags(opts));
}

void print_filters_help() {
    char *list = nullptr;
    if (vuro_str_list_filters(&list, VURO_VLI_UNKNOWN, VURO_STR_ENCODER, nullptr) != VURO_OK) {
        error("", "cannot list the filters");
        return;
    }
    std::printf("Filter chains for --filters=STRING: up to four filters separated by spaces or\n"
                "'--', the last one lzma2 (lzma1 in raw files), each optionally followed by ':'\n"
                "and comma-separated options, e.g. \"x86 lzma2:preset=9e,dict=64MiB\". A preset\n"
                "such as \"6e\" alone means lzma2 with that preset. Sizes take KiB, MiB and GiB.\n"
                "--x86, --delta=dist=4, --lzma2=OPTS and the other filter options add one filter\n"
                "each, in the order given. A preset option (-0 ... -9, -e) given later than the\n"
                "chain replaces it.\n\n"
                "Filters and their options:\n%s\n",
                list);
    std::free(list);
}

bool load_filter_chain(const cli_options &opts, filter_chain &chain) {
    if (opts.filter_chain.empty()) return false;
    return vuro_str_to_filters(opts.filter_chain.c_str(), nullptr, chain.filters, parse_flags(opts),
                               nullptr) == nullptr;
}

std::string encoder_settings_name(const cli_options &opts) {
    if (!opts.filter_chain.empty()) return "the custom filter chain";
    return "preset " + std::to_string(opts.level) + (opts.extreme ? "e" : "");
}

std::string encoder_settings_text(const cli_options &opts) {
    filter_chain custom;
    vuro_options_lzma lzma{};
    vuro_filter preset_chain[2] = {
        {encode_container(opts) == container::lzma ? VURO_FILTER_LZMA1 : VURO_FILTER_LZMA2, &lzma},
        {VURO_VLI_UNKNOWN, nullptr}};
    const vuro_filter *filters = custom.filters;
    std::string result = "filters ";
    if (!load_filter_chain(opts, custom)) {
        result = encoder_settings_name(opts) + ", " + result;
        if (vuro_lzma_preset(&lzma, opts.level | (opts.extreme ? VURO_PRESET_EXTREME : 0)))
            return "(unknown)";
        filters = preset_chain;
    }
    char *text = nullptr;
    if (vuro_str_from_filters(&text, filters, VURO_STR_ENCODER, nullptr) != VURO_OK)
        return "(unknown)";
    result += text;
    std::free(text);
    return result;
}

} // namespace cli
